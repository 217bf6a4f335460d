#include "config/config.hpp"

#include "base/env.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

#include <chrono>

namespace quorvel::config {

namespace {

using namespace std::chrono_literals;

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

Config LoadConfig() {
    Config cfg;
    cfg.Environment = envString("APP_ENV", "dev");
    cfg.API.Name = envString("APP_NAME", "quorvel");
    cfg.API.Port = envString("PORT", ":8080");
    cfg.API.BaseURL = envString("BASE_URL", "http://localhost:8080");
    cfg.API.OpsAddr = envString("OPS_ADDR", "");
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
