#include "base/text.hpp"

#include "base/ascii.hpp"

#include <cstdint>
#include <utf8proc.h>

namespace quorvel::base {

namespace {

// One step through UTF-8 text: a code point and its length, or, for a byte
// that does not start a valid sequence, that byte alone (valid == false).
struct step {
    char32_t rune = 0;
    std::size_t size = 1;
    bool valid = false;
};

step decode(std::string_view s, std::size_t at) {
    const auto byte = static_cast<unsigned char>(s[at]);
    if (byte < 0x80)
        return {byte, 1, true};
    utf8proc_int32_t rune = 0;
    const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                       static_cast<utf8proc_ssize_t>(s.size() - at), &rune);
    if (size <= 0)
        return {byte, 1, false};
    return {static_cast<char32_t>(rune), static_cast<std::size_t>(size), true};
}

// The last step of non-empty s. A sequence is at most four bytes, so the start
// of the last code point lies among the final four; anything else is a lone
// invalid byte.
step decodeLast(std::string_view s) {
    const std::size_t end = s.size();
    const std::size_t lowest = end > 4 ? end - 4 : 0;
    for (std::size_t at = end; at-- > lowest;) {
        const auto byte = static_cast<unsigned char>(s[at]);
        if ((byte & 0xC0) == 0x80)
            continue;
        const step found = decode(s, at);
        if (found.valid && at + found.size == end)
            return found;
        break;
    }
    return {static_cast<unsigned char>(s[end - 1]), 1, false};
}

bool isASCII(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

char32_t lowerRune(char32_t c) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// What a step turns into under ToLower, as one comparable number: the mapped
// code point, or an invalid byte lifted above every code point.
std::uint32_t loweredUnit(const step& s) {
    if (!s.valid)
        return 0x110000u + s.rune;
    return lowerRune(s.rune);
}

}  // namespace

bool IsSpace(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case U'\u0085':
        case U'\u00A0':
            return true;
        default:
            break;
    }
    if (c < 0x80 || c > 0x10FFFF)
        return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        const step first = decode(s, 0);
        if (!first.valid || !IsSpace(first.rune))
            break;
        s.remove_prefix(first.size);
    }
    while (!s.empty()) {
        const step last = decodeLast(s);
        if (!last.valid || !IsSpace(last.rune))
            break;
        s.remove_suffix(last.size);
    }
    return s;
}

std::string ToLower(std::string_view s) {
    std::string out;
    AppendLower(out, s);
    return out;
}

void AppendLower(std::string& out, std::string_view s) {
    // Lower-case forms are seldom longer than their originals, so one
    // reservation usually covers the whole text.
    out.reserve(out.size() + s.size());
    if (isASCII(s)) {
        for (const char c : s)
            out.push_back(LowerASCII(c));
        return;
    }
    for (std::size_t at = 0; at < s.size();) {
        const char c = s[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(LowerASCII(c));
            ++at;
            continue;
        }
        const step next = decode(s, at);
        if (!next.valid) {
            out.push_back(c);
            ++at;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        const auto size =
            utf8proc_encode_char(static_cast<utf8proc_int32_t>(lowerRune(next.rune)), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
        at += next.size;
    }
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b))
        return EqualFoldASCII(a, b);
    // Lowered code points always start with a lead byte, so two lowered texts
    // are equal exactly when their steps lower to the same units.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const step x = decode(a, i);
        const step y = decode(b, j);
        if (loweredUnit(x) != loweredUnit(y))
            return false;
        i += x.size;
        j += y.size;
    }
    return i == a.size() && j == b.size();
}

std::size_t UTF8SequenceLength(std::string_view text, std::size_t at) {
    const step found = decode(text, at);
    return found.valid ? found.size : 0;
}

std::string ToValidUTF8(std::string text) {
    // Most text is valid: look for the first fault before copying anything.
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t size = UTF8SequenceLength(text, at);
        if (size == 0)
            break;
        at += size;
    }
    if (at == text.size())
        return text;
    std::string out(text, 0, at);
    out.reserve(text.size() + 8);
    while (at < text.size()) {
        const std::size_t size = UTF8SequenceLength(text, at);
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

std::string HTMLEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&#34;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace quorvel::base
