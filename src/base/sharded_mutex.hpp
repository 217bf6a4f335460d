#pragma once

// A reader-writer lock for data that many threads read at once and that is
// rarely or never written. A plain std::shared_mutex makes every reader write
// the same cache line, so readers on different cores slow each other down;
// here each reader takes one of several shards, and a writer takes them all.
//
//   base::ShardedSharedMutex mu;
//   { std::shared_lock lock(mu); read(); }   // readers on other threads proceed
//   { std::unique_lock lock(mu); write(); }  // waits for every reader
//
// A thread must release a shared lock on the thread that took it.

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace quorvel::base {

class ShardedSharedMutex {
public:
    ShardedSharedMutex() = default;
    ShardedSharedMutex(const ShardedSharedMutex&) = delete;
    ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

    void lock() {
        for (auto& s : shards)
            s.mu.lock();
    }

    bool try_lock() {
        for (std::size_t i = 0; i < shards.size(); ++i) {
            if (!shards[i].mu.try_lock()) {
                while (i-- > 0)
                    shards[i].mu.unlock();
                return false;
            }
        }
        return true;
    }

    void unlock() {
        for (auto& s : shards)
            s.mu.unlock();
    }

    void lock_shared() { shards[shardOfThisThread()].mu.lock_shared(); }

    bool try_lock_shared() { return shards[shardOfThisThread()].mu.try_lock_shared(); }

    void unlock_shared() { shards[shardOfThisThread()].mu.unlock_shared(); }

private:
    static constexpr std::size_t shardCount = 16;

    // Each thread keeps the shard it was first given.
    static std::size_t shardOfThisThread();

    struct alignas(64) shard {
        std::shared_mutex mu;
    };

    std::array<shard, shardCount> shards;
};

}  // namespace quorvel::base
