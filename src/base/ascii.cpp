/*
 * Works byte by byte on string views without allocating: folding compares through LowerASCII, and
 * trimming only narrows the view it was given.
 */
#include "base/ascii.hpp"

namespace quorvel::base {

namespace {

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerASCII(a[i]) != LowerASCII(b[i]))
            return false;
    }
    return true;
}

bool AllDigitsASCII(std::string_view s) {
    for (const char c : s) {
        if (!IsDigitASCII(c))
            return false;
    }
    // The loop has nothing to refuse in an empty text, so that case is turned down here.
    return !s.empty();
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace quorvel::base
