#include "store/id_trigrams.hpp"

#include "store/row.hpp"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::store {

namespace {

// Calls found(at) for each position at in [0, size - N] where the N bytes
// of lead (zero to three of them) stand in data, lowest first, testing
// sixteen positions at a time.
template <std::size_t N, class Found>
void scanFor(const char* data, std::size_t size, std::string_view lead, const Found& found) {
    if (size < N)
        return;
    const std::size_t starts = size - N + 1;
    std::size_t at = 0;
#if defined(__SSE2__)
    // A plain array (std::array would drop __m128i's alignment attribute), never empty.
    __m128i want[N == 0 ? 1 : N];
    for (std::size_t i = 0; i < N; ++i)
        want[i] = _mm_set1_epi8(lead[i]);
    for (; at + 16 + N - 1 <= size; at += 16) {
        __m128i hit = _mm_set1_epi8(-1);
        for (std::size_t i = 0; i < N; ++i) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + i));
            hit = _mm_and_si128(hit, _mm_cmpeq_epi8(here, want[i]));
        }
        for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(hit)); hits != 0; hits &= hits - 1)
            found(at + static_cast<std::size_t>(std::countr_zero(hits)));
    }
#endif
    for (; at < starts; ++at) {
        if (std::string_view(data + at, N) == lead)
            found(at);
    }
}

// scanFor with lead's length fixed at compile time, so that the bytes it
// looks for stay in registers.
template <class Found>
void scanFor(const char* data, std::size_t size, std::string_view lead, const Found& found) {
    switch (lead.size()) {
        case 0:
            return scanFor<0>(data, size, lead, found);
        case 1:
            return scanFor<1>(data, size, lead, found);
        case 2:
            return scanFor<2>(data, size, lead, found);
        default:
            return scanFor<3>(data, size, lead.substr(0, 3), found);
    }
}

}  // namespace

void IDTrigrams::Add(const char* id, std::size_t block) {
    for (std::size_t at = 0; at + 3 <= Row::IDSize; ++at) {
        const std::size_t t = trigramAt(id + at);
        if (t < trigramCount)
            words[(t / 64) * blocks + block] |= std::uint64_t{1} << (t % 64);
    }
}

void IDTrigrams::Grow(std::size_t count) {
    if (count <= blocks)
        return;
    std::vector<std::uint64_t> grown(trigramWords * count, 0);
    for (std::size_t w = 0; w < trigramWords; ++w)
        std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(w * blocks), blocks,
                    grown.begin() + static_cast<std::ptrdiff_t>(w * count));
    words = std::move(grown);
    blocks = count;
}

void IDTrigrams::Build(const char* ids, std::size_t rows) {
    blocks = blocksFor(rows);
    words.assign(trigramWords * blocks, 0);
    for (std::size_t slot = 0; slot < rows; ++slot)
        Add(ids + slot * Row::IDSize, slot / trigramBlock);
}

// Only blocks of rows whose trigrams include some of the text's are read;
// there the text's first characters are looked for across the block's ids,
// which stand side by side, and only where they stand is the text compared
// in full.
Mask idsContaining(const char* ids, std::size_t rows, const IDTrigrams& trigrams,
                   std::string_view text, const Mask& candidates) {
    // A few of the text's trigrams, spread over it, decide which blocks to read.
    std::array<std::size_t, 3> wanted{};
    std::size_t wantedCount = 0;
    if (text.size() >= 3) {
        const std::size_t last = text.size() - 3;
        for (const std::size_t at : {std::size_t{0}, last / 2, last}) {
            const std::size_t t = trigramAt(text.data() + at);
            if (t < trigramCount && std::find(wanted.begin(), wanted.begin() + wantedCount, t) ==
                                        wanted.begin() + wantedCount)
                wanted[wantedCount++] = t;
        }
    }
    Mask found{};
    const std::string_view lead = text.substr(0, 3);
    constexpr std::size_t perWord = 64 / trigramBlock;
    constexpr std::uint64_t blockBits = (std::uint64_t{1} << trigramBlock) - 1;
    constexpr std::size_t blockBytes = trigramBlock * Row::IDSize;
    // First the blocks to read, then their ids, each block's fetched from
    // memory while the one before is scanned: they lie apart, so the CPU
    // would not guess them.
    std::array<std::uint16_t, maxChunk / trigramBlock> toRead;
    std::size_t reads = 0;
    const std::size_t blocks = blocksFor(rows);
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t shift = (block % perWord) * trigramBlock;
        if (((candidates[block / perWord] >> shift) & blockBits) == 0)
            continue;
        if (std::all_of(wanted.begin(), wanted.begin() + wantedCount,
                        [&](std::size_t t) { return trigrams.Holds(block, t); }))
            toRead[reads++] = static_cast<std::uint16_t>(block);
    }
    const auto fetch = [&](std::size_t block) {
        const char* from = ids + block * blockBytes;
        for (std::size_t at = 0; at < blockBytes; at += 64)
            __builtin_prefetch(from + at);
    };
    if (reads > 0)
        fetch(toRead[0]);
    const std::size_t idBytes = rows * Row::IDSize;
    for (std::size_t i = 0; i < reads; ++i) {
        if (i + 1 < reads)
            fetch(toRead[i + 1]);
        const std::size_t first = toRead[i] * blockBytes;
        const std::size_t end = std::min(idBytes, first + blockBytes);
        scanFor(ids + first, end - first, lead, [&](std::size_t at) {
            at += first;
            const std::size_t slot = at / Row::IDSize;
            if (at % Row::IDSize + text.size() <= Row::IDSize &&
                std::string_view(ids + at, text.size()) == text)
                found[slot / 64] |= std::uint64_t{1} << (slot % 64);
        });
    }
    for (std::size_t w = 0; w < wordsFor(rows); ++w)
        found[w] &= candidates[w];
    return found;
}

}  // namespace quorvel::store
