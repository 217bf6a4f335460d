#pragma once

// Counters that many threads add to at once without sharing a cache line:
// each thread writes a block of its own, and Sum adds the blocks up. Adding
// is a plain load and store on memory no other thread writes; only a
// thread's first Add takes a lock, to hand it its block.
//
//   base::ThreadCounters counts(2);
//   counts.Add(0, 1);                       // on any thread, no lock
//   std::int64_t total = counts.Sum()[0];   // from any thread

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel::base {

class ThreadCounters {
public:
    // size counters, all zero.
    explicit ThreadCounters(std::size_t size);

    ~ThreadCounters();

    ThreadCounters(const ThreadCounters&) = delete;
    ThreadCounters& operator=(const ThreadCounters&) = delete;

    // Adds delta to counter index on the calling thread's block.
    void Add(std::size_t index, std::int64_t delta) {
        std::atomic<std::int64_t>& cell = blockOfThisThread()[index];
        cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }

    // Every counter summed over the threads' blocks. Adds that race with the
    // call may or may not be in it.
    std::vector<std::int64_t> Sum() const;

    std::size_t Size() const { return size; }

private:
    // The calling thread's block, made on its first use.
    std::atomic<std::int64_t>* blockOfThisThread();

    std::atomic<std::int64_t>* newBlock();

    struct block;

    const std::size_t size;
    const std::uint64_t id;  // unique in the process, so a thread's cache never mistakes two sets
    mutable std::mutex mu;   // guards blocks, taken once per thread and by Sum
    std::vector<std::unique_ptr<block>> blocks;
};

}  // namespace quorvel::base
