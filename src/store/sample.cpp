// The base sample that every reset brings back.
//
// The sample is defined by three choices, fixed so that every build, whatever
// its compiler or standard library, yields the same values:
//   - the generator is std::mt19937_64 seeded with 19881991, made afresh per
//     call (the standard fixes its output);
//   - a draw below n takes 64-bit words until one is at least 2^64 mod n and
//     answers that word mod n (classic rejection sampling; the accepted words
//     span a whole multiple of n, so every result is equally likely);
//   - per row, the draws come in the order place (only from row 119 on),
//     time, gender, abuse type, status.
// Identifiers come from NewUUIDs and take nothing from the generator.

#include "models/vocabularies.hpp"
#include "store/internal.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace quorvel::store {

namespace {

constexpr std::uint64_t sampleSeed = 19881991;

constexpr std::size_t idBlock = 1024;

constexpr std::chrono::sys_seconds windowStart{
    std::chrono::sys_days{std::chrono::year{1988} / std::chrono::January / 1}};

constexpr std::chrono::sys_seconds windowEnd{
    std::chrono::sys_days{std::chrono::year{1991} / std::chrono::December / 31} +
    std::chrono::hours{23} + std::chrono::minutes{59} + std::chrono::seconds{59}};

// Whole seconds from the start of the window to its end, which is never drawn.
constexpr std::uint64_t windowSpan = (windowEnd - windowStart).count();

static_assert(windowSpan == 126230399);

template <class List>
std::string_view pick(std::mt19937_64& gen, const List& list) {
    return list[drawBelow(gen, list.size())];
}

}  // namespace

std::uint64_t drawBelow(std::mt19937_64& gen, std::uint64_t n) {
    // 2^64 mod n, computed in 64 bits: (2^64 - n) mod n.
    const std::uint64_t threshold = (std::uint64_t{0} - n) % n;
    for (;;) {
        const std::uint64_t word = gen();
        if (word >= threshold)
            return word % n;
    }
}

base::Time randomRegistrationTime(std::mt19937_64& gen) {
    return windowStart + std::chrono::seconds{drawBelow(gen, windowSpan)};
}

std::vector<models::Registration> generateBaseDataset(std::int64_t count) {
    std::mt19937_64 gen(sampleSeed);
    std::vector<models::Registration> rows;
    rows.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    // Identifiers are drawn a block at a time: the secure source costs far
    // more per call than per byte.
    std::vector<std::string> ids(idBlock);
    std::size_t nextID = ids.size();
    for (std::int64_t i = 0; i < count; ++i) {
        models::Registration row;
        // The first rows name every place once, in list order.
        row.Location = i < static_cast<std::int64_t>(models::FaroeLocations.size())
                           ? models::FaroeLocations[i]
                           : pick(gen, models::FaroeLocations);
        if (nextID == ids.size()) {
            const auto left = static_cast<std::uint64_t>(count - i);
            ids.resize(std::min<std::uint64_t>(idBlock, left));
            utils::NewUUIDs(ids);
            nextID = 0;
        }
        row.ID = std::move(ids[nextID++]);
        base::AppendRFC3339(row.RegisteredAt, randomRegistrationTime(gen));
        row.Gender = pick(gen, models::Genders);
        row.AbuseType = pick(gen, models::AbuseCategories);
        row.Status = pick(gen, models::Statuses);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quorvel::store
