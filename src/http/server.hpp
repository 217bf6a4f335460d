#pragma once

// The HTTP/1.1 server: the only part of the service that knows sockets,
// threads and deadlines. It runs one event loop per CPU it may use, each on
// its own thread with its own listening socket on the shared port; a
// connection stays on the loop that accepted it, so serving it takes no lock.
// Idle connections cost memory, not threads. Requests that may wait (on a
// database, say) can be sent to a pool of worker threads instead, so that
// they hold up no other connection of their loop.
//
//   http::Server server({.Address = ":8080", .Handler = mux});
//   if (auto listened = server.Listen(); !listened) return listened.error();
//   return server.Serve();  // until another thread calls server.Stop()

#include "base/error.hpp"
#include "base/thread_counters.hpp"
#include "http/handler.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::http {

// One more address that the same event loops serve, with a handler of its
// own: an operators' port beside the public one, say.
struct ExtraListener {
    std::string Address;  // "host:port", as ServerConfig::Address
    HandlerFunc Handler;
    // Put before the error when Address cannot be bound, so that the error
    // says which of the addresses failed ("OPS_ADDR: listen tcp ..."); the
    // main address's errors name none. May be empty.
    std::string Name;
};

// What to listen on, whom to call and the limits a client must keep.
struct ServerConfig {
    std::string Address;  // "host:port"; an empty host means all interfaces
    HandlerFunc Handler;
    // Requests for which it answers true may wait: they are served on a
    // worker thread of the server's own pool, not on the event loop, and
    // their connection reads and sends nothing until the answer is back.
    // Asked on the loop for each complete request to Address (never for
    // Extra). May be empty: then every request is served on its loop and no
    // pool is started.
    std::function<bool(const Request&)> Blocking;
    unsigned Workers = 0;  // the pool's threads when Blocking is set; 0: 16
    std::chrono::nanoseconds ReadHeaderTimeout{0};  // from a request's first byte; 0 = none
    std::size_t MaxHeaderBytes = 1 << 20;           // the header section, line ends included
    std::size_t MaxBodyBytes = 1 << 20;
    // An answer whose data were replaced while it was on its way (see
    // ResponseWriter::MadeFrom) must from then on go out at this many bytes a
    // second at least, counted from ReplacedAnswerGrace after the loop saw
    // the replacement; a slower client's connection is reset, cutting the
    // answer short. 0: no minimum.
    std::uint64_t ReplacedAnswerRate = 500'000;
    std::chrono::nanoseconds ReplacedAnswerGrace = std::chrono::milliseconds(500);
    unsigned Loops = 0;  // event loops (threads); 0: one per CPU this process may use
    // Called on every event loop's thread a few times a second, between the
    // requests that loop serves, and also while it serves none. May be empty.
    std::function<void()> OnLoopIdle;
    std::vector<ExtraListener> Extra;  // bound after Address, by Listen
    // When set, its counter 0 rises as a connection to Address opens and
    // falls as it closes, on the thread that does either.
    std::shared_ptr<base::ThreadCounters> Connections;
};

// Serves HTTP/1.1 with keep-alive and pipelining on a set of event loops.
class Server {
public:
    explicit Server(ServerConfig config);

    // Stops serving and waits until Serve has returned and every handler
    // running on a worker has returned; requests still queued for a worker
    // are dropped with their connections.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Resolves the address and binds it, then each extra address, after
    // raising the soft limit on open files to the hard one. Errors read like
    // "listen tcp :8080: bind: address already in use" or "listen tcp:
    // address 9090: missing port in address", an extra address's with its
    // Name and ": " in front; nothing stays bound after one.
    base::Result<void> Listen();

    // The bound port; 0 before a successful Listen.
    std::uint16_t Port() const;

    // The bound port of Extra[i]; 0 before a successful Listen.
    std::uint16_t ExtraPort(std::size_t i) const;

    // Runs the event loops, one on the calling thread, until Stop.
    // Error when Listen has not succeeded first. SIGPIPE is ignored from
    // then on, unless the process had set its own handler.
    base::Result<void> Serve();

    // Ends Serve, without waiting for handlers running on workers; safe from
    // any thread, also before Serve starts.
    void Stop();

private:
    struct impl;
    std::unique_ptr<impl> self;
};

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCPUs();

// Listen, then Serve: what the service's main calls. listening, when set, is
// called once every address is bound and before any is served, so that a log
// line saying the server listens comes only when it does. Returns only on
// failure (or after another thread stopped it, which main never does).
base::Result<void> ListenAndServe(ServerConfig config, std::function<void()> listening = {});

}  // namespace quorvel::http
