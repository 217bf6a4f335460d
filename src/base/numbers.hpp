#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::base {

// text as a base-10 integer: an optional "+" or "-", then digits only, within the signed 64-bit
// range; nullopt otherwise (spaces, fractions, exponents and hex included).
std::optional<std::int64_t> ParseInt64(std::string_view text);

}  // namespace quorvel::base
