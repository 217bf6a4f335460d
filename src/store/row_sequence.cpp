/*
 * Looks up and edits rows that stand in ascending Order across chunks, next to an index from id
 * hash to Order. Because the index keeps Orders and not positions, erasing a row leaves the other
 * entries valid. A lookup turns each candidate Order into a position and then compares the id
 * itself. Edits that change a chunk's row count end with renumber, from the first chunk affected.
 */
#include "store/row_sequence.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::store {

RowSequence RowSequence::OfSample(std::span<const Row> rows) {
    RowSequence sequence;
    sequence.chunks.reserve((rows.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < rows.size(); first += chunkSize) {
        const std::size_t last = std::min(rows.size(), first + chunkSize);
        auto chunk = std::make_shared<RowChunk>();
        chunk->Rows.reserve(last - first);
        // Aliasing an empty RowPtr yields a pointer that counts no references, so the rows must
        // outlive every copy of this sequence.
        for (std::size_t i = first; i < last; ++i)
            chunk->Rows.emplace_back(RowPtr(), &rows[i]);
        sequence.chunks.push_back(std::move(chunk));
    }
    sequence.renumber(0);
    return sequence;
}

RowSequence RowSequence::Joined(std::span<RowSequence> parts) {
    RowSequence joined;
    joined.chunks = takeChunks(parts);
    joined.renumber(0);
    return joined;
}

const Row& RowSequence::operator[](std::size_t index) const {
    const auto [chunk, slot] = locate(index);
    return *chunks[chunk]->Rows[slot];
}

void RowSequence::IndexSample(std::span<const std::uint32_t> hashes,
                              std::span<const std::int64_t> orders) {
    ids = IDIndex(hashes, orders);
}

std::optional<std::size_t> RowSequence::FindID(std::string_view id) const {
    // Ids are unique in practice; should two rows share one, the first wins.
    std::optional<std::size_t> found;
    // Different ids can share a hash, hence the text comparison for each candidate.
    ids.Find(hashID(id), [&](std::int64_t order) {
        const auto index = positionOf(order);
        if (index && (!found || *index < *found) && (*this)[*index].IDText() == id)
            found = index;
    });
    return found;
}

std::optional<std::size_t> RowSequence::positionOf(std::int64_t order) const {
    // Stops at the first Order not below the one sought: among 2, 5, 9, seeking 5 gives index 1,
    // while seeking 6 lands on 9 and yields nullopt.
    const Place at = partitionPoint([&](const Row& r) { return r.Order < order; });
    if (at.Chunk == chunks.size() || chunks[at.Chunk]->Rows[at.Slot]->Order != order)
        return std::nullopt;
    return at.Index;
}

void RowSequence::Append(RowPtr row) {
    // Comes first because the moves below leave row null.
    ids.Add(hashID(row->IDText()), row->Order);
    if (chunks.empty() || chunks.back()->Rows.size() >= chunkSize) {
        auto chunk = std::make_shared<RowChunk>();
        chunk->Rows.push_back(std::move(row));
        chunks.push_back(std::move(chunk));
    } else {
        writable(chunks.size() - 1).Rows.push_back(std::move(row));
    }
    renumber(chunks.size() - 1);
}

void RowSequence::Erase(std::size_t index) {
    const auto [c, slot] = locate(index);
    const Row& gone = *chunks[c]->Rows[slot];
    // Read gone before eraseAt takes its row out of the chunk.
    ids.Remove(hashID(gone.IDText()), gone.Order);
    auto [at, changed] = eraseAt(c, slot);
    if (changed)
        chunks[at] = std::move(changed);
    renumber(at);
}

void RowSequence::Set(std::size_t index, RowPtr row) {
    const auto [c, slot] = locate(index);
    const Row& old = *chunks[c]->Rows[slot];
    // With the same id and Order, the existing index entry still fits the new row.
    if (old.IDText() != row->IDText()) {
        ids.Remove(hashID(old.IDText()), old.Order);
        ids.Add(hashID(row->IDText()), row->Order);
    }
    writable(c).Rows[slot] = std::move(row);
}

}  // namespace quorvel::store
