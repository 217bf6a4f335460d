#pragma once

// A budget of failures per client address, as for logins: each address may fail Burst times at
// once, and then once every minute / PerMinute as the budget refills. An attempt is admitted
// before its outcome is known and settled after it, so an address whose budget is spent is
// refused whatever it sends, and a success costs nothing:
//
//   http::Throttle logins({.PerMinute = 10, .Proxies = http::TrustedProxies::Parse("127.0.0.1")});
//   const auto admitted = logins.Admit(r);
//   if (!admitted.Admitted) return tooMany(w, admitted.RetryAfter);
//   ok ? logins.Release(admitted) : logins.CountFailure(admitted);
//
// The tracked addresses are a fixed table of cache-line sets, each slot one atomic word of the
// address's fingerprint and the time its budget is full again. Threads read and change it with
// atomic operations only: an attempt from an address with nothing spent reads one cache line and
// writes nothing. IPv6 addresses are tracked by their /64, the block a single host is handed.
// When a set is full, a new address takes the slot of the address with the most budget left,
// so that pushing a spent address out costs more failures than its budget holds.

#include "base/thread_counters.hpp"
#include "http/client_address.hpp"
#include "http/request.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::http {

struct ThrottleOptions {
    std::int64_t PerMinute = 1;     // failures an address regains a minute; above 60000 as 60000
    std::int64_t Burst = 0;         // failures an address may have at once; 0: PerMinute
    std::size_t Addresses = 32768;  // addresses tracked at once, rounded up to a power of two
    TrustedProxies Proxies;         // whose X-Forwarded-For names the client
    std::function<std::chrono::steady_clock::time_point()> Now;  // steady_clock::now when empty
};

class Throttle {
public:
    explicit Throttle(ThrottleOptions options);

    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    // What Admit decided, to be handed back to Release or CountFailure.
    struct Admission {
        bool Admitted = true;
        std::chrono::seconds RetryAfter{0};  // when refused: until the budget holds one failure

    private:
        friend class Throttle;
        std::size_t set = 0;
        std::uint32_t fingerprint = 0;  // 0: the request has no address, nothing is tracked
        int reserved = -1;              // the slot charged in advance, or -1
    };

    // Whether the client of r (see ClientAddress) may try now. An address with part of its
    // budget spent is charged one failure in advance, so that parallel attempts cannot overdraw
    // it. A request without an address is admitted and never tracked.
    Admission Admit(const Request& r);
    Admission Admit(const boost::asio::ip::address& client);

    // Settles an admitted attempt that did not fail: gives back what Admit charged.
    void Release(const Admission& admitted);

    // Settles an admitted attempt that failed: it counts against its address's budget.
    void CountFailure(const Admission& admitted);

    // Attempts refused so far.
    std::int64_t Refused() const { return refused.Sum()[0]; }

private:
    struct alignas(64) set {
        std::atomic<std::uint64_t> slots[8];
    };

    std::int64_t nowMillis() const;

    // Charges one failure to the address's slot, taking one when it has none.
    void charge(std::size_t setIndex, std::uint32_t fingerprint);

    const std::int64_t interval;   // milliseconds in which one failure is regained
    const std::int64_t tolerance;  // how far ahead of now a budget may be and still admit
    const std::size_t mask;        // sets - 1
    TrustedProxies proxies;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::chrono::steady_clock::time_point start;
    std::uint64_t seed[2] = {};
    std::unique_ptr<set[]> sets;
    base::ThreadCounters refused{1};
};

}  // namespace quorvel::http
