#pragma once

// Small helpers the server's parts share: how peers and socket errors read in
// log lines and error values, and what a socket still holds.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace quorvel::http::internal {

// Error texts start lower-case, as every error value of the service does;
// strerror's do not.
std::string LowerFirst(std::string text);

// "ip:port", with an IPv4 peer of a dual-stack socket shown as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Errors a client causes by going away or being too slow; not worth a log line.
bool IsRoutine(const boost::system::error_code& ec);

// Accept failures that free descriptors or memory will cure.
bool IsOutOfResources(const boost::system::error_code& ec);

// The bytes written to socket that its peer has not yet acknowledged, still
// in the kernel's send queue; 0 when the system cannot tell.
std::size_t UnacknowledgedBytes(int socket);

}  // namespace quorvel::http::internal
