#include "http/internal/replay.hpp"

#include "http/internal/connection.hpp"
#include "http/internal/event_loop.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace quorvel::http::internal {

namespace {

using tcp = boost::asio::ip::tcp;

// The client's end of the pair.
class client {
public:
    explicit client(int descriptor)
        : fd(descriptor) {}

    ~client() { ::close(fd); }

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Takes what the connection has sent so far; false when nothing came.
    bool Collect(Replayed& into) {
        bool got = false;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                into.Sent.append(chunk, static_cast<std::size_t>(n));
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The end of its stream, or a reset when it closed with our bytes
            // unread; either way no more comes.
            if ((n == 0 || errno == ECONNRESET) && !ended) {
                ended = true;
                got = true;
            }
            return got;
        }
    }

    int fd;
    bool ended = false;  // the connection's side has ended
};

// Runs what is ready on the loop and collects the answers until nothing
// moves, so the connection waits for the client again; false when nothing
// moved at all.
bool settle(boost::asio::io_context& ioc, client& peer, Replayed& into) {
    bool moved = false;
    for (;;) {
        // A context out of work stops itself; the connection is then gone.
        if (ioc.stopped())
            ioc.restart();
        const std::size_t ran = ioc.poll();
        const bool got = peer.Collect(into);
        if (ran == 0 && !got)
            return moved;
        moved = true;
    }
}

}  // namespace

base::Result<Replayed> Replay(ServerConfig config, std::span<const std::string_view> reads) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return base::NewError(std::string("socketpair: ") + std::strerror(errno));
    client peer(fds[1]);
    // Declared after peer, so that a connection still open goes first.
    EventLoop loop(std::chrono::milliseconds(100), {});
    auto& ioc = loop.Context();
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    // Asio takes any stream socket's descriptor; the peer address reads "[::]:0".
    socket.assign(tcp::v4(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        return base::NewError("assign: " + ec.message());
    }
    const auto settings = std::make_shared<const ServerConfig>(std::move(config));
    std::weak_ptr<Connection> alive;
    {
        auto connection = std::make_shared<Connection>(std::move(socket), loop, settings,
                                                       settings->Handler, nullptr, nullptr);
        alive = connection;
        connection->Start();
    }

    Replayed got;
    for (const std::string_view bytes : reads) {
        std::size_t at = 0;
        while (at < bytes.size() && !got.Stalled) {
            const ssize_t n = ::send(peer.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;  // it closed its socket: the rest has nowhere to go
            got.Stalled = !settle(ioc, peer, got);
        }
        settle(ioc, peer, got);
    }
    got.ClosedBeforeEnd = peer.ended;
    ::shutdown(peer.fd, SHUT_WR);
    settle(ioc, peer, got);
    got.Closed = alive.expired();
    return got;
}

}  // namespace quorvel::http::internal
