#include "store/listing_select.hpp"

#include "store/id_trigrams.hpp"
#include "store/row_mask.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace quorvel::store {

namespace {

// Every bit set, for a field a listing leaves open.
constexpr Mask allRows = [] {
    Mask all{};
    all.fill(~std::uint64_t{0});
    return all;
}();

// Clears in m the rows whose id fails test.
template <class Test>
void keepIDs(const ListingChunk& chunk, Mask& m, const Test& test) {
    forEachSlot(m, chunk.Words, [&](std::size_t slot) {
        if (!test(chunk.ID(slot)))
            m[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
        return true;
    });
}

// Narrows candidates, a chunk's rows still in the running, to those that
// match one of the search's patterns.
// chunkBits and words are the chunk's bitsets and their length; chunk() gives
// the chunk itself, needed only when a pattern tests ids.
template <class Bits, class ChunkOf>
void matchSearch(const Bits& chunkBits, std::size_t words, const ChunkOf& chunk,
                 const SearchPlan& plan, Mask& candidates) {
    Mask matched{};
    for (const SearchPattern& pattern : plan.Patterns) {
        Mask m;
        bool any = false;
        for (std::size_t w = 0; w < words; ++w) {
            m[w] = candidates[w] & ~matched[w];
            any |= m[w] != 0;
        }
        for (const FieldTest& test : pattern.Fields) {
            if (!any)
                break;
            Mask values{};
            for (const std::uint8_t value : test.Values) {
                const std::uint64_t* bits = chunkBits.Of(valueNumber(test.Of, value));
                for (std::size_t w = 0; w < words; ++w)
                    values[w] |= bits[w];
            }
            any = false;
            for (std::size_t w = 0; w < words; ++w) {
                m[w] &= test.Invert ? ~values[w] : values[w];
                any |= m[w] != 0;
            }
        }
        if (!any)
            continue;
        const std::string_view text = pattern.IDText;
        if (pattern.ID == IDTest::EndsWith) {
            keepIDs(chunk(), m, [&](std::string_view id) { return id.ends_with(text); });
        } else if (pattern.ID == IDTest::Contains) {
            // Few candidates are cheaper one by one than a pass over all ids.
            if (popcount(m, words) * 8 < chunk().Rows.size()) {
                keepIDs(chunk(), m, [&](std::string_view id) {
                    return id.find(text) != std::string_view::npos;
                });
            } else {
                const ListingChunk& c = chunk();
                const Mask found = idsContaining(c.IDs.data(), c.Rows.size(), c.Trigrams, text, m);
                for (std::size_t w = 0; w < words; ++w)
                    m[w] &= found[w];
            }
        }
        for (std::size_t w = 0; w < words; ++w)
            matched[w] |= m[w];
    }
    for (std::size_t w = 0; w < words; ++w)
        candidates[w] = matched[w];
}

// A query that is one set of values of one field, whose rows a chunk's
// counts give without looking at the chunk.
struct valueSet {
    std::vector<std::size_t> values;  // value numbers
    bool invert = false;              // rows holding none of them
};

std::optional<valueSet> asValueSet(const ListingCriteria& criteria) {
    std::optional<valueSet> set;
    for (std::size_t f = 0; f < fieldCount; ++f) {
        if (!criteria.Values[f])
            continue;
        if (set)
            return std::nullopt;
        set = valueSet{.values = {valueNumber(static_cast<Field>(f), *criteria.Values[f])}};
    }
    if (criteria.Search == nullptr)
        return set;
    const auto& patterns = criteria.Search->Patterns;
    if (set || patterns.size() != 1 || patterns[0].ID != IDTest::None ||
        patterns[0].Fields.size() != 1)
        return std::nullopt;
    const FieldTest& test = patterns[0].Fields[0];
    valueSet out{.invert = test.Invert};
    for (const std::uint8_t value : test.Values)
        out.values.push_back(valueNumber(test.Of, value));
    return out;
}

// criteria with a search that only pins fields to single values (such as
// "physical female") turned into those values, which the chunks' counts can
// rule out; nullopt when the search is more than that or when it contradicts
// a criterion (then the caller's criteria stand, and keep nothing anyway).
std::optional<ListingCriteria> pinnedBySearch(const ListingCriteria& criteria) {
    if (criteria.Search == nullptr || criteria.Search->Patterns.size() != 1)
        return std::nullopt;
    const SearchPattern& pattern = criteria.Search->Patterns[0];
    if (pattern.ID != IDTest::None)
        return std::nullopt;
    ListingCriteria pinned = criteria;
    pinned.Search = nullptr;
    for (const FieldTest& test : pattern.Fields) {
        auto& value = pinned.Values[static_cast<std::size_t>(test.Of)];
        if (test.Invert || test.Values.size() != 1 || (value && *value != test.Values[0]))
            return std::nullopt;
        value = test.Values[0];
    }
    return pinned;
}

}  // namespace

Selection selectRows(const ListingIndex& index, const ListingCriteria& given) {
    const std::optional<ListingCriteria> pinned = pinnedBySearch(given);
    const ListingCriteria& criteria = pinned ? *pinned : given;
    const auto& chunks = index.chunks;
    const auto& starts = index.starts;
    Selection selected;
    std::vector<const Row*>& kept = selected.Rows;
    const std::size_t offset = criteria.Offset;
    const std::size_t limit =
        criteria.Limit > 0 ? criteria.Limit : std::numeric_limits<std::size_t>::max();

    // The time range as positions. A row whose time cannot be read (the
    // earliest stored second, which sorts first) is outside every range.
    std::size_t lo = 0;
    std::size_t hi = index.count;
    if (criteria.From || criteria.To) {
        lo = index
                 .partitionPoint([&](const Row& r) {
                     const auto at = r.At();
                     return !at || (criteria.From && *at < *criteria.From);
                 })
                 .Index;
        if (criteria.To) {
            hi = index
                     .partitionPoint([&](const Row& r) {
                         const auto at = r.At();
                         return !at || *at <= *criteria.To;
                     })
                     .Index;
        }
        hi = std::max(lo, hi);
    }

    const bool anyValue = std::any_of(criteria.Values.begin(), criteria.Values.end(),
                                      [](const auto& v) { return v.has_value(); });
    if (!anyValue && criteria.Search == nullptr) {
        // Every row in the range is kept: the page is a plain slice.
        selected.Total = hi - lo;
        if (offset >= selected.Total)
            return selected;
        const std::size_t take = std::min(limit, selected.Total - offset);
        if (take == index.count) {
            selected.Whole = true;
            return selected;
        }
        kept.reserve(take);
        auto it = index.At(lo + offset);
        for (std::size_t i = 0; i < take; ++i, ++it)
            kept.push_back(&*it);
        return selected;
    }
    if (lo == hi)
        return selected;

    // The value numbers every kept row holds: a chunk without one of them
    // keeps nothing.
    std::array<std::size_t, fieldCount> required{};
    std::size_t requiredCount = 0;
    for (std::size_t f = 0; f < fieldCount; ++f) {
        if (criteria.Values[f])
            required[requiredCount++] = valueNumber(static_cast<Field>(f), *criteria.Values[f]);
    }
    const std::optional<valueSet> plain = asValueSet(criteria);
    if (limit != std::numeric_limits<std::size_t>::max())
        kept.reserve(std::min(limit, hi - lo));
    const std::size_t firstChunk = index.locate(lo).first;
    for (std::size_t c = firstChunk; c < chunks.size() && starts[c] < hi; ++c) {
        const std::size_t start = starts[c];
        const std::size_t rows =
            c + 1 < chunks.size() ? starts[c + 1] - start : index.count - start;
        const bool wholeChunk = lo <= start && start + rows <= hi;
        const Counts& counted = index.countsOf(c);
        if (std::any_of(required.begin(), required.begin() + requiredCount,
                        [&](std::size_t v) { return counted[v] == 0; }))
            continue;
        const bool pageHere = kept.size() < limit;
        if (wholeChunk && plain) {
            // The chunk's count is exact; its rows are read only for the page.
            std::size_t matched = 0;
            for (const std::size_t v : plain->values)
                matched += counted[v];
            if (plain->invert)
                matched = rows - matched;
            if (!pageHere || selected.Total + matched <= offset) {
                selected.Total += matched;
                continue;
            }
        }
        // A copy, so that the stores to mask below cannot be taken to change it.
        const ListingIndex::ChunkBits chunkBits = index.bits[c];
        const std::size_t words = wordsFor(rows);
        const auto chunk = [&]() -> const ListingChunk& { return *chunks[c]; };
        Mask mask;
        std::size_t matched = 0;
        if (wholeChunk && requiredCount > 0 && criteria.Search == nullptr) {
            // The common case: only the values' bitsets, intersected, the
            // fields without a value standing in as all ones.
            std::array<const std::uint64_t*, fieldCount> of;
            of.fill(allRows.data());
            for (std::size_t i = 0; i < requiredCount; ++i)
                of[i] = chunkBits.Of(required[i]);
            static_assert(fieldCount == 4);
            for (std::size_t w = 0; w < words; ++w)
                mask[w] = of[0][w] & of[1][w] & of[2][w] & of[3][w];
            matched = popcount(mask, words);
        } else {
            setRange(mask, words, lo > start ? lo - start : 0, std::min(hi - start, rows));
            for (std::size_t i = 0; i < requiredCount; ++i) {
                const std::uint64_t* valueBits = chunkBits.Of(required[i]);
                for (std::size_t w = 0; w < words; ++w)
                    mask[w] &= valueBits[w];
            }
            if (criteria.Search != nullptr)
                matchSearch(chunkBits, words, chunk, *criteria.Search, mask);
            matched = popcount(mask, words);
        }
        // The chunk's matches have the ranks [Total, Total + matched).
        if (pageHere && selected.Total + matched > offset) {
            std::size_t skip = offset > selected.Total ? offset - selected.Total : 0;
            forEachSlot(mask, words, [&](std::size_t slot) {
                if (skip > 0) {
                    --skip;
                    return true;
                }
                kept.push_back(chunk().Rows[slot]);
                return kept.size() < limit;
            });
        }
        selected.Total += matched;
    }
    return selected;
}

}  // namespace quorvel::store
