#include "http/internal/listen.hpp"

#include "base/ascii.hpp"
#include "http/internal/net.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <netdb.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>

namespace quorvel::http::internal {

namespace {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct hostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at the last colon. The host may be empty (all
// interfaces) and loses the brackets of an IPv6 address; a missing port or a stray colon or
// bracket is an error.
base::Result<hostPort> splitHostPort(std::string_view address) {
    const auto invalid = [&](std::string_view why) {
        return base::NewError("listen tcp: address " + std::string(address) + ": " +
                              std::string(why));
    };
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return invalid("missing port in address");
    std::string_view host;
    std::size_t afterHost = 0;
    if (address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos)
            return invalid("missing ']' in address");
        if (close + 1 == address.size())
            return invalid("missing port in address");
        if (close + 1 != colon)
            return invalid(address[close + 1] == ':' ? "too many colons in address"
                                                     : "missing port in address");
        host = address.substr(1, close - 1);
        afterHost = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos)
            return invalid("too many colons in address");
    }
    if (address.find('[', 1) != std::string_view::npos)
        return invalid("unexpected '[' in address");
    if (address.find(']', afterHost) != std::string_view::npos)
        return invalid("unexpected ']' in address");
    return hostPort{std::string(host), std::string(address.substr(colon + 1))};
}

base::Result<std::uint16_t> parsePort(std::string_view address, const std::string& port) {
    if (port.empty())
        return std::uint16_t{0};
    if (base::AllDigitsASCII(port)) {
        unsigned long value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || value > 65535)
            return base::NewError("listen tcp: address " + std::string(address) + ": invalid port");
        return static_cast<std::uint16_t>(value);
    }
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> scratch{};
    if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr)
        return base::NewError("listen tcp: lookup tcp/" + port + ": unknown port");
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// The address to bind: a literal, the first IPv4 address of a name (else its
// first address), or nullopt for all interfaces.
base::Result<std::optional<asio::ip::address>> resolveHost(asio::io_context& ioc,
                                                           const std::string& host) {
    if (host.empty())
        return std::optional<asio::ip::address>();
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec)
        return std::optional<asio::ip::address>(literal);
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
    if (ec == asio::error::host_not_found || (!ec && results.empty()))
        return base::NewError("listen tcp: lookup " + host + ": no such host");
    if (ec)
        return base::NewError("listen tcp: lookup " + host + ": " + LowerFirst(ec.message()));
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4())
            return std::optional<asio::ip::address>(entry.endpoint().address());
    }
    return std::optional<asio::ip::address>(results.begin()->endpoint().address());
}

using reusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct openOptions {
    bool allInterfaces = false;
    bool shared = false;  // SO_REUSEPORT, so that the loops' sockets share the port
    bool listen = true;
};

// A socket bound to endpoint; errors name the step that failed. *shareFailed
// is set when only SO_REUSEPORT was refused.
base::Result<void> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                openOptions options, const std::string& where,
                                bool* shareFailed = nullptr) {
    const auto failed = [&](std::string_view step, const error_code& ec) {
        return base::NewError("listen tcp " + where + ": " + std::string(step) + ": " +
                              LowerFirst(ec.message()));
    };
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return failed("socket", ec);
    if (options.allInterfaces && endpoint.protocol() == tcp::v6())
        acceptor.set_option(asio::ip::v6_only(false), ec);  // one socket for IPv4 too
    // A restart may bind while old connections sit in TIME_WAIT; a second
    // listener on the port still fails.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec)
        return failed("setsockopt", ec);
    if (options.shared) {
        acceptor.set_option(reusePort(true), ec);
        if (ec) {
            if (shareFailed != nullptr)
                *shareFailed = true;
            return failed("setsockopt", ec);
        }
    }
    acceptor.bind(endpoint, ec);
    if (ec)
        return failed("bind", ec);
    if (!options.listen)
        return {};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return failed("listen", ec);
    return {};
}

// Binds every context's socket to endpoint (whose port may be 0: the first
// socket's port is then used for the rest).
base::Result<Listening> openGroup(tcp::endpoint endpoint, bool allInterfaces,
                                  const std::string& where,
                                  const std::vector<asio::io_context*>& contexts) {
    Listening out;
    // SO_REUSEPORT would also let a second copy of the service join the
    // port; a plain bind first makes that fail as it would without sharing.
    if (endpoint.port() != 0) {
        tcp::acceptor probe(*contexts.front());
        if (auto bound = openAcceptor(probe, endpoint,
                                      {.allInterfaces = allInterfaces, .listen = false}, where);
            !bound)
            return bound.error();
    }
    bool shared = contexts.size() > 1;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        tcp::acceptor acceptor(*contexts[i]);
        bool shareFailed = false;
        auto opened =
            openAcceptor(acceptor, endpoint, {.allInterfaces = allInterfaces, .shared = shared},
                         where, &shareFailed);
        if (!opened && shareFailed && i == 0) {
            // No SO_REUSEPORT here: one socket, whose loop hands connections out.
            shared = false;
            acceptor = tcp::acceptor(*contexts[i]);
            opened = openAcceptor(acceptor, endpoint, {.allInterfaces = allInterfaces}, where);
        }
        if (!opened)
            return opened.error();
        if (i == 0) {
            error_code ec;
            const auto bound = acceptor.local_endpoint(ec);
            if (ec)
                return base::NewError("listen tcp " + where +
                                      ": getsockname: " + LowerFirst(ec.message()));
            endpoint.port(bound.port());
            out.Port = bound.port();
        }
        out.Acceptors.push_back(std::move(acceptor));
        if (!shared)
            break;
    }
    return out;
}

}  // namespace

base::Result<Listening> Listen(std::string_view address,
                               const std::vector<asio::io_context*>& contexts) {
    auto parts = splitHostPort(address);
    if (!parts)
        return parts.error();
    const auto port = parsePort(address, parts->port);
    if (!port)
        return port.error();
    const auto host = resolveHost(*contexts.front(), parts->host);
    if (!host)
        return host.error();

    if (*host) {
        const tcp::endpoint endpoint(**host, *port);
        const std::string where = EndpointText(endpoint);
        auto group = openGroup(endpoint, false, where, contexts);
        if (!group)
            return group.error();
        group->AddressText = EndpointText(tcp::endpoint(**host, group->Port));
        return group;
    }
    const std::string where = ":" + std::to_string(*port);
    auto group = openGroup(tcp::endpoint(tcp::v6(), *port), true, where, contexts);
    if (!group) {
        // No IPv6 on this host: all IPv4 interfaces will do.
        tcp::acceptor test(*contexts.front());
        error_code ec;
        test.open(tcp::v6(), ec);
        if (!ec)
            return group.error();
        group = openGroup(tcp::endpoint(tcp::v4(), *port), true, where, contexts);
        if (!group)
            return group.error();
    }
    group->AddressText = "[::]:" + std::to_string(group->Port);
    return group;
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quorvel::http::internal
