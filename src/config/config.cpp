/*
 * Reads settings from environment variables and holds the token signing key for the process. Each
 * reader takes its text from base::TrimmedEnv and answers with its fallback when that text is
 * unusable, so LoadConfig has no failure to report. LoadConfig leaves the key alone: ApiKey stays
 * empty until SetAPIKey is given one.
 */
#include "config/config.hpp"

#include "base/ascii.hpp"
#include "base/env.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace quorvel::config {

namespace {

using namespace std::chrono_literals;

// More event loops than this only cost threads.
constexpr std::int64_t maxLoops = 1024;

constexpr std::array<std::string_view, 4> yes{"1", "true", "on", "yes"};
constexpr std::array<std::string_view, 4> no{"0", "false", "off", "no"};

bool oneOf(std::string_view value, const std::array<std::string_view, 4>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return base::EqualFoldASCII(value, word); });
}

// Built on the first call, so it does not depend on the order in which static objects are set up.
// No lock guards it.
std::string& apiKeyStorage() {
    static std::string key;
    return key;
}

}  // namespace

std::string envString(std::string_view key, std::string_view fallback) {
    std::string value = base::TrimmedEnv(key);
    if (value.empty())
        return std::string(fallback);
    return value;
}

std::int64_t envInt(std::string_view key, std::int64_t fallback) {
    const std::string value = base::TrimmedEnv(key);
    const auto parsed = base::ParseInt64(value);
    // Zero counts as unusable: DATASET_SIZE=0 gives 546, while LOGIN_LIMIT=0 stays 0 only because
    // its fallback is 0.
    if (!parsed || *parsed <= 0)
        return fallback;
    return *parsed;
}

base::Duration envDuration(std::string_view key, base::Duration fallback) {
    const std::string value = base::TrimmedEnv(key);
    if (value.empty())
        return fallback;
    const auto parsed = base::ParseDuration(value);
    return parsed ? *parsed : fallback;
}

bool envBool(std::string_view key, bool fallback) {
    const std::string value = base::TrimmedEnv(key);
    if (oneOf(value, yes))
        return true;
    if (oneOf(value, no))
        return false;
    return fallback;
}

Config LoadConfig() {
    Config cfg;
    cfg.Environment = envString("APP_ENV", "dev");
    cfg.API.Name = envString("APP_NAME", "quorvel");
    cfg.API.Port = envString("PORT", ":8080");
    cfg.API.BaseURL = envString("BASE_URL", "http://localhost:8080");
    cfg.API.OpsAddr = envString("OPS_ADDR", "");
    cfg.Auth.JWTSecret = envString("JWT_SECRET", "");
    cfg.Auth.LoginLimit = envInt("LOGIN_LIMIT", 0);
    cfg.Dataset.Size = envInt("DATASET_SIZE", 546);
    cfg.Dataset.ResetInterval = envDuration("RESET_INTERVAL", 10min);
    // Only the upper end needs a cap: 5000 becomes 1024, and unset stays 0.
    cfg.HTTP.Loops = std::min(envInt("HTTP_LOOPS", 0), maxLoops);
    cfg.HTTP.AccessLog = envBool("ACCESS_LOG", false);
    cfg.HTTP.TrustedProxies = envString("TRUSTED_PROXIES", "");
    cfg.HTTP.ReplacedAnswerRate = envInt("REPLACED_ANSWER_RATE", HTTPConfig{}.ReplacedAnswerRate);
    cfg.Database.URL = envString("DATABASE_URL", "");
    // envDuration lets through zero and negative durations such as "-5s", so the sign is tested
    // here; otherwise the member's own default of five seconds stands.
    const base::Duration deadline = envDuration("WRITE_DEADLINE", DatabaseConfig{}.WriteDeadline);
    if (deadline > base::Duration::zero())
        cfg.Database.WriteDeadline = deadline;
    return cfg;
}

void SetAPIKey(std::string_view value) {
    // Trimming only decides whether the value is blank; a non-blank one is stored with its
    // surrounding spaces.
    apiKeyStorage() = base::TrimSpace(value).empty() ? std::string() : std::string(value);
}

const std::string& ApiKey() {
    return apiKeyStorage();
}

}  // namespace quorvel::config
