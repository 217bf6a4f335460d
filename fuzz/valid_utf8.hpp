#pragma once

// An oracle the fuzzers share: whether text is valid UTF-8, as utf8proc (not
// our own decoder) judges it, so that a fault in ours cannot hide itself.

#include <string_view>
#include <utf8proc.h>

namespace quorvel::fuzz {

// Whether every byte of text belongs to a well-formed UTF-8 sequence.
inline bool ValidUTF8(std::string_view text) {
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t codePoint = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(at, left, &codePoint);
        if (used <= 0)
            return false;
        at += used;
        left -= used;
    }
    return true;
}

}  // namespace quorvel::fuzz
