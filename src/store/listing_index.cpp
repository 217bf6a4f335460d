/*
 * Keeps rows in listing order across chunks, with two side tables for searches: where each chunk's
 * bitsets start and how many of its rows hold each value. A change finds its position, edits the
 * rows, has putChunk index what changed and ends in renumber, which refreshes the tables. Indexing
 * comes first because it moves the bitsets and recounts the values. Between Defer and Settle both
 * the indexing and the tables wait, and Settle brings them up to date together.
 */
#include "store/listing_index.hpp"

#include "store/row_mask.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::store {

namespace {

// The listing order: (Seconds, Order). Whole seconds of fixed-width UTC
// texts sort as the texts do.
bool orderedBefore(const Row& a, const Row& b) {
    return a.Seconds < b.Seconds || (a.Seconds == b.Seconds && a.Order < b.Order);
}

}  // namespace

ListingIndex::ListingIndex(std::span<const Row* const> sorted) {
    chunks.reserve((sorted.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < sorted.size(); first += chunkSize) {
        const std::size_t last = std::min(sorted.size(), first + chunkSize);
        auto chunk = std::make_shared<ListingChunk>();
        chunk->Rows.reserve(last - first);
        chunk->IDs.reserve((last - first) * Row::IDSize);
        chunk->Codes.reserve(last - first);
        for (std::size_t i = first; i < last; ++i)
            chunk->Append(sorted[i]);
        chunk->BuildTrigrams();
        chunks.push_back(std::move(chunk));
    }
    // The stride is the words of one value's bitsets over all chunks. With chunks of 4 and 2 words
    // it is 6, and value v of the second chunk starts at word 4 + 6 * v of the block.
    std::size_t stride = 0;
    for (const auto& chunk : chunks)
        stride += wordsFor(chunk->Rows.size());
    const std::shared_ptr<std::uint64_t[]> block =
        std::make_shared<std::uint64_t[]>(valueCount * stride);
    std::size_t at = 0;
    for (const auto& chunk : chunks) {
        // The chunks were created non-const above and no other index shares them yet, so writing
        // through the cast is allowed.
        auto& built = const_cast<ListingChunk&>(*chunk);
        built.IndexInto(block.get() + at, stride);
        // Each chunk shares ownership of the whole block, which therefore lives until the last
        // chunk using it is gone or indexed anew.
        built.BitsHeld = block;
        at += built.Words;
    }
    renumber(0);
}

ListingIndex ListingIndex::Joined(std::span<ListingIndex> parts) {
    ListingIndex joined;
    joined.chunks = takeChunks(parts);
    joined.renumber(0);
    return joined;
}

std::size_t ListingIndex::Position(const Row& row) const {
    return partitionPoint([&](const Row& r) { return orderedBefore(r, row); }).Index;
}

void ListingIndex::Insert(const Row* row) {
    if (chunks.empty()) {
        auto chunk = std::make_shared<ListingChunk>();
        chunk->Append(row);
        chunk->BuildTrigrams();
        chunk->Index();
        chunks.push_back(std::move(chunk));
        renumber(0);
        return;
    }
    const std::size_t index = Position(*row);
    // A row that sorts after all others has index == count, which is no existing row's position,
    // so it goes at the end of the last chunk.
    std::size_t c = chunks.size() - 1;
    std::size_t slot = chunks[c]->Rows.size();
    if (index < count)
        std::tie(c, slot) = locate(index);
    writable(c).Insert(slot, row);
    putChunk(c, std::const_pointer_cast<ListingChunk>(chunks[c]));
}

void ListingIndex::Erase(const Row& row) {
    const auto [c, slot] = locate(Position(row));
    auto [at, changed] = eraseAt(c, slot);
    // Without a chunk from eraseAt there is nothing to index, but positions and tables still
    // change from at on.
    if (!changed) {
        renumber(at);
        return;
    }
    putChunk(at, std::move(changed));
}

void ListingIndex::putChunk(std::size_t c, std::shared_ptr<ListingChunk> changed) {
    if (changed->Rows.size() > maxChunk) {
        auto upper = changed->SplitOff(changed->Rows.size() / 2);
        if (deferring)
            unindexed.push_back(upper.get());
        else
            upper->Index();
        // The upper half goes in right after c, so c still names the lower half when it is stored
        // below.
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(upper));
    }
    if (deferring)
        unindexed.push_back(changed.get());
    else
        changed->Index();
    chunks[c] = std::move(changed);
    renumber(c);
}

void ListingIndex::Defer() {
    deferring = true;
    // Means no chunk changed yet; renumber lowers it to the first one that does.
    settleFrom = chunks.size();
    unindexed.clear();
}

void ListingIndex::Settle() {
    deferring = false;
    std::sort(unindexed.begin(), unindexed.end());
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        // The noted pointers are only compared, so one whose chunk has since been replaced is
        // never read. A chunk noted several times is still indexed once, as the loop runs over
        // chunks.
        if (std::binary_search(unindexed.begin(), unindexed.end(), chunks[c].get()))
            writable(c).Index();
    }
    unindexed.clear();
    // Passing moved is needed because a split and a removal can cancel out, leaving the number of
    // chunks equal although chunks have shifted. The minimum covers an index that ended up shorter
    // than settleFrom.
    renumber(std::min(settleFrom, chunks.size()), true);
}

void ListingIndex::renumber(std::size_t from, bool moved) {
    if (deferring) {
        ChunkedSequence::renumber(from);
        settleFrom = std::min(settleFrom, from);
        return;
    }
    // Chunks after from keep their places unless their number changed.
    const bool shifted = moved || bits.size() != chunks.size();
    ChunkedSequence::renumber(from);
    bits.resize(chunks.size());
    for (std::size_t c = from; c < chunks.size(); ++c)
        bits[c] = {chunks[c]->Bits, chunks[c]->Stride};
    const std::size_t pages = (chunks.size() + countsPerPage - 1) / countsPerPage;
    const std::size_t firstPage = from / countsPerPage;
    const std::size_t lastPage = shifted ? pages : std::min(pages, firstPage + 1);
    counts.resize(pages);
    // With 130 chunks and from 70, page 1 alone is rebuilt when no chunk shifted, otherwise pages
    // 1 and 2.
    for (std::size_t p = firstPage; p < lastPage; ++p) {
        // A new page replaces the old one rather than being written in place, since other versions
        // may still read it.
        auto page = std::make_shared<CountsPage>();
        for (std::size_t c = p * countsPerPage;
             c < std::min(chunks.size(), (p + 1) * countsPerPage); ++c)
            (*page)[c % countsPerPage] = chunks[c]->Count;
        counts[p] = std::move(page);
    }
}

}  // namespace quorvel::store
