/*
 * Measures a client's average pace from the first look that finds replaced data, counting only
 * bytes sent after it.
 */
#include "http/internal/pace.hpp"

namespace quorvel::http::internal {

ReplacedPace::ReplacedPace(std::uint64_t bytesPerSecond, std::chrono::nanoseconds allowed)
    : rate(bytesPerSecond)
    , grace(allowed) {}

bool ReplacedPace::Keep(Clock::time_point now, std::uint64_t sent, bool replaced) {
    if (!replaced || rate == 0) {
        // What is left is current: a replaced answer before it has gone out.
        since.reset();
        return true;
    }
    if (!since) {
        since = now;
        sentThen = sent;
        return true;
    }
    const auto late = now - *since - grace;
    if (late <= Clock::duration::zero())
        return true;
    // With rate 500000 and grace 500 ms, a look 1.5 s after the first is 1 s late, so 500000 bytes
    // are owed.
    const double owed = static_cast<double>(rate) * std::chrono::duration<double>(late).count();
    return static_cast<double>(sent - sentThen) >= owed;
}

}  // namespace quorvel::http::internal
