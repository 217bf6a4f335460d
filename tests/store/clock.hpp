#pragma once

// A clock that tests move by hand, so resets happen exactly when a test says.

#include "base/timefmt.hpp"
#include "store/memory.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace quorvel::store::testing {

class ManualClock {
public:
    explicit ManualClock(base::Time start)
        : ticks(std::make_shared<std::atomic<std::int64_t>>(start.time_since_epoch().count())) {}

    base::Time Now() const { return base::Time(base::Duration(ticks->load())); }

    void Advance(base::Duration d) { ticks->fetch_add(d.count()); }

    // A Clock for the store; copies share this clock's time.
    Clock Source() const {
        return [ticks = ticks] { return base::Time(base::Duration(ticks->load())); };
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> ticks;
};

// 2024-05-06T07:08:09Z, with no fraction so that stored times equal it.
inline base::Time StartTime() {
    using namespace std::chrono;
    return sys_days{2024y / May / 6} + 7h + 8min + 9s;
}

}  // namespace quorvel::store::testing
