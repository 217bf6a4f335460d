/*
 * Talks HTTP/1.1 to a server on the loopback address, running asynchronous socket operations one
 * at a time so that each can be given a deadline. Connection::Do writes a request as plain bytes
 * and hands over to Read, which parses one answer and leaves surplus bytes in a buffer for the
 * next Read or for ReadUntilClosed. A failed connect does not throw; its text is kept and checked
 * first by the later calls. RawExchange stands apart, with its own event loop, so that it can read
 * and write at the same time.
 */
#include "support/client.hpp"

#include "base/ascii.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <functional>

namespace quorvel::support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Ignores case, so a test that sends "content-length" does not get a second Content-Length added.
bool hasField(const RequestSpec& request, std::string_view name) {
    for (const auto& [key, value] : request.Header) {
        if (base::EqualFoldASCII(key, name))
            return true;
    }
    return false;
}

// Beast's own message type keeps repeated field names together; this parser
// keeps every field in arrival order, as the tests need to see it.
class responseParser : public bhttp::basic_parser<false> {
public:
    Response response;

private:
    // The base class declares this for requests and requires a definition; a parser of responses
    // does not receive it.
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         beast::error_code& ec) override {
        // Beast stops parsing when a callback leaves an error in ec, so every callback here clears
        // it.
        ec = {};
    }

    void on_response_impl(int code, beast::string_view, int, beast::error_code& ec) override {
        response.Status = code;
        ec = {};
    }

    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override {
        response.Header.Add(std::string_view(name.data(), name.size()),
                            std::string_view(value.data(), value.size()));
        ec = {};
    }

    void on_header_impl(beast::error_code& ec) override { ec = {}; }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
        ec = {};
    }

    // The return value tells the parser how many bytes were taken. Taking all of them keeps it
    // from offering the rest again.
    std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
        response.Body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
        ec = {};
    }

    // Only the data of a chunk is appended, so Body reads the same whether the server sent chunks
    // or a plain length.
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                   beast::error_code& ec) override {
        response.Body.append(data.data(), data.size());
        ec = {};
        return data.size();
    }

    void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

// Status stays 0, which marks that no answer was read.
Response failed(std::string why) {
    Response response;
    response.Error = std::move(why);
    return response;
}

}  // namespace

struct Connection::impl {
    // Must stay the first member: the socket and the timer are built on it and have to be
    // destroyed before it.
    asio::io_context ioc;
    tcp::socket socket{ioc};
    asio::steady_timer timer{ioc};
    // May hold the start of the next answer after a read, so it lives as long as the connection. A
    // buffer made anew for each read would lose pipelined answers.
    beast::flat_buffer buffer;
    std::string connectError;

    // Runs one operation to its end, cancelling it when timeout passes first;
    // a cancelled operation reports beast::error::timeout.
    template <class Start>
    beast::error_code run(Start start, std::chrono::steady_clock::duration timeout) {
        beast::error_code result;
        bool done = false;
        bool timedOut = false;
        // Takes any further arguments as well, so the same handler serves connects, reads and
        // writes. It refers to locals of this function, which is sound because ioc.run below
        // returns only once both handlers have run.
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
            timer.cancel();
        });
        timer.expires_after(timeout);
        timer.async_wait([&](beast::error_code ec) {
            // An error means that the timer was cancelled because the operation had ended. The
            // check of done covers a timer that expired just as the operation finished.
            if (ec || done)
                return;
            timedOut = true;
            beast::error_code ignored;
            // Cancels what is pending but leaves the socket open, so the connection can still be
            // used after a time-out.
            socket.cancel(ignored);
        });
        // An io_context that has run out of work counts as stopped. Without the restart, every run
        // after the first would return at once.
        ioc.restart();
        ioc.run();
        // Both conditions are needed: an operation that completed just before the cancel keeps its
        // own result.
        if (timedOut && result == asio::error::operation_aborted)
            return beast::error::timeout;
        return result;
    }
};

Connection::Connection(std::uint16_t port)
    : self(std::make_unique<impl>()) {
    const auto ec = self->run(
        [&](auto handler) { self->socket.async_connect(loopback(port), handler); }, ClientTimeout);
    if (ec)
        self->connectError = "connect: " + ec.message();
}

// Defined here because unique_ptr needs the complete impl to delete it.
Connection::~Connection() = default;

Response Connection::Do(const RequestSpec& request) {
    if (!self->connectError.empty())
        return failed(self->connectError);
    // Written by hand so that fields keep their order and any length.
    std::string bytes = request.Method + " " + request.Target + " HTTP/1.1\r\n";
    if (!hasField(request, "Host")) {
        // With an error code the call does not throw if the peer has already gone; the write below
        // then reports the failure.
        beast::error_code ec;
        const auto peer = self->socket.remote_endpoint(ec);
        bytes += "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
    }
    for (const auto& [name, value] : request.Header)
        bytes += name + ": " + value + "\r\n";
    // A test that frames the body itself is left alone, even if its length does not match the
    // body. An empty body gets no length field.
    if (!request.Body.empty() && !hasField(request, "Content-Length") &&
        !hasField(request, "Transfer-Encoding"))
        bytes += "Content-Length: " + std::to_string(request.Body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += request.Body;
    const auto ec = self->run(
        [&](auto handler) { asio::async_write(self->socket, asio::buffer(bytes), handler); },
        ClientTimeout);
    if (ec)
        return failed("write: " + ec.message());
    return Read(request.Method == "HEAD");
}

void Connection::WriteRaw(std::string_view bytes) {
    if (!self->connectError.empty())
        return;
    self->run(
        [&](auto handler) {
            asio::async_write(self->socket, asio::buffer(bytes.data(), bytes.size()), handler);
        },
        ClientTimeout);
}

Response Connection::Read(bool headRequest) {
    if (!self->connectError.empty())
        return failed(self->connectError);
    responseParser parser;
    // Lifts Beast's own limits so that large answers reach the test: none for the body, 1048576
    // bytes for the header.
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may carry a Content-Length without a body. Unless told to skip it, the
    // parser would wait for those bytes until the time-out.
    if (headRequest)
        parser.skip(true);
    const auto ec = self->run(
        [&](auto handler) { bhttp::async_read(self->socket, self->buffer, parser, handler); },
        ClientTimeout);
    if (ec)
        return failed("read: " + ec.message());
    return std::move(parser.response);
}

RawRead Connection::ReadUntilClosed(std::chrono::milliseconds timeout) {
    RawRead out;
    // A connection that was never made counts as closed, with nothing read.
    if (!self->connectError.empty()) {
        out.Closed = true;
        return out;
    }
    // Bytes an earlier Read buffered beyond its answer come first.
    out.Bytes.assign(static_cast<const char*>(self->buffer.data().data()), self->buffer.size());
    self->buffer.consume(self->buffer.size());
    // One deadline for the whole loop, so a server that trickles bytes cannot extend it. After 100
    // ms of a 300 ms timeout, the next read gets 200 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 16384> chunk{};
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return out;
        std::size_t got = 0;
        const auto ec = self->run(
            [&](auto handler) {
                // The handler from run drops the byte count, so it is saved here before the error
                // is passed on.
                self->socket.async_read_some(
                    asio::buffer(chunk), [&, handler](beast::error_code e, std::size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            },
            left);
        // Appended before the error is looked at; got is still 0 when nothing arrived.
        out.Bytes.append(chunk.data(), got);
        if (ec == beast::error::timeout)
            return out;
        // Whatever is not a time-out, such as end of stream or a reset, counts as closed.
        if (ec) {
            out.Closed = true;
            return out;
        }
    }
}

Response Do(std::uint16_t port, const RequestSpec& request) {
    Connection connection(port);
    return connection.Do(request);
}

std::string RawExchange(std::uint16_t port, std::string_view bytes,
                        std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    asio::steady_timer timer(ioc);
    std::string received;
    std::array<char, 16384> chunk{};
    // Ends both sources of work, the timer and the socket, so that ioc.run can return. Leaving the
    // timer would hold the caller until the full timeout.
    const auto finish = [&] {
        timer.cancel();
        beast::error_code ignored;
        socket.close(ignored);
    };
    // A std::function, so that the lambda can call itself by name. Its handlers refer to the
    // locals here, which stay alive because ioc.run blocks until the last handler is done.
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            received.append(chunk.data(), n);
            if (ec)
                return finish();
            readMore();
        });
    };
    socket.async_connect(loopback(port), [&](beast::error_code ec) {
        if (ec)
            return finish();
        // Reading goes on while writing, as a server may answer and close
        // before it has read everything.
        asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                          [](beast::error_code, std::size_t) {});
        readMore();
    });
    // Covers connecting, writing and reading together. When it expires, closing the socket makes
    // the pending read fail, and that ends the loop.
    timer.expires_after(timeout);
    timer.async_wait([&](beast::error_code ec) {
        if (ec)
            return;
        beast::error_code ignored;
        socket.close(ignored);
    });
    ioc.run();
    // Empty when the connect failed; after a time-out, whatever had arrived by then.
    return received;
}

}  // namespace quorvel::support
