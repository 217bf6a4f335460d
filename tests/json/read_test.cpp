/*
 * Runs tables of JSON texts through DecodeFirst and UnmarshalMap and compares each outcome with
 * the record or map the case expects. The record types name their keys through Fields overloads; a
 * text is decoded into a copy of a starting record, which is then compared whole, after errors as
 * well as after success. That shows which failures leave a record partly filled and which leave it
 * as it was. The cases share no changing state, so their order does not matter.
 */
#include "json/read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvel::json {
namespace {

using namespace std::string_literals;

struct Login {
    std::string Name{};
    std::string Password{};
    std::int64_t ID = 0;

    // Compares all three members, so a decoder that touches a field the text did not name fails
    // the case too.
    bool operator==(const Login&) const = default;
};

// The argument only selects the overload. A tuple holds the entries because the member pointers
// differ in type, text for two and std::int64_t for the third. The keys spelled here are also the
// names expected in messages such as `into field user_name of type string`.
constexpr auto Fields(const Login&) {
    return std::tuple{Field{"user_name", &Login::Name}, Field{"password", &Login::Password},
                      Field{"id", &Login::ID}};
}

struct Report {
    std::string Title{};
    std::string Gender{};
    std::string Location{};
    std::string AbuseType{};
    std::string OccurredAt{};
    std::string Notes{};

    bool operator==(const Report&) const = default;
};

// All six pointers have the same type, so two swapped members would still compile.
// FillsEveryTextField gives each key a different value to catch that.
constexpr auto Fields(const Report&) {
    return std::tuple{Field{"title", &Report::Title},
                      Field{"gender", &Report::Gender},
                      Field{"location", &Report::Location},
                      Field{"abuse_type", &Report::AbuseType},
                      Field{"occurred_at", &Report::OccurredAt},
                      Field{"notes", &Report::Notes}};
}

// Two fields whose names differ only in case: an exact match must win.
struct Cased {
    std::string Lower{};
    std::string Upper{};
    bool Flag = false;

    bool operator==(const Cased&) const = default;
};

// The order matters: a key that matches both names only without case, such as `Key`, is expected
// in the first one declared, Lower.
constexpr auto Fields(const Cased&) {
    return std::tuple{Field{"key", &Cased::Lower}, Field{"KEY", &Cased::Upper},
                      Field{"flag", &Cased::Flag}};
}

// No field has its default value, so a case can tell a field left alone from one that was cleared.
// Many cases spell these values out for fields they do not set, so a change here must be carried
// into them.
const Login before{.Name = "old name", .Password = "old password", .ID = 7};

// want: the record afterwards; error: how the message starts (the parser's own
// words follow "invalid JSON input"), or nullopt on success.
template <class Record>
struct DecodeCase {
    std::string_view name;
    std::string text;
    Record want;
    std::optional<std::string_view> error;
};

using LoginCase = DecodeCase<Login>;

// Decodes c's text into got and checks the outcome and the record against c.
template <class Record>
void checkDecoded(const DecodeCase<Record>& c, Record got) {
    SCOPED_TRACE(c.name);
    // Fills the by-value copy in place; the caller's starting record stays as it was for the next
    // case.
    const auto decoded = DecodeFirst(c.text, got);
    if (c.error) {
        // A failed ASSERT leaves only this function, not the caller's loop: a decode that wrongly
        // succeeds has no error to read below, yet the next cases still run.
        ASSERT_FALSE(decoded);
        EXPECT_THAT(decoded.error().Message(), testing::StartsWith(*c.error));
    } else {
        EXPECT_TRUE(decoded) << decoded.error().Message();
    }
    // Also reached after an expected error, because what the record holds by then is part of what
    // a case promises.
    EXPECT_EQ(got, c.want);
}

void checkLogin(const LoginCase& c) {
    checkDecoded(c, before);
}

// Whatever follows the first complete value is neither parsed nor reported. A top-level `null`
// counts as such a value: it succeeds and changes nothing, so `null {"id":1}` leaves ID at 7.
TEST(DecodeFirst, ReadsOnlyTheFirstValue) {
    const Login filled{.Name = "ann", .Password = "pw", .ID = 3};
    const LoginCase cases[] = {
        {"whole object", R"({"user_name":"ann","password":"pw","id":3})", filled, {}},
        {"white space around",
         " \t\r\n{ \"user_name\" : \"ann\", \"password\":\"pw\",\"id\": 3 }\n",
         filled,
         {}},
        {"second object ignored",
         R"({"user_name":"ann","password":"pw","id":3}{"id":4})",
         filled,
         {}},
        {"garbage after the value ignored",
         R"({"user_name":"ann","password":"pw","id":3} garbage)",
         filled,
         {}},
        {"unparsable rest ignored", R"({"user_name":"ann","password":"pw","id":3}}}{)", filled, {}},
        {"empty object", "{}", before, {}},
        {"null leaves the record", "null", before, {}},
        {"null with something after it", "null {\"id\":1}", before, {}},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

// Broken syntax leaves the whole record unchanged, even where fields before the break were good:
// `{"id":1,"user_name":` must leave ID at 7, not 1. Text that ends too soon gets a message of its
// own, apart from text that is wrong.
TEST(DecodeFirst, RefusesMissingOrMalformedInput) {
    const LoginCase cases[] = {
        {"empty", "", before, "unexpected end of JSON input"},
        {"white space only", " \n\t ", before, "unexpected end of JSON input"},
        {"cut short", R"({"id":)", before, "unexpected end of JSON input"},
        {"missing colon", R"({"id" 1})", before, "invalid JSON input"},
        {"single quotes", "{'id':1}", before, "invalid JSON input"},
        {"trailing comma", R"({"id":1,})", before, "invalid JSON input"},
        {"bare word", "nope", before, "invalid JSON input"},
        {"raw control character", "{\"user_name\":\"a\nb\"}", before, "invalid JSON input"},
        {"cut short after a good field", R"({"id":1,"user_name":)", before,
         "unexpected end of JSON input"},
        // Malformed input reports as such even after a wrong value.
        {"type error then cut short", R"({"user_name":1,)", before, "unexpected end of JSON input"},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

// Nothing inside a refused value is used: the `{"id":1}` within the array does not reach the
// record. One number ends with the input and another is followed by a space, since a number has no
// closing character of its own.
TEST(DecodeFirst, TopLevelMustBeAnObject) {
    const LoginCase cases[] = {
        {"array", R"([{"id":1}])", before, "json: cannot unmarshal array into an object"},
        {"string", R"("id")", before, "json: cannot unmarshal string into an object"},
        {"number", "12", before, "json: cannot unmarshal number into an object"},
        {"fraction", "1.5 ", before, "json: cannot unmarshal number into an object"},
        {"bool", "true", before, "json: cannot unmarshal bool into an object"},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

// An unknown key makes the call fail but, unlike broken syntax, neither stops nor undoes the
// filling. Duplicates are settled by the field they reach, not by spelling: `user_name` then
// `USER_NAME` write the same member and leave `b`. A value of the wrong kind is skipped with its
// contents, so the `x` inside it is not looked up as a key.
TEST(DecodeFirst, MatchesKeysExactlyThenWithoutCase) {
    const LoginCase cases[] = {
        {"upper case",
         R"({"USER_NAME":"ann","PASSWORD":"pw","ID":1})",
         {.Name = "ann", .Password = "pw", .ID = 1},
         {}},
        {"mixed case",
         R"({"User_Name":"ann"})",
         {.Name = "ann", .Password = "old password", .ID = 7},
         {}},
        {"unknown key", R"({"x":1})", before, R"(json: unknown field "x")"},
        {"decoding goes on after an unknown key",
         R"({"user":"ann","id":5})",
         {.Name = "old name", .Password = "old password", .ID = 5},
         R"(json: unknown field "user")"},
        {"first unknown key reported", R"({"a":1,"b":2})", before, R"(json: unknown field "a")"},
        {"name with a space is not a match", R"({"user name":"ann"})", before,
         R"(json: unknown field "user name")"},
        {"later duplicate wins",
         R"({"id":1,"id":2})",
         {.Name = "old name", .Password = "old password", .ID = 2},
         {}},
        {"later duplicate in another case wins",
         R"({"user_name":"a","USER_NAME":"b"})",
         {.Name = "b", .Password = "old password", .ID = 7},
         {}},
        {"keys inside wrong values are not fields",
         R"({"user_name":{"x":1},"id":2})",
         {.Name = "old name", .Password = "old password", .ID = 2},
         "json: cannot unmarshal object into field user_name of type string"},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

// A wrong kind leaves its field alone and decoding goes on, but only the first error is kept: with
// `{"user_name":1,"id":"x","password":"pw"}` the message is about user_name, ID stays 7 and the
// password is stored. Integers are judged by how they are written, so `1.0` and `1e2` are refused
// although both are whole.
TEST(DecodeFirst, ChecksValueKinds) {
    // Both ends of the range are tried from either side: 9223372036854775807 is stored, while one
    // more is refused rather than wrapped or rounded.
    const LoginCase cases[] = {
        {"nulls leave fields", R"({"user_name":null,"password":null,"id":null})", before, {}},
        {"int64 bounds",
         R"({"id":-9223372036854775808})",
         {.Name = "old name", .Password = "old password", .ID = INT64_MIN},
         {}},
        {"int64 max",
         R"({"id":9223372036854775807})",
         {.Name = "old name", .Password = "old password", .ID = INT64_MAX},
         {}},
        {"text given a number", R"({"user_name":12})", before,
         "json: cannot unmarshal number into field user_name of type string"},
        {"text given a bool", R"({"password":false})", before,
         "json: cannot unmarshal bool into field password of type string"},
        {"text given an object", R"({"password":{}})", before,
         "json: cannot unmarshal object into field password of type string"},
        {"text given an array", R"({"password":["a",["b"]]})", before,
         "json: cannot unmarshal array into field password of type string"},
        {"int64 given a string", R"({"id":"3"})", before,
         "json: cannot unmarshal string into field id of type int64"},
        {"int64 given a fraction", R"({"id":1.5})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 given a whole fraction", R"({"id":1.0})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 given an exponent", R"({"id":1e2})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 given a capital exponent", R"({"id":1E2})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 overflow", R"({"id":9223372036854775808})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 underflow", R"({"id":-9223372036854775809})", before,
         "json: cannot unmarshal number into field id of type int64"},
        {"int64 given a bool", R"({"id":true})", before,
         "json: cannot unmarshal bool into field id of type int64"},
        {"first error returned, later fields filled",
         R"({"user_name":1,"id":"x","password":"pw"})",
         {.Name = "old name", .Password = "pw", .ID = 7},
         "json: cannot unmarshal number into field user_name of type string"},
        {"unknown key after a wrong value", R"({"id":"x","zzz":1})", before,
         "json: cannot unmarshal string into field id of type int64"},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

TEST(DecodeFirst, DecodesStrings) {
    // The password and ID must stay equal to those of `before`, from which checkLogin starts.
    const auto named = [](std::string name) {
        return Login{.Name = std::move(name), .Password = "old password", .ID = 7};
    };
    const LoginCase cases[] = {
        {"escapes", R"({"user_name":"a\"b\\c\/d\n\t\u00e9"})", named("a\"b\\c/d\n\té"), {}},
        {"surrogate pair", R"({"user_name":"\ud83d\ude00"})", named("\xF0\x9F\x98\x80"), {}},
        {"raw non-ascii", R"({"user_name":"Tórshavn"})", named("Tórshavn"), {}},
        {"escaped nul", R"({"user_name":"a\u0000b"})", named("a\0b"s), {}},
        {"invalid bytes become U+FFFD each",
         "{\"user_name\":\"a\xFF\xE2\x82z\"}",
         named("a\uFFFD\uFFFD\uFFFDz"),
         {}},
        {"invalid bytes in a key are replaced", "{\"user_name\xFF\":\"x\"}", before,
         "json: unknown field \"user_name\uFFFD\""},
        {"escaped key", R"({"user\u005fname":"ann"})", named("ann"), {}},
        {"lone high surrogate",
         R"({"user_name":"\ud800","password":"x"})",
         {.Name = "\uFFFD", .Password = "x", .ID = 7},
         {}},
        {"lone low surrogate before text", R"({"user_name":"\udc00abc"})", named("\uFFFDabc"), {}},
        {"capital hex digits", R"({"user_name":"\uD800\uDBFF"})", named("\uFFFD\uFFFD"), {}},
        {"high surrogate before a letter escape",
         R"({"user_name":"\ud800\u0041"})",
         named("\uFFFDA"),
         {}},
        {"high surrogate at the end", R"({"user_name":"ab\udbff"})", named("ab\uFFFD"), {}},
        {"low before high is two lone ones",
         R"({"user_name":"\ude00\ud83d"})",
         named("\uFFFD\uFFFD"),
         {}},
        {"lone high then a pair",
         R"({"user_name":"\ud800\ud83d\ude00"})",
         named("\uFFFD\xF0\x9F\x98\x80"),
         {}},
        {"pair then a lone low",
         R"({"user_name":"\ud83d\ude00\ude00"})",
         named("\xF0\x9F\x98\x80\uFFFD"),
         {}},
        {"escaped backslash before u is no escape",
         R"({"user_name":"\\ud800"})",
         named("\\ud800"),
         {}},
        {"lone surrogate in a key", R"({"user_name\ud800":"x"})", before,
         "json: unknown field \"user_name\uFFFD\""},
        {"lone surrogate then cut short", R"({"user_name":"\ud800)", before,
         "unexpected end of JSON input"},
        {"lone surrogate before a broken escape", R"({"user_name":"\ud800\u12"})", before,
         "invalid JSON input"},
    };
    for (const auto& c : cases)
        checkLogin(c);
}

// Starts from an empty Report, so a field that is absent or refused is expected as an empty
// string.
TEST(DecodeFirst, FillsEveryTextField) {
    using Case = DecodeCase<Report>;

    const Report all{.Title = "t",
                     .Gender = "female",
                     .Location = "Tórshavn",
                     .AbuseType = "physical",
                     .OccurredAt = "2024-01-02T03:04:05Z",
                     .Notes = "n"};
    const Case cases[] = {
        {"exact names",
         R"({"title":"t","gender":"female","location":"Tórshavn","abuse_type":"physical",)"
         R"("occurred_at":"2024-01-02T03:04:05Z","notes":"n"})",
         all,
         {}},
        {"names in upper case, in another order",
         R"({"NOTES":"n","OCCURRED_AT":"2024-01-02T03:04:05Z","ABUSE_TYPE":"physical",)"
         R"("LOCATION":"Tórshavn","GENDER":"female","TITLE":"t"})",
         all,
         {}},
        {"all empty",
         R"({"title":"","gender":"","location":"","abuse_type":"","occurred_at":"",)"
         R"("notes":""})",
         Report{},
         {}},
        {"number in location",
         R"({"title":"t","location":5,"notes":"n"})",
         {.Title = "t", .Notes = "n"},
         "json: cannot unmarshal number into field location of type string"},
        {"record field unknown here",
         R"({"title":"t","user_name":"x"})",
         {.Title = "t"},
         R"(json: unknown field "user_name")"},
    };
    for (const auto& c : cases)
        checkDecoded(c, Report{});
}

// `KEY` comes first in the text because a lookup that took the first match without case would send
// it to Lower, where `key` would then overwrite it and leave Upper empty.
TEST(DecodeFirst, ExactNameBeatsCaseFoldAndBoolsAreRead) {
    using Case = DecodeCase<Cased>;

    // `FLAG` and `flag` reach the same member, so the later false overwrites the earlier true and
    // the record ends at its defaults.
    const Case cases[] = {
        {"each exact",
         R"({"KEY":"upper","key":"lower"})",
         {.Lower = "lower", .Upper = "upper"},
         {}},
        {"fold goes to the first declared", R"({"Key":"x"})", {.Lower = "x"}, {}},
        {"bools", R"({"flag":true})", {.Flag = true}, {}},
        {"bool false", R"({"FLAG":true,"flag":false})", {}, {}},
        {"bool given a string",
         R"({"flag":"true"})",
         {},
         "json: cannot unmarshal string into field flag of type bool"},
        {"bool given a number",
         R"({"flag":1})",
         {},
         "json: cannot unmarshal number into field flag of type bool"},
    };
    for (const auto& c : cases)
        checkDecoded(c, Cased{});
}

// Sets the kind along with the member that carries its value. A default Any, written `{}` in the
// table below, stands for JSON null.
Any text(std::string s) {
    return {.Type = Any::Kind::String, .String = std::move(s)};
}

// Integers are held as doubles too: 9007199254740993 is 2^53 + 1, which a double cannot represent,
// so it is expected as 9007199254740992.
Any number(double n) {
    return {.Type = Any::Kind::Number, .Number = n};
}

// Only white space may surround the value, so `{}{}` and `null null` fail here although
// DecodeFirst would stop after the first. A top-level `null` gives an empty map, the same result
// as `{}`.
TEST(UnmarshalMap, Table) {
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<AnyMap> want;  // nullopt: an error
    };

    // Nested values are expected by kind alone: `[1,{"k":2}]` and a thousand nested brackets both
    // come out as this bare Array.
    const Any array{.Type = Any::Kind::Array};
    const Any object{.Type = Any::Kind::Object};
    // The two ends of a double's range differ: `1e400` and `-1e309` lie beyond the largest double,
    // about 1.8e308, and are errors, while `1e-400` is too small to hold and becomes 0. A repeated
    // key keeps its last value even when the kind changes, as from an array to null.
    const Case cases[] = {
        {"object of every kind",
         R"({"s":"x","n":1,"t":true,"f":false,"z":null,"a":[1,{"k":2}],"o":{"k":[]}})",
         AnyMap{{"s", text("x")},
                {"n", number(1)},
                {"t", {.Type = Any::Kind::Bool, .Bool = true}},
                {"f", {.Type = Any::Kind::Bool, .Bool = false}},
                {"z", {}},
                {"a", array},
                {"o", object}}},
        {"empty object", "{}", AnyMap{}},
        {"null", "null", AnyMap{}},
        {"white space around", " \n{\"a\":\"b\"}\t ", AnyMap{{"a", text("b")}}},
        {"later duplicate wins", R"({"a":1,"a":"two"})", AnyMap{{"a", text("two")}}},
        {"later duplicate of another kind", R"({"a":[1],"a":null})", AnyMap{{"a", {}}}},
        {"fractions", R"({"p":1.9,"n":-1.5,"tenth":0.1})",
         AnyMap{{"p", number(1.9)}, {"n", number(-1.5)}, {"tenth", number(0.1)}}},
        {"large exponent", R"({"big":1e300,"neg":-1E+300})",
         AnyMap{{"big", number(1e300)}, {"neg", number(-1e300)}}},
        {"integers become doubles", R"({"i":-42,"u":18446744073709551616,"m":9007199254740993})",
         AnyMap{{"i", number(-42)},
                {"u", number(18446744073709551616.0)},
                {"m", number(9007199254740992.0)}}},
        {"underflow is zero", R"({"tiny":1e-400})", AnyMap{{"tiny", number(0)}}},
        {"strings decoded", R"({"e":"\u00e9\n","p":"\ud83d\ude00","k\"":"Tórshavn"})",
         AnyMap{{"e", text("é\n")}, {"p", text("\xF0\x9F\x98\x80")}, {"k\"", text("Tórshavn")}}},
        {"invalid bytes replaced", "{\"k\xFF\":\"v\xC0\"}", AnyMap{{"k\uFFFD", text("v\uFFFD")}}},
        {"lone surrogates replaced", R"({"role":"\udc00abc","k\ud800":"\ud83d\ude00"})",
         AnyMap{{"role", text("\uFFFDabc")}, {"k\uFFFD", text("\xF0\x9F\x98\x80")}}},
        {"lone surrogate in a nested value", R"({"a":["\ud800"],"b":"\udfff"})",
         AnyMap{{"a", array}, {"b", text("\uFFFD")}}},
        {"deep nesting", R"({"d":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
         AnyMap{{"d", array}}},
        {"array", "[1,2]", std::nullopt},
        {"number", "1", std::nullopt},
        {"string", R"("s")", std::nullopt},
        {"bool", "true", std::nullopt},
        {"trailing data", R"({"a":1} x)", std::nullopt},
        {"second object", "{}{}", std::nullopt},
        {"trailing after null", "null null", std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", "  ", std::nullopt},
        {"malformed", R"({"a":})", std::nullopt},
        {"cut short", R"({"a":"b")", std::nullopt},
        {"number beyond double", R"({"a":1e400})", std::nullopt},
        {"negative number beyond double", R"({"a":-1e309})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = UnmarshalMap(c.text);
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        // Guards the dereference below. As this is the test body itself, a failure here ends the
        // whole table, unlike the ASSERT in checkDecoded.
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, *c.want);
    }
}

}  // namespace
}  // namespace quorvel::json
