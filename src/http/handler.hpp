#pragma once

// The handler shape shared by the whole service: a function of a response
// writer and a request. A middleware takes the next handler and returns one
// that wraps it.

#include "http/header.hpp"
#include "http/request.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::http {

// Collects one answer. Headers are set first, then the status, then the body;
// the first Write sends status 200 when none was set, and headers changed
// after the status is out no longer reach the client.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // The answer's header fields; changes count until WriteHeader.
    virtual http::Header& Header() = 0;

    // Sends the status line; later calls are ignored.
    virtual void WriteHeader(int status) = 0;

    // Appends to the body, sending 200 first if no status was set.
    virtual void Write(std::string_view bytes) = 0;

    // Write for a body that is already encoded and shared: a writer may send
    // it by reference, keeping body alive until it is out. The server sends a
    // large body that someone else keeps (a cached answer) from a copy it
    // makes once per body, without copying it again per answer. The default
    // copies.
    virtual void WriteShared(std::shared_ptr<const std::string> body) {
        if (body)
            Write(*body);
    }
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// The platform's plain-text error answer: Content-Type text/plain with
// charset utf-8, X-Content-Type-Options nosniff, status, message and "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

// "Not Found" and the like for a status code; "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace quorvel::http
