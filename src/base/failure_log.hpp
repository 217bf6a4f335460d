#pragma once

// A failure that may repeat many times a second (every write to a full disk,
// every attempt to reconnect) logged once when it begins and once when it
// ends, with how many times it failed meanwhile and for how long:
//
//   base::FailureLog writes;
//   writes.Fail(why, "shared store: a write failed: %v", why);  // logged the first time
//   writes.End("shared store: writes succeed again; %d failed in %s");
//
// A failure for a reason not seen yet while it lasts logs its line again, for
// the first few reasons; further ones are only counted. Safe from any thread;
// no lock is held while a line is written, and End costs one atomic load
// while nothing fails.

#include "base/error.hpp"
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::base {

// What a failure came to once it ended.
struct FailureRun {
    std::uint64_t Failures = 0;         // times it failed, the first one too
    std::chrono::nanoseconds Lasted{};  // from the first failure to the end

    bool operator==(const FailureRun&) const = default;
};

// Lasted as the end lines write it, to the millisecond: "1.234s", "2m5s", "0s".
std::string FormatLasted(std::chrono::nanoseconds lasted);

class FailureLog {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // now: steady_clock::now when empty.
    explicit FailureLog(SteadyClock now = {});

    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Counts one failure for why. Logs line, formatted with args, when it
    // begins a failure or brings a reason not logged yet in this one (up to
    // MaxReasons of them).
    template <class... Args>
    void Fail(const Error& why, std::string_view line, const Args&... args) {
        if (count(why))
            Printf(line, args...);
    }

    // Ends the failure that lasts, if one does, and says what it came to.
    std::optional<FailureRun> Finish();

    // Finish, logging line when a failure ended: args, then the failures
    // counted and FormatLasted of how long it lasted.
    template <class... Args>
    void End(std::string_view line, const Args&... args) {
        if (const auto run = Finish())
            Printf(line, args..., run->Failures, FormatLasted(run->Lasted));
    }

    // Whether a failure lasts.
    bool Failing() const { return failing.load(std::memory_order_acquire); }

    // The most reasons a failure logs.
    static constexpr std::size_t MaxReasons = 4;

private:
    // Counts a failure for why; whether its line is to be logged.
    bool count(const Error& why);

    SteadyClock now;
    std::atomic<bool> failing{false};
    std::mutex mu;  // guards the failure below
    std::uint64_t failures = 0;
    std::chrono::steady_clock::time_point began{};
    std::vector<Error> logged;  // the reasons this failure logged
};

}  // namespace quorvel::base
