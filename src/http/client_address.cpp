/*
 * Works out a request's client address from its peer and, if that peer is a listed proxy, from the
 * forwarding header. The configured list is parsed into IPv4 and IPv6 networks, a single address
 * becoming a network of full prefix length. Peer, header entries and single listed addresses go
 * through the same parsing, which turns IPv4-mapped IPv6 into plain IPv4, so either spelling
 * matches the same network.
 */
#include "http/client_address.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace quorvel::http {

namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<ip::address> parseBare(std::string_view text) {
    boost::system::error_code ec;
    const auto address = ip::make_address(text, ec);
    if (ec)
        return std::nullopt;
    return unmapped(address);
}

bool isPort(std::string_view text) {
    // Only the form is checked, since callers drop the port and keep the address.
    return !text.empty() && text.size() <= 5 && base::AllDigitsASCII(text);
}

bool isSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<ip::address> ParseAddress(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view rest = text.substr(close + 1);
        // After the bracket may come nothing or a port: "[::1]" and "[::1]:80" pass, "[::1]80"
        // does not.
        if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1))))
            return std::nullopt;
        // Brackets hold IPv6 text only.
        const std::string_view inside = text.substr(1, close - 1);
        if (inside.find(':') == std::string_view::npos)
            return std::nullopt;
        return parseBare(inside);
    }
    // One colon separates an IPv4 address from its port; an IPv6 address has several.
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        const auto address = parseBare(text.substr(0, colon));
        if (!address || !address->is_v4() || !isPort(text.substr(colon + 1)))
            return std::nullopt;
        return address;
    }
    return parseBare(text);
}

TrustedProxies TrustedProxies::Parse(std::string_view list) {
    TrustedProxies proxies;
    while (!list.empty()) {
        const auto start = std::find_if_not(list.begin(), list.end(), isSeparator);
        const auto end = std::find_if(start, list.end(), isSeparator);
        const std::string_view entry(start, end);
        // Each pass cuts off the separators and one entry, so the list shrinks until it is empty.
        // Trailing separators leave an empty entry, skipped below.
        list = std::string_view(end, list.end());
        if (entry.empty())
            continue;
        boost::system::error_code ec;
        if (entry.find('/') != std::string_view::npos) {
            const auto v4 = ip::make_network_v4(entry, ec);
            if (!ec) {
                proxies.v4.push_back(v4.canonical());
                continue;
            }
            const auto v6 = ip::make_network_v6(entry, ec);
            if (!ec)
                proxies.v6.push_back(v6.canonical());
            continue;
        }
        const auto address = parseBare(entry);
        if (!address)
            continue;
        if (address->is_v4())
            proxies.v4.emplace_back(address->to_v4(), 32);
        else
            proxies.v6.emplace_back(address->to_v6(), 128);
    }
    return proxies;
}

bool TrustedProxies::Contains(const ip::address& address) const {
    const ip::address plain = unmapped(address);
    if (plain.is_v4()) {
        const auto bits = plain.to_v4().to_uint();
        return std::any_of(v4.begin(), v4.end(), [&](const ip::network_v4& net) {
            return (bits & net.netmask().to_uint()) == net.address().to_uint();
        });
    }
    // Compared without the scope, which a network does not carry.
    ip::address_v6 bare = plain.to_v6();
    bare.scope_id(0);
    return std::any_of(v6.begin(), v6.end(), [&](const ip::network_v6& net) {
        // Gives the address the network's prefix length and clears the rest: 2001:db8::5 under a
        // /32 becomes 2001:db8::/32.
        return ip::network_v6(bare, net.prefix_length()).canonical() == net;
    });
}

std::optional<ip::address> ClientAddress(const Request& r, const TrustedProxies& proxies) {
    auto client = ParseAddress(r.RemoteAddr);
    // A peer that is not listed is itself the answer, and its header is never read.
    if (!client || proxies.Empty() || !proxies.Contains(*client))
        return client;
    // Later fields were appended later, as were later entries within a field.
    const auto fields = r.Header.Values("X-Forwarded-For");
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        std::string_view rest = *field;
        while (!rest.empty()) {
            const auto comma = rest.rfind(',');
            const std::string_view entry =
                base::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            // Without a comma this was the field's last entry, and the empty rest ends the inner
            // loop.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            if (entry.empty())
                continue;
            const auto hop = ParseAddress(entry);
            // client still holds the last trusted hop here, because it is replaced only after an
            // entry parses.
            if (!hop)
                return client;
            client = hop;
            if (!proxies.Contains(*client))
                return client;
        }
    }
    return client;
}

}  // namespace quorvel::http
