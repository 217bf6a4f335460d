#include "store/row_mask.hpp"

namespace quorvel::store {

#if defined(__x86_64__)
// Compiled for the popcnt instruction, which popcount calls only where the
// CPU has it.
__attribute__((target("popcnt"))) std::size_t popcountNative(const Mask& mask, std::size_t words) {
    std::uint64_t n = 0;
    for (std::size_t w = 0; w < words; ++w)
        n += static_cast<std::uint64_t>(__builtin_popcountll(mask[w]));
    return static_cast<std::size_t>(n);
}
#endif

}  // namespace quorvel::store
