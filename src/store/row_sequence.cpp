#include "store/row_sequence.hpp"

#include "store/chunking.hpp"

#include <algorithm>

namespace quorvel::store {

RowSequence::RowSequence(std::span<const RowPtr> rows, std::span<const std::uint32_t> hashes) {
    chunks.reserve((rows.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < rows.size(); first += chunkSize) {
        const std::size_t last = std::min(rows.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.assign(rows.begin() + first, rows.begin() + last);
        chunk->IDHashes.assign(hashes.begin() + first, hashes.begin() + last);
        chunks.push_back(std::move(chunk));
    }
    renumber(0);
}

RowSequence RowSequence::Joined(std::span<RowSequence> parts) {
    RowSequence joined;
    std::size_t total = 0;
    for (const RowSequence& part : parts)
        total += part.chunks.size();
    joined.chunks.reserve(total);
    for (RowSequence& part : parts) {
        joined.chunks.insert(joined.chunks.end(), std::make_move_iterator(part.chunks.begin()),
                             std::make_move_iterator(part.chunks.end()));
        part = RowSequence();
    }
    joined.renumber(0);
    return joined;
}

const Row& RowSequence::operator[](std::size_t index) const {
    const auto [chunk, slot] = locate(index);
    return *chunks[chunk]->Rows[slot];
}

std::optional<std::size_t> RowSequence::FindID(std::string_view id) const {
    // Compare packed hashes first, so the scan reads a few bytes per row and
    // touches a row only when its hash matches.
    const std::uint32_t hash = hashID(id);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk& chunk = *chunks[c];
        for (std::size_t i = 0; i < chunk.IDHashes.size(); ++i) {
            if (chunk.IDHashes[i] == hash && chunk.Rows[i]->IDText() == id)
                return starts[c] + i;
        }
    }
    return std::nullopt;
}

void RowSequence::Append(RowPtr row) {
    const std::uint32_t hash = hashID(row->IDText());
    if (chunks.empty() || chunks.back()->Rows.size() >= chunkSize) {
        auto chunk = std::make_shared<Chunk>();
        chunk->IDHashes.push_back(hash);
        chunk->Rows.push_back(std::move(row));
        chunks.push_back(std::move(chunk));
    } else {
        auto copy = std::make_shared<Chunk>(*chunks.back());
        copy->IDHashes.push_back(hash);
        copy->Rows.push_back(std::move(row));
        chunks.back() = std::move(copy);
    }
    renumber(chunks.size() - 1);
}

void RowSequence::Erase(std::size_t index) {
    const auto [c, slot] = locate(index);
    if (chunks[c]->Rows.size() == 1) {
        chunks.erase(chunks.begin() + c);
        renumber(c);
        return;
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->Rows.erase(copy->Rows.begin() + slot);
    copy->IDHashes.erase(copy->IDHashes.begin() + slot);

    std::size_t first = c;
    if (copy->Rows.size() < minChunk) {
        // Merge with the following chunk, or else the preceding one, when
        // the two fit: many deletes then leave few small chunks behind.
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            const Chunk& next = *chunks[c + 1];
            copy->Rows.insert(copy->Rows.end(), next.Rows.begin(), next.Rows.end());
            copy->IDHashes.insert(copy->IDHashes.end(), next.IDHashes.begin(), next.IDHashes.end());
            chunks.erase(chunks.begin() + c + 1);
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Chunk>(*chunks[c - 1]);
            merged->Rows.insert(merged->Rows.end(), copy->Rows.begin(), copy->Rows.end());
            merged->IDHashes.insert(merged->IDHashes.end(), copy->IDHashes.begin(),
                                    copy->IDHashes.end());
            copy = std::move(merged);
            chunks.erase(chunks.begin() + c);
            first = c - 1;
        }
    }
    chunks[first] = std::move(copy);
    renumber(first);
}

void RowSequence::Set(std::size_t index, RowPtr row) {
    const auto [c, slot] = locate(index);
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->IDHashes[slot] = hashID(row->IDText());
    copy->Rows[slot] = std::move(row);
    chunks[c] = std::move(copy);
}

std::pair<std::size_t, std::size_t> RowSequence::locate(std::size_t index) const {
    return locateIn(starts, index);
}

void RowSequence::renumber(std::size_t from) {
    count = renumberChunks(chunks, starts, from);
}

}  // namespace quorvel::store
