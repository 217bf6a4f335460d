#pragma once

// A small HTTP/1.1 client for tests against a server on 127.0.0.1. Every read
// and write has a deadline, so a server that misbehaves fails a test instead
// of hanging it.

#include "http/header.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::support {

// One answer as the client read it.
struct Response {
    int Status = 0;       // 0 when no answer could be read
    http::Header Header;  // in arrival order
    std::string Body;
    std::string Error;  // why no answer could be read; empty on success
};

// What to send. Host is added when absent; Content-Length is added for a body
// unless the fields already frame it.
struct RequestSpec {
    std::string Method = "GET";
    std::string Target = "/";
    std::vector<std::pair<std::string, std::string>> Header;
    std::string Body;
};

// What a raw read collected.
struct RawRead {
    std::string Bytes;
    bool Closed = false;  // the server closed (or reset) the connection before the time-out
};

// How long any single client operation may take.
inline constexpr std::chrono::milliseconds ClientTimeout{5000};

// Sends one request on a new connection and reads its answer.
Response Do(std::uint16_t port, const RequestSpec& request);

// Writes bytes while reading, until the server closes or timeout passes;
// returns all bytes read.
std::string RawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout);

// A connection kept open across several requests, for keep-alive,
// pipelining and time-out tests.
class Connection {
public:
    explicit Connection(std::uint16_t port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes the request and reads its answer (without a body for HEAD).
    Response Do(const RequestSpec& request);

    // Writes bytes as they are. A failed write is not reported: the answer
    // the server sent before closing is still there to read.
    void WriteRaw(std::string_view bytes);

    // Reads one answer; headRequest: the answer has no body whatever its fields say.
    Response Read(bool headRequest = false);

    // Reads until the server closes the connection or timeout passes.
    // The connection stays usable after a time-out.
    RawRead ReadUntilClosed(std::chrono::milliseconds timeout);

private:
    struct impl;
    std::unique_ptr<impl> self;
};

}  // namespace quorvel::support
