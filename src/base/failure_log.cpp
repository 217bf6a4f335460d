/*
 * Keeps one run of failures under a mutex, from the first count to the Finish that resets it, with
 * an atomic flag mirroring whether the counter is nonzero.
 */
#include "base/failure_log.hpp"

#include "base/timefmt.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::base {

std::string FormatLasted(std::chrono::nanoseconds lasted) {
    // Rounds to the nearest millisecond, ties to even: 1.5 ms and 2.5 ms both become 2 ms.
    return FormatDuration(std::chrono::round<std::chrono::milliseconds>(lasted));
}

FailureLog::FailureLog(SteadyClock clock)
    : now(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {
}

bool FailureLog::count(const Error& why) {
    std::lock_guard lock(mu);
    if (failures++ == 0) {
        began = now();
        logged.assign(1, why);
        failing.store(true, std::memory_order_release);
        return true;
    }
    if (logged.size() == MaxReasons || std::find(logged.begin(), logged.end(), why) != logged.end())
        return false;
    logged.push_back(why);
    return true;
}

std::optional<FailureRun> FailureLog::Finish() {
    // The common case, nothing failing, takes no lock.
    if (!failing.load(std::memory_order_acquire))
        return std::nullopt;
    std::lock_guard lock(mu);
    // Another thread may have ended the run between the flag test and the lock; without this
    // second test it would be reported again with zero failures.
    if (failures == 0)
        return std::nullopt;
    const FailureRun run{.Failures = std::exchange(failures, 0), .Lasted = now() - began};
    logged.clear();
    failing.store(false, std::memory_order_release);
    return run;
}

}  // namespace quorvel::base
