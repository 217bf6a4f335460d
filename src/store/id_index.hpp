#pragma once

// Where a row is, by its id: the Order of every row under the hash of its id,
// in a hash table cut into shards that versions share, so that a write copies
// one shard and a lookup reads a few entries instead of every row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::store {

class IDIndex {
public:
    IDIndex() = default;

    // The index of rows built at once: hashes[i] is the hash of row i's id,
    // orders[i] its Order; without orders (a fresh sample) row i has Order i.
    explicit IDIndex(std::span<const std::uint32_t> hashes,
                     std::span<const std::int64_t> orders = {});

    // Calls visit(order) with the Order of every row whose id has hash.
    template <class Visit>
    void Find(std::uint32_t hash, const Visit& visit) const {
        if (shards.empty())
            return;
        for (const Entry& e : *shards[hash & (shards.size() - 1)]) {
            if (e.Hash == hash)
                visit(e.Order);
        }
    }

    // Adds the row with Order order whose id has hash.
    void Add(std::uint32_t hash, std::int64_t order);

    // Removes what Add(hash, order) added.
    void Remove(std::uint32_t hash, std::int64_t order);

private:
    struct Entry {
        std::uint32_t Hash = 0;
        std::int64_t Order = 0;
    };

    using Shard = std::vector<Entry>;

    // Entries a shard holds before the shards double, and the most shards.
    static constexpr std::size_t grownShard = 4096;
    static constexpr std::size_t maxShards = std::size_t{1} << 16;

    // The shard of hash, copied first unless this index alone holds it.
    Shard& writable(std::uint32_t hash);

    // Doubles the shards.
    void split();

    std::vector<std::shared_ptr<const Shard>> shards;  // a power of two of them, or none
};

}  // namespace quorvel::store
