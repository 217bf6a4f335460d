#pragma once

// The row order of a dataset: every row, in generation order and then in the
// order of creation, kept in chunks that later versions share.

#include "store/chunked.hpp"
#include "store/id_index.hpp"
#include "store/row.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::store {

// One chunk of a RowSequence.
struct RowChunk {
    std::vector<RowPtr> Rows;

    void Erase(std::size_t slot) { Rows.erase(Rows.begin() + static_cast<std::ptrdiff_t>(slot)); }

    void Take(const RowChunk& next) { Rows.insert(Rows.end(), next.Rows.begin(), next.Rows.end()); }
};

// Rows in a fixed order, held in chunks that copies of the sequence share,
// with an index of their ids.
class RowSequence : public ChunkedSequence<RowChunk> {
public:
    RowSequence() = default;

    // The rows of a sample, in their order, held by the sample's owner: the
    // sequence's entries own nothing. Its ids are not indexed yet.
    static RowSequence OfSample(std::span<const Row> rows);

    // The rows of parts, one sequence after the other; parts are left empty.
    static RowSequence Joined(std::span<RowSequence> parts);

    // Indexes the ids of rows built at once: hashes[i] is hashID of row i's
    // id, orders[i] its Order; without orders (a fresh sample) row i has
    // Order i.
    void IndexSample(std::span<const std::uint32_t> hashes,
                     std::span<const std::int64_t> orders = {});

    // The row at index, which must be below Size().
    const Row& operator[](std::size_t index) const;

    // Index of the first row whose ID is id, compared byte for byte.
    std::optional<std::size_t> FindID(std::string_view id) const;

    // Appends row, whose Order is above every other row's.
    void Append(RowPtr row);

    // Removes the row at index.
    void Erase(std::size_t index);

    // Puts row, with the same Order, in place of the row at index.
    void Set(std::size_t index, RowPtr row);

private:
    // Index of the row with Order order: the rows stand in Order.
    std::optional<std::size_t> positionOf(std::int64_t order) const;

    IDIndex ids;
};

}  // namespace quorvel::store
