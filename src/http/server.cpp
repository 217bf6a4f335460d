#include "http/server.hpp"

#include "http/internal/body_file.hpp"
#include "http/internal/connection.hpp"
#include "http/internal/event_loop.hpp"
#include "http/internal/listen.hpp"
#include "http/internal/listener.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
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
    }

    std::shared_ptr<const ServerConfig> config;
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::optional<internal::Listening> listening;
    std::atomic<std::uint16_t> port{0};

    std::mutex mu;
    std::condition_variable idle;
    bool stopped = false;
    bool serving = false;
};

Server::Server(ServerConfig config)
    : self(std::make_unique<impl>(std::move(config))) {}

Server::~Server() {
    Stop();
    std::unique_lock lock(self->mu);
    self->idle.wait(lock, [&] { return !self->serving; });
}

base::Result<void> Server::Listen() {
    if (self->listening)
        return base::NewError("listen tcp " + self->listening->AddressText + ": already listening");
    internal::RaiseOpenFileLimit();
    std::vector<boost::asio::io_context*> contexts;
    for (const auto& loop : self->loops)
        contexts.push_back(&loop->Context());
    auto listening = internal::Listen(self->config->Address, contexts);
    if (!listening)
        return listening.error();
    self->port = listening->Port;
    self->listening.emplace(std::move(*listening));
    return {};
}

std::uint16_t Server::Port() const {
    return self->port;
}

base::Result<void> Server::Serve() {
    {
        std::lock_guard lock(self->mu);
        if (self->stopped)
            return {};
        if (!self->listening || self->serving)
            return base::NewError("http: server is not listening");
        self->serving = true;
    }
    ignoreBrokenPipes();
    std::vector<EventLoop*> loops;
    for (const auto& loop : self->loops)
        loops.push_back(loop.get());
    auto& acceptors = self->listening->Acceptors;
    // One socket for all loops (no SO_REUSEPORT): its loop hands connections out.
    const bool handOut = acceptors.size() < loops.size();
    const internal::StartConnection start =
        [config = self->config](EventLoop& loop, boost::asio::ip::tcp::socket socket) {
            std::make_shared<internal::Connection>(std::move(socket), loop, config)->Start();
        };
    for (std::size_t i = 0; i < acceptors.size(); ++i)
        std::make_shared<internal::Listener>(std::move(acceptors[i]), loops, i, handOut, start,
                                             self->listening->AddressText)
            ->Run();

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
}

base::Result<void> ListenAndServe(ServerConfig config) {
    Server server(std::move(config));
    if (auto listened = server.Listen(); !listened)
        return listened.error();
    return server.Serve();
}

}  // namespace quorvel::http
