/*
 * Checks that ThreadCounters adds up, slot by slot, what several threads put in, and that separate
 * sets do not mix.
 */
#include "base/thread_counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

TEST(ThreadCounters, SumsWhatEveryThreadAdded) {
    ThreadCounters counters(10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counters, t] {
            for (int i = 0; i < 1000; ++i) {
                counters.Add(0, 1);
                counters.Add(9, t);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The workers have ended by now, and Sum must still include what they added.
    counters.Add(0, -5);
    const auto sums = counters.Sum();
    ASSERT_EQ(sums.size(), 10u);
    EXPECT_EQ(sums[0], 4000 - 5);
    // Thread t adds t a thousand times, which makes 6000.
    EXPECT_EQ(sums[9], 1000 * (0 + 1 + 2 + 3));
    EXPECT_EQ(sums[5], 0);
}

TEST(ThreadCounters, SetsMadeOneAfterAnotherOnOneThreadStayApart) {
    for (int round = 1; round <= 3; ++round) {
        // Each round's set may land at the address of the one just destroyed, so per-thread state
        // found by address alone could bring old counts back.
        ThreadCounters counters(1);
        counters.Add(0, round);
        EXPECT_EQ(counters.Sum()[0], round);
    }
    ThreadCounters a(2);
    ThreadCounters b(2);
    a.Add(1, 7);
    b.Add(1, 3);
    EXPECT_EQ(a.Sum()[1], 7);
    EXPECT_EQ(b.Sum()[1], 3);
}

}  // namespace
}  // namespace quorvel::base
