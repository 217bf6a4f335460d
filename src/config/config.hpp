#pragma once

// The service's settings, read once at start from the environment.
//
//   config::Config cfg = config::LoadConfig();
//   config::SetAPIKey(cfg.Auth.JWTSecret);
//
// Every value is trimmed, and a blank or unusable one gives the default; only the address in
// PORT is checked later, when the server listens on it.

#include "base/timefmt.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::config {

struct APIConfig {
    std::string Name;     // service name reported by the health endpoint
    std::string Port;     // listen address in host:port form, e.g. ":8080"
    std::string BaseURL;  // public base address of the service
    std::string OpsAddr;  // the operators' listener, host:port; empty: none

    bool operator==(const APIConfig&) const = default;
};

struct AuthConfig {
    std::string JWTSecret;  // token signing secret; empty means none
    // Failed logins each client address may have a minute (and at once); 0: logins are not
    // limited.
    std::int64_t LoginLimit = 0;

    bool operator==(const AuthConfig&) const = default;
};

struct DatasetConfig {
    std::int64_t Size = 0;           // sample rows made at each reset
    base::Duration ResetInterval{};  // time between dataset resets

    bool operator==(const DatasetConfig&) const = default;
};

struct DatabaseConfig {
    // A libpq connection URI or keyword string naming the database that
    // replicas share their rows through; empty: the rows are this process's
    // own. It may hold a password, so it is never logged.
    std::string URL;
    // With URL: the time within which each create, replace and delete is answered.
    base::Duration WriteDeadline = std::chrono::seconds(5);

    bool operator==(const DatabaseConfig&) const = default;
};

struct HTTPConfig {
    std::int64_t Loops = 0;  // event loops (threads) serving connections; 0: one per usable CPU
    bool AccessLog = false;  // one combined-format line per request on standard error
    // The proxies whose X-Forwarded-For names the client: addresses and networks, separated by
    // commas or white space; empty: none.
    std::string TrustedProxies;
    // Bytes a second a client must keep taking an answer at once the rows it shows are replaced.
    std::int64_t ReplacedAnswerRate = 500'000;

    bool operator==(const HTTPConfig&) const = default;
};

struct Config {
    std::string Environment;
    APIConfig API;
    AuthConfig Auth;
    DatasetConfig Dataset;
    HTTPConfig HTTP;
    DatabaseConfig Database;

    bool operator==(const Config&) const = default;
};

// Fills a Config from the environment; unset, blank or unusable values give the defaults, silently.
Config LoadConfig();

// The trimmed value of key, or fallback when it is unset or blank.
std::string envString(std::string_view key, std::string_view fallback);

// The trimmed value of key as a base-10 integer; fallback when blank, unparsable, or not above
// zero.
std::int64_t envInt(std::string_view key, std::int64_t fallback);

// The trimmed value of key as a duration text such as 90s or 1h30m; fallback when blank or
// unparsable.
base::Duration envDuration(std::string_view key, base::Duration fallback);

// The trimmed value of key as a switch: 1, true, on or yes is true and 0, false, off or no is
// false, in any letter case; fallback for anything else.
bool envBool(std::string_view key, bool fallback);

// Installs the token signing key: the value when it is non-blank, else the empty text.
// Called once at start, before the server listens; only read afterwards.
void SetAPIKey(std::string_view value);

// The token signing key; empty when none is configured.
const std::string& ApiKey();

}  // namespace quorvel::config
