#include "config/config.hpp"

#include "base/text.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace quorvel::config {

namespace {

using namespace std::chrono_literals;

std::string& apiKeyStorage() {
    static std::string key;
    return key;
}

// The trimmed value of key; empty when unset.
std::string_view envTrimmed(std::string_view key) {
    const std::string name(key);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr)
        return {};
    return base::TrimSpace(raw);
}

}  // namespace

bool parseInt64(std::string_view text, std::int64_t& out) {
    // from_chars takes a leading "-" but not "+"; a "+" must be followed by a digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9')
            return false;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end || text.empty())
        return false;
    out = value;
    return true;
}

std::string envString(std::string_view key, std::string_view fallback) {
    const std::string_view value = envTrimmed(key);
    return std::string(value.empty() ? fallback : value);
}

std::int64_t envInt(std::string_view key, std::int64_t fallback) {
    const std::string_view value = envTrimmed(key);
    std::int64_t parsed = 0;
    if (value.empty() || !parseInt64(value, parsed) || parsed <= 0)
        return fallback;
    return parsed;
}

base::Duration envDuration(std::string_view key, base::Duration fallback) {
    const std::string_view value = envTrimmed(key);
    if (value.empty())
        return fallback;
    const auto parsed = base::ParseDuration(value);
    return parsed ? *parsed : fallback;
}

Config LoadConfig() {
    Config cfg;
    cfg.Environment = envString("APP_ENV", "dev");
    cfg.API.Name = envString("APP_NAME", "quorvel");
    cfg.API.Port = envString("PORT", ":8080");
    cfg.API.BaseURL = envString("BASE_URL", "http://localhost:8080");
    cfg.Auth.JWTSecret = envString("JWT_SECRET", "");
    cfg.Dataset.Size = envInt("DATASET_SIZE", 546);
    cfg.Dataset.ResetInterval = envDuration("RESET_INTERVAL", 10min);
    return cfg;
}

void SetAPIKey(std::string_view value) {
    apiKeyStorage() = base::TrimSpace(value).empty() ? std::string() : std::string(value);
}

const std::string& ApiKey() {
    return apiKeyStorage();
}

}  // namespace quorvel::config
