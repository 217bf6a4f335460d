/*
 * Copies the key into a null-terminated string for getenv and returns a trimmed copy of what it
 * finds.
 */
#include "base/env.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace quorvel::base {

std::string TrimmedEnv(std::string_view key) {
    const std::string name(key);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr)
        return {};
    return std::string(TrimSpace(raw));
}

}  // namespace quorvel::base
