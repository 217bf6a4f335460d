/*
 * Keeps rows in chunks that copies of a sequence share. A write copies the chunk it touches and
 * swaps in the copy, so other sequences holding the old chunk see no change. Looking up an ID goes
 * from its hash to an Order, then by binary search to an index, which needs rows in ascending
 * Order and no empty chunk. Changes to chunk sizes end in renumber, which keeps starts and count
 * right.
 */
#include "store/row_sequence.hpp"

#include "store/chunking.hpp"

#include <algorithm>

namespace quorvel::store {

// The sequence points into rows without owning them, so their storage must outlive it. IDs cannot
// be found until IndexSample has run.
RowSequence RowSequence::OfSample(std::span<const Row> rows) {
    RowSequence sequence;
    sequence.chunks.reserve((rows.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < rows.size(); first += chunkSize) {
        const std::size_t last = std::min(rows.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.reserve(last - first);
        // An empty owner beside a raw pointer makes a RowPtr that counts nothing.
        for (std::size_t i = first; i < last; ++i)
            chunk->Rows.emplace_back(RowPtr(), &rows[i]);
        sequence.chunks.push_back(std::move(chunk));
    }
    sequence.renumber(0);
    return sequence;
}

// Takes the chunks out of parts, which must follow each other in Order. A part's short last chunk
// stays short in the middle, so finding a row needs starts, not a division.
RowSequence RowSequence::Joined(std::span<RowSequence> parts) {
    RowSequence joined;
    std::size_t total = 0;
    for (const RowSequence& part : parts)
        total += part.chunks.size();
    joined.chunks.reserve(total);
    for (RowSequence& part : parts) {
        joined.chunks.insert(joined.chunks.end(), std::make_move_iterator(part.chunks.begin()),
                             std::make_move_iterator(part.chunks.end()));
        // Leaves the part properly empty instead of full of null chunks.
        part = RowSequence();
    }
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
    // Different IDs can share a hash, so each candidate's text is compared too.
    ids.Find(hashID(id), [&](std::int64_t order) {
        const auto index = positionOf(order);
        if (index && (!found || *index < *found) && (*this)[*index].IDText() == id)
            found = index;
    });
    return found;
}

std::optional<std::size_t> RowSequence::positionOf(std::int64_t order) const {
    // Finds the first chunk whose last Order is not below order. With Orders 0, 1, 2 and 5, 6 in
    // two chunks, 6 gives 3 + 1 = 4, while 3 lands on 5 and gives nullopt.
    const auto chunk = std::partition_point(
        chunks.begin(), chunks.end(), [&](const auto& c) { return c->Rows.back()->Order < order; });
    if (chunk == chunks.end())
        return std::nullopt;
    const auto& rows = (*chunk)->Rows;
    const auto slot = std::partition_point(rows.begin(), rows.end(),
                                           [&](const RowPtr& r) { return r->Order < order; });
    if (slot == rows.end() || (*slot)->Order != order)
        return std::nullopt;
    return starts[static_cast<std::size_t>(chunk - chunks.begin())] +
           static_cast<std::size_t>(slot - rows.begin());
}

// The row's Order must already be set, above that of the last row.
void RowSequence::Append(RowPtr row) {
    ids.Add(hashID(row->IDText()), row->Order);
    if (chunks.empty() || chunks.back()->Rows.size() >= chunkSize) {
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.push_back(std::move(row));
        chunks.push_back(std::move(chunk));
    } else {
        auto copy = std::make_shared<Chunk>(*chunks.back());
        copy->Rows.push_back(std::move(row));
        chunks.back() = std::move(copy);
    }
    renumber(chunks.size() - 1);
}

void RowSequence::Erase(std::size_t index) {
    const auto [c, slot] = locate(index);
    const Row& gone = *chunks[c]->Rows[slot];
    // Done first, while gone still refers to a live row.
    ids.Remove(hashID(gone.IDText()), gone.Order);
    // Dropping the chunk with its last row keeps chunks from ever being empty.
    if (chunks[c]->Rows.size() == 1) {
        chunks.erase(chunks.begin() + c);
        renumber(c);
        return;
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->Rows.erase(copy->Rows.begin() + slot);

    std::size_t first = c;
    if (copy->Rows.size() < minChunk) {
        // Merge with the following chunk, or else the preceding one, when
        // the two fit: many deletes then leave few small chunks behind.
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            const Chunk& next = *chunks[c + 1];
            // Copied before the erase, which may free next.
            copy->Rows.insert(copy->Rows.end(), next.Rows.begin(), next.Rows.end());
            chunks.erase(chunks.begin() + c + 1);
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Chunk>(*chunks[c - 1]);
            merged->Rows.insert(merged->Rows.end(), copy->Rows.begin(), copy->Rows.end());
            copy = std::move(merged);
            chunks.erase(chunks.begin() + c);
            // The merged chunk takes the preceding place: with c = 3 it goes to 2, and numbering
            // restarts there.
            first = c - 1;
        }
    }
    chunks[first] = std::move(copy);
    renumber(first);
}

// The new row must carry the old one's Order: the search relies on it, and the index entry is left
// alone when the ID is the same. No chunk changes size, so nothing is renumbered.
void RowSequence::Set(std::size_t index, RowPtr row) {
    const auto [c, slot] = locate(index);
    const Row& old = *chunks[c]->Rows[slot];
    if (old.IDText() != row->IDText()) {
        ids.Remove(hashID(old.IDText()), old.Order);
        ids.Add(hashID(row->IDText()), row->Order);
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->Rows[slot] = std::move(row);
    chunks[c] = std::move(copy);
}

std::pair<std::size_t, std::size_t> RowSequence::locate(std::size_t index) const {
    return locateIn(starts, index);
}

// Chunks before from must be unchanged, as their starts are kept.
void RowSequence::renumber(std::size_t from) {
    count = renumberChunks(chunks, starts, from);
}

}  // namespace quorvel::store
