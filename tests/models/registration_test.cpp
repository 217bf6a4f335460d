/*
 * Checks how a submitted registration is turned into its stored form and how it is read and
 * written as JSON. NormalizeRegistration works on the record in place: it goes through time,
 * gender, location, abuse type and status in that order, fills defaults, and stops at the first
 * field it cannot accept. The parts it depends on, such as time parsing, place lookup and
 * comparison without regard to case, have tests of their own. Most calls pass a fixed time, so a
 * defaulted registered_at has a known value. The last test joins the steps by decoding a body and
 * then validating the result.
 */
#include "models/registration.hpp"

#include "base/text.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "models/vocabularies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::models {
namespace {

using namespace std::chrono;

// A fixed "now" with a fraction, so tests see that it is cut to whole seconds.
const base::Time now = sys_days{2024y / May / 6} + 7h + 8min + 9s + 750ms;

// The time counts from midnight UTC: at(1990y / February / 3, 8h + 15min + 30s) is 08:15:30 on
// that day, and without a time the result is midnight itself.
base::Time at(sys_days day, seconds time = 0s) {
    return day + time;
}

TEST(NormalizeRegistration, RewritesValidInputIntoStoredForm) {
    struct Case {
        std::string_view name;
        Registration input;
        Registration want;
    };

    // An empty time, gender or status gets a default, while location and abuse type have none and
    // must be given. Offsets are subtracted to reach UTC: 10:15:30 at +02:00 is stored as
    // 08:15:30, and 23:30 at -01:00 becomes 00:30 on the next day. The no-break space counts as
    // white space, so a time made of blanks is treated as missing. The ID passes through
    // untouched.
    const Case cases[] = {
        {"defaults for a body with only place and type",
         {.Location = "tórshavn", .AbuseType = "PHYSICAL"},
         {.RegisteredAt = "2024-05-06T07:08:09Z",
          .Gender = "unknown",
          .Location = "Tórshavn",
          .AbuseType = "physical",
          .Status = "new"}},
        {"date alone is midnight UTC",
         {.RegisteredAt = "1990-02-03", .Location = "Akrar", .AbuseType = "sexual"},
         {.RegisteredAt = "1990-02-03T00:00:00Z",
          .Gender = "unknown",
          .Location = "Akrar",
          .AbuseType = "sexual",
          .Status = "new"}},
        {"offset converted to UTC and fraction dropped",
         {.RegisteredAt = "1990-02-03T10:15:30.999+02:00",
          .Location = "Akrar",
          .AbuseType = "sexual"},
         {.RegisteredAt = "1990-02-03T08:15:30Z",
          .Gender = "unknown",
          .Location = "Akrar",
          .AbuseType = "sexual",
          .Status = "new"}},
        {"negative offset moves to the next day",
         {.RegisteredAt = "1990-02-03T23:30:00-01:00", .Location = "Akrar", .AbuseType = "sexual"},
         {.RegisteredAt = "1990-02-04T00:30:00Z",
          .Gender = "unknown",
          .Location = "Akrar",
          .AbuseType = "sexual",
          .Status = "new"}},
        {"time of spaces only is now",
         {.RegisteredAt = " \t\u00a0", .Location = "Akrar", .AbuseType = "sexual"},
         {.RegisteredAt = "2024-05-06T07:08:09Z",
          .Gender = "unknown",
          .Location = "Akrar",
          .AbuseType = "sexual",
          .Status = "new"}},
        {"fields trimmed and lower-cased",
         {.ID = "client-id",
          .RegisteredAt = " 1989-05-17T08:30:00Z\n",
          .Gender = "NON_BINARY",
          .Location = " ØRAVÍKARLÍÐ ",
          .AbuseType = " Honor_Related",
          .Status = "Referred "},
         {.ID = "client-id",
          .RegisteredAt = "1989-05-17T08:30:00Z",
          .Gender = "non_binary",
          .Location = "Øravíkarlíð",
          .AbuseType = "honor_related",
          .Status = "referred"}},
        {"place with spaces and parentheses in its name",
         {.Gender = "female",
          .Location = "skálafjørður (EYSTURKOMMUNA)",
          .AbuseType = "digital",
          .Status = "closed"},
         {.RegisteredAt = "2024-05-06T07:08:09Z",
          .Gender = "female",
          .Location = "Skálafjørður (Eysturkommuna)",
          .AbuseType = "digital",
          .Status = "closed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the table is const and the call rewrites its argument.
        Registration record = c.input;
        const auto got = NormalizeRegistration(record, now);
        // Ends the whole test at the first row that fails, with the error text shown, since the
        // comparison below would say little about a half-rewritten record.
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(record, c.want);
    }
}

TEST(NormalizeRegistration, ReportsOnlyTheFirstFailingField) {
    constexpr std::string_view timeMessage = "registered_at must be RFC3339 or YYYY-MM-DD";
    constexpr std::string_view genderMessage =
        "gender must be one of: female, male, non_binary, unknown";
    constexpr std::string_view locationMessage =
        "location must be one of the allowed Faroese towns/villages";
    constexpr std::string_view abuseMessage = "abuse_type must be one of the allowed categories";
    constexpr std::string_view statusMessage = "status must be one of: new, open, referred, closed";

    struct Case {
        std::string_view name;
        Registration input;
        std::string_view want;
    };

    const Case cases[] = {
        {"dotted date", {.RegisteredAt = "03.02.1990", .Gender = "x"}, timeMessage},
        {"lower-case t", {.RegisteredAt = "1990-02-03t10:15:30Z"}, timeMessage},
        {"lower-case z", {.RegisteredAt = "1990-02-03T10:15:30z"}, timeMessage},
        {"30 February alone", {.RegisteredAt = "1990-02-30"}, timeMessage},
        {"30 February with a time", {.RegisteredAt = "1990-02-30T10:00:00Z"}, timeMessage},
        {"gender before location", {.Gender = "x", .Location = "nowhere"}, genderMessage},
        {"gender with a hyphen",
         {.Gender = "non-binary", .Location = "Akrar", .AbuseType = "physical"},
         genderMessage},
        {"place without its accent",
         {.Location = "Torshavn", .AbuseType = "physical"},
         locationMessage},
        {"place in decomposed form",
         {.Location = "To\u0301rshavn", .AbuseType = "physical"},
         locationMessage},
        {"part of a place name", {.Location = "Tórs", .AbuseType = "physical"}, locationMessage},
        {"no abuse type", {.Location = "Akrar"}, abuseMessage},
        {"unknown abuse type before bad status",
         {.Location = "Akrar", .AbuseType = "verbal", .Status = "x"},
         abuseMessage},
        {"unknown status",
         {.Location = "Akrar", .AbuseType = "physical", .Status = "done"},
         statusMessage},
    };
    // Only the message is compared here; what a failed call leaves in the record is checked in the
    // next test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registration record = c.input;
        const auto got = NormalizeRegistration(record, now);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

// A failed call does not restore the record, so callers must not take it for their original input.
// Here the time and gender are already in stored form when the location fails, and the upper-case
// abuse type and status show that nothing after it was touched.
TEST(NormalizeRegistration, LeavesFieldsBeforeTheFailureRewritten) {
    Registration record{.ID = "keep",
                        .RegisteredAt = "1990-02-03",
                        .Gender = " MALE",
                        .Location = "Torshavn",
                        .AbuseType = "PHYSICAL",
                        .Status = "OPEN"};
    ASSERT_FALSE(NormalizeRegistration(record, now));
    // The parentheses around the expected record are needed because the macro would otherwise
    // split its argument at the commas inside the braces.
    EXPECT_EQ(record, (Registration{.ID = "keep",
                                    .RegisteredAt = "1990-02-03T00:00:00Z",
                                    .Gender = "male",
                                    .Location = "Torshavn",
                                    .AbuseType = "PHYSICAL",
                                    .Status = "OPEN"}));
}

// Leaves out the second argument, so the time comes from the system clock and can only be checked
// against a range.
TEST(NormalizeRegistration, SystemClockGivesTheCurrentSecond) {
    Registration record{.Location = "Akrar", .AbuseType = "physical"};
    // Rounded down because the stored time loses its fraction. If the clock read 12:00:00.7, the
    // record would hold 12:00:00, which is earlier than the unrounded reading.
    const auto before = floor<seconds>(system_clock::now());
    ASSERT_TRUE(NormalizeRegistration(record));
    // Needs no rounding, as cutting the fraction can only move the stored time further below this
    // limit.
    const auto after = system_clock::now();
    const auto stored = base::ParseRFC3339(record.RegisteredAt);
    ASSERT_TRUE(stored);
    EXPECT_GE(*stored, before);
    EXPECT_LE(*stored, after);
    // Ten characters of date, the T, eight of time and the Z.
    EXPECT_EQ(record.RegisteredAt.size(), 20u);
}

TEST(ParseInputTime, ReadsBothFormsAndNothingElse) {
    struct Case {
        std::string_view text;
        bool ok;
        // Not looked at when ok is false.
        base::Time want;
    };

    // Blank text is an error here, although NormalizeRegistration accepts it as the current time,
    // so that default does not come from this function. A time needs both the T and a zone:
    // without an offset or Z there is no telling which instant is meant.
    const Case cases[] = {
        {"1990-02-03", true, at(1990y / February / 3)},
        {"  1990-02-03\t", true, at(1990y / February / 3)},
        {"1990-02-03T10:15:30Z", true, at(1990y / February / 3, 10h + 15min + 30s)},
        {"1990-02-03T10:15:30+02:00", true, at(1990y / February / 3, 8h + 15min + 30s)},
        // The instant is kept whole; only storing a time drops the fraction.
        {"1990-02-03T10:15:30.25Z", true, at(1990y / February / 3, 10h + 15min + 30s) + 250ms},
        {"", false, {}},
        {"   ", false, {}},
        {"1990-02-30", false, {}},
        {"1990-02-03T10:15:30", false, {}},
        {"1990-02-03 10:15:30Z", false, {}},
        {"03.02.1990", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseInputTime(c.text);
        // Stops before the result is dereferenced if success and expectation disagree.
        ASSERT_EQ(bool(got), c.ok);
        if (c.ok)
            EXPECT_EQ(*got, c.want);
        else
            EXPECT_EQ(got.error().Message(), "invalid time");
    }
}

TEST(CanonicalLocation, FindsTheEntryAsTheListSpellsIt) {
    struct Case {
        std::string_view text;
        // Empty when no entry matches.
        std::optional<std::string_view> want;
    };

    // Case is folded for letters outside ASCII too, so Ó finds ó and Ø finds ø. An accent is never
    // dropped, so "Torshavn" finds nothing. White space is trimmed only at the ends: two spaces
    // inside "Stóra  Dímun" keep it from matching. The whole name has to match, not just its
    // beginning.
    const Case cases[] = {
        {"TÓRSHAVN", "Tórshavn"},
        {"tórshavn", "Tórshavn"},
        {" ØRAVÍKARLÍÐ \u00a0", "Øravíkarlíð"},
        {"ørðavík/øravík", "Ørðavík/Øravík"},
        {"STÓRA DÍMUN", "Stóra Dímun"},
        {"Torshavn", std::nullopt},
        {"Tórs", std::nullopt},
        {"Stóra  Dímun", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CanonicalLocation(c.text), c.want);
    }
}

TEST(CanonicalLocation, EveryPlaceFindsItselfFromItsLowerCase) {
    // Holds only if no two places fold to the same text.
    for (const std::string_view place : FaroeLocations) {
        SCOPED_TRACE(place);
        const auto got = CanonicalLocation(base::ToLower(place));
        ASSERT_TRUE(got);
        // Compares addresses, not text: the result must be a view of the list's own entry. A view
        // into the lower-cased argument would dangle by now, as that temporary string ends with
        // the call.
        EXPECT_EQ(got->data(), place.data());
    }
}

TEST(Vocabularies, PlaceNamesArePrecomposed) {
    // Combining diacritical marks (U+0300 to U+036F) are CC 80 to CD AF in UTF-8.
    for (const std::string_view place : FaroeLocations) {
        SCOPED_TRACE(place);
        // Stops one byte before the end because each step also reads the byte after it. Writing i
        // + 1 on the left, and not size() - 1 on the right, keeps an empty name from wrapping
        // around.
        for (std::size_t i = 0; i + 1 < place.size(); ++i) {
            // Plain char may be signed, in which case a byte such as 0xCC would be negative and
            // would never equal the constant.
            const auto lead = static_cast<unsigned char>(place[i]);
            const auto next = static_cast<unsigned char>(place[i + 1]);
            // CC leads only to U+0300 through U+033F, all of them combining marks, so it is
            // refused whatever follows. CD goes on past the marks, up to U+037F, so there the
            // second byte has to be checked.
            EXPECT_FALSE(lead == 0xCC || (lead == 0xCD && next <= 0xAF));
        }
    }
    // Spelled in bytes to pin ó as the single character C3 B3, however this source is encoded. The
    // index also ties the test to the list's order: an entry added before this one shifts it.
    EXPECT_EQ(FaroeLocations[104], "T\xC3\xB3rshavn");
}

TEST(ContainsFold, ComparesTrimmedLowerCasedTexts) {
    // Entries with spaces and capitals of their own, to show that both sides of the comparison are
    // folded and not just the text being looked up.
    constexpr std::array<std::string_view, 3> padded{" Alpha ", "BETA", "gamma"};

    struct Case {
        std::string_view name;
        // A view that accepts lists of different lengths. It does not own them, so padded has to
        // outlive the table.
        std::span<const std::string_view> list;
        std::string_view text;
        bool want;
    };

    // " FEMALE\t" is trimmed and lower-cased to "female" and then has to equal a whole entry,
    // which is why "fem" fails. Folding does not reach punctuation, so a hyphen does not match an
    // underscore.
    const Case cases[] = {
        {"exact entry", Genders, "female", true},
        {"any case with spaces", Genders, " FEMALE\t", true},
        {"prefix only", Genders, "fem", false},
        {"hyphen for underscore", Genders, "non-binary", false},
        {"empty text", Genders, "", false},
        {"entries are trimmed too", padded, "alpha", true},
        {"entries are lower-cased too", padded, "beta", true},
        {"empty list", std::span<const std::string_view>{}, "alpha", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContainsFold(c.list, c.text), c.want);
    }
}

TEST(Registration, WritesAllKeysInFieldOrder) {
    struct Case {
        std::string_view name;
        Registration record;
        std::string_view want;
    };

    // Empty fields are written as empty strings and not left out, so readers can count on all six
    // keys. The two raw literals in the second row are joined into one expected text.
    const Case cases[] = {
        {"empty fields",
         {},
         R"({"id":"","registered_at":"","gender":"","location":"","abuse_type":"","status":""})"},
        {"place names stay UTF-8",
         {.ID = "a",
          .RegisteredAt = "1989-05-17T08:30:00Z",
          .Gender = "female",
          .Location = "Tórshavn",
          .AbuseType = "physical",
          .Status = "new"},
         R"({"id":"a","registered_at":"1989-05-17T08:30:00Z","gender":"female",)"
         R"("location":"Tórshavn","abuse_type":"physical","status":"new"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::Marshal(c.record), c.want);
    }
}

// A lone surrogate is half of a UTF-16 pair and stands for no character. Decoding still succeeds
// and puts U+FFFD in its place, so it is validation that turns the record away, with the same
// message as for any other unknown value.
TEST(Registration, DecodedLoneSurrogatesAreValidatedAsReplacementCharacters) {
    struct Case {
        std::string_view name;
        std::string_view body;
        Registration decoded;
        std::string_view error;
    };

    const Case cases[] = {
        {"in the abuse type",
         R"({"location":"T\u00f3rshavn","abuse_type":"\udc00abc"})",
         {.Location = "Tórshavn", .AbuseType = "\uFFFDabc"},
         "abuse_type must be one of the allowed categories"},
        {"in the place name",
         R"({"location":"T\ud800rshavn","abuse_type":"physical"})",
         {.Location = "T\uFFFDrshavn", .AbuseType = "physical"},
         "location must be one of the allowed Faroese towns/villages"},
        {"a high surrogate alone as the status",
         R"({"location":"Klaksv\u00edk","abuse_type":"physical","status":"\ud800"})",
         {.Location = "Klaksvík", .AbuseType = "physical", .Status = "\uFFFD"},
         "status must be one of: new, open, referred, closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Registration input;
        const auto read = json::DecodeFirst(c.body, input);
        ASSERT_TRUE(read) << read.error().Message();
        // Compared before normalizing, which would change the record in place and hide what the
        // decoder produced.
        EXPECT_EQ(input, c.decoded);
        const auto normalized = NormalizeRegistration(input, now);
        ASSERT_FALSE(normalized);
        EXPECT_EQ(normalized.error().Message(), c.error);
    }
}

}  // namespace
}  // namespace quorvel::models
