#pragma once

// Unicode helpers for user text: white space and simple lower-casing, one
// code point at a time. Bytes that are not valid UTF-8 are never space and
// are copied through unchanged, so these never fail.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::base {

// Whether c is white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// space, line and paragraph separators (Zs, Zl, Zp).
bool IsSpace(char32_t c);

// s without leading and trailing white space; a view into s. Trimming stops at
// the first byte that is not valid UTF-8.
std::string_view TrimSpace(std::string_view s);

// s with each code point replaced by its simple lower-case mapping. Nothing is
// normalised: decomposed input stays decomposed.
std::string ToLower(std::string_view s);

// Appends ToLower(s) to out without building a temporary.
void AppendLower(std::string& out, std::string_view s);

// Whether ToLower(a) == ToLower(b); never allocates.
bool EqualFold(std::string_view a, std::string_view b);

// The length (1 to 4) of the valid UTF-8 sequence that starts at text[at], or
// 0 when the byte there starts none: a stray continuation byte, an overlong
// form, an encoded surrogate, a code point above U+10FFFF or a cut-off
// sequence. at must lie inside text.
std::size_t UTF8SequenceLength(std::string_view text, std::size_t at);

// text with each byte that is not part of valid UTF-8 replaced by U+FFFD, as a
// decoder that resynchronises byte by byte sees it; valid text comes back as
// it was, without a copy.
std::string ToValidUTF8(std::string text);

// text escaped for HTML text and quoted attribute values: & < > " and ' become
// &amp; &lt; &gt; &#34; &#39; (numeric references mean the same in every HTML version).
std::string HTMLEscape(std::string_view text);

}  // namespace quorvel::base
