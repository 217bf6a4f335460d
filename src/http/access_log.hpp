#pragma once

// One line per request in the combined log format, for operators who want a
// record of the traffic:
//
//   127.0.0.1 - - [20/Dec/2026:15:00:00 +0000] "GET /health HTTP/1.1" 200 210 "-" "curl/8.0"
//
// The line names the peer, the request line, status, body bytes, Referer and
// User-Agent; never a credential or a body.
//
//   http::HandlerFunc logged = http::AccessLog(std::move(mux), base::WriteRawLine);

#include "http/handler.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::http {

// Where the lines go.
using LineSink = std::function<void(std::string_view line)>;

// Wraps next so that each request it answers is written to sink once next returns.
HandlerFunc AccessLog(HandlerFunc next, LineSink sink);

// The combined-format line for a request and what it was answered with.
std::string CombinedLogLine(const Request& r, int status, std::size_t bodyBytes,
                            std::chrono::system_clock::time_point at);

}  // namespace quorvel::http
