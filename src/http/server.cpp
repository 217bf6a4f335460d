#include "http/server.hpp"

#include "http/internal/body_file.hpp"
#include "http/internal/connection.hpp"
#include "http/internal/event_loop.hpp"
#include "http/internal/listen.hpp"
#include "http/internal/listener.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::http {

namespace {

using internal::EventLoop;

unsigned loopCount(unsigned configured) {
    return configured > 0 ? configured : UsableCPUs();
}

// Each handler that waits holds a thread: enough for the slow calls a small
// service makes at once.
constexpr unsigned defaultWorkers = 16;

// How often a loop looks for passed deadlines: often enough that a
// read-header time-out ends within a tenth of itself.
std::chrono::milliseconds tickFor(std::chrono::nanoseconds timeout) {
    using std::chrono::milliseconds;
    if (timeout <= std::chrono::nanoseconds::zero())
        return milliseconds(250);
    return std::clamp(std::chrono::duration_cast<milliseconds>(timeout / 10), milliseconds(10),
                      milliseconds(250));
}

// sendfile, unlike send, cannot be told to leave out SIGPIPE when the peer
// has gone, and that signal would end the process; the error code says enough.
void ignoreBrokenPipes() {
    struct sigaction current {};

    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
}

}  // namespace

unsigned UsableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Server::impl {
    explicit impl(ServerConfig settings)
        : config(std::make_shared<const ServerConfig>(std::move(settings))) {
        const unsigned count = loopCount(config->Loops);
        // Each tick also lets go of body files whose bodies were replaced.
        auto onTick = [hook = config->OnLoopIdle] {
            internal::ForgetReplacedFiles();
            if (hook)
                hook();
        };
        for (unsigned i = 0; i < count; ++i)
            loops.push_back(
                std::make_unique<EventLoop>(tickFor(config->ReadHeaderTimeout), onTick));
        if (config->Blocking)
            workers.emplace(config->Workers > 0 ? config->Workers : defaultWorkers);
    }

    std::shared_ptr<const ServerConfig> config;
    std::vector<std::unique_ptr<EventLoop>> loops;
    // Declared after the loops, so destroyed before them: the jobs it drops
    // hold connections, whose sockets belong to the loops.
    std::optional<boost::asio::thread_pool> workers;
    // The main address first, then the extra ones in order.
    std::vector<internal::Listening> listening;
    std::vector<std::uint16_t> ports;  // written by Listen, before Serve starts

    std::mutex mu;
    std::condition_variable idle;
    bool stopped = false;
    bool serving = false;
};

Server::Server(ServerConfig config)
    : self(std::make_unique<impl>(std::move(config))) {}

Server::~Server() {
    Stop();
    {
        std::unique_lock lock(self->mu);
        self->idle.wait(lock, [&] { return !self->serving; });
    }
    // A handler still running on a worker posts its answer to a loop when it
    // returns: the loops must outlive that post.
    if (self->workers)
        self->workers->join();
}

base::Result<void> Server::Listen() {
    if (!self->listening.empty())
        return base::NewError("listen tcp " + self->listening.front().AddressText +
                              ": already listening");
    internal::RaiseOpenFileLimit();
    std::vector<boost::asio::io_context*> contexts;
    for (const auto& loop : self->loops)
        contexts.push_back(&loop->Context());
    std::vector<internal::Listening> bound;
    auto listening = internal::Listen(self->config->Address, contexts);
    if (!listening)
        return listening.error();
    bound.push_back(std::move(*listening));
    for (const auto& extra : self->config->Extra) {
        // On failure, what was bound closes with bound.
        listening = internal::Listen(extra.Address, contexts);
        if (!listening && extra.Name.empty())
            return listening.error();
        if (!listening)
            return base::NewError(extra.Name + ": " + listening.error().Message());
        bound.push_back(std::move(*listening));
    }
    for (const auto& group : bound)
        self->ports.push_back(group.Port);
    self->listening = std::move(bound);
    return {};
}

std::uint16_t Server::Port() const {
    return self->ports.empty() ? 0 : self->ports.front();
}

std::uint16_t Server::ExtraPort(std::size_t i) const {
    return i + 1 < self->ports.size() ? self->ports[i + 1] : 0;
}

base::Result<void> Server::Serve() {
    {
        std::lock_guard lock(self->mu);
        if (self->stopped)
            return {};
        if (self->listening.empty() || self->serving)
            return base::NewError("http: server is not listening");
        self->serving = true;
    }
    ignoreBrokenPipes();
    std::vector<EventLoop*> loops;
    for (const auto& loop : self->loops)
        loops.push_back(loop.get());
    for (std::size_t g = 0; g < self->listening.size(); ++g) {
        const HandlerFunc* handler =
            g == 0 ? &self->config->Handler : &self->config->Extra[g - 1].Handler;
        base::ThreadCounters* counted = g == 0 ? self->config->Connections.get() : nullptr;
        // The extra addresses serve every request on the loop.
        boost::asio::thread_pool* pool = g == 0 && self->workers ? &*self->workers : nullptr;
        const internal::StartConnection start = [config = self->config, handler, counted, pool](
                                                    EventLoop& loop,
                                                    boost::asio::ip::tcp::socket socket) {
            std::make_shared<internal::Connection>(std::move(socket), loop, config, *handler,
                                                   counted, pool)
                ->Start();
        };
        auto& group = self->listening[g];
        // One socket for all loops (no SO_REUSEPORT): its loop hands connections out.
        const bool handOut = group.Acceptors.size() < loops.size();
        for (std::size_t i = 0; i < group.Acceptors.size(); ++i)
            std::make_shared<internal::Listener>(std::move(group.Acceptors[i]), loops, i, handOut,
                                                 start, group.AddressText)
                ->Run();
    }

    std::vector<std::thread> threads;
    threads.reserve(loops.size() - 1);
    for (std::size_t i = 1; i < loops.size(); ++i)
        threads.emplace_back([loop = loops[i]] { loop->Run(); });
    loops.front()->Run();
    for (auto& thread : threads)
        thread.join();

    {
        std::lock_guard lock(self->mu);
        self->serving = false;
    }
    self->idle.notify_all();
    return {};
}

void Server::Stop() {
    {
        std::lock_guard lock(self->mu);
        self->stopped = true;
    }
    for (const auto& loop : self->loops)
        loop->Stop();
    // Jobs not yet started are dropped; running handlers end in their own time.
    if (self->workers)
        self->workers->stop();
}

base::Result<void> ListenAndServe(ServerConfig config, std::function<void()> listening) {
    Server server(std::move(config));
    if (auto listened = server.Listen(); !listened)
        return listened.error();
    if (listening)
        listening();
    return server.Serve();
}

}  // namespace quorvel::http
