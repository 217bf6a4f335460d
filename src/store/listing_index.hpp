#pragma once

// The rows of a dataset in listing order, by (Seconds, Order), indexed so
// that a filtered page costs about what the page costs, however many rows
// there are.
//
// The rows are kept in chunks that versions share, as in RowSequence. Beside
// its rows each chunk keeps, for every vocabulary value, a bitset of the rows
// that hold it, and the rows' identifiers side by side (listing_chunk.hpp).
// A listing reads them through selectRows (listing_select.hpp).

#include "store/chunked.hpp"
#include "store/listing_chunk.hpp"
#include "store/row.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvel::store {

struct ListingCriteria;
struct Selection;

class ListingIndex : public ChunkedSequence<ListingChunk> {
public:
    ListingIndex() = default;

    // An index of rows already in listing order.
    explicit ListingIndex(std::span<const Row* const> sorted);

    // The rows of parts, one index after the other; parts are left empty.
    static ListingIndex Joined(std::span<ListingIndex> parts);

    // Index of the first row not ordered before row: where row is, or belongs.
    std::size_t Position(const Row& row) const;

    // Puts row at its place in listing order.
    void Insert(const Row* row);

    // Removes row, which the index holds.
    void Erase(const Row& row);

    // Inserts and erases between Defer and Settle index each chunk they
    // touch once, at Settle, rather than once a row: for many changes made
    // as one version. Meanwhile only Position, Insert and Erase may be called.
    void Defer();
    void Settle();

private:
    friend Selection selectRows(const ListingIndex& index, const ListingCriteria& criteria);

    // Where a chunk's bitset of each value number starts.
    struct ChunkBits {
        const std::uint64_t* First = nullptr;
        std::size_t Stride = 0;

        const std::uint64_t* Of(std::size_t value) const { return First + value * Stride; }
    };

    // Replaces the chunk at c by changed, split in two when it grew too
    // large; renumbers.
    void putChunk(std::size_t c, std::shared_ptr<ListingChunk> changed);

    // Recomputes starts, count, bits and counts from chunk from on; while
    // deferring, only starts and count.
    void renumber(std::size_t from, bool moved = false);

    bool deferring = false;
    std::size_t settleFrom = 0;                  // the first chunk changed while deferring
    std::vector<const ListingChunk*> unindexed;  // chunks changed while deferring

    // Each chunk's counts, side by side for quick sums, in pages of
    // countsPerPage chunks that versions share: a write copies one page.
    static constexpr std::size_t countsPerPage = 64;
    using CountsPage = std::array<Counts, countsPerPage>;
    std::vector<std::shared_ptr<const CountsPage>> counts;

    const Counts& countsOf(std::size_t c) const {
        return (*counts[c / countsPerPage])[c % countsPerPage];
    }

    std::vector<ChunkBits> bits;  // each chunk's bitsets, reached without its header
};

}  // namespace quorvel::store
