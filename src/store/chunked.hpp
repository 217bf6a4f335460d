#pragma once

// What the store's two chunked sequences (row_sequence.hpp, listing_index.hpp)
// share: their chunk sizes, the directory of where each chunk starts, the
// walk over their rows, and how a chunk leaves or merges on an erase.

#include "store/row.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::store {

// A fresh sequence is cut into chunks of chunkSize rows; an insert splits a
// chunk that grows past maxChunk, and an erase merges a chunk that shrinks
// below minChunk with a neighbour when the two fit in maxChunk. So a change
// copies at most about two thousand entries.
inline constexpr std::size_t chunkSize = 1024;
inline constexpr std::size_t maxChunk = 2 * chunkSize;
inline constexpr std::size_t minChunk = chunkSize / 4;

// Rows held in chunks that copies of the sequence share: copying a sequence
// copies its chunk directory, and a change copies only the chunks it
// touches. Positional access costs a binary search over chunks. Each chunk
// is a Part, which holds Rows, pointers to its rows (never empty in a
// sequence), and has Erase(slot) and Take(next), which appends next's rows.
template <class Part>
class ChunkedSequence {
protected:
    using Chunks = std::vector<std::shared_ptr<const Part>>;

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
        friend class ChunkedSequence;

        Iterator(const Chunks* all, std::size_t chunkIndex, std::size_t slotIndex)
            : chunks(all)
            , chunk(chunkIndex)
            , slot(slotIndex) {}

        const Chunks* chunks = nullptr;
        std::size_t chunk = 0;
        std::size_t slot = 0;
    };

    std::size_t Size() const { return count; }

    Iterator begin() const { return Iterator(&chunks, 0, 0); }

    Iterator end() const { return Iterator(&chunks, chunks.size(), 0); }

    // The iterator at index; end() when index >= Size().
    Iterator At(std::size_t index) const {
        if (index >= count)
            return end();
        const auto [chunk, slot] = locate(index);
        return Iterator(&chunks, chunk, slot);
    }

protected:
    // Where a row stands: its index, its chunk and its slot in the chunk.
    struct Place {
        std::size_t Index = 0;
        std::size_t Chunk = 0;  // the number of chunks when Index is Size()
        std::size_t Slot = 0;
    };

    // Chunk and slot of index < Size().
    std::pair<std::size_t, std::size_t> locate(std::size_t index) const {
        const auto after = std::upper_bound(starts.begin(), starts.end(), index);
        const std::size_t c = static_cast<std::size_t>(after - starts.begin()) - 1;
        return {c, index - starts[c]};
    }

    // The first row for which before is false; before must be true for a
    // leading run of rows and false for the rest.
    template <class Before>
    Place partitionPoint(const Before& before) const {
        const auto chunk = std::partition_point(
            chunks.begin(), chunks.end(), [&](const auto& c) { return before(*c->Rows.back()); });
        if (chunk == chunks.end())
            return {.Index = count, .Chunk = chunks.size()};
        const auto& rows = (*chunk)->Rows;
        const auto slot = std::partition_point(rows.begin(), rows.end(),
                                               [&](const auto& r) { return before(*r); });
        const auto c = static_cast<std::size_t>(chunk - chunks.begin());
        const auto s = static_cast<std::size_t>(slot - rows.begin());
        return {.Index = starts[c] + s, .Chunk = c, .Slot = s};
    }

    // The chunks of parts, one sequence after the other; parts are left empty.
    template <class Sequence>
    static Chunks takeChunks(std::span<Sequence> parts) {
        Chunks joined;
        std::size_t total = 0;
        for (const Sequence& part : parts)
            total += part.chunks.size();
        joined.reserve(total);
        for (Sequence& part : parts) {
            joined.insert(joined.end(), std::make_move_iterator(part.chunks.begin()),
                          std::make_move_iterator(part.chunks.end()));
            part = Sequence();
        }
        return joined;
    }

    // Chunk c, to change: copied first, in its place, unless this sequence
    // alone holds it. A version being built is seen by no reader, so what
    // only it holds changes in place, and many changes to one chunk of it
    // copy that chunk once.
    Part& writable(std::size_t c) {
        if (chunks[c].use_count() != 1)
            chunks[c] = std::make_shared<const Part>(*chunks[c]);
        return const_cast<Part&>(*chunks[c]);
    }

    // Removes the row at slot of chunk c. Returns the chunk to put at the
    // place returned, a copy of c without the row, merged with the following
    // chunk or else the preceding one when it shrank below minChunk and the
    // two fit (many deletes then leave few small chunks behind); the chunk it
    // merged with is gone. nullptr when c held only that row and is gone.
    // Either way the chunks from that place on need renumbering.
    std::pair<std::size_t, std::shared_ptr<Part>> eraseAt(std::size_t c, std::size_t slot) {
        const auto at = [&](std::size_t n) {
            return chunks.begin() + static_cast<std::ptrdiff_t>(n);
        };
        if (chunks[c]->Rows.size() == 1) {
            chunks.erase(at(c));
            return {c, nullptr};
        }
        writable(c).Erase(slot);
        auto copy = std::const_pointer_cast<Part>(chunks[c]);
        if (copy->Rows.size() >= minChunk)
            return {c, std::move(copy)};
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            copy->Take(*chunks[c + 1]);
            chunks.erase(at(c + 1));
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Part>(*chunks[c - 1]);
            merged->Take(*copy);
            chunks.erase(at(c));
            return {c - 1, std::move(merged)};
        }
        return {c, std::move(copy)};
    }

    // Recomputes starts and count from chunk from on.
    void renumber(std::size_t from) {
        starts.resize(chunks.size());
        for (std::size_t c = from; c < chunks.size(); ++c)
            starts[c] = c == 0 ? 0 : starts[c - 1] + chunks[c - 1]->Rows.size();
        count = chunks.empty() ? 0 : starts.back() + chunks.back()->Rows.size();
    }

    Chunks chunks;                    // never holds an empty chunk
    std::vector<std::size_t> starts;  // index of the first row of each chunk
    std::size_t count = 0;
};

}  // namespace quorvel::store
