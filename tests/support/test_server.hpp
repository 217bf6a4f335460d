#pragma once

// The real server on 127.0.0.1 and a port the system picks, serving a handler
// on its own threads for the lifetime of the object.

#include "http/handler.hpp"
#include "http/server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel::support {

class TestServer {
public:
    // Listens at once (aborting the test binary if even that fails) and serves
    // in the background.
    explicit TestServer(http::HandlerFunc handler,
                        std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5));

    // The same for a whole configuration; its Address is replaced.
    explicit TestServer(http::ServerConfig config);

    // Stops serving and joins the serving thread.
    ~TestServer();

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t Port() const;

    // The port of the configuration's Extra[i], which keep the addresses they name.
    std::uint16_t ExtraPort(std::size_t i) const;

private:
    struct impl;
    std::unique_ptr<impl> self;
};

}  // namespace quorvel::support
