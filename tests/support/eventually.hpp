#pragma once

// Waiting for what other threads or processes bring about, in tests:
//
//   ASSERT_TRUE(support::Eventually([&] { return StatusOf(*shared).Connected; }));

#include <functional>

namespace quorvel::support {

// Whether done() comes true within a generous bound (20 s), asked every 5 ms; the bound only
// ends a test that would otherwise hang.
bool Eventually(const std::function<bool()>& done);

}  // namespace quorvel::support
