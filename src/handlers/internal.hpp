#pragma once

// Helpers shared inside the handlers module; declared here for its tests.

#include "base/timefmt.hpp"
#include "http/request.hpp"
#include "models/filter.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::handlers {

// The listing criteria of a request's query string. Bad values are ignored, never reported.
models::RegistrationFilter filterFromQuery(const http::Request& r);

// value as a non-negative decimal integer; fallback when blank, malformed or negative.
std::int64_t queryInt(std::string_view value, std::int64_t fallback);

// value read as an input time (RFC 3339 or a date alone); nullopt when it is neither.
std::optional<base::Time> queryTime(std::string_view value);

}  // namespace quorvel::handlers
