/*
 * Keeps a chunk's parallel arrays in step: slot i is Rows[i], Codes[i] and the Row::IDSize
 * characters at i * Row::IDSize in IDs. Single inserts and erases patch the trigram sets, while
 * splits and merges rebuild them. Bitsets and counts derive from Codes alone and are stale after a
 * change until Index or IndexInto runs.
 */
#include "store/listing_chunk.hpp"

#include "store/row_mask.hpp"

namespace quorvel::store {

namespace {

std::array<std::uint8_t, fieldCount> codesOf(const Row& row) {
    // Entry f is numbered from valueBase[f], so this order has to stay that of Field.
    return {row.Location, row.AbuseType, row.Gender, row.Status};
}

}  // namespace

void ListingChunk::Append(const Row* row) {
    Rows.push_back(row);
    const std::string_view text = row->IDText();
    IDs.insert(IDs.end(), text.begin(), text.end());
    Codes.push_back(codesOf(*row));
}

void ListingChunk::Insert(std::size_t slot, const Row* row) {
    Rows.insert(Rows.begin() + slot, row);
    const std::string_view text = row->IDText();
    IDs.insert(IDs.begin() + slot * Row::IDSize, text.begin(), text.end());
    Codes.insert(Codes.begin() + slot, codesOf(*row));
    // The new row joins its block, and each later block takes in the row
    // pushed over from the block before.
    const std::size_t blocks = blocksFor(Rows.size());
    // The new row may open a block, whose set must exist before anything is added to it.
    Trigrams.Grow(blocks);
    addTrigrams(slot);
    // An insert at slot 40 that makes 101 rows adds slot 40 to block 1, then slots 64 and 96 to
    // blocks 2 and 3.
    for (std::size_t block = slot / trigramBlock + 1; block < blocks; ++block)
        addTrigrams(block * trigramBlock);
}

// Erasing slot 40 of 100 rows adds the new slots 63 and 95 to blocks 1 and 2. The erased id's
// trigrams stay in its block's set until a rebuild.
void ListingChunk::Erase(std::size_t slot) {
    Rows.erase(Rows.begin() + slot);
    const auto first = IDs.begin() + slot * Row::IDSize;
    IDs.erase(first, first + Row::IDSize);
    Codes.erase(Codes.begin() + slot);
    // Each block from the erased row's on takes in the first row of the next.
    for (std::size_t last = slot / trigramBlock * trigramBlock + trigramBlock - 1;
         last < Rows.size(); last += trigramBlock)
        addTrigrams(last);
}

std::shared_ptr<ListingChunk> ListingChunk::SplitOff(std::size_t from) {
    auto upper = std::make_shared<ListingChunk>();
    upper->Rows.assign(Rows.begin() + from, Rows.end());
    upper->IDs.assign(IDs.begin() + from * Row::IDSize, IDs.end());
    upper->Codes.assign(Codes.begin() + from, Codes.end());
    Rows.resize(from);
    IDs.resize(from * Row::IDSize);
    Codes.resize(from);
    BuildTrigrams();
    upper->BuildTrigrams();
    return upper;
}

void ListingChunk::Take(const ListingChunk& next) {
    Rows.insert(Rows.end(), next.Rows.begin(), next.Rows.end());
    IDs.insert(IDs.end(), next.IDs.begin(), next.IDs.end());
    Codes.insert(Codes.end(), next.Codes.begin(), next.Codes.end());
    BuildTrigrams();
}

void ListingChunk::BuildTrigrams() {
    Trigrams.Build(IDs.data(), Rows.size());
}

void ListingChunk::Index() {
    // The array starts zeroed, as IndexInto only sets bits. Being new memory, it leaves the old
    // bitsets intact for a copy of the chunk that still holds them.
    auto own = std::make_shared<std::uint64_t[]>(valueCount * wordsFor(Rows.size()));
    IndexInto(own.get(), wordsFor(Rows.size()));
    BitsHeld = std::move(own);
}

void ListingChunk::IndexInto(std::uint64_t* bits, std::size_t stride) {
    Words = wordsFor(Rows.size());
    Stride = stride;
    Bits = bits;
    Count.fill(0);
    for (std::size_t slot = 0; slot < Codes.size(); ++slot) {
        const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
        for (std::size_t f = 0; f < fieldCount; ++f) {
            const std::size_t value = valueBase[f] + Codes[slot][f];
            // Slot 70 is bit 6 of word 1.
            bits[value * stride + slot / 64] |= bit;
            ++Count[value];
        }
    }
}

}  // namespace quorvel::store
