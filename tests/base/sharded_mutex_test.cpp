/*
 * Exercises the reader and writer locking of ShardedSharedMutex. One test holds a lock and probes
 * it from other threads with try-locks, and the other lets readers look for a half-finished write.
 */
#include "base/sharded_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

// Runs f on a thread of its own and returns its result.
template <class F>
auto onAnotherThread(F f) {
    // The async policy forces a new thread; a deferred call would run on the caller, which may
    // already hold the mutex. get() waits, so f may capture the caller's locals by reference.
    return std::async(std::launch::async, f).get();
}

TEST(ShardedSharedMutex, ReadersShareAndAWriterExcludesEveryone) {
    ShardedSharedMutex mu;
    {
        std::shared_lock reading(mu);
        // Readers on other threads, whichever shard they land on, get in.
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(onAnotherThread([&] {
                std::shared_lock other(mu, std::try_to_lock);
                return other.owns_lock();
            }));
        }
        EXPECT_FALSE(onAnotherThread([&] { return mu.try_lock(); }));
    }
    {
        std::unique_lock writing(mu);
        // A writer has to shut out readers on all shards, hence the repeated tries from fresh
        // threads.
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(onAnotherThread([&] {
                std::shared_lock other(mu, std::try_to_lock);
                return other.owns_lock();
            }));
        }
    }
    EXPECT_TRUE(onAnotherThread([&] {
        std::unique_lock again(mu, std::try_to_lock);
        return again.owns_lock();
    }));
}

TEST(ShardedSharedMutex, WritesAreNotTornUnderConcurrentReaders) {
    ShardedSharedMutex mu;
    long a = 0;
    long b = 0;  // always equal to a under the lock
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::shared_lock lock(mu);
                // A reader let in between ++a and ++b would see them differ by one.
                if (a != b)
                    torn = true;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            std::unique_lock lock(mu);
            ++a;
            ++b;
        }
    });
    // After the joins no thread touches a, so it can be read below without the lock.
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(a, 2000);
}

}  // namespace
}  // namespace quorvel::base
