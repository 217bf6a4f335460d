#include "store/listing_index.hpp"

#include "store/chunking.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

namespace quorvel::store {

namespace {

// Where each field's values start in a chunk's bitsets, in Field order.
constexpr std::array<std::size_t, fieldCount> valueBase{
    0, fieldSizes[0], fieldSizes[0] + fieldSizes[1], fieldSizes[0] + fieldSizes[1] + fieldSizes[2]};

constexpr std::size_t valueCount = valueBase[3] + fieldSizes[3];

constexpr std::size_t maxWords = maxChunk / 64;

static_assert(maxChunk % 64 == 0);

// A chunk's worth of bits: one per row, 64 to a word.
using Mask = std::array<std::uint64_t, maxWords>;

std::size_t wordsFor(std::size_t rows) {
    return (rows + 63) / 64;
}

// The listing order: (Seconds, Order). Whole seconds of fixed-width UTC
// texts sort as the texts do.
bool orderedBefore(const Row& a, const Row& b) {
    return a.Seconds < b.Seconds || (a.Seconds == b.Seconds && a.Order < b.Order);
}

std::array<std::uint8_t, fieldCount> codesOf(const Row& row) {
    return {row.Location, row.AbuseType, row.Gender, row.Status};
}

// Sets the bits of slots [from, to) in mask, clearing the rest of its first
// words words.
void setRange(Mask& mask, std::size_t words, std::size_t from, std::size_t to) {
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t lo = w * 64;
        const std::size_t hi = lo + 64;
        if (to <= lo || from >= hi) {
            mask[w] = 0;
            continue;
        }
        std::uint64_t bits = ~std::uint64_t{0};
        if (from > lo)
            bits &= ~std::uint64_t{0} << (from - lo);
        if (to < hi)
            bits &= ~std::uint64_t{0} >> (hi - to);
        mask[w] = bits;
    }
}

std::size_t popcount(const Mask& mask, std::size_t words) {
    std::size_t n = 0;
    for (std::size_t w = 0; w < words; ++w)
        n += static_cast<std::size_t>(std::popcount(mask[w]));
    return n;
}

// Calls visit(slot) for each set bit of mask, lowest first, while it returns true.
template <class Visit>
void forEachSlot(const Mask& mask, std::size_t words, const Visit& visit) {
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
            if (!visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))))
                return;
        }
    }
}

}  // namespace

struct ListingIndex::Chunk {
    std::vector<const Row*> Rows;
    std::vector<char> IDs;                                    // Row::IDSize characters a row
    std::vector<std::array<std::uint8_t, fieldCount>> Codes;  // each row's values, by Field
    std::vector<std::uint64_t> Bits;                          // valueCount bitsets of Words words
    std::size_t Words = 0;

    const std::uint64_t* bitsOf(Field field, std::uint8_t value) const {
        return Bits.data() + (valueBase[static_cast<std::size_t>(field)] + value) * Words;
    }

    std::string_view id(std::size_t slot) const {
        return {IDs.data() + slot * Row::IDSize, Row::IDSize};
    }

    void append(const Row* row) {
        Rows.push_back(row);
        const std::string_view text = row->IDText();
        IDs.insert(IDs.end(), text.begin(), text.end());
        Codes.push_back(codesOf(*row));
    }

    void insert(std::size_t slot, const Row* row) {
        Rows.insert(Rows.begin() + slot, row);
        const std::string_view text = row->IDText();
        IDs.insert(IDs.begin() + slot * Row::IDSize, text.begin(), text.end());
        Codes.insert(Codes.begin() + slot, codesOf(*row));
    }

    void erase(std::size_t slot) {
        Rows.erase(Rows.begin() + slot);
        const auto first = IDs.begin() + slot * Row::IDSize;
        IDs.erase(first, first + Row::IDSize);
        Codes.erase(Codes.begin() + slot);
    }

    // The rows [from, size) as a chunk of their own, removed from this one.
    std::shared_ptr<Chunk> splitOff(std::size_t from) {
        auto upper = std::make_shared<Chunk>();
        upper->Rows.assign(Rows.begin() + from, Rows.end());
        upper->IDs.assign(IDs.begin() + from * Row::IDSize, IDs.end());
        upper->Codes.assign(Codes.begin() + from, Codes.end());
        Rows.resize(from);
        IDs.resize(from * Row::IDSize);
        Codes.resize(from);
        return upper;
    }

    void take(const Chunk& next) {
        Rows.insert(Rows.end(), next.Rows.begin(), next.Rows.end());
        IDs.insert(IDs.end(), next.IDs.begin(), next.IDs.end());
        Codes.insert(Codes.end(), next.Codes.begin(), next.Codes.end());
    }

    // Recomputes the bitsets from the codes.
    void index() {
        Words = wordsFor(Rows.size());
        Bits.assign(valueCount * Words, 0);
        for (std::size_t slot = 0; slot < Codes.size(); ++slot) {
            const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
            for (std::size_t f = 0; f < fieldCount; ++f)
                Bits[(valueBase[f] + Codes[slot][f]) * Words + slot / 64] |= bit;
        }
    }
};

const Row& ListingIndex::Iterator::operator*() const {
    return *(*chunks)[chunk]->Rows[slot];
}

ListingIndex::Iterator& ListingIndex::Iterator::operator++() {
    if (++slot == (*chunks)[chunk]->Rows.size()) {
        ++chunk;
        slot = 0;
    }
    return *this;
}

ListingIndex::ListingIndex(std::span<const Row* const> sorted) {
    chunks.reserve((sorted.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < sorted.size(); first += chunkSize) {
        const std::size_t last = std::min(sorted.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.reserve(last - first);
        chunk->IDs.reserve((last - first) * Row::IDSize);
        chunk->Codes.reserve(last - first);
        for (std::size_t i = first; i < last; ++i)
            chunk->append(sorted[i]);
        chunk->index();
        chunks.push_back(std::move(chunk));
    }
    renumber(0);
}

ListingIndex ListingIndex::Joined(std::span<ListingIndex> parts) {
    ListingIndex joined;
    std::size_t total = 0;
    for (const ListingIndex& part : parts)
        total += part.chunks.size();
    joined.chunks.reserve(total);
    for (ListingIndex& part : parts) {
        joined.chunks.insert(joined.chunks.end(), std::make_move_iterator(part.chunks.begin()),
                             std::make_move_iterator(part.chunks.end()));
        part = ListingIndex();
    }
    joined.renumber(0);
    return joined;
}

ListingIndex::Iterator ListingIndex::At(std::size_t index) const {
    if (index >= count)
        return end();
    const auto [chunk, slot] = locate(index);
    return Iterator(&chunks, chunk, slot);
}

template <class Before>
std::size_t ListingIndex::partitionPoint(const Before& before) const {
    const auto chunk = std::partition_point(chunks.begin(), chunks.end(),
                                            [&](const auto& c) { return before(*c->Rows.back()); });
    if (chunk == chunks.end())
        return count;
    const auto& rows = (*chunk)->Rows;
    const auto slot =
        std::partition_point(rows.begin(), rows.end(), [&](const Row* r) { return before(*r); });
    return starts[static_cast<std::size_t>(chunk - chunks.begin())] +
           static_cast<std::size_t>(slot - rows.begin());
}

std::size_t ListingIndex::Position(const Row& row) const {
    return partitionPoint([&](const Row& r) { return orderedBefore(r, row); });
}

void ListingIndex::Insert(const Row* row) {
    if (chunks.empty()) {
        auto chunk = std::make_shared<Chunk>();
        chunk->append(row);
        chunk->index();
        chunks.push_back(std::move(chunk));
        renumber(0);
        return;
    }
    const std::size_t index = Position(*row);
    std::size_t c = chunks.size() - 1;
    std::size_t slot = chunks[c]->Rows.size();
    if (index < count)
        std::tie(c, slot) = locate(index);
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->insert(slot, row);
    putChunk(c, std::move(copy));
}

void ListingIndex::Erase(const Row& row) {
    const auto [c, slot] = locate(Position(row));
    if (chunks[c]->Rows.size() == 1) {
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
        renumber(c);
        return;
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->erase(slot);
    std::size_t at = c;
    if (copy->Rows.size() < minChunk) {
        // Merge with the following chunk, or else the preceding one, when
        // the two fit: many deletes then leave few small chunks behind.
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            copy->take(*chunks[c + 1]);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1));
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Chunk>(*chunks[c - 1]);
            merged->take(*copy);
            copy = std::move(merged);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
            at = c - 1;
        }
    }
    putChunk(at, std::move(copy));
}

void ListingIndex::putChunk(std::size_t c, std::shared_ptr<Chunk> changed) {
    if (changed->Rows.size() > maxChunk) {
        auto upper = changed->splitOff(changed->Rows.size() / 2);
        upper->index();
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(upper));
    }
    changed->index();
    chunks[c] = std::move(changed);
    renumber(c);
}

std::pair<std::size_t, std::size_t> ListingIndex::locate(std::size_t index) const {
    return locateIn(starts, index);
}

void ListingIndex::renumber(std::size_t from) {
    count = renumberChunks(chunks, starts, from);
}

namespace {

// Narrows candidates, a chunk's rows still in the running, to those that
// match one of the search's patterns.
template <class Chunk>
void matchSearch(const Chunk& chunk, const SearchPlan& plan, Mask& candidates) {
    const std::size_t words = chunk.Words;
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
                const std::uint64_t* bits = chunk.bitsOf(test.Of, value);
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
        if (pattern.ID != IDTest::None) {
            const std::string_view text = pattern.IDText;
            const bool endsWith = pattern.ID == IDTest::EndsWith;
            forEachSlot(m, words, [&](std::size_t slot) {
                const std::string_view id = chunk.id(slot);
                const bool keep =
                    endsWith ? id.ends_with(text) : id.find(text) != std::string_view::npos;
                if (!keep)
                    m[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
                return true;
            });
        }
        for (std::size_t w = 0; w < words; ++w)
            matched[w] |= m[w];
    }
    for (std::size_t w = 0; w < words; ++w)
        candidates[w] = matched[w];
}

}  // namespace

Selection ListingIndex::Select(const ListingCriteria& criteria) const {
    Selection selected;
    std::vector<const Row*>& kept = selected.Rows;
    const std::size_t offset = criteria.Offset;
    const std::size_t limit =
        criteria.Limit > 0 ? criteria.Limit : std::numeric_limits<std::size_t>::max();

    // The time range as positions. A row whose time cannot be read (the
    // earliest stored second, which sorts first) is outside every range.
    std::size_t lo = 0;
    std::size_t hi = count;
    if (criteria.From || criteria.To) {
        lo = partitionPoint([&](const Row& r) {
            const auto at = r.At();
            return !at || (criteria.From && *at < *criteria.From);
        });
        if (criteria.To) {
            hi = partitionPoint([&](const Row& r) {
                const auto at = r.At();
                return !at || *at <= *criteria.To;
            });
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
        if (take == count) {
            selected.Whole = true;
            return selected;
        }
        kept.reserve(take);
        auto it = At(lo + offset);
        for (std::size_t i = 0; i < take; ++i, ++it)
            kept.push_back(&*it);
        return selected;
    }
    if (lo == hi)
        return selected;

    if (limit != std::numeric_limits<std::size_t>::max())
        kept.reserve(std::min(limit, hi - lo));
    const std::size_t firstChunk = locate(lo).first;
    for (std::size_t c = firstChunk; c < chunks.size() && starts[c] < hi; ++c) {
        const Chunk& chunk = *chunks[c];
        const std::size_t start = starts[c];
        const std::size_t words = chunk.Words;
        Mask mask;
        setRange(mask, words, lo > start ? lo - start : 0, std::min(hi - start, chunk.Rows.size()));
        for (std::size_t f = 0; f < fieldCount; ++f) {
            if (!criteria.Values[f])
                continue;
            const std::uint64_t* bits = chunk.bitsOf(static_cast<Field>(f), *criteria.Values[f]);
            for (std::size_t w = 0; w < words; ++w)
                mask[w] &= bits[w];
        }
        if (criteria.Search != nullptr)
            matchSearch(chunk, *criteria.Search, mask);
        const std::size_t matched = popcount(mask, words);
        // The chunk's matches have the ranks [Total, Total + matched).
        if (kept.size() < limit && selected.Total + matched > offset) {
            std::size_t skip = offset > selected.Total ? offset - selected.Total : 0;
            forEachSlot(mask, words, [&](std::size_t slot) {
                if (skip > 0) {
                    --skip;
                    return true;
                }
                kept.push_back(chunk.Rows[slot]);
                return kept.size() < limit;
            });
        }
        selected.Total += matched;
    }
    return selected;
}

}  // namespace quorvel::store
