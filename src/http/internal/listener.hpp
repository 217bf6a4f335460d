#pragma once

// Accepts connections on one listening socket and starts each on an event
// loop: its own when every loop has a socket of its own, or the loops in turn
// when one socket serves them all.

#include "http/internal/event_loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::http::internal {

// Starts serving an accepted socket on loop, the loop that owns it; runs on that loop.
using StartConnection = std::function<void(EventLoop& loop, boost::asio::ip::tcp::socket)>;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // acceptor belongs to loops[own]; connections go to loops[own] alone when
    // handOut is false, else to every loop in turn.
    Listener(boost::asio::ip::tcp::acceptor acceptor, std::vector<EventLoop*> loops,
             std::size_t own, bool handOut, StartConnection start, std::string addressText);

    void Run() { accept(); }

private:
    void accept();
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket,
                  EventLoop* target);

    boost::asio::ip::tcp::acceptor acceptor;
    std::vector<EventLoop*> loops;
    std::size_t own;
    bool handOut;
    std::size_t next = 0;
    boost::asio::steady_timer backoff;
    std::chrono::milliseconds delay{0};
    StartConnection start;
    std::string addressText;
};

}  // namespace quorvel::http::internal
