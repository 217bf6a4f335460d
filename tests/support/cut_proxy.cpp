/*
 * Relays bytes between clients and a PostgreSQL server over Unix sockets, on one background thread
 * that polls every descriptor. Callers speak to that thread through atomics: an armed cut is taken
 * by the first link whose client sends, and the outcome comes back in fired. CloseAll and the
 * destructor set their flag before they write to the wake pipe, so the thread finds it set when
 * poll returns.
 */
#include "support/cut_proxy.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace quorvel::support {

namespace {

// libpq looks for this file name in the directory given as host: port 5432 gives "/.s.PGSQL.5432"
// under both directories.
std::string socketPath(const std::string& directory, int port) {
    return directory + "/.s.PGSQL." + std::to_string(port);
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing NUL needs room too: with the 108 bytes Linux gives sun_path, 107 characters are
    // the most that fit.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Sends all of bytes, or fails once the peer has gone.
bool sendAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE could end the
        // whole test process.
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// One client's connection and the proxy's own to the server.
struct link {
    int client = -1;
    int server = -1;
    bool cutOnAnswer = false;  // the client's query went through: cut when the server answers
    bool holding = false;      // the server's bytes are dropped from now on
};

void closeLink(link& l) {
    ::close(l.client);
    ::close(l.server);
    // A client of -1 marks the link as dead: run() skips it and erases it at the end of the round.
    l.client = l.server = -1;
}

}  // namespace

CutProxy::CutProxy(const std::string& serverDirectory, int serverPort)
    : target(socketPath(serverDirectory, serverPort))
    , port(serverPort) {
    std::string pattern = "/tmp/quorvel-proxy-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("cannot make a directory: ") + std::strerror(errno));
    dir = pattern;
    const auto address = addressOf(socketPath(dir, port));
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        if (listener >= 0)
            ::close(listener);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        throw std::runtime_error("the proxy cannot listen: " + why);
    }
    thread = std::thread([this] { run(); });
}

CutProxy::~CutProxy() {
    stopping = true;
    (void)!::write(wake[1], "x", 1);
    // The descriptors stay open until the join, as the thread may still be polling them.
    thread.join();
    ::close(listener);
    ::close(wake[0]);
    ::close(wake[1]);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void CutProxy::Arm(Cut how) {
    // Cleared before arming: in the other order, a cut made at once could have its true
    // overwritten.
    fired = false;
    armed = static_cast<int>(how);
}

void CutProxy::CloseAll() {
    closeAll = true;
    (void)!::write(wake[1], "x", 1);
}

void CutProxy::run() {
    std::vector<link> links;
    std::vector<char> buffer(1 << 16);
    while (!stopping.load()) {
        // Slot 0 is the pipe, slot 1 the listener, and link k has its client at 2 + 2k and its
        // server at 3 + 2k.
        std::vector<pollfd> fds{{.fd = wake[0], .events = POLLIN},
                                {.fd = listener, .events = POLLIN}};
        for (const link& l : links) {
            fds.push_back({.fd = l.client, .events = POLLIN});
            fds.push_back({.fd = l.server, .events = POLLIN});
        }
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0) {
            char drained[64];
            (void)!::read(wake[0], drained, sizeof drained);
            if (closeAll.exchange(false)) {
                for (link& l : links)
                    closeLink(l);
            }
        }
        if (fds[1].revents & POLLIN) {
            link l;
            l.client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            l.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto address = addressOf(target);
            if (l.client >= 0 && l.server >= 0 &&
                ::connect(l.server, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                    0) {
                links.push_back(l);
            } else {
                closeLink(l);
            }
        }
        // Bounded by fds, not links, since a link accepted just above has no slot yet. With two
        // older links fds has 6 entries, so i takes 0 and 2 and stops at 4.
        for (std::size_t i = 0; i + 2 < fds.size(); i += 2) {
            link& l = links[i / 2];
            if (l.client < 0)
                continue;
            if (fds[i + 2].revents != 0) {
                const ssize_t n = ::read(l.client, buffer.data(), buffer.size());
                if (n <= 0 || !sendAll(l.server, buffer.data(), static_cast<std::size_t>(n))) {
                    closeLink(l);
                    continue;
                }
                // Taken only once the bytes have gone to the server; the exchange disarms in the
                // same step, so one Arm gives one cut.
                if (const int how = armed.exchange(-1); how >= 0) {
                    if (how == static_cast<int>(Cut::AfterQuery)) {
                        closeLink(l);
                        fired = true;
                        continue;
                    }
                    l.cutOnAnswer = how == static_cast<int>(Cut::BeforeAnswer);
                    l.holding = how == static_cast<int>(Cut::HoldAnswer);
                }
            }
            if (fds[i + 3].revents != 0) {
                const ssize_t n = ::read(l.server, buffer.data(), buffer.size());
                if (n <= 0 || l.cutOnAnswer) {
                    // A server that closes instead of answering also counts as the cut, since the
                    // client gets no answer either way.
                    fired = fired || l.cutOnAnswer;
                    closeLink(l);
                    continue;
                }
                if (l.holding) {
                    fired = true;
                    continue;
                }
                if (!sendAll(l.client, buffer.data(), static_cast<std::size_t>(n)))
                    closeLink(l);
            }
        }
        std::erase_if(links, [](const link& l) { return l.client < 0; });
    }
    for (link& l : links)
        closeLink(l);
}

}  // namespace quorvel::support
