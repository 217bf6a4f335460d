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

IDIndex::Shard& IDIndex::writable(std::uint32_t hash) {
    auto& shard = shards[hash & (shards.size() - 1)];
    // A shard no other version holds is this version's own: a version being
    // built is seen by no reader, so it changes in place.
    if (shard.use_count() != 1)
        shard = std::make_shared<const Shard>(*shard);
    return const_cast<Shard&>(*shard);
}

void IDIndex::Add(std::uint32_t hash, std::int64_t order) {
    if (shards.empty()) {
        shards.resize(shardsFor(0));
        for (auto& shard : shards)
            shard = std::make_shared<const Shard>();
    }
    Shard& shard = writable(hash);
    shard.push_back({hash, order});
    // Rows created since the index was built make its shards longer; past
    // a bound the shards double, so that a write keeps copying little.
    if (shard.size() > grownShard && shards.size() < maxShards)
        split();
}

void IDIndex::split() {
    const std::size_t count = shards.size() * 2;
    std::vector<Shard> built(count);
    for (const auto& shard : shards) {
        for (const Entry& e : *shard)
            built[e.Hash & (count - 1)].push_back(e);
    }
    shards.clear();
    shards.reserve(count);
    for (Shard& shard : built)
        shards.push_back(std::make_shared<const Shard>(std::move(shard)));
}

void IDIndex::Remove(std::uint32_t hash, std::int64_t order) {
    if (shards.empty())
        return;
    const Shard& seen = *shards[hash & (shards.size() - 1)];
    const auto match = [&](const Entry& e) { return e.Hash == hash && e.Order == order; };
    if (std::none_of(seen.begin(), seen.end(), match))
        return;
    Shard& shard = writable(hash);
    shard.erase(std::find_if(shard.begin(), shard.end(), match));
}

}  // namespace quorvel::store
