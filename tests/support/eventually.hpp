#pragma once

// Waiting for what other threads or processes bring about, in tests:
//
//   ASSERT_TRUE(support::Eventually([&] { return StatusOf(*shared).Connected; }));

#include <chrono>
#include <functional>

namespace quorvel::support {

// Whether done() comes true within bound, asked every so often.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& done,
            std::chrono::milliseconds every = std::chrono::milliseconds(5));

// Whether done() comes true within a generous bound (20 s), asked every 5 ms; the bound only
// ends a test that would otherwise hang.
bool Eventually(const std::function<bool()>& done);

}  // namespace quorvel::support
