/*
 * Runs a real HTTP server on a background thread. The constructor listens on the calling thread
 * and only then starts the thread that serves; the destructor stops the server and waits for that
 * thread.
 */
#include "support/test_server.hpp"

#include "http/server.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

namespace quorvel::support {

struct TestServer::impl {
    explicit impl(http::ServerConfig config)
        : server(std::move(config)) {}

    http::Server server;
    std::thread serving;
};

TestServer::TestServer(http::HandlerFunc handler, std::chrono::nanoseconds readHeaderTimeout)
    : TestServer(http::ServerConfig{
          .Handler = std::move(handler),
          .ReadHeaderTimeout = readHeaderTimeout,
          .Loops = 2,
      }) {}

TestServer::TestServer(http::ServerConfig config) {
    config.Address = "127.0.0.1:0";
    self = std::make_unique<impl>(std::move(config));
    if (auto listened = self->server.Listen(); !listened) {
        // Without a server no test in the binary can say anything useful.
        std::cerr << "test server: " << listened.error().Message() << std::endl;
        std::abort();
    }
    // Port can be asked for as soon as the constructor returns, since listening is already done.
    self->serving = std::thread([this] {
        if (auto served = self->server.Serve(); !served)
            std::cerr << "test server: " << served.error().Message() << std::endl;
    });
}

TestServer::~TestServer() {
    // Stop comes before join, which would otherwise wait for a Serve that has no reason to return.
    self->server.Stop();
    self->serving.join();
}

std::uint16_t TestServer::Port() const {
    return self->server.Port();
}

std::uint16_t TestServer::ExtraPort(std::size_t i) const {
    return self->server.ExtraPort(i);
}

}  // namespace quorvel::support
