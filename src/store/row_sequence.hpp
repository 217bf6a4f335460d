#pragma once

// The row order of a dataset: every row, in generation order and then in the
// order of creation, kept in chunks that later versions share.

#include "store/id_index.hpp"
#include "store/row.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::store {

// Rows in a fixed order, held in chunks that copies of the sequence share:
// copying a sequence copies its chunk directory, and a change copies only the
// chunks it touches. Positional access costs a binary search over chunks.
class RowSequence {
private:
    struct Chunk {
        std::vector<RowPtr> Rows;
    };

    using Chunks = std::vector<std::shared_ptr<const Chunk>>;

public:
    // Walks the rows in order; valid while the sequence lives unchanged.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = const Row*;
        using reference = const Row&;

        Iterator() = default;

        const Row& operator*() const { return *(*chunks)[chunk]->Rows[slot]; }

        const Row* operator->() const { return &**this; }

        Iterator& operator++() {
            if (++slot == (*chunks)[chunk]->Rows.size()) {
                ++chunk;
                slot = 0;
            }
            return *this;
        }

        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }

        bool operator==(const Iterator&) const = default;

    private:
        friend class RowSequence;

        Iterator(const Chunks* all, std::size_t chunkIndex, std::size_t slotIndex)
            : chunks(all)
            , chunk(chunkIndex)
            , slot(slotIndex) {}

        const Chunks* chunks = nullptr;
        std::size_t chunk = 0;
        std::size_t slot = 0;
    };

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

    std::size_t Size() const { return count; }

    Iterator begin() const { return Iterator(&chunks, 0, 0); }

    Iterator end() const { return Iterator(&chunks, chunks.size(), 0); }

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
    // Chunk and slot of index < Size().
    std::pair<std::size_t, std::size_t> locate(std::size_t index) const;

    // Index of the row with Order order: the rows stand in Order.
    std::optional<std::size_t> positionOf(std::int64_t order) const;

    // Recomputes starts and count from chunk index from on.
    void renumber(std::size_t from);

    Chunks chunks;                    // never holds an empty chunk
    std::vector<std::size_t> starts;  // index of the first row of each chunk
    std::size_t count = 0;
    IDIndex ids;
};

}  // namespace quorvel::store
