#pragma once

// The rows of a dataset in listing order, by (Seconds, Order), indexed so
// that a filtered page costs about what the page costs, however many rows
// there are.
//
// The rows are kept in chunks that versions share, as in RowSequence. Beside
// its rows each chunk keeps, for every vocabulary value, a bitset of the rows
// that hold it, and the rows' identifiers side by side. A time range is a
// range of positions found by binary search; the field criteria and a search
// (see search_plan.hpp) are bitset operations a word at a time; a page's
// total is counted with popcount and its offset reached by counting whole
// chunks. Only identifiers are ever compared text by text, and only when the
// search could lie in one.

#include "base/timefmt.hpp"
#include "store/row.hpp"
#include "store/search_plan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::store {

// The rows a listing selected, in listing order, paged.
struct Selection {
    std::vector<const Row*> Rows;  // empty when Whole
    bool Whole = false;            // every row of the index, in its order
    std::size_t Total = 0;         // rows the criteria keep, before offset and limit
};

// What a listing keeps, resolved against the vocabularies.
struct ListingCriteria {
    std::array<std::optional<std::uint8_t>, fieldCount> Values;  // by Field; nullopt: any
    const SearchPlan* Search = nullptr;                          // nullptr: no search
    std::optional<base::Time> From;                              // inclusive bounds
    std::optional<base::Time> To;
    std::size_t Offset = 0;
    std::size_t Limit = 0;  // 0: no limit
};

// How many values the coded fields have together.
inline constexpr std::size_t valueCount =
    fieldSizes[0] + fieldSizes[1] + fieldSizes[2] + fieldSizes[3];

class ListingIndex {
private:
    struct Chunk;

    using Chunks = std::vector<std::shared_ptr<const Chunk>>;

    // How many rows of a chunk hold each value, by value number.
    using Counts = std::array<std::uint16_t, valueCount>;

    // Where a chunk's bitset of each value number starts.
    struct ChunkBits {
        const std::uint64_t* First = nullptr;
        std::size_t Stride = 0;

        const std::uint64_t* Of(std::size_t value) const { return First + value * Stride; }
    };

public:
    // Walks the rows in listing order; valid while the index lives unchanged.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = const Row*;
        using reference = const Row&;

        Iterator() = default;

        const Row& operator*() const;

        const Row* operator->() const { return &**this; }

        Iterator& operator++();

        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }

        bool operator==(const Iterator&) const = default;

    private:
        friend class ListingIndex;

        Iterator(const Chunks* all, std::size_t chunkIndex, std::size_t slotIndex)
            : chunks(all)
            , chunk(chunkIndex)
            , slot(slotIndex) {}

        const Chunks* chunks = nullptr;
        std::size_t chunk = 0;
        std::size_t slot = 0;
    };

    ListingIndex() = default;

    // An index of rows already in listing order.
    explicit ListingIndex(std::span<const Row* const> sorted);

    // The rows of parts, one index after the other; parts are left empty.
    static ListingIndex Joined(std::span<ListingIndex> parts);

    std::size_t Size() const { return count; }

    Iterator begin() const { return Iterator(&chunks, 0, 0); }

    Iterator end() const { return Iterator(&chunks, chunks.size(), 0); }

    // The iterator at index; end() when index >= Size().
    Iterator At(std::size_t index) const;

    // Index of the first row not ordered before row: where row is, or belongs.
    std::size_t Position(const Row& row) const;

    // Puts row at its place in listing order.
    void Insert(const Row* row);

    // Removes row, which the index holds.
    void Erase(const Row& row);

    // The rows criteria keep, in listing order, paged.
    Selection Select(const ListingCriteria& given) const;

private:
    // Index of the first row for which before is false; before must be true
    // for a leading run of rows and false for the rest.
    template <class Before>
    std::size_t partitionPoint(const Before& before) const;

    // Replaces the chunk at c by changed, split in two when it grew too
    // large; renumbers.
    void putChunk(std::size_t c, std::shared_ptr<Chunk> changed);

    // Chunk and slot of index < Size().
    std::pair<std::size_t, std::size_t> locate(std::size_t index) const;

    void renumber(std::size_t from);

    Chunks chunks;                    // never holds an empty chunk
    std::vector<std::size_t> starts;  // index of the first row of each chunk
    // Each chunk's counts, side by side for quick sums, in pages of
    // countsPerPage chunks that versions share: a write copies one page.
    static constexpr std::size_t countsPerPage = 64;
    using CountsPage = std::array<Counts, countsPerPage>;
    std::vector<std::shared_ptr<const CountsPage>> counts;

    const Counts& countsOf(std::size_t c) const {
        return (*counts[c / countsPerPage])[c % countsPerPage];
    }

    std::vector<ChunkBits> bits;  // each chunk's bitsets, reached without its header
    std::size_t count = 0;
};

}  // namespace quorvel::store
