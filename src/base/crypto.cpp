#include "base/crypto.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace quorvel::base {

bool RandomBytes(std::span<unsigned char> out) {
    // RAND_bytes takes an int length, so very large buffers go in pieces.
    while (!out.empty()) {
        const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1)
            return false;
        out = out.subspan(piece);
    }
    return true;
}

}  // namespace quorvel::base
