#pragma once

// What the store's chunked sequences share: their chunk sizes and the
// directory of where each chunk starts.

#include <algorithm>
#include <cstddef>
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

// Chunk and slot of index, for a directory of chunk starts (the first is 0)
// and an index below the sequence's size.
inline std::pair<std::size_t, std::size_t> locateIn(const std::vector<std::size_t>& starts,
                                                    std::size_t index) {
    const auto after = std::upper_bound(starts.begin(), starts.end(), index);
    const std::size_t c = static_cast<std::size_t>(after - starts.begin()) - 1;
    return {c, index - starts[c]};
}

// Recomputes starts from chunk from on, for chunks that each hold ->Rows;
// returns the rows in all.
template <class Chunks>
std::size_t renumberChunks(const Chunks& chunks, std::vector<std::size_t>& starts,
                           std::size_t from) {
    starts.resize(chunks.size());
    for (std::size_t c = from; c < chunks.size(); ++c)
        starts[c] = c == 0 ? 0 : starts[c - 1] + chunks[c - 1]->Rows.size();
    return chunks.empty() ? 0 : starts.back() + chunks.back()->Rows.size();
}

}  // namespace quorvel::store
