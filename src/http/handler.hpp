#pragma once

// The handler shape shared by the whole service: a function of a response
// writer and a request. A middleware takes the next handler and returns one
// that wraps it.

#include "http/header.hpp"
#include "http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::http {

// A body made piece by piece while it goes out, so that a large answer (a whole listing, say)
// is never held whole in memory. Its length is known before the first byte is sent.
class BodySource {
public:
    virtual ~BodySource() = default;

    // The whole body's length in bytes.
    virtual std::size_t Size() const = 0;

    // Appends the body's next bytes to out: about want of them, and at least one while any are
    // left. Over all calls, exactly Size() bytes.
    virtual void Next(std::string& out, std::size_t want) = 0;
};

// Tells the data an answer was made from apart from newer ones. The server asks on its event
// loop, a few times a second for each answer still on its way, so it must be cheap and never
// block.
class Currency {
public:
    virtual ~Currency() = default;

    // Whether the data at generation are still the current ones.
    virtual bool Current(std::uint64_t generation) const = 0;
};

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

    // Write for a body made while it is sent: the server asks body for its
    // bytes as the client takes them. The default writes it all at once.
    virtual void WriteSource(std::shared_ptr<BodySource> body);

    // Says that the answer shows the data at generation, which currency
    // tells from newer ones. Once they are replaced, the server sends what is
    // left of the answer only while the client keeps up a minimum pace
    // (ServerConfig::ReplacedAnswerRate), so that a slow client cannot keep
    // replaced data in memory. The default ignores it.
    virtual void MadeFrom(std::shared_ptr<const Currency> /*currency*/,
                          std::uint64_t /*generation*/) {}
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// The platform's plain-text error answer: Content-Type text/plain with
// charset utf-8, X-Content-Type-Options nosniff, status, message and "\n".
void Error(ResponseWriter& w, std::string_view message, int status);

// The body of the platform's plain-text 404, its line feed included.
inline constexpr std::string_view NotFoundBody = "404 page not found\n";

// The platform's plain-text 404: Error with the text of NotFoundBody.
void NotFound(ResponseWriter& w);

// "Not Found" and the like for a status code; "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace quorvel::http
