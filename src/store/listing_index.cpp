#include "store/listing_index.hpp"

#include "store/chunking.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::store {

namespace {

// Where each field's values start in a chunk's bitsets, in Field order.
constexpr std::array<std::size_t, fieldCount> valueBase{
    0, fieldSizes[0], fieldSizes[0] + fieldSizes[1], fieldSizes[0] + fieldSizes[1] + fieldSizes[2]};

static_assert(valueCount == valueBase[3] + fieldSizes[3]);

constexpr std::size_t valueNumber(Field field, std::uint8_t value) {
    return valueBase[static_cast<std::size_t>(field)] + value;
}

constexpr std::size_t maxWords = maxChunk / 64;

static_assert(maxChunk % 64 == 0);

// A chunk's worth of bits: one per row, 64 to a word.
using Mask = std::array<std::uint64_t, maxWords>;

std::size_t wordsFor(std::size_t rows) {
    return (rows + 63) / 64;
}

// Identifiers are made of 17 characters (hexadecimal digits and the dash);
// each run of three of them is one of trigramCount trigrams. A chunk keeps,
// for each trigramBlock of its rows, the set of trigrams their ids hold, so
// that a search for part of an id reads only the ids of blocks holding all
// of its trigrams. Smaller blocks rule out more of them, at 600 bytes each.
constexpr std::size_t trigramBlock = 32;
constexpr std::size_t idSymbols = 17;
constexpr std::size_t trigramCount = idSymbols * idSymbols * idSymbols;
constexpr std::size_t trigramWords = (trigramCount + 63) / 64;

static_assert(64 % trigramBlock == 0);

// Trigram blocks of rows rows.
std::size_t blocksFor(std::size_t rows) {
    return (rows + trigramBlock - 1) / trigramBlock;
}

// The symbol of an id character; idSymbols for any other character.
constexpr std::size_t idSymbol(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::size_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::size_t>(c - 'a' + 10);
    return c == '-' ? 16 : idSymbols;
}

// The trigram of the three id characters at text; trigramCount when one is
// no id character.
std::size_t trigramAt(const char* text) {
    const std::size_t a = idSymbol(text[0]), b = idSymbol(text[1]), c = idSymbol(text[2]);
    if (a == idSymbols || b == idSymbols || c == idSymbols)
        return trigramCount;
    return (a * idSymbols + b) * idSymbols + c;
}

// The listing order: (Seconds, Order). Whole seconds of fixed-width UTC
// texts sort as the texts do.
bool orderedBefore(const Row& a, const Row& b) {
    return a.Seconds < b.Seconds || (a.Seconds == b.Seconds && a.Order < b.Order);
}

std::array<std::uint8_t, fieldCount> codesOf(const Row& row) {
    return {row.Location, row.AbuseType, row.Gender, row.Status};
}

// Sets the bits of slots [from, to) in mask, clearing the rest of its first
// words words.
void setRange(Mask& mask, std::size_t words, std::size_t from, std::size_t to) {
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t lo = w * 64;
        const std::size_t hi = lo + 64;
        if (to <= lo || from >= hi) {
            mask[w] = 0;
            continue;
        }
        std::uint64_t bits = ~std::uint64_t{0};
        if (from > lo)
            bits &= ~std::uint64_t{0} << (from - lo);
        if (to < hi)
            bits &= ~std::uint64_t{0} >> (hi - to);
        mask[w] = bits;
    }
}

// The set bits of x. Written out rather than std::popcount, which on the
// baseline x86-64 the package targets is a library call per word.
constexpr std::uint64_t bitsSet(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return (x * 0x0101010101010101) >> 56;
}

static_assert(bitsSet(0) == 0 && bitsSet(~std::uint64_t{0}) == 64 && bitsSet(0x8001) == 2);

#if defined(__x86_64__)
// The set bits of the first words words of mask, with the CPU's own count.
__attribute__((target("popcnt"))) std::size_t popcountNative(const Mask& mask, std::size_t words) {
    std::uint64_t n = 0;
    for (std::size_t w = 0; w < words; ++w)
        n += static_cast<std::uint64_t>(__builtin_popcountll(mask[w]));
    return static_cast<std::size_t>(n);
}
#endif

// The set bits of the first words words of mask.
std::size_t popcount(const Mask& mask, std::size_t words) {
#if defined(__x86_64__)
    static const bool native = __builtin_cpu_supports("popcnt");
    if (native)
        return popcountNative(mask, words);
#endif
    std::uint64_t n = 0;
    for (std::size_t w = 0; w < words; ++w)
        n += bitsSet(mask[w]);
    return static_cast<std::size_t>(n);
}

// Calls visit(slot) for each set bit of mask, lowest first, while it returns true.
template <class Visit>
void forEachSlot(const Mask& mask, std::size_t words, const Visit& visit) {
    for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = mask[w]; bits != 0; bits &= bits - 1) {
            if (!visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))))
                return;
        }
    }
}

}  // namespace

struct ListingIndex::Chunk {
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
    // The trigrams of the ids of each trigramBlock rows, for at least
    // blocksFor(Rows.size()) blocks: bit t of block b's set is bit t % 64 of word
    // (t / 64) * Blocks + b, so that one trigram's words for all blocks stand
    // side by side. After inserts and erases a set may also hold trigrams of
    // rows that have moved on to the next block: it only rules blocks out.
    std::vector<std::uint64_t> Trigrams;
    std::size_t Blocks = 0;

    bool blockHolds(std::size_t block, std::size_t trigram) const {
        return (Trigrams[(trigram / 64) * Blocks + block] >> (trigram % 64)) & 1;
    }

    // Adds the trigrams of the id at slot to the set of its block.
    void addTrigrams(std::size_t slot) {
        const char* id = IDs.data() + slot * Row::IDSize;
        for (std::size_t at = 0; at + 3 <= Row::IDSize; ++at) {
            const std::size_t t = trigramAt(id + at);
            if (t < trigramCount)
                Trigrams[(t / 64) * Blocks + slot / trigramBlock] |= std::uint64_t{1} << (t % 64);
        }
    }

    // Makes room for blocks blocks, keeping the sets there are.
    void growBlocks(std::size_t blocks) {
        if (blocks <= Blocks)
            return;
        std::vector<std::uint64_t> grown(trigramWords * blocks, 0);
        for (std::size_t w = 0; w < trigramWords; ++w)
            std::copy_n(Trigrams.begin() + static_cast<std::ptrdiff_t>(w * Blocks), Blocks,
                        grown.begin() + static_cast<std::ptrdiff_t>(w * blocks));
        Trigrams = std::move(grown);
        Blocks = blocks;
    }

    // Recomputes every block's trigrams exactly.
    void buildTrigrams() {
        Blocks = blocksFor(Rows.size());
        Trigrams.assign(trigramWords * Blocks, 0);
        for (std::size_t slot = 0; slot < Rows.size(); ++slot)
            addTrigrams(slot);
    }

    std::string_view id(std::size_t slot) const {
        return {IDs.data() + slot * Row::IDSize, Row::IDSize};
    }

    void append(const Row* row) {
        Rows.push_back(row);
        const std::string_view text = row->IDText();
        IDs.insert(IDs.end(), text.begin(), text.end());
        Codes.push_back(codesOf(*row));
    }

    void insert(std::size_t slot, const Row* row) {
        Rows.insert(Rows.begin() + slot, row);
        const std::string_view text = row->IDText();
        IDs.insert(IDs.begin() + slot * Row::IDSize, text.begin(), text.end());
        Codes.insert(Codes.begin() + slot, codesOf(*row));
        // The new row joins its block, and each later block takes in the row
        // pushed over from the block before.
        const std::size_t blocks = blocksFor(Rows.size());
        growBlocks(blocks);
        addTrigrams(slot);
        for (std::size_t block = slot / trigramBlock + 1; block < blocks; ++block)
            addTrigrams(block * trigramBlock);
    }

    void erase(std::size_t slot) {
        Rows.erase(Rows.begin() + slot);
        const auto first = IDs.begin() + slot * Row::IDSize;
        IDs.erase(first, first + Row::IDSize);
        Codes.erase(Codes.begin() + slot);
        // Each block from the erased row's on takes in the first row of the next.
        for (std::size_t last = slot / trigramBlock * trigramBlock + trigramBlock - 1;
             last < Rows.size(); last += trigramBlock)
            addTrigrams(last);
    }

    // The rows [from, size) as a chunk of their own, removed from this one.
    std::shared_ptr<Chunk> splitOff(std::size_t from) {
        auto upper = std::make_shared<Chunk>();
        upper->Rows.assign(Rows.begin() + from, Rows.end());
        upper->IDs.assign(IDs.begin() + from * Row::IDSize, IDs.end());
        upper->Codes.assign(Codes.begin() + from, Codes.end());
        Rows.resize(from);
        IDs.resize(from * Row::IDSize);
        Codes.resize(from);
        buildTrigrams();
        upper->buildTrigrams();
        return upper;
    }

    void take(const Chunk& next) {
        Rows.insert(Rows.end(), next.Rows.begin(), next.Rows.end());
        IDs.insert(IDs.end(), next.IDs.begin(), next.IDs.end());
        Codes.insert(Codes.end(), next.Codes.begin(), next.Codes.end());
        buildTrigrams();
    }

    // Recomputes the bitsets from the codes, in memory of the chunk's own.
    void index() {
        auto own = std::make_shared<std::uint64_t[]>(valueCount * wordsFor(Rows.size()));
        indexInto(own.get(), wordsFor(Rows.size()));
        BitsHeld = std::move(own);
    }

    // Recomputes the bitsets from the codes into zeroed memory at bits, each
    // value's stride words after the one before.
    void indexInto(std::uint64_t* bits, std::size_t stride) {
        Words = wordsFor(Rows.size());
        Stride = stride;
        Bits = bits;
        Count.fill(0);
        for (std::size_t slot = 0; slot < Codes.size(); ++slot) {
            const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
            for (std::size_t f = 0; f < fieldCount; ++f) {
                const std::size_t value = valueBase[f] + Codes[slot][f];
                bits[value * stride + slot / 64] |= bit;
                ++Count[value];
            }
        }
    }
};

const Row& ListingIndex::Iterator::operator*() const {
    return *(*chunks)[chunk]->Rows[slot];
}

ListingIndex::Iterator& ListingIndex::Iterator::operator++() {
    if (++slot == (*chunks)[chunk]->Rows.size()) {
        ++chunk;
        slot = 0;
    }
    return *this;
}

ListingIndex::ListingIndex(std::span<const Row* const> sorted) {
    chunks.reserve((sorted.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < sorted.size(); first += chunkSize) {
        const std::size_t last = std::min(sorted.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.reserve(last - first);
        chunk->IDs.reserve((last - first) * Row::IDSize);
        chunk->Codes.reserve(last - first);
        for (std::size_t i = first; i < last; ++i)
            chunk->append(sorted[i]);
        chunk->buildTrigrams();
        chunks.push_back(std::move(chunk));
    }
    std::size_t stride = 0;
    for (const auto& chunk : chunks)
        stride += wordsFor(chunk->Rows.size());
    const std::shared_ptr<std::uint64_t[]> block =
        std::make_shared<std::uint64_t[]>(valueCount * stride);
    std::size_t at = 0;
    for (const auto& chunk : chunks) {
        auto& built = const_cast<Chunk&>(*chunk);
        built.indexInto(block.get() + at, stride);
        built.BitsHeld = block;
        at += built.Words;
    }
    renumber(0);
}

ListingIndex ListingIndex::Joined(std::span<ListingIndex> parts) {
    ListingIndex joined;
    std::size_t total = 0;
    for (const ListingIndex& part : parts)
        total += part.chunks.size();
    joined.chunks.reserve(total);
    for (ListingIndex& part : parts) {
        joined.chunks.insert(joined.chunks.end(), std::make_move_iterator(part.chunks.begin()),
                             std::make_move_iterator(part.chunks.end()));
        part = ListingIndex();
    }
    joined.renumber(0);
    return joined;
}

ListingIndex::Iterator ListingIndex::At(std::size_t index) const {
    if (index >= count)
        return end();
    const auto [chunk, slot] = locate(index);
    return Iterator(&chunks, chunk, slot);
}

template <class Before>
std::size_t ListingIndex::partitionPoint(const Before& before) const {
    const auto chunk = std::partition_point(chunks.begin(), chunks.end(),
                                            [&](const auto& c) { return before(*c->Rows.back()); });
    if (chunk == chunks.end())
        return count;
    const auto& rows = (*chunk)->Rows;
    const auto slot =
        std::partition_point(rows.begin(), rows.end(), [&](const Row* r) { return before(*r); });
    return starts[static_cast<std::size_t>(chunk - chunks.begin())] +
           static_cast<std::size_t>(slot - rows.begin());
}

std::size_t ListingIndex::Position(const Row& row) const {
    return partitionPoint([&](const Row& r) { return orderedBefore(r, row); });
}

void ListingIndex::Insert(const Row* row) {
    if (chunks.empty()) {
        auto chunk = std::make_shared<Chunk>();
        chunk->append(row);
        chunk->buildTrigrams();
        chunk->index();
        chunks.push_back(std::move(chunk));
        renumber(0);
        return;
    }
    const std::size_t index = Position(*row);
    std::size_t c = chunks.size() - 1;
    std::size_t slot = chunks[c]->Rows.size();
    if (index < count)
        std::tie(c, slot) = locate(index);
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->insert(slot, row);
    putChunk(c, std::move(copy));
}

void ListingIndex::Erase(const Row& row) {
    const auto [c, slot] = locate(Position(row));
    if (chunks[c]->Rows.size() == 1) {
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
        renumber(c);
        return;
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->erase(slot);
    std::size_t at = c;
    if (copy->Rows.size() < minChunk) {
        // Merge with the following chunk, or else the preceding one, when
        // the two fit: many deletes then leave few small chunks behind.
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            copy->take(*chunks[c + 1]);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1));
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Chunk>(*chunks[c - 1]);
            merged->take(*copy);
            copy = std::move(merged);
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(c));
            at = c - 1;
        }
    }
    putChunk(at, std::move(copy));
}

void ListingIndex::putChunk(std::size_t c, std::shared_ptr<Chunk> changed) {
    if (changed->Rows.size() > maxChunk) {
        auto upper = changed->splitOff(changed->Rows.size() / 2);
        upper->index();
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(upper));
    }
    changed->index();
    chunks[c] = std::move(changed);
    renumber(c);
}

std::pair<std::size_t, std::size_t> ListingIndex::locate(std::size_t index) const {
    return locateIn(starts, index);
}

void ListingIndex::renumber(std::size_t from) {
    // Chunks after from keep their places unless their number changed.
    const bool shifted = bits.size() != chunks.size();
    count = renumberChunks(chunks, starts, from);
    bits.resize(chunks.size());
    for (std::size_t c = from; c < chunks.size(); ++c)
        bits[c] = {chunks[c]->Bits, chunks[c]->Stride};
    const std::size_t pages = (chunks.size() + countsPerPage - 1) / countsPerPage;
    const std::size_t firstPage = from / countsPerPage;
    const std::size_t lastPage = shifted ? pages : std::min(pages, firstPage + 1);
    counts.resize(pages);
    for (std::size_t p = firstPage; p < lastPage; ++p) {
        auto page = std::make_shared<CountsPage>();
        for (std::size_t c = p * countsPerPage;
             c < std::min(chunks.size(), (p + 1) * countsPerPage); ++c)
            (*page)[c % countsPerPage] = chunks[c]->Count;
        counts[p] = std::move(page);
    }
}

namespace {

// Clears in m the rows whose id fails test.
template <class Chunk, class Test>
void keepIDs(const Chunk& chunk, Mask& m, const Test& test) {
    forEachSlot(m, chunk.Words, [&](std::size_t slot) {
        if (!test(chunk.id(slot)))
            m[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
        return true;
    });
}

// Calls found(at) for each position at in [0, size - lead.size()] where the
// bytes of lead (one to three of them) stand in data, lowest first, testing
// sixteen positions at a time.
template <class Found>
void scanFor(const char* data, std::size_t size, std::string_view lead, const Found& found) {
    if (size < lead.size())
        return;
    const std::size_t starts = size - lead.size() + 1;
    std::size_t at = 0;
#if defined(__SSE2__)
    __m128i want[3];
    for (std::size_t i = 0; i < lead.size(); ++i)
        want[i] = _mm_set1_epi8(lead[i]);
    for (; at + 16 + lead.size() - 1 <= size; at += 16) {
        __m128i hit = _mm_set1_epi8(-1);
        for (std::size_t i = 0; i < lead.size(); ++i) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + i));
            hit = _mm_and_si128(hit, _mm_cmpeq_epi8(here, want[i]));
        }
        for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(hit)); hits != 0; hits &= hits - 1)
            found(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
#endif
    for (; at < starts; ++at) {
        if (std::string_view(data + at, lead.size()) == lead)
            found(at);
    }
}

// The rows among candidates whose id contains text. Only blocks of rows
// whose trigrams include some of the text's are read; there the text's first
// characters are looked for across the block's ids, which stand side by side,
// and only where they stand is the text compared in full.
template <class Chunk>
Mask idsContaining(const Chunk& chunk, std::string_view text, const Mask& candidates) {
    // A few of the text's trigrams, spread over it, decide which blocks to read.
    std::array<std::size_t, 3> trigrams{};
    std::size_t trigramsUsed = 0;
    if (text.size() >= 3) {
        const std::size_t last = text.size() - 3;
        for (const std::size_t at : {std::size_t{0}, last / 2, last}) {
            const std::size_t t = trigramAt(text.data() + at);
            if (t < trigramCount && std::find(trigrams.begin(), trigrams.begin() + trigramsUsed,
                                              t) == trigrams.begin() + trigramsUsed)
                trigrams[trigramsUsed++] = t;
        }
    }
    Mask found{};
    const char* ids = chunk.IDs.data();
    const std::string_view lead = text.substr(0, 3);
    constexpr std::size_t perWord = 64 / trigramBlock;
    constexpr std::uint64_t blockBits = (std::uint64_t{1} << trigramBlock) - 1;
    constexpr std::size_t blockBytes = trigramBlock * Row::IDSize;
    // First the blocks to read, then their ids, each block's fetched from
    // memory while the one before is scanned: they lie apart, so the CPU
    // would not guess them.
    std::array<std::uint16_t, maxChunk / trigramBlock> toRead;
    std::size_t reads = 0;
    const std::size_t blocks = blocksFor(chunk.Rows.size());
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t shift = (block % perWord) * trigramBlock;
        if (((candidates[block / perWord] >> shift) & blockBits) == 0)
            continue;
        if (std::all_of(trigrams.begin(), trigrams.begin() + trigramsUsed,
                        [&](std::size_t t) { return chunk.blockHolds(block, t); }))
            toRead[reads++] = static_cast<std::uint16_t>(block);
    }
    const auto fetch = [&](std::size_t block) {
        const char* from = ids + block * blockBytes;
        for (std::size_t at = 0; at < blockBytes; at += 64)
            __builtin_prefetch(from + at);
    };
    if (reads > 0)
        fetch(toRead[0]);
    for (std::size_t i = 0; i < reads; ++i) {
        if (i + 1 < reads)
            fetch(toRead[i + 1]);
        const std::size_t first = toRead[i] * blockBytes;
        const std::size_t end = std::min(chunk.IDs.size(), first + blockBytes);
        scanFor(ids + first, end - first, lead, [&](std::size_t at) {
            at += first;
            const std::size_t slot = at / Row::IDSize;
            if (at % Row::IDSize + text.size() <= Row::IDSize &&
                std::string_view(ids + at, text.size()) == text)
                found[slot / 64] |= std::uint64_t{1} << (slot % 64);
        });
    }
    for (std::size_t w = 0; w < chunk.Words; ++w)
        found[w] &= candidates[w];
    return found;
}

// Narrows candidates, a chunk's rows still in the running, to those that
// match one of the search's patterns.
// chunkBits and words are the chunk's bitsets and their length; chunk() gives
// the chunk itself, needed only when a pattern tests ids.
template <class Bits, class ChunkOf>
void matchSearch(const Bits& chunkBits, std::size_t words, const ChunkOf& chunk,
                 const SearchPlan& plan, Mask& candidates) {
    Mask matched{};
    for (const SearchPattern& pattern : plan.Patterns) {
        Mask m;
        bool any = false;
        for (std::size_t w = 0; w < words; ++w) {
            m[w] = candidates[w] & ~matched[w];
            any |= m[w] != 0;
        }
        for (const FieldTest& test : pattern.Fields) {
            if (!any)
                break;
            Mask values{};
            for (const std::uint8_t value : test.Values) {
                const std::uint64_t* bits = chunkBits.Of(valueNumber(test.Of, value));
                for (std::size_t w = 0; w < words; ++w)
                    values[w] |= bits[w];
            }
            any = false;
            for (std::size_t w = 0; w < words; ++w) {
                m[w] &= test.Invert ? ~values[w] : values[w];
                any |= m[w] != 0;
            }
        }
        if (!any)
            continue;
        const std::string_view text = pattern.IDText;
        if (pattern.ID == IDTest::EndsWith) {
            keepIDs(chunk(), m, [&](std::string_view id) { return id.ends_with(text); });
        } else if (pattern.ID == IDTest::Contains) {
            // Few candidates are cheaper one by one than a pass over all ids.
            if (popcount(m, words) * 8 < chunk().Rows.size()) {
                keepIDs(chunk(), m, [&](std::string_view id) {
                    return id.find(text) != std::string_view::npos;
                });
            } else {
                const Mask found = idsContaining(chunk(), text, m);
                for (std::size_t w = 0; w < words; ++w)
                    m[w] &= found[w];
            }
        }
        for (std::size_t w = 0; w < words; ++w)
            matched[w] |= m[w];
    }
    for (std::size_t w = 0; w < words; ++w)
        candidates[w] = matched[w];
}

// A query that is one set of values of one field, whose rows a chunk's
// counts give without looking at the chunk.
struct valueSet {
    std::vector<std::size_t> values;  // value numbers
    bool invert = false;              // rows holding none of them
};

std::optional<valueSet> asValueSet(const ListingCriteria& criteria) {
    std::optional<valueSet> set;
    for (std::size_t f = 0; f < fieldCount; ++f) {
        if (!criteria.Values[f])
            continue;
        if (set)
            return std::nullopt;
        set = valueSet{.values = {valueNumber(static_cast<Field>(f), *criteria.Values[f])}};
    }
    if (criteria.Search == nullptr)
        return set;
    const auto& patterns = criteria.Search->Patterns;
    if (set || patterns.size() != 1 || patterns[0].ID != IDTest::None ||
        patterns[0].Fields.size() != 1)
        return std::nullopt;
    const FieldTest& test = patterns[0].Fields[0];
    valueSet out{.invert = test.Invert};
    for (const std::uint8_t value : test.Values)
        out.values.push_back(valueNumber(test.Of, value));
    return out;
}

}  // namespace

namespace {

// criteria with a search that only pins fields to single values (such as
// "physical female") turned into those values, which the chunks' counts can
// rule out; nullopt when the search is more than that or when it contradicts
// a criterion (then the caller's criteria stand, and keep nothing anyway).
std::optional<ListingCriteria> pinnedBySearch(const ListingCriteria& criteria) {
    if (criteria.Search == nullptr || criteria.Search->Patterns.size() != 1)
        return std::nullopt;
    const SearchPattern& pattern = criteria.Search->Patterns[0];
    if (pattern.ID != IDTest::None)
        return std::nullopt;
    ListingCriteria pinned = criteria;
    pinned.Search = nullptr;
    for (const FieldTest& test : pattern.Fields) {
        auto& value = pinned.Values[static_cast<std::size_t>(test.Of)];
        if (test.Invert || test.Values.size() != 1 || (value && *value != test.Values[0]))
            return std::nullopt;
        value = test.Values[0];
    }
    return pinned;
}

}  // namespace

Selection ListingIndex::Select(const ListingCriteria& given) const {
    const std::optional<ListingCriteria> pinned = pinnedBySearch(given);
    const ListingCriteria& criteria = pinned ? *pinned : given;
    Selection selected;
    std::vector<const Row*>& kept = selected.Rows;
    const std::size_t offset = criteria.Offset;
    const std::size_t limit =
        criteria.Limit > 0 ? criteria.Limit : std::numeric_limits<std::size_t>::max();

    // The time range as positions. A row whose time cannot be read (the
    // earliest stored second, which sorts first) is outside every range.
    std::size_t lo = 0;
    std::size_t hi = count;
    if (criteria.From || criteria.To) {
        lo = partitionPoint([&](const Row& r) {
            const auto at = r.At();
            return !at || (criteria.From && *at < *criteria.From);
        });
        if (criteria.To) {
            hi = partitionPoint([&](const Row& r) {
                const auto at = r.At();
                return !at || *at <= *criteria.To;
            });
        }
        hi = std::max(lo, hi);
    }

    const bool anyValue = std::any_of(criteria.Values.begin(), criteria.Values.end(),
                                      [](const auto& v) { return v.has_value(); });
    if (!anyValue && criteria.Search == nullptr) {
        // Every row in the range is kept: the page is a plain slice.
        selected.Total = hi - lo;
        if (offset >= selected.Total)
            return selected;
        const std::size_t take = std::min(limit, selected.Total - offset);
        if (take == count) {
            selected.Whole = true;
            return selected;
        }
        kept.reserve(take);
        auto it = At(lo + offset);
        for (std::size_t i = 0; i < take; ++i, ++it)
            kept.push_back(&*it);
        return selected;
    }
    if (lo == hi)
        return selected;

    // The value numbers every kept row holds: a chunk without one of them
    // keeps nothing.
    std::array<std::size_t, fieldCount> required{};
    std::size_t requiredCount = 0;
    for (std::size_t f = 0; f < fieldCount; ++f) {
        if (criteria.Values[f])
            required[requiredCount++] = valueNumber(static_cast<Field>(f), *criteria.Values[f]);
    }
    const std::optional<valueSet> plain = asValueSet(criteria);
    if (limit != std::numeric_limits<std::size_t>::max())
        kept.reserve(std::min(limit, hi - lo));
    const std::size_t firstChunk = locate(lo).first;
    for (std::size_t c = firstChunk; c < chunks.size() && starts[c] < hi; ++c) {
        const std::size_t start = starts[c];
        const std::size_t rows = c + 1 < chunks.size() ? starts[c + 1] - start : count - start;
        const bool wholeChunk = lo <= start && start + rows <= hi;
        const Counts& counted = countsOf(c);
        if (std::any_of(required.begin(), required.begin() + requiredCount,
                        [&](std::size_t v) { return counted[v] == 0; }))
            continue;
        const bool pageHere = kept.size() < limit;
        if (wholeChunk && plain) {
            // The chunk's count is exact; its rows are read only for the page.
            std::size_t matched = 0;
            for (const std::size_t v : plain->values)
                matched += counted[v];
            if (plain->invert)
                matched = rows - matched;
            if (!pageHere || selected.Total + matched <= offset) {
                selected.Total += matched;
                continue;
            }
        }
        const ChunkBits& chunkBits = bits[c];
        const std::size_t words = wordsFor(rows);
        const auto chunk = [&]() -> const Chunk& { return *chunks[c]; };
        Mask mask;
        std::size_t matched = 0;
        if (wholeChunk && requiredCount > 0 && criteria.Search == nullptr) {
            // The common case: only the values' bitsets, intersected.
            const std::uint64_t* first = chunkBits.Of(required[0]);
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t both = first[w];
                for (std::size_t i = 1; i < requiredCount; ++i)
                    both &= chunkBits.Of(required[i])[w];
                mask[w] = both;
            }
            matched = popcount(mask, words);
        } else {
            setRange(mask, words, lo > start ? lo - start : 0, std::min(hi - start, rows));
            for (std::size_t i = 0; i < requiredCount; ++i) {
                const std::uint64_t* valueBits = chunkBits.Of(required[i]);
                for (std::size_t w = 0; w < words; ++w)
                    mask[w] &= valueBits[w];
            }
            if (criteria.Search != nullptr)
                matchSearch(chunkBits, words, chunk, *criteria.Search, mask);
            matched = popcount(mask, words);
        }
        // The chunk's matches have the ranks [Total, Total + matched).
        if (pageHere && selected.Total + matched > offset) {
            std::size_t skip = offset > selected.Total ? offset - selected.Total : 0;
            forEachSlot(mask, words, [&](std::size_t slot) {
                if (skip > 0) {
                    --skip;
                    return true;
                }
                kept.push_back(chunk().Rows[slot]);
                return kept.size() < limit;
            });
        }
        selected.Total += matched;
    }
    return selected;
}

}  // namespace quorvel::store
