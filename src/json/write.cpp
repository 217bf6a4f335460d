#include "json/write.hpp"

#include "base/ascii.hpp"
#include "base/text.hpp"

#include <array>

namespace quorvel::json {

namespace {

// What the writer does with a byte: copy it within a run, escape it, or look
// at the multi-byte sequence it starts.
enum class byteClass : unsigned char { plain, escape, multiByte };

constexpr std::array<byteClass, 256> byteClasses = [] {
    std::array<byteClass, 256> classes{};
    for (std::size_t c = 0; c < classes.size(); ++c) {
        if (c < 0x20)
            classes[c] = byteClass::escape;
        else if (c >= 0x80)
            classes[c] = byteClass::multiByte;
        else
            classes[c] = byteClass::plain;
    }
    // < > & are escaped so that the output can sit inside an HTML script.
    for (const unsigned char c : {'"', '\\', '<', '>', '&'})
        classes[c] = byteClass::escape;
    return classes;
}();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        default:
            break;
    }
    const char escaped[] = {'\\', 'u', '0', '0', base::HexDigits[c >> 4], base::HexDigits[c & 0xF]};
    out.append(escaped, sizeof escaped);
}

// U+2028 and U+2029 end a line in JavaScript, so they are escaped too.
bool isLineSeparator(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]) == 0xE2 &&
           static_cast<unsigned char>(text[at + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
            static_cast<unsigned char>(text[at + 2]) == 0xA9);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
    // Escapes are rare, so one reservation usually covers the whole string,
    // and plain bytes (valid non-ASCII sequences included) are copied in runs.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t runStart = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        const byteClass kind = byteClasses[c];
        if (kind == byteClass::plain) {
            ++at;
            continue;
        }
        std::size_t size = 1;
        if (kind == byteClass::multiByte) {
            size = base::UTF8SequenceLength(text, at);
            if (size != 0 && !(size == 3 && isLineSeparator(text, at))) {
                at += size;
                continue;
            }
        }
        out.append(text.data() + runStart, at - runStart);
        if (kind == byteClass::escape) {
            appendEscape(out, c);
        } else if (size == 0) {
            out += "\\ufffd";
            size = 1;
        } else {
            out += static_cast<unsigned char>(text[at + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        }
        at += size;
        runStart = at;
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out.push_back('"');
}

}  // namespace quorvel::json
