/*
 * Keeps one accept outstanding on the listening socket: accept() chooses the loop that will own
 * the next connection, and onAccept() handles the outcome and calls accept() again, at once or
 * after a pause. Each pending handler holds a shared_ptr to the Listener, which keeps it alive
 * between steps, so a shared_ptr must own the object before Run is called. An aborted accept or an
 * aborted wait starts nothing new, and the chain ends there.
 */
#include "http/internal/listener.hpp"

#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "http/internal/net.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace quorvel::http::internal {

namespace {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

constexpr std::chrono::milliseconds firstBackoff{5};
constexpr std::chrono::milliseconds lastBackoff{1000};

}  // namespace

// The timer takes its context from the member loops because all has already been moved from; this
// relies on loops being declared before backoff.
Listener::Listener(tcp::acceptor socket, std::vector<EventLoop*> all, std::size_t ownIndex,
                   bool handOutAll, StartConnection onConnection, std::string address)
    : acceptor(std::move(socket))
    , loops(std::move(all))
    , own(ownIndex)
    , handOut(handOutAll)
    , backoff(loops[ownIndex]->Context())
    , start(std::move(onConnection))
    , addressText(std::move(address)) {}

void Listener::accept() {
    EventLoop* target = loops[own];
    // With three loops the targets run 0, 1, 2, 0. The turn is taken when the accept starts, so a
    // failed accept uses one up too.
    if (handOut) {
        target = loops[next];
        next = (next + 1) % loops.size();
    }
    // The socket is made on its target loop's context, so all its I/O runs there.
    acceptor.async_accept(target->Context(),
                          [self = shared_from_this(), target](const boost::system::error_code& ec,
                                                              tcp::socket socket) {
                              self->onAccept(ec, std::move(socket), target);
                          });
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket,
                        EventLoop* target) {
    if (ec == asio::error::operation_aborted)
        return;
    // The wait runs 5, 10, 20 and so on to 640 ms, then stays at 1000. Only a successful accept
    // resets it.
    if (ec && IsOutOfResources(ec)) {
        // Out of descriptors the listening socket stays readable, so an
        // immediate retry would spin; wait for connections to end.
        delay = delay == std::chrono::milliseconds::zero() ? firstBackoff
                                                           : std::min(delay * 2, lastBackoff);
        base::Printf("http: Accept error: accept tcp %s: %s; retrying in %s", addressText,
                     LowerFirst(ec.message()), base::FormatDuration(delay));
        backoff.expires_after(delay);
        return backoff.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e)
                self->accept();
        });
    }
    if (ec) {
        base::Printf("http: Accept error: accept tcp %s: %s", addressText,
                     LowerFirst(ec.message()));
        return accept();
    }
    delay = std::chrono::milliseconds::zero();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // This handler runs for the acceptor's loop, while start must run on the loop that owns the
    // socket, hence the post. start is copied, as later connections need it.
    if (target == loops[own])
        start(*target, std::move(socket));
    else
        asio::post(target->Context(), [run = start, target, s = std::move(socket)]() mutable {
            run(*target, std::move(s));
        });
    accept();
}

}  // namespace quorvel::http::internal
