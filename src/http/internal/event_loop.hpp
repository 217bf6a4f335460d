#pragma once

// One event loop: an io_context run by one thread, and a coarse clock that
// ends connections whose deadline has passed. Everything that runs on a loop
// (its listener, its connections) touches only that loop, so nothing here
// needs a lock.
//
//   internal::EventLoop loop(std::chrono::milliseconds(100));
//   connection.Deadline = Clock::now() + 5s;
//   loop.Watch(connection);   // its Expired() runs once the deadline is past
//   loop.Run();               // until loop.Stop()

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace quorvel::http::internal {

using Clock = std::chrono::steady_clock;

// Something with a deadline that a loop watches: a connection, say.
class Watched {
public:
    virtual ~Watched() = default;

    // Called on the loop's thread once Deadline has passed; the loop then
    // stops watching until Watch is called again.
    virtual void Expired() = 0;

    Clock::time_point Deadline = Clock::time_point::max();  // max: none

private:
    friend class EventLoop;
    Watched* prev = nullptr;
    Watched* next = nullptr;
    bool watched = false;
};

class EventLoop {
public:
    // tick: how often deadlines are checked, so how late an expiry may come;
    // onTick (may be empty) runs after each check.
    EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick);

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& Context() { return ioc; }

    // Runs the loop on the calling thread until Stop. What a handler throws
    // is logged and the loop goes on.
    void Run();

    // Ends Run; safe from any thread.
    void Stop();

    // Starts (or keeps) watching w's Deadline; w must call Unwatch before it goes away.
    void Watch(Watched& w);

    void Unwatch(Watched& w);

private:
    void scheduleTick();
    void onTick();

    // Declared before the context, so that connections destroyed with the
    // context's pending work can still unlink themselves.
    Watched* first = nullptr;
    boost::asio::io_context ioc;
    boost::asio::steady_timer ticker;
    std::chrono::milliseconds interval;
    std::function<void()> tickHook;
};

}  // namespace quorvel::http::internal
