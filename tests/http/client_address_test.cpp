#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

namespace ip = boost::asio::ip;

std::string textOf(const std::optional<ip::address>& address) {
    return address ? address->to_string() : "none";
}

TEST(ParseAddress, ReadsPeersAndForwardedEntriesWithOrWithoutPorts) {
    struct Case {
        std::string text;
        std::string want;
    };

    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"192.0.2.1:8080", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
        {"", "none"},
        {"unknown", "none"},
        {"192.0.2.1:", "none"},
        {"192.0.2.1:http", "none"},
        {"[192.0.2.1]", "none"},
        {"[2001:db8::1", "none"},
        {"[2001:db8::1]x", "none"},
        {"192.0.2.256", "none"},
        {"example.test", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textOf(ParseAddress(c.text)), c.want);
    }
}

TEST(TrustedProxies, HoldsAddressesAndNetworksAndSkipsTheRest) {
    const auto proxies =
        TrustedProxies::Parse(" 127.0.0.1,10.0.0.0/8  fd00::/8\t::1, localhost, 192.0.2.0/33 ,,");

    struct Case {
        std::string address;
        bool want;
    };

    const Case cases[] = {
        {"127.0.0.1", true},    {"127.0.0.2", false},
        {"10.200.3.4", true},   {"11.0.0.1", false},
        {"fd12:3456::1", true}, {"fe80::1", false},
        {"::1", true},          {"::ffff:127.0.0.1", true},
        {"192.0.2.1", false},   {"::ffff:10.1.1.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(proxies.Contains(ip::make_address(c.address)), c.want);
    }
    EXPECT_TRUE(TrustedProxies::Parse(" , localhost").Empty());
}

TEST(ClientAddress, BelievesOnlyWhatTrustedProxiesAppended) {
    struct Case {
        std::string name;
        std::string peer;
        std::vector<std::string> forwarded;  // X-Forwarded-For fields in arrival order
        std::string want;
    };

    const Case cases[] = {
        {"a direct client", "203.0.113.9:5000", {}, "203.0.113.9"},
        {"an untrusted peer's field is ignored",
         "203.0.113.9:5000",
         {"198.51.100.1"},
         "203.0.113.9"},
        {"an untrusted peer naming a trusted proxy",
         "203.0.113.9:5000",
         {"127.0.0.1"},
         "203.0.113.9"},
        {"a trusted proxy names its client", "127.0.0.1:4000", {"198.51.100.1"}, "198.51.100.1"},
        {"a forged entry left of the client",
         "127.0.0.1:4000",
         {"192.0.2.7, 198.51.100.1"},
         "198.51.100.1"},
        {"a forged trusted entry left of the client",
         "127.0.0.1:4000",
         {"10.0.0.1, 198.51.100.1"},
         "198.51.100.1"},
        {"a chain of trusted proxies",
         "127.0.0.1:4000",
         {"198.51.100.1, 10.1.2.3, 10.4.5.6"},
         "198.51.100.1"},
        {"every entry trusted: the leftmost", "127.0.0.1:4000", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
        {"a trusted proxy without the field", "127.0.0.1:4000", {}, "127.0.0.1"},
        {"later fields were appended later",
         "127.0.0.1:4000",
         {"198.51.100.1", "10.0.0.7"},
         "198.51.100.1"},
        {"no address ends the walk at the proxy that passed it",
         "127.0.0.1:4000",
         {"198.51.100.1, unknown"},
         "127.0.0.1"},
        {"no address beyond the client is not read",
         "127.0.0.1:4000",
         {"garbage, 198.51.100.1, 10.0.0.7"},
         "198.51.100.1"},
        {"empty entries carry nothing", "127.0.0.1:4000", {" , 198.51.100.1 ,"}, "198.51.100.1"},
        {"entries with ports",
         "127.0.0.1:4000",
         {"198.51.100.1:443, [fd00::2]:80"},
         "198.51.100.1"},
        {"IPv6 throughout", "[fd00::1]:80", {"2001:db8::5"}, "2001:db8::5"},
        {"an IPv4 peer written as IPv6", "[::ffff:127.0.0.1]:80", {"198.51.100.2"}, "198.51.100.2"},
        {"no peer address", "", {"198.51.100.1"}, "none"},
    };
    const auto proxies = TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8, fd00::/8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r{.RemoteAddr = c.peer};
        for (const auto& field : c.forwarded)
            r.Header.Add("X-Forwarded-For", field);
        EXPECT_EQ(textOf(ClientAddress(r, proxies)), c.want);
    }
}

TEST(ClientAddress, WithoutTrustedProxiesIsAlwaysThePeer) {
    Request r{.RemoteAddr = "127.0.0.1:4000"};
    r.Header.Add("X-Forwarded-For", "198.51.100.1");
    EXPECT_EQ(textOf(ClientAddress(r, TrustedProxies())), "127.0.0.1");
}

}  // namespace
}  // namespace quorvel::http
