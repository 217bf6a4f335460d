/*
 * Spreads (hash, order) entries over shards picked by the low bits of the hash. Building fills the
 * shards in place; afterwards Add and Remove replace one shard with a changed copy, so copies of
 * the index that share the old shard still see it unchanged. The shard count stays as first
 * chosen, however many rows are added.
 */
#include "store/id_index.hpp"

#include <algorithm>
#include <bit>

namespace quorvel::store {

namespace {

// Shards for a sample of rows: about a thousand entries each, so that a write
// copies some 16 KB, within bounds that keep small stores and huge ones cheap.
std::size_t shardsFor(std::size_t rows) {
    // Both bounds are powers of two, as the masks by count - 1 need: 100000 rows give 97 + 1 = 98,
    // rounded up to 128 shards.
    return std::clamp<std::size_t>(std::bit_ceil(rows / 1024 + 1), 16, 1024);
}

}  // namespace

IDIndex::IDIndex(std::span<const std::uint32_t> hashes, std::span<const std::int64_t> orders) {
    const std::size_t count = shardsFor(hashes.size());
    std::vector<std::size_t> sizes(count);
    for (const std::uint32_t hash : hashes)
        ++sizes[hash & (count - 1)];
    std::vector<Shard> built(count);
    for (std::size_t s = 0; s < count; ++s)
        built[s].reserve(sizes[s]);
    for (std::size_t i = 0; i < hashes.size(); ++i)
        built[hashes[i] & (count - 1)].push_back(
            {hashes[i], orders.empty() ? static_cast<std::int64_t>(i) : orders[i]});
    shards.reserve(count);
    for (Shard& shard : built)
        shards.push_back(std::make_shared<const Shard>(std::move(shard)));
}

void IDIndex::Add(std::uint32_t hash, std::int64_t order) {
    // A default-made index has no shards to mask into, so the first Add creates them, all empty.
    if (shards.empty()) {
        shards.resize(shardsFor(0));
        for (auto& shard : shards)
            shard = std::make_shared<const Shard>();
    }
    auto& shard = shards[hash & (shards.size() - 1)];
    // Reserving before the assignment leaves room for the new entry, so the push_back does not
    // reallocate.
    auto copy = std::make_shared<Shard>();
    copy->reserve(shard->size() + 1);
    *copy = *shard;
    copy->push_back({hash, order});
    shard = std::move(copy);
}

void IDIndex::Remove(std::uint32_t hash, std::int64_t order) {
    if (shards.empty())
        return;
    auto& shard = shards[hash & (shards.size() - 1)];
    auto copy = std::make_shared<Shard>(*shard);
    const auto gone = std::find_if(copy->begin(), copy->end(), [&](const Entry& e) {
        return e.Hash == hash && e.Order == order;
    });
    // Without a match the shared shard stays in place and the copy is dropped.
    if (gone == copy->end())
        return;
    copy->erase(gone);
    shard = std::move(copy);
}

}  // namespace quorvel::store
