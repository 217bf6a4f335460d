/*
 * Handlers run on the thread that called Run, and a repeating timer walks a linked list of watched
 * objects to expire those past their deadline. The links live in the objects themselves, and the
 * loop does not own them. Run schedules the first tick, and each completed tick schedules the
 * next.
 */
#include "http/internal/event_loop.hpp"

#include "base/log.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <utility>

namespace quorvel::http::internal {

// One thread runs each context, so Asio may skip its internal locking.
EventLoop::EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick)
    : ioc(1)
    , ticker(ioc)
    , interval(tick)
    , tickHook(std::move(onTick)) {}

void EventLoop::Run() {
    // Keeps run from returning when no work is pending, so a normal return means Stop was called.
    auto work = boost::asio::make_work_guard(ioc);
    scheduleTick();
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            base::Printf("http: serve loop: %s", e.what());
        } catch (...) {
            base::Printf("http: serve loop: %s", "unknown exception");
        }
    }
}

void EventLoop::Stop() {
    ioc.stop();
}

void EventLoop::Watch(Watched& w) {
    // An entry already linked keeps its place; the next tick reads its new Deadline.
    if (w.watched)
        return;
    w.watched = true;
    w.prev = nullptr;
    w.next = first;
    if (first != nullptr)
        first->prev = &w;
    first = &w;
}

void EventLoop::Unwatch(Watched& w) {
    if (!w.watched)
        return;
    w.watched = false;
    if (w.prev != nullptr)
        w.prev->next = w.next;
    else
        first = w.next;
    if (w.next != nullptr)
        w.next->prev = w.prev;
    w.prev = w.next = nullptr;
}

void EventLoop::scheduleTick() {
    ticker.expires_after(interval);
    ticker.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            onTick();
    });
}

void EventLoop::onTick() {
    const auto now = Clock::now();
    for (Watched* w = first; w != nullptr;) {
        Watched* after = w->next;
        if (w->Deadline <= now) {
            // Unlinked first so that Expired may call Watch again; the entry then joins at the
            // front, behind this walk, and waits for the next tick.
            Unwatch(*w);
            w->Expired();  // may unlink or destroy w, never another entry
        }
        w = after;
    }
    if (tickHook)
        tickHook();
    scheduleTick();
}

}  // namespace quorvel::http::internal
