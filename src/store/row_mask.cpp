#include "store/row_mask.hpp"

namespace quorvel::store {

namespace {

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

}  // namespace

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

}  // namespace quorvel::store
