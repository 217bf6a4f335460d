/*
 * Runs each connection attempt on a detached thread and gathers the outcomes in a state shared by
 * the Dialer and those threads. Start records the current round, the thread opens a connection and
 * passes it to Hand, and Hand stores it and signals the eventfd that the owner polls. Take
 * collects the outcome and raises round when it gives out a connection, which turns away attempts
 * begun earlier.
 */
#include "postgres/dialer.hpp"

#include <cstdint>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorvel::postgres {

// What the attempts hand back. An attempt's thread may outlive the Dialer:
// whichever lets go last closes the descriptor.
struct Dialer::attempts {
    attempts()
        : ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~attempts() {
        if (ended >= 0)
            ::close(ended);
    }

    attempts(const attempts&) = delete;
    attempts& operator=(const attempts&) = delete;

    // Keeps what attempt round made, unless the round was abandoned;
    // returns what is to be closed.
    std::optional<Connection> Hand(std::uint64_t attempt, base::Result<Connection> got) {
        // Filled under the lock but destroyed by the caller after it, so closing a surplus
        // connection does not hold up the others.
        std::optional<Connection> closed;
        {
            std::lock_guard lock(mu);
            --running;
            // Two attempts start in round 0; once Take gives out the first one's connection, round
            // is 1 and the second is turned away. If Take has not run yet, made is still set and
            // the second connection is closed too. Neither case signals ended.
            if (attempt != round || (got && made)) {
                if (got)
                    closed.emplace(std::move(*got));
                return closed;
            }
            if (got)
                made.emplace(std::move(*got));
            else
                failed = got.error();
        }
        const std::uint64_t one = 1;
        (void)!::write(ended, &one, sizeof one);
        return closed;
    }

    std::mutex mu;  // guards the rest but ended
    std::optional<Connection> made;
    std::optional<base::Error> failed;
    std::size_t running = 0;
    std::uint64_t round = 0;  // raised when a connection is taken: older attempts are abandoned
    const int ended;          // eventfd
};

Dialer::Dialer(std::string url, std::chrono::seconds wait)
    : conninfo(std::move(url))
    , timeout(wait)
    , state(std::make_shared<attempts>()) {}

Dialer::~Dialer() {
    // Does not wait for the threads: raising round makes Hand turn their connections away, and
    // their share of state keeps it alive.
    std::lock_guard lock(state->mu);
    ++state->round;
    state->made.reset();
}

void Dialer::Start() {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(state->mu);
        round = state->round;
        ++state->running;
    }
    try {
        // Captures copies and the shared state, never this, as the thread may outlive the Dialer.
        std::thread([shared = state, url = conninfo, wait = timeout, round] {
            auto closed = shared->Hand(round, Connection::Open(url, wait));
        }).detach();
    } catch (const std::system_error&) {
        (void)state->Hand(round, base::NewError("connect: cannot start a thread"));
    }
}

std::size_t Dialer::Running() const {
    std::lock_guard lock(state->mu);
    return state->running;
}

std::optional<base::Result<Connection>> Dialer::Take() {
    std::uint64_t count = 0;
    (void)!::read(state->ended, &count, sizeof count);
    // The eventfd is emptied before the state is looked at. The other way round, an attempt ending
    // in between would have its signal swallowed and its outcome left unnoticed.
    std::lock_guard lock(state->mu);
    if (state->made) {
        ++state->round;
        state->failed.reset();
        std::optional<base::Result<Connection>> got(std::move(*state->made));
        state->made.reset();
        return got;
    }
    if (state->failed) {
        std::optional<base::Result<Connection>> got(std::move(*state->failed));
        state->failed.reset();
        return got;
    }
    return std::nullopt;
}

int Dialer::Socket() const {
    return state->ended;
}

}  // namespace quorvel::postgres
