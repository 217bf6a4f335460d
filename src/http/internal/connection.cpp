#include "http/internal/connection.hpp"

#include "base/log.hpp"
#include "http/internal/net.hpp"
#include "http/internal/serving.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvel::http::internal {

namespace {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::chrono::milliseconds lingerTime{500};
constexpr std::size_t readSize = 8192;
// Buffers that grew past this for one request are given back afterwards.
constexpr std::size_t keepAtMost = 256 * 1024;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Connection::Connection(tcp::socket s, EventLoop& eventLoop,
                       std::shared_ptr<const ServerConfig> settings, const HandlerFunc& serve,
                       base::ThreadCounters* openConnections, boost::asio::thread_pool* pool)
    : socket(std::move(s))
    , loop(eventLoop)
    , config(std::move(settings))
    , handler(serve)
    , counted(openConnections)
    , workers(pool)
    , pace(config->ReplacedAnswerRate, config->ReplacedAnswerGrace) {
    if (counted != nullptr)
        counted->Add(0, 1);
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec)
        remoteAddr = EndpointText(peer);
    request.RemoteAddr = remoteAddr;
    // Answers are sent with plain system calls, which must never block the loop.
    socket.non_blocking(true, ec);
}

Connection::~Connection() {
    if (counted != nullptr)
        counted->Add(0, -1);
    loop.Unwatch(*this);
}

// A shared_ptr must already own the connection, since read calls shared_from_this; the constructor
// could not start the read itself.
void Connection::Start() {
    if (!socket.non_blocking())
        return closeNow();
    read();
}

void Connection::Expired() {
    const auto now = Clock::now();
    boost::system::error_code ignored;
    if (pacing && now < closeAt) {
        // What the client took: the kernel may hold megabytes of what was
        // sent, and takes more only once much of that has gone.
        const std::uint64_t sent = out.SentBytes();
        const std::uint64_t taken =
            sent - std::min<std::uint64_t>(sent, UnacknowledgedBytes(socket.native_handle()));
        if (pace.Keep(now, taken, out.SendsReplaced()))
            return watch();
        // Too slow for an answer of replaced data: the connection is reset,
        // so that the kernel drops what it still holds for the client too.
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    }
    // The pending read or wait ends with operation_aborted.
    socket.close(ignored);
}

void Connection::watch() {
    // A paced answer is looked at on every tick.
    Deadline = pacing ? std::min(closeAt, Clock::now()) : closeAt;
    if (Deadline == Clock::time_point::max())
        return loop.Unwatch(*this);
    loop.Watch(*this);
}

void Connection::read() {
    socket.async_read_some(buffer.prepare(readSize),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const boost::system::error_code& ec, std::size_t n) {
    // A client that stops mid-request, or is too slow with its header, gets
    // no answer.
    if (ec)
        return fail(ec, "read");
    buffer.commit(n);
    process();
}

void Connection::beginRequest() {
    parser.emplace(request, config->MaxHeaderBytes, config->MaxBodyBytes);
    parser->eager(true);
    request.Header.Clear();
    request.Body.clear();
    request.Context = {};
    headerChecked = false;
    continueSent = false;
    // The header's clock starts with its first byte; an idle connection
    // waits without limit.
    if (config->ReadHeaderTimeout > std::chrono::nanoseconds::zero()) {
        closeAt = Clock::now() + config->ReadHeaderTimeout;
        watch();
    }
}

bool Connection::acceptHeader() {
    headerChecked = true;
    closeAt = Clock::time_point::max();
    watch();
    if (const auto refusal = CheckHeader(request, parser->Version(), target)) {
        refuse(*refusal);
        return false;
    }
    return true;
}

void Connection::process() {
    while (!closeAfterWrite && !abortAfterWrite) {
        if (!parser) {
            if (buffer.size() == 0)
                break;
            beginRequest();
        }
        boost::system::error_code ec;
        const std::size_t used = parser->Put(buffer.data(), ec);
        buffer.consume(used);
        // The parser stops short of the message's end when the bytes run out:
        // with need_more, or (inside a body) by taking all it was given.
        const bool needMore = ec == bhttp::error::need_more ||
                              (!ec && !parser->is_done() && (used == 0 || buffer.size() == 0));
        // A whole header is judged before its body, which may have come with
        // it or later.
        if (parser->is_header_done() && !headerChecked && !acceptHeader())
            break;
        if (needMore) {
            if (headerChecked && !continueSent && ExpectsContinue(request, parser->Version())) {
                continueSent = true;
                out.Text() += continueLine;
            }
            break;
        }
        if (ec) {
            // Only what the parser may have seen: bytes past the header's
            // limit must not change the answer.
            const std::string_view pending(static_cast<const char*>(buffer.data().data()),
                                           std::min(buffer.size(), config->MaxHeaderBytes));
            const auto refusal = RefusalFor(ec, pending);
            if (!refusal)
                return fail(ec, "read");
            refuse(*refusal);
            break;
        }
        if (!parser->is_done())
            continue;
        if (workers != nullptr && offload())
            return;
        const bool served = serve();
        parser.reset();
        if (!served)
            break;
    }
    if (!out.Empty())
        return flush();
    if (abortAfterWrite)
        return closeNow();
    if (closeAfterWrite)
        return lingerClose();
    if (!parser)
        trimBuffers();
    read();
}

bool Connection::offload() {
    // The server answers OPTIONS * itself, without a handler.
    if ((request.Method == "OPTIONS" && request.Target == "*") || !config->Blocking(request))
        return false;
    // The job and then its answer keep the connection alive. A stopped pool
    // drops the job, a stopped loop the answer; either way the connection
    // goes when they are destroyed.
    boost::asio::post(*workers, [self = shared_from_this()]() mutable {
        const bool ran = self->runHandler();
        auto& home = self->loop.Context();
        // finish and process touch the parser, out and the loop's list, which belong to the loop's
        // thread.
        boost::asio::post(home, [self = std::move(self), ran] { self->resume(ran); });
    });
    return true;
}

void Connection::resume(bool ran) {
    finish(ran);
    parser.reset();
    // After a failed or closing answer process only sends what is written.
    process();
}

bool Connection::serve() {
    if (request.Method == "OPTIONS" && request.Target == "*") {
        const bool close = !parser->keep_alive();
        AppendOptionsStar(out, close, parser->Version());
        closeAfterWrite = close;
        return !close;
    }
    return finish(runHandler());
}

bool Connection::runHandler() {
    writer.Reset();
    // An exception must not leave this function: on a worker thread it would end the process. What
    // the handler wrote before throwing stays in writer and never reaches out, as finish then
    // skips writer.Finish.
    try {
        const Serving serving(request);
        handler(writer, request);
    } catch (const std::exception& e) {
        base::Printf("http: panic serving %s: %s", remoteAddr, e.what());
        return false;
    } catch (...) {
        base::Printf("http: panic serving %s: %s", remoteAddr, "unknown exception");
        return false;
    }
    // A status line carries exactly three digits: 99 and 1000 are turned down, 100 and 999 pass.
    if (writer.Status() < 100 || writer.Status() > 999) {
        base::Printf("http: panic serving %s: invalid WriteHeader code %d", remoteAddr,
                     writer.Status());
        return false;
    }
    return true;
}

bool Connection::finish(bool ran) {
    if (!ran) {
        // Answers gathered earlier still go out. If the second of three pipelined requests throws,
        // the first is answered and the other two get nothing.
        abortAfterWrite = true;
        return false;
    }
    bool close = !parser->keep_alive();
    writer.Finish(out, request.Method == "HEAD", parser->Version(), close);
    closeAfterWrite = close;
    return !close;
}

void Connection::refuse(const Refusal& refusal) {
    AppendRefusal(out, refusal);
    closeAfterWrite = true;
}

void Connection::flush() {
    boost::system::error_code ec;
    switch (out.Send(socket.native_handle(), ec)) {
        case Output::Sent::all:
        case Output::Sent::failed:
            return onWrite(ec);
        case Output::Sent::some:
            break;
    }
    // A client that reads slowly: go on once the socket takes more. What is
    // still to send holds its bodies until then, so answers of data that may
    // be replaced meanwhile are watched.
    if (!pacing && out.Marked() && config->ReplacedAnswerRate > 0) {
        pacing = true;
        watch();
    }
    socket.async_wait(tcp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& e) {
                          if (e)
                              return self->onWrite(e);
                          self->flush();
                      });
}

void Connection::onWrite(const boost::system::error_code& ec) {
    if (ec)
        return fail(ec, "write");
    if (pacing) {
        pacing = false;
        pace.Reset();
        watch();
    }
    out.Clear();
    if (abortAfterWrite)
        return closeNow();
    if (closeAfterWrite)
        return lingerClose();
    process();
}

void Connection::lingerClose() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec)
        return fail(ec, "shutdown");
    closeAt = Clock::now() + lingerTime;
    watch();
    drain();
}

void Connection::drain() {
    // Dropping the bytes first keeps the buffer from growing however much the client sends.
    buffer.consume(buffer.size());
    socket.async_read_some(
        buffer.prepare(readSize),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            // The client's own close arrives as an error too, as does the abort after Expired, so
            // this is how draining ends.
            if (ec)
                return self->fail(ec, "read");
            self->drain();
        });
}

void Connection::closeNow() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void Connection::fail(const boost::system::error_code& ec, std::string_view what) {
    if (!IsRoutine(ec))
        base::Printf("http: %s %s: %s", what, remoteAddr, ec.message());
    loop.Unwatch(*this);
    boost::system::error_code ignored;
    socket.close(ignored);
}

void Connection::trimBuffers() {
    // Clearing a string keeps its capacity, so the swap with an empty one is what frees it. A
    // capacity of 1 MiB is given back, one of 200 KiB stays for reuse.
    if (request.Body.capacity() > keepAtMost)
        std::string().swap(request.Body);
    if (out.Text().capacity() > keepAtMost)
        std::string().swap(out.Text());
    if (buffer.size() == 0 && buffer.capacity() > keepAtMost)
        buffer = boost::beast::flat_buffer();
}

}  // namespace quorvel::http::internal
