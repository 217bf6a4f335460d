#pragma once

// Which client sent a request. Behind a reverse proxy the peer is the proxy, and the client is
// in X-Forwarded-For, to which each proxy appends its own peer. A client may send that field
// with anything in it, so only what trusted proxies appended is believed: walking the entries
// from the right, the first one that is not a trusted proxy is the client.
//
//   const auto proxies = http::TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8");
//   const std::optional<boost::asio::ip::address> client = http::ClientAddress(r, proxies);

#include "http/request.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::http {

// The peers whose X-Forwarded-For is believed. Empty: none.
class TrustedProxies {
public:
    // Addresses (192.0.2.1, ::1) and networks (10.0.0.0/8, fd00::/8) separated by commas or
    // white space. An entry that is neither is skipped.
    static TrustedProxies Parse(std::string_view list);

    // Whether address is one of the listed addresses or in one of the listed networks.
    bool Contains(const boost::asio::ip::address& address) const;

    bool Empty() const { return v4.empty() && v6.empty(); }

private:
    std::vector<boost::asio::ip::network_v4> v4;
    std::vector<boost::asio::ip::network_v6> v6;
};

// An address as a peer or a proxy writes it: 192.0.2.1, 192.0.2.1:80, 2001:db8::1, [2001:db8::1]
// or [2001:db8::1]:80. An IPv4 address written as IPv6 (::ffff:192.0.2.1) comes back as IPv4.
// nullopt: no address.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// The address of the client that sent r: its peer's, or when the peer is a trusted proxy, the
// rightmost X-Forwarded-For entry that is not one (the leftmost when all are). An entry that is
// no address ends the walk at the proxy that passed it on. nullopt: RemoteAddr is no address.
std::optional<boost::asio::ip::address> ClientAddress(const Request& r,
                                                      const TrustedProxies& proxies);

}  // namespace quorvel::http
