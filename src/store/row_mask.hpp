#pragma once

// A chunk's worth of bits, one per row, 64 to a word, and the few operations
// the listing index makes on them a word at a time.

#include "store/chunked.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quorvel::store {

inline constexpr std::size_t maxWords = maxChunk / 64;

static_assert(maxChunk % 64 == 0);

using Mask = std::array<std::uint64_t, maxWords>;

// The words that hold rows bits.
inline std::size_t wordsFor(std::size_t rows) {
    return (rows + 63) / 64;
}

// These are called for every chunk a listing reads, so they are inline.

// Sets the bits of slots [from, to) in mask, clearing the rest of its first
// words words.
inline void setRange(Mask& mask, std::size_t words, std::size_t from, std::size_t to) {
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
std::size_t popcountNative(const Mask& mask, std::size_t words);
#endif

// The set bits of the first words words of mask.
inline std::size_t popcount(const Mask& mask, std::size_t words) {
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

}  // namespace quorvel::store
