#pragma once

// One connection's life on its event loop: read requests, hand each complete
// one to the handler, send the answers of a pipelined batch together (memory
// gathered into one call, body files with sendfile), and close when either
// side asks to, or when a header takes too long. A request that may wait runs
// its handler on a worker thread; meanwhile the connection does nothing else,
// so the worker has the request and the writer to itself. An answer of data
// replaced while it is on its way must keep a minimum pace (see pace.hpp),
// checked on the loop's ticks.

#include "http/internal/answer.hpp"
#include "http/internal/event_loop.hpp"
#include "http/internal/pace.hpp"
#include "http/internal/request_parser.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::http::internal {

class Connection : public Watched, public std::enable_shared_from_this<Connection> {
public:
    // handler lives in config; counted, when set, counts the connection
    // while it is open (counter 0); workers, when set, serve the requests
    // that config->Blocking picks.
    Connection(boost::asio::ip::tcp::socket socket, EventLoop& loop,
               std::shared_ptr<const ServerConfig> config, const HandlerFunc& handler,
               base::ThreadCounters* counted, boost::asio::thread_pool* workers);

    ~Connection() override;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts reading; the connection keeps itself alive until it closes.
    void Start();

private:
    // The read-header time-out or the linger time has passed, or an answer
    // on its way is due for its pace check.
    void Expired() override;

    // Sets Deadline from closeAt and pacing, and has the loop watch it.
    void watch();

    void read();
    void onRead(const boost::system::error_code& ec, std::size_t n);

    // Parses and answers every request the buffer holds, then writes the
    // answers or reads on.
    void process();

    // A new request begins with the buffer's first byte.
    void beginRequest();

    // Checks the finished header; false when the request was refused.
    bool acceptHeader();

    // Hands the complete request to a worker when it may wait; true when it
    // did, and the answer comes back to resume. Only with workers.
    bool offload();

    // Finishes the request a worker served and goes on with the next.
    void resume(bool ran);

    // Answers the complete request; false when the connection must end
    // after what is written so far.
    bool serve();

    // Runs the handler into writer; false (logged) when it threw or set a
    // status that cannot be sent.
    bool runHandler();

    // Adds the handler's answer to out, or ends the connection when it did
    // not run; false when the connection must end.
    bool finish(bool ran);

    void refuse(const Refusal& refusal);

    void flush();
    void onWrite(const boost::system::error_code& ec);

    // Ends the sending side, then reads and drops what the client still
    // sends for a short while, so that unread bytes do not turn the close
    // into a reset that discards the answer.
    void lingerClose();
    void drain();

    void closeNow();
    void fail(const boost::system::error_code& ec, std::string_view what);

    // Gives back buffers that one large request or answer left behind.
    void trimBuffers();

    boost::asio::ip::tcp::socket socket;
    EventLoop& loop;
    std::shared_ptr<const ServerConfig> config;
    const HandlerFunc& handler;
    base::ThreadCounters* counted;
    boost::asio::thread_pool* workers;
    std::string remoteAddr;

    boost::beast::flat_buffer buffer;
    Request request;
    TargetParts target;  // scratch for splitting each request's target
    std::optional<RequestParser> parser;
    bool headerChecked = false;
    bool continueSent = false;

    AnswerWriter writer;
    Output out;
    bool closeAfterWrite = false;  // linger and close once out is written
    bool abortAfterWrite = false;  // close at once once out is written

    Clock::time_point closeAt = Clock::time_point::max();  // header time-out or linger end
    ReplacedPace pace;
    bool pacing = false;  // out waits on the client and holds marked answers
};

}  // namespace quorvel::http::internal
