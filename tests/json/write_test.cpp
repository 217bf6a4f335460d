/*
 * Checks the JSON writer by exact output text, so key order, spacing and escapes all count.
 * AppendString covers how one string is escaped, Append covers writing onto the end of existing
 * text, and Marshal covers whole values from scalars to nested records. A record type takes part
 * through a Fields overload that pairs each key with a member pointer, and two such records are
 * declared here for the tests. In the Marshal tables the writer runs while the rows are being
 * built, and the loop afterwards only compares.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {
namespace {

using namespace std::string_literals;

// Mixes a string, an integer and a bool, so one record passes through three kinds of value.
struct Note {
    std::string Message{};
    std::int64_t ID = 0;
    bool Urgent = false;
    std::string Internal{};  // not listed: never written
};

// The tuple's order is the order of the keys in the output, and a member without an entry is left
// out. The parameter has no name because only its type matters.
constexpr auto Fields(const Note&) {
    return std::tuple{Field{"message", &Note::Message}, Field{"id", &Note::ID},
                      Field{"urgent", &Note::Urgent}};
}

// Tags is optional so that an absent list, written as null, can be told from an empty one, written
// as [].
struct Row {
    std::string ID{};
    std::string RegisteredAt{};
    std::string Gender{};
    std::string Location{};
    std::optional<std::vector<std::string>> Tags{};
};

// Keys are spelled apart from the member names: RegisteredAt is written as registered_at. Renaming
// a member therefore leaves the output alone, while changing a key here changes it.
constexpr auto Fields(const Row&) {
    return std::tuple{Field{"id", &Row::ID}, Field{"registered_at", &Row::RegisteredAt},
                      Field{"gender", &Row::Gender}, Field{"location", &Row::Location},
                      Field{"tags", &Row::Tags}};
}

TEST(AppendString, Escapes) {
    struct Case {
        std::string_view name;
        // Owns its bytes because one row holds a NUL: the s suffix keeps all three bytes of
        // "a\0b", where a plain literal would end after the first.
        std::string in;
        std::string_view want;
    };

    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain", "hello, world", R"("hello, world")"},
        {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"named controls", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"nul", "a\0b"s, R"("a\u0000b")"},
        {"other controls in lower-case hex", "\x01\x1a\x1f", R"("\u0001\u001a\u001f")"},
        {"delete stays raw", "\x7f", "\"\x7f\""},
        {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"non-ascii raw", "Tórshavn", "\"Tórshavn\""},
        {"four-byte raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"neighbours of the separators raw", "\u2027\u202A", "\"\u2027\u202A\""},
        {"highest code point raw", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        {"around the surrogates raw", "\xED\x9F\xBF\xEE\x80\x80", "\"\xED\x9F\xBF\xEE\x80\x80\""},
        {"bad lead byte", "a\xFFz", R"("a\ufffdz")"},
        {"stray continuation", "\x80", R"("\ufffd")"},
        {"truncated before ascii", "\xE2\x82z", R"("\ufffd\ufffdz")"},
        {"truncated at the end", "ok\xF0\x9F\x98", R"("ok\ufffd\ufffd\ufffd")"},
        {"overlong two bytes", "\xC0\xAF", R"("\ufffd\ufffd")"},
        {"overlong three bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"lead byte beyond F4", "\xF5\x80", R"("\ufffd\ufffd")"},
        {"valid after invalid", "\xFF\xC3\xB3", "\"\\ufffd\xC3\xB3\""},
        {"escapes between runs", "ab\"cd<é\n", "\"ab\\\"cd\\u003cé\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        AppendString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// The text grows from [ to ["a" to ["a", to ["a",2 and is then closed, so Append must neither
// clear its target nor add separators of its own.
TEST(Append, AddsToWhatIsThere) {
    std::string out = "[";
    Append(out, "a");
    out += ',';
    Append(out, std::int64_t{2});
    out += ']';
    EXPECT_EQ(out, R"(["a",2])");
}

TEST(Marshal, Scalars) {
    struct Case {
        std::string_view name;
        // Holds finished text, since the arguments to Marshal differ in type from row to row and
        // could not share one field.
        std::string got;
        std::string_view want;
    };

    // A variable of pointer type, because a bare nullptr has a type of its own and is covered by
    // another row.
    const char* none = nullptr;
    // The uint64 maximum does not fit a signed 64-bit integer, so it shows that unsigned values
    // are not converted on the way. An empty raw message becomes null because empty text is not a
    // JSON value.
    const Case cases[] = {
        {"true", Marshal(true), "true"},
        {"false", Marshal(false), "false"},
        {"nullptr", Marshal(nullptr), "null"},
        {"zero", Marshal(0), "0"},
        {"negative", Marshal(-42), "-42"},
        {"int64 min", Marshal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"int64 max", Marshal(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {"uint64 max", Marshal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"literal", Marshal("x<y"), R"("x\u003cy")"},
        {"const char*", Marshal(static_cast<const char*>("a")), R"("a")"},
        {"null const char*", Marshal(none), "null"},
        {"string_view", Marshal(std::string_view("a\"")), R"("a\"")"},
        {"string", Marshal("Tórshavn"s), "\"Tórshavn\""},
        {"Value null", Marshal(Value{nullptr}), "null"},
        {"Value bool", Marshal(Value{true}), "true"},
        {"Value int", Marshal(Value{std::int64_t{7}}), "7"},
        {"Value text from a literal", Marshal(Value{"seven"}), R"("seven")"},
        {"raw message verbatim", Marshal(RawMessage{R"({"b": 1, "a": [2]})"}),
         R"({"b": 1, "a": [2]})"},
        {"empty raw message", Marshal(RawMessage{}), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Marshal, MapKeysInByteOrder) {
    struct Case {
        std::string_view name;
        std::string got;
        std::string_view want;
    };

    // Keys sort by unsigned byte: B is 66, b is 98, ~ is 126 and é starts with 195. Compared as
    // signed char, that 195 would be -61 and é would come first. Sorting applies to the map's own
    // keys only; a raw value keeps its z before a.
    const Case cases[] = {
        {"token and message", Marshal(Object{{"token", "t"}, {"message", "Login successful"}}),
         R"({"message":"Login successful","token":"t"})"},
        {"message and id", Marshal(Object{{"message", "Created"}, {"id", "x1"}}),
         R"({"id":"x1","message":"Created"})"},
        {"bytes, not letters, and unsigned",
         Marshal(std::map<std::string, std::int64_t>{{"é", 1}, {"b", 2}, {"B", 3}, {"~", 4}}),
         "{\"B\":3,\"b\":2,\"~\":4,\"é\":1}"},
        {"mixed values",
         Marshal(Object{{"ok", true}, {"count", std::int64_t{3}}, {"none", nullptr}, {"s", "x"}}),
         R"({"count":3,"none":null,"ok":true,"s":"x"})"},
        {"keys escaped", Marshal(std::map<std::string, bool>{{"<\"k\">", true}}),
         R"({"\u003c\"k\"\u003e":true})"},
        {"empty", Marshal(Object{}), "{}"},
        {"raw values kept as they are",
         Marshal(std::map<std::string, RawMessage>{{"row", RawMessage{R"({"z":1,"a":2})"}}}),
         R"({"row":{"z":1,"a":2}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Marshal, NotFoundBodyIs24Bytes) {
    const std::string body = Marshal(Object{{"message", "Not found."}});
    EXPECT_EQ(body, R"({"message":"Not found."})");
    // The braces take 2 bytes, "message" with its quotes 9, the colon 1 and the quoted text 12,
    // which makes 24. No newline is added at the end.
    EXPECT_EQ(body.size(), 24u);
    EXPECT_EQ(Marshal(std::map<std::string, std::string>{{"message", "Not found."}}), body);
}

// Records are not sorted as maps are: message stays before id, although byte order would swap
// them. Empty strings and an absent list are still written, so a record has the same keys whatever
// it holds.
TEST(Marshal, RecordKeepsDeclaredOrder) {
    EXPECT_EQ(Marshal(Note{.Message = "hi", .ID = 5, .Urgent = true, .Internal = "secret"}),
              R"({"message":"hi","id":5,"urgent":true})");
    EXPECT_EQ(Marshal(Row{}),
              R"({"id":"","registered_at":"","gender":"","location":"","tags":null})");
}

TEST(Marshal, Lists) {
    const std::vector<std::string> names{"a", "<b>"};
    const std::array<std::int64_t, 3> numbers{1, -2, 3};
    // Elements of vector<bool> are read through proxy objects or plain values, not bool
    // references, so this type needs its own row.
    const std::vector<bool> flags{true, false};

    struct Case {
        std::string_view name;
        std::string got;
        std::string_view want;
    };

    // An optional that holds an empty vector gives [], while an optional that holds nothing gives
    // null. The span row starts at the second number, so its output must follow the view and not
    // the array behind it.
    const Case cases[] = {
        {"absent list", Marshal(std::optional<std::vector<std::string>>{}), "null"},
        {"empty list", Marshal(std::optional<std::vector<std::string>>{std::vector<std::string>{}}),
         "[]"},
        {"empty vector", Marshal(std::vector<std::string>{}), "[]"},
        {"vector", Marshal(names), R"(["a","\u003cb\u003e"])"},
        {"array", Marshal(numbers), "[1,-2,3]"},
        {"span", Marshal(std::span<const std::int64_t>(numbers).subspan(1)), "[-2,3]"},
        {"bools", Marshal(flags), "[true,false]"},
        {"records",
         Marshal(std::vector<Note>{{.Message = "a", .ID = 1}, {.Message = "b", .ID = 2}}),
         R"([{"message":"a","id":1,"urgent":false},{"message":"b","id":2,"urgent":false}])"},
        {"raw rows",
         Marshal(std::vector<RawMessage>{RawMessage{R"({"id":"1"})"}, RawMessage{R"({"id":"2"})"}}),
         R"([{"id":"1"},{"id":"2"}])"},
        {"list in a record", Marshal(Row{.ID = "r", .Tags = std::vector<std::string>{"x"}}),
         R"({"id":"r","registered_at":"","gender":"","location":"","tags":["x"]})"},
        {"record in a map", Marshal(std::map<std::string, Note>{{"note", {.Message = "m"}}}),
         R"({"note":{"message":"m","id":0,"urgent":false}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

}  // namespace
}  // namespace quorvel::json
