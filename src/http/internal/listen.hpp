#pragma once

// Turning a "host:port" address into listening sockets, one per event loop,
// all on the same port (SO_REUSEPORT lets the kernel spread connections over
// them). Where the option is missing there is one socket, for the first loop.

#include "base/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::internal {

struct Listening {
    std::vector<boost::asio::ip::tcp::acceptor> Acceptors;  // Acceptors[i] on contexts[i]
    std::uint16_t Port = 0;
    std::string AddressText;  // the bound address as logs and errors name it
};

// Binds address once per context, after checking that no other socket holds
// the port. Errors read like "listen tcp :8080: bind: address already in use"
// or "listen tcp: address 9090: missing port in address".
base::Result<Listening> Listen(std::string_view address,
                               const std::vector<boost::asio::io_context*>& contexts);

// Each idle connection holds a descriptor, so allow as many as the system lets us.
void RaiseOpenFileLimit();

}  // namespace quorvel::http::internal
