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

// Sets the bits of slots [from, to) in mask, clearing the rest of its first
// words words.
void setRange(Mask& mask, std::size_t words, std::size_t from, std::size_t to);

// The set bits of the first words words of mask.
std::size_t popcount(const Mask& mask, std::size_t words);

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
