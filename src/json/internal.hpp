#pragma once

// UTF-8 checks shared by the writer and the reader; not part of the json
// interface. Both treat text the same way: a byte that does not start a valid
// sequence stands alone and becomes U+FFFD, as a decoder that resynchronises
// byte by byte would see it.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::json {

// The length (2 to 4) of the valid multi-byte sequence at text[at], or 0 when
// the byte there starts none: a stray continuation byte, an overlong form, an
// encoded surrogate, a code point above U+10FFFF or a truncated sequence.
// ASCII is the caller's fast path and is not handled here.
inline std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const auto isContinuation = [](unsigned c) { return (c & 0xC0u) == 0x80u; };
    const unsigned lead = byte(0);
    // The second byte's range carries the overlong, surrogate and range limits.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    std::size_t size = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    const unsigned second = byte(1);
    if (second < low || second > high)
        return 0;
    for (std::size_t i = 2; i < size; ++i) {
        if (!isContinuation(byte(i)))
            return 0;
    }
    return size;
}

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD;
// valid text is returned as it came, without a copy.
inline std::string toValidUTF8(std::string text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t size = sequenceLength(text, at);
        if (size == 0)
            break;
        at += size;
    }
    if (at == text.size())
        return text;
    std::string out(text, 0, at);
    out.reserve(text.size() + 8);
    while (at < text.size()) {
        const std::size_t size =
            static_cast<unsigned char>(text[at]) < 0x80 ? 1 : sequenceLength(text, at);
        if (size == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        out.append(text, at, size);
        at += size;
    }
    return out;
}

}  // namespace quorvel::json
