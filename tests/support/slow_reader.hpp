#pragma once

// A client with a tiny receive buffer, so that the server cannot get a large answer out at
// once and must wait on it; it reads in small pieces, when the test says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::support {

class SlowReader {
public:
    explicit SlowReader(std::uint16_t port);

    ~SlowReader() { Close(); }

    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    bool Connected() const { return connected; }

    bool Send(std::string_view bytes);

    // Reads until n bytes have come, 1000 at a time; fewer on a time-out (ClientTimeout without
    // a byte) or once the server has closed.
    std::string Read(std::size_t n);

    // Reads an answer's header; "" when it is 200 with Content-Length size, else what came.
    std::string ReadHeader(std::size_t size);

    void Close();

private:
    int fd = -1;
    bool connected = false;
};

}  // namespace quorvel::support
