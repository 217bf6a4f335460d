#pragma once

// ASCII-only text helpers for protocol text (header names and values, tokens,
// escapes), where letter case and blanks are ASCII by definition. User text
// goes through base/text, which follows Unicode.
//
//   if (base::EqualFoldASCII(base::TrimBlanks(value), "chunked")) ...
//   const int high = base::HexDigitValue(text[i]);  // -1 when not hex

#include <string_view>

namespace quorvel::base {

// The lower-case hexadecimal digits, indexed by value.
inline constexpr std::string_view HexDigits = "0123456789abcdef";

// c with A-Z mapped to a-z; every other byte unchanged.
constexpr char LowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether c is one of the decimal digits 0-9.
constexpr bool IsDigitASCII(char c) {
    return c >= '0' && c <= '9';
}

// Whether s is not empty and holds decimal digits only.
bool AllDigitsASCII(std::string_view s);

// The value (0 to 15) of the hexadecimal digit c in either case, -1 when c is none.
constexpr int HexDigitValue(char c) {
    if (IsDigitASCII(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether a and b are equal once A-Z are mapped to a-z; bytes above 0x7F must
// match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without leading and trailing spaces and tabs, as HTTP trims field values;
// a view into s.
std::string_view TrimBlanks(std::string_view s);

}  // namespace quorvel::base
