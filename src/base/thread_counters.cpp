#include "base/thread_counters.hpp"

namespace quorvel::base {

namespace {

std::atomic<std::uint64_t> lastID{0};

// The blocks this thread writes, one per counter set it has added to; a
// thread serves one or two sets, so a short list does.
struct cacheEntry {
    std::uint64_t id = 0;
    std::atomic<std::int64_t>* cells = nullptr;
};

thread_local std::vector<cacheEntry> cache;

constexpr std::size_t perLine = 64 / sizeof(std::int64_t);

// Blocks fill whole cache lines of their own, so no two threads ever write
// the same line. A block's lines are contiguous, so its cells are one array.
struct alignas(64) line {
    std::atomic<std::int64_t> cells[perLine];
};

}  // namespace

struct ThreadCounters::block {
    explicit block(std::size_t n)
        : lines(std::make_unique<line[]>((n + perLine - 1) / perLine)) {}

    std::atomic<std::int64_t>* cells() { return lines[0].cells; }

    std::unique_ptr<line[]> lines;
};

ThreadCounters::ThreadCounters(std::size_t n)
    : size(n)
    , id(lastID.fetch_add(1, std::memory_order_relaxed) + 1) {}

ThreadCounters::~ThreadCounters() = default;

std::atomic<std::int64_t>* ThreadCounters::blockOfThisThread() {
    for (const cacheEntry& entry : cache) {
        if (entry.id == id)
            return entry.cells;
    }
    return newBlock();
}

std::atomic<std::int64_t>* ThreadCounters::newBlock() {
    auto made = std::make_unique<block>(size == 0 ? 1 : size);
    std::atomic<std::int64_t>* cells = made->cells();
    {
        std::lock_guard lock(mu);
        blocks.push_back(std::move(made));
    }
    cache.push_back({id, cells});
    return cells;
}

std::vector<std::int64_t> ThreadCounters::Sum() const {
    std::vector<std::int64_t> out(size, 0);
    std::lock_guard lock(mu);
    for (const auto& b : blocks) {
        for (std::size_t i = 0; i < size; ++i)
            out[i] += b->cells()[i].load(std::memory_order_relaxed);
    }
    return out;
}

}  // namespace quorvel::base
