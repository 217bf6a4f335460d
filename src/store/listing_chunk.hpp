#pragma once

// One chunk of the listing index and its upkeep: its rows in listing order,
// their identifiers side by side with the trigrams of each block of them
// (id_trigrams.hpp), each row's vocabulary values, and for every value the
// bitset of the rows that hold it and how many do.

#include "store/id_trigrams.hpp"
#include "store/row.hpp"
#include "store/search_plan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::store {

// How many values the coded fields have together.
inline constexpr std::size_t valueCount =
    fieldSizes[0] + fieldSizes[1] + fieldSizes[2] + fieldSizes[3];

// Where each field's values start among the value numbers, in Field order.
inline constexpr std::array<std::size_t, fieldCount> valueBase{
    0, fieldSizes[0], fieldSizes[0] + fieldSizes[1], fieldSizes[0] + fieldSizes[1] + fieldSizes[2]};

static_assert(valueCount == valueBase[3] + fieldSizes[3]);

// The number of value value of field, which numbers every value of every
// coded field.
constexpr std::size_t valueNumber(Field field, std::uint8_t value) {
    return valueBase[static_cast<std::size_t>(field)] + value;
}

// How many rows of a chunk hold each value, by value number.
using Counts = std::array<std::uint16_t, valueCount>;

struct ListingChunk {
    std::vector<const Row*> Rows;
    std::vector<char> IDs;                                    // Row::IDSize characters a row
    std::vector<std::array<std::uint8_t, fieldCount>> Codes;  // each row's values, by Field
    // The bitset of value number v is the Words words at Bits + v * Stride,
    // in memory of the chunk's own or, for a freshly built index, in one
    // block that holds each value's bitsets of all its chunks side by side,
    // so that a listing reads them in sequence.
    std::shared_ptr<const std::uint64_t[]> BitsHeld;
    const std::uint64_t* Bits = nullptr;
    std::size_t Stride = 0;
    std::size_t Words = 0;
    Counts Count{};  // rows holding each value
    // The trigrams of the ids of each block of rows, for at least
    // blocksFor(Rows.size()) blocks.
    IDTrigrams Trigrams;

    std::string_view ID(std::size_t slot) const {
        return {IDs.data() + slot * Row::IDSize, Row::IDSize};
    }

    // Adds row after the others; the trigrams and bitsets are left for
    // BuildTrigrams and Index.
    void Append(const Row* row);

    // Puts row at slot, keeping the trigrams up to date; the bitsets are left
    // for Index.
    void Insert(std::size_t slot, const Row* row);

    // Removes the row at slot, as Insert.
    void Erase(std::size_t slot);

    // The rows [from, size) as a chunk of their own, removed from this one;
    // the bitsets of both are left for Index.
    std::shared_ptr<ListingChunk> SplitOff(std::size_t from);

    // Appends the rows of next, as Insert.
    void Take(const ListingChunk& next);

    // Recomputes every block's trigrams exactly.
    void BuildTrigrams();

    // Recomputes the bitsets from the codes, in memory of the chunk's own.
    void Index();

    // Recomputes the bitsets from the codes into zeroed memory at bits, each
    // value's stride words after the one before.
    void IndexInto(std::uint64_t* bits, std::size_t stride);

private:
    void addTrigrams(std::size_t slot) {
        Trigrams.Add(IDs.data() + slot * Row::IDSize, slot / trigramBlock);
    }
};

}  // namespace quorvel::store
