/*
 * Hands out shard numbers round robin, so the seventeenth thread to lock shares the first thread's
 * shard.
 */
#include "base/sharded_mutex.hpp"

#include <atomic>

namespace quorvel::base {

std::size_t ShardedSharedMutex::shardOfThisThread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % shardCount;
    return mine;
}

}  // namespace quorvel::base
