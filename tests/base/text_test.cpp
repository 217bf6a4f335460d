/*
 * Checks the Unicode-aware text helpers: trimming, lowercasing, case-insensitive comparison, UTF-8
 * validation and repair, and HTML escaping. Most tests walk a table of inputs in which valid text
 * stands beside malformed UTF-8, since the helpers must handle both. ToLower and AppendLower share
 * the table lowerCases and so must agree on each entry. EqualFold is in turn checked against
 * ToLower, which makes equal lowercase forms the definition of a match.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::base {
namespace {

TEST(IsSpace, FollowsUnicodeWhiteSpace) {
    struct Case {
        char32_t c;
        bool want;
    };

    // Several entries sit right beside a space, such as U+0084 before U+0085 and U+200B after
    // U+200A, to catch ranges that are one too wide. Values above U+10FFFF are no code points, yet
    // they must get a plain false.
    const Case cases[] = {
        {U'\t', true},      {U'\n', true},      {U'\v', true},     {U'\f', true},
        {U'\r', true},      {U' ', true},       {U'\u0085', true}, {U'\u00A0', true},
        {U'\u1680', true},  {U'\u2000', true},  {U'\u200A', true}, {U'\u2028', true},
        {U'\u2029', true},  {U'\u202F', true},  {U'\u205F', true}, {U'\u3000', true},
        {U'a', false},      {U'\0', false},     {U'\x1C', false},  {U'\u0084', false},
        {U'\u200B', false},  // zero width space is a format character
        {U'\u180E', false},  // no longer a space since Unicode 6.3
        {U'\uFEFF', false}, {U'\u00E9', false}, {0x110000, false}, {0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        // The cast makes the trace show the code point as a number.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(IsSpace(c.c), c.want);
    }
}

TEST(TrimSpace, RemovesUnicodeSpaceAtBothEnds) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::string_view want;
    };

    // Trimming from the back has to recognise whole sequences, not single bytes. U+3000 is E3 80
    // 80, so a trailing E3 80 is an incomplete space and stays. C0 A0 would decode to U+0020 if
    // overlong forms were accepted, and it stays as well.
    const Case cases[] = {
        {"empty", "", ""},
        {"only ASCII space", " \t\n\v\f\r ", ""},
        {"nothing to trim", "Tórshavn", "Tórshavn"},
        {"ASCII around", "  Klaksvík\t\n", "Klaksvík"},
        {"inner space kept", " a  b ", "a  b"},
        {"next line and no-break space", "\u0085\u00A0x\u00A0\u0085", "x"},
        {"ogham, en quad, hair space", "\u1680\u2000\u200Ax\u200A", "x"},
        {"line and paragraph separators", "\u2028x\u2029", "x"},
        {"narrow, medium and ideographic", "\u202F\u205F\u3000x\u3000", "x"},
        {"only Unicode space", "\u3000\u00A0\u2028", ""},
        {"zero width space is not space", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"invalid byte stops at the front", " \xFF x ", "\xFF x"},
        {"invalid byte stops at the back", " x \xFF ", "x \xFF"},
        {"lone continuation byte at the back", "x\x80 ", "x\x80"},
        {"truncated sequence at the back", "x \xE3\x80", "x \xE3\x80"},
        {"encoded surrogate is not space", " \xED\xA0\x80 ", "\xED\xA0\x80"},
        {"overlong space is not space", "\xC0\xA0x", "\xC0\xA0x"},
        {"space after a multi-byte letter", "\u00E9\u3000", "\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimSpace(c.input), c.want);
    }
}

TEST(TrimSpace, ReturnsAViewIntoItsInput) {
    const std::string input = "\u3000 value \u3000";
    const std::string_view got = TrimSpace(input);
    EXPECT_EQ(got, "value");
    // U+3000 takes three bytes and the ASCII space one, so the value starts at offset 4. The
    // result points into the input and must not outlive it.
    EXPECT_EQ(got.data(), input.data() + 4);
}

struct LowerCase {
    std::string_view name;
    std::string_view input;
    std::string_view want;
};

// The result may be shorter than its input: U+0130 shrinks from two bytes to one and U+212A from
// three to one, so lengths cannot be carried over. The split literals keep the letter B from being
// read as another hex digit of \xFF.
const LowerCase lowerCases[] = {
    {"empty", "", ""},
    {"ASCII", "Hello, World 42!", "hello, world 42!"},
    {"town", "TÓRSHAVN", "tórshavn"},
    {"village", "ØRAVÍKARLÍÐ", "øravíkarlíð"},
    {"already lower", "gøta", "gøta"},
    {"decomposed stays decomposed", "O\u0301", "o\u0301"},
    {"Greek capital sigma maps simply", "ΣΟΦΊΑ", "σοφία"},
    {"dotted capital I maps to i alone", "\u0130", "i"},
    {"Kelvin sign", "\u212A", "k"},
    {"capital sharp s", "\u1E9E", "\u00DF"},
    {"sharp s has no one-letter upper", "\u00DF", "\u00DF"},
    {"Cyrillic", "МОСКВА", "москва"},
    {"outside the basic plane", "\U00010400", "\U00010428"},
    {"invalid bytes copied",
     "A\xFF"
     "B\xC3",
     "a\xFF"
     "b\xC3"},
    {"invalid between letters", "É\x80Á", "é\x80á"},
};

TEST(ToLower, MapsEachCodePoint) {
    for (const auto& c : lowerCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToLower(c.input), c.want);
    }
}

TEST(AppendLower, AppendsTheSameText) {
    for (const auto& c : lowerCases) {
        SCOPED_TRACE(c.name);
        // Text already in out must survive in front of the appended part.
        std::string out = "Keep|";
        AppendLower(out, c.input);
        EXPECT_EQ(out, "Keep|" + std::string(c.want));
    }
}

TEST(EqualFold, AgreesWithToLower) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool want;
    };

    // Letters are compared one code point to one, so "ß" does not match "ss", while U+1E9E matches
    // "ß" because that is its lowercase form. Malformed bytes match only themselves, even where
    // the byte's number equals that of a letter.
    const Case cases[] = {
        {"", "", true},
        {"GET", "get", true},
        {"GET", "gets", false},
        {"abc", "abd", false},
        {"TÓRSHAVN", "tórshavn", true},
        {"Tórshavn", "Torshavn", false},
        {"ØRAVÍKARLÍÐ", "øravíkarlíð", true},
        {"\u212A", "K", true},
        {"\u212A", "k", true},
        {"ß", "ss", false},
        {"\u1E9E", "ß", true},
        {"O\u0301", "Ó", false},  // no normalisation
        {"a\xFF", "A\xFF", true},
        {"a\xFF", "a\xFE", false},
        {"\xC3", "\xC3\xA9", false},
        {"\xC3\xA9", "\xC3", false},
        {"é", "É\x80", false},
        {"x", "\xFF", false},
        {"\xE9", "\u00E9", false},  // a stray byte is not the code point of that number
        {"\xC9", "\u00E9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(EqualFold(c.a, c.b), c.want);
        // A match must not depend on the order of the arguments, which matters for pairs where one
        // side is a prefix of the other.
        EXPECT_EQ(EqualFold(c.b, c.a), c.want);
        // Ties the two functions together: if the mapping in one of them changes, the other has to
        // follow.
        EXPECT_EQ(ToLower(c.a) == ToLower(c.b), c.want);
    }
}

TEST(UTF8SequenceLength, MeasuresValidSequencesOnly) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::size_t want;
    };

    // Zero means that no valid sequence starts there. The cases lie on both sides of each limit:
    // ED 9F BF is U+D7FF, the last code point before the surrogates, and ED A0 80 would be U+D800.
    // F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be one more.
    const Case cases[] = {
        {"ASCII", "a", 1},
        {"nul byte", std::string_view("\0", 1), 1},
        {"two bytes", "\u00E9", 2},
        {"lowest two-byte form", "\xC2\x80", 2},
        {"three bytes", "\u20AC", 3},
        {"just below the surrogates", "\xED\x9F\xBF", 3},
        {"just above the surrogates", "\xEE\x80\x80", 3},
        {"four bytes", "\U0001F600", 4},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4},
        {"only the first sequence counts", "\u00E9x", 2},
        {"stray continuation byte", "\x80", 0},
        {"overlong two bytes", "\xC0\xAF", 0},
        {"overlong three bytes", "\xE0\x80\xAF", 0},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
        {"encoded surrogate", "\xED\xA0\x80", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"lead byte beyond F4", "\xF5\x80\x80\x80", 0},
        {"cut short", "\xE2\x82", 0},
        {"continuation missing", "\xE2\x82z", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTF8SequenceLength(c.text, 0), c.want);
    }
    EXPECT_EQ(UTF8SequenceLength("x\u00E9", 1), 2u) << "measured from at";
}

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string_view want;
    };

    // A replacement stands for one byte, not for one broken sequence, so E2 82 before 'z' gives
    // two. U+FFFD takes three bytes, so repaired text can be longer than its input. As U+FFFD is
    // itself valid, repairing a second time changes nothing.
    const Case cases[] = {
        {"empty", "", ""},
        {"valid text unchanged", "T\u00F3rshavn \U0001F600", "T\u00F3rshavn \U0001F600"},
        {"one bad byte",
         "a\xFF"
         "b",
         "a\uFFFDb"},
        {"cut-off sequence is one per byte", "a\xE2\x82z", "a\uFFFD\uFFFDz"},
        {"encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"bad byte at the end", "ok\xC3", "ok\uFFFD"},
        {"U+FFFD itself is valid", "\uFFFD", "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToValidUTF8(c.text), c.want);
    }
}

}  // namespace
}  // namespace quorvel::base

namespace quorvel::base {
namespace {

TEST(HTMLEscape, EscapesTextAndAttributeCharacters) {
    // An ampersand brought in by an escape must not be escaped again: "<" becomes "&lt;", not
    // "&amp;lt;". Letters outside ASCII pass through unchanged.
    EXPECT_EQ(HTMLEscape(R"(<a href="x">Tom & 'Jó'</a>)"),
              "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jó&#39;&lt;/a&gt;");
    EXPECT_EQ(HTMLEscape("plain"), "plain");
    EXPECT_EQ(HTMLEscape(""), "");
}

}  // namespace
}  // namespace quorvel::base
