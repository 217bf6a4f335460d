#pragma once

// Requests for handler tests, shaped as the server hands them over.

#include "http/request.hpp"

#include <string>

namespace quorvel::support {

// A request with Path fully decoded from rawPath (kept as sent when its escapes are broken),
// RawPath as sent, RawQuery and the Target they make together.
http::Request MakeRequest(std::string method, std::string rawPath, std::string rawQuery = "");

}  // namespace quorvel::support
