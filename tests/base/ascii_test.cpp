/*
 * Checks the ASCII helpers with tables whose rows sit on the edges of what each helper accepts.
 * The tests share no state, and each loop traces its input so that a failure names its row. Bytes
 * of 0x80 and above appear in every table, because the helpers must treat them as neither letters,
 * digits nor blanks.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::base {
namespace {

TEST(EqualFoldASCII, FoldsOnlyASCIILetters) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool want;
    };

    const Case cases[] = {
        {"", "", true},
        {"Content-Length", "content-length", true},
        {"CHUNKED", "chunked", true},
        {"100-Continue", "100-continue", true},
        {"chunked", "chunke", false},
        {"chunked", "chunked ", false},
        {"a", "b", false},
        // Only A-Z fold: the bytes that sit 0x20 apart elsewhere do not.
        {"@", "`", false},
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é
        {"\xC3\xA9", "\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
        // Folding must not depend on argument order; the swapped call also puts the shorter text
        // first in the rows of unequal length.
        EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
    }
}

TEST(LowerASCII, MapsOnlyCapitalLetters) {
    struct Case {
        char c;
        char want;
    };

    // The neighbours of A-Z, and bytes that are capitals in Latin-1, stay as they are.
    const Case cases[] = {
        {'A', 'a'},       {'M', 'm'},       {'Z', 'z'},       {'@', '@'},   {'[', '['},
        {'a', 'a'},       {'z', 'z'},       {'0', '0'},       {'\0', '\0'}, {'\xC0', '\xC0'},
        {'\xC9', '\xC9'}, {'\xDE', '\xDE'}, {'\xFF', '\xFF'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(LowerASCII(c.c), c.want);
    }
}

// 0xC1 is 'A' (0x41) with the top bit set, so a lookup that dropped that bit would wrongly answer
// 10.
TEST(HexDigitValue, ReadsBothCasesAndRefusesTheRest) {
    struct Case {
        char c;
        int want;
    };

    // Each digit range's ends, and the bytes just outside them.
    const Case cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},
        {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},    {'@', -1},    {'G', -1},
        {'x', -1}, {' ', -1}, {'\0', -1}, {'\xFF', -1}, {'\xC1', -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
        EXPECT_EQ(HexDigitValue(c.c), c.want);
    }
    // The round trip ties HexDigits to its reader: each digit's index must be the value read back
    // for it.
    for (std::size_t value = 0; value < HexDigits.size(); ++value)
        EXPECT_EQ(HexDigitValue(HexDigits[value]), static_cast<int>(value));
}

TEST(TrimBlanks, RemovesSpacesAndTabsOnly) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view want;
    };

    const Case cases[] = {
        {"empty", "", ""},
        {"only blanks", " \t \t", ""},
        {"both ends", " \t chunked\t ", "chunked"},
        {"inner blanks kept", " a \t b ", "a \t b"},
        {"line breaks are not blanks", "\r\nx\n", "\r\nx\n"},
        {"vertical tab and form feed are not blanks", "\vx\f", "\vx\f"},
        {"no-break space is not a blank", "\xC2\xA0x", "\xC2\xA0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimBlanks(c.input), c.want);
    }
    const std::string input = "\t value ";
    // One tab and one space are cut from the front, so the view must start two bytes in. The input
    // is a named string because the view returned must not outlive its text.
    EXPECT_EQ(TrimBlanks(input).data(), input.data() + 2) << "a view into the input";
}

TEST(AllDigitsASCII, WantsAtLeastOneDecimalDigitAndNothingElse) {
    struct Case {
        std::string_view text;
        bool want;
    };

    // An empty text has no wrong character in it and still must fail, so a loop that merely looks
    // for non-digits is not enough.
    const Case cases[] = {
        {"0", true},   {"8080", true}, {"", false},         {"+1", false}, {"12a", false},
        {" 1", false}, {"1.0", false}, {"\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AllDigitsASCII(c.text), c.want);
    }
}

}  // namespace
}  // namespace quorvel::base
