#include "support/slow_reader.hpp"

#include "support/client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::support {

SlowReader::SlowReader(std::uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool SlowReader::Send(std::string_view bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string SlowReader::Read(std::size_t n) {
    std::string got;
    char chunk[1000];
    while (got.size() < n) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, static_cast<int>(ClientTimeout.count())) <= 0)
            break;
        const ssize_t r = recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
}

std::string SlowReader::ReadHeader(std::size_t size) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
        const std::string byte = Read(1);
        if (byte.empty())
            return "no whole header: " + head;
        head += byte;
    }
    const std::string length = "\r\nContent-Length: " + std::to_string(size) + "\r\n";
    if (!head.starts_with("HTTP/1.1 200 OK\r\n") || head.find(length) == std::string::npos)
        return head;
    return "";
}

void SlowReader::Close() {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace quorvel::support
