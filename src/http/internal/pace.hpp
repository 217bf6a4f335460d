#pragma once

// Holds the answers of replaced data that a connection still sends to a
// minimum pace, so that a client reading slowly cannot keep replaced data in
// memory however many replacements pass: from a grace period after the
// replacement was seen on, the client must have taken at least rate bytes a
// second since, or its connection closes.
//
//   internal::ReplacedPace pace(500'000, 500ms);
//   if (!pace.Keep(Clock::now(), out.SentBytes(), out.SendsReplaced()))
//       closeNow();                  // checked on each tick while out is on its way
//   pace.Reset();                    // once out is sent

#include "http/internal/event_loop.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::http::internal {

class ReplacedPace {
public:
    // rate 0 keeps every answer, however slow.
    ReplacedPace(std::uint64_t bytesPerSecond, std::chrono::nanoseconds grace);

    // Looks at the output at now: sent bytes so far, and whether what is left
    // of it shows replaced data. False when the client has fallen behind.
    bool Keep(Clock::time_point now, std::uint64_t sent, bool replaced);

    // Forgets what it saw; the next output is a new one.
    void Reset() { since.reset(); }

private:
    std::uint64_t rate;
    std::chrono::nanoseconds grace;
    std::optional<Clock::time_point> since;  // when the replacement was first seen
    std::uint64_t sentThen = 0;              // bytes sent by then
};

}  // namespace quorvel::http::internal
