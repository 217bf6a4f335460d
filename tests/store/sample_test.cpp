/*
 * Checks the generated sample rows from the bottom up: the bounded random draw, then the random
 * time built on a generator, then whole datasets. The dataset's values are fixed by one seed and
 * by the order of the draws, so a test can replay the same generator and predict a row.
 * Identifiers are the exception and differ from run to run, which is why rows are compared with
 * the identifier cleared. A change in the number or order of draws changes later rows and shows up
 * here.
 */
#include "base/timefmt.hpp"
#include "models/vocabularies.hpp"
#include "store/internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <set>
#include <string>

namespace quorvel::store {
namespace {

using namespace std::chrono;

// The record without its identifier, which is the only field that varies.
models::Registration values(models::Registration r) {
    // The parameter is a copy, so the caller's row keeps its identifier.
    r.ID.clear();
    return r;
}

template <class List>
bool contains(const List& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(DrawBelow, StaysBelowTheBoundAndReachesEveryValue) {
    struct Case {
        std::uint64_t n;
        bool everyValue;  // small bounds: check that each value comes up
    };

    const Case cases[] = {
        {1, true},
        {4, true},
        {9, true},
        {119, true},
        {126230399, false},
        {(std::uint64_t{1} << 63) + 1, false},  // about half of all words are rejected
        {std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // Each bound starts from the same seed, so its outcome repeats and does not depend on the
        // cases before it.
        std::mt19937_64 gen(1);
        std::set<std::uint64_t> seen;
        for (int i = 0; i < 20000; ++i) {
            const std::uint64_t v = drawBelow(gen, c.n);
            ASSERT_LT(v, c.n);
            seen.insert(v);
        }
        // Twenty thousand draws leave practically no chance of missing one of 119 values. For the
        // large bounds a few repeats are natural: with 126230399 values one or two are expected,
        // far fewer than the thousand allowed.
        if (c.everyValue)
            EXPECT_EQ(seen.size(), c.n);
        else
            EXPECT_GT(seen.size(), 19000u);
    }
}

TEST(DrawBelow, RejectsWordsBelowTheRemainderOfTwoToThe64) {
    // For n = 2^63 + 1 the words below 2^64 mod n = 2^63 - 1 are rejected, so
    // the result is the first word at or above it, reduced mod n.
    const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
    // Without the rejection, small results would come up too often. Every remainder below 2^63 - 1
    // is reached by two words, r and r + n, but the last two remainders by only one. Dropping the
    // words below this threshold leaves 2^63 + 1 words, exactly one for each result.
    const std::uint64_t threshold = (std::uint64_t{1} << 63) - 1;
    std::mt19937_64 gen(19881991);
    // A second generator with the same seed. It stays in step with gen only if drawBelow takes
    // exactly the words counted here; one word too many or too few would show in the following
    // rounds.
    std::mt19937_64 words(19881991);
    for (int i = 0; i < 100; ++i) {
        std::uint64_t word = words();
        int rejected = 0;
        while (word < threshold) {
            word = words();
            ++rejected;
        }
        // About half of all words are rejected, so a run this long has a chance of roughly 2^-64.
        ASSERT_LT(rejected, 64);
        EXPECT_EQ(drawBelow(gen, n), word % n);
    }
}

TEST(RandomRegistrationTime, StaysInsideTheWindowInWholeSeconds) {
    const base::Time first = sys_days{1988y / January / 1};
    // The last second of 1991, 23:59:59, lies outside the window.
    const base::Time last = sys_days{1991y / December / 31} + 23h + 59min + 58s;
    std::mt19937_64 gen(19881991);
    // The extremes start at the opposite ends, so the first draw replaces both.
    base::Time lowest = base::Time::max();
    base::Time highest = base::Time::min();
    for (int i = 0; i < 100000; ++i) {
        const base::Time t = randomRegistrationTime(gen);
        // Rounding down to seconds must change nothing, or the stored text would need a fraction.
        ASSERT_EQ(t, floor<seconds>(t));
        lowest = std::min(lowest, t);
        highest = std::max(highest, t);
    }
    EXPECT_GE(lowest, first);
    EXPECT_LE(highest, last);
    // A hundred thousand draws over four years come within a day of both ends.
    EXPECT_LT(lowest - first, days(1));
    EXPECT_LT(last - highest, days(1));
}

TEST(GenerateBaseDataset, OneRowIsAtAkrar) {
    const auto rows = generateBaseDataset(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Location, "Akrar");
}

TEST(GenerateBaseDataset, FirstRowsNameEveryPlaceOnceInListOrder) {
    // Asks for as many rows as there are places, which the next check confirms, so no row has to
    // draw its place.
    const auto rows = generateBaseDataset(119);
    ASSERT_EQ(rows.size(), models::FaroeLocations.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].Location, models::FaroeLocations[i]) << "row " << i;
}

TEST(GenerateBaseDataset, RowsPastThePlacesDrawThePlaceBeforeTheTime) {
    // Replays the draws: time, gender, abuse type and status for each of the
    // first 119 rows, then row 120 draws its place before the rest.
    std::mt19937_64 replay(19881991);
    // No place is drawn in this loop, because these rows take theirs from the list by position.
    // The results are thrown away; only the generator's progress matters.
    for (int row = 0; row < 119; ++row) {
        randomRegistrationTime(replay);
        drawBelow(replay, 4);
        drawBelow(replay, 9);
        drawBelow(replay, 4);
    }
    // A copy of the generator as it stands at the start of row 120, kept for the check at the end.
    std::mt19937_64 timeFirst = replay;
    // Each of these lines moves the generator on, so they must stay in this order: place, time,
    // gender, abuse type, status.
    const std::string_view wantPlace = models::FaroeLocations[drawBelow(replay, 119)];
    const std::string wantTime = base::FormatRFC3339(randomRegistrationTime(replay));
    const std::string_view wantGender = models::Genders[drawBelow(replay, 4)];
    const std::string_view wantAbuse = models::AbuseCategories[drawBelow(replay, 9)];
    const std::string_view wantStatus = models::Statuses[drawBelow(replay, 4)];

    const auto rows = generateBaseDataset(120);
    ASSERT_EQ(rows.size(), 120u);
    EXPECT_EQ(rows[119].Location, wantPlace);
    EXPECT_EQ(rows[119].RegisteredAt, wantTime);
    EXPECT_EQ(rows[119].Gender, wantGender);
    EXPECT_EQ(rows[119].AbuseType, wantAbuse);
    EXPECT_EQ(rows[119].Status, wantStatus);

    // Drawing the time first would have given another time, so the check
    // above tells the two orders apart.
    EXPECT_NE(base::FormatRFC3339(randomRegistrationTime(timeFirst)), wantTime);
}

TEST(GenerateBaseDataset, RepeatsValuesButNeverIdentifiers) {
    const auto first = generateBaseDataset(546);
    const auto second = generateBaseDataset(546);
    ASSERT_EQ(first.size(), 546u);
    ASSERT_EQ(second.size(), 546u);
    std::set<std::string> ids;
    for (const auto& row : first)
        ids.insert(row.ID);
    // A set drops duplicates, so a full count means that no identifier occurs twice in the first
    // dataset. The loop below then looks for the second dataset's identifiers in it.
    EXPECT_EQ(ids.size(), 546u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(values(first[i]), values(second[i])) << "row " << i;
        EXPECT_FALSE(ids.contains(second[i].ID)) << "row " << i;
    }
}

TEST(GenerateBaseDataset, SmallerCountIsAPrefixOfALargerOne) {
    // 150 goes past the 119 listed places, so the comparison also covers 31 rows that draw their
    // place.
    const auto small = generateBaseDataset(150);
    const auto large = generateBaseDataset(700);
    ASSERT_EQ(small.size(), 150u);
    for (std::size_t i = 0; i < small.size(); ++i)
        EXPECT_EQ(values(small[i]), values(large[i])) << "row " << i;
}

TEST(GenerateBaseDataset, EveryValueHasItsStoredForm) {
    const auto rows = generateBaseDataset(3000);
    // Times can be compared as text here because each has the same width and is in UTC, so
    // alphabetical order is order in time.
    const std::string earliest = "1988-01-01T00:00:00Z";
    const std::string latest = "1991-12-31T23:59:58Z";
    // Holds views into the strings of rows, which must therefore outlive it.
    std::set<std::string_view> places;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.RegisteredAt);
        ASSERT_EQ(row.ID.size(), 36u);
        // Twenty characters leave no room for a fraction or a numeric offset.
        ASSERT_EQ(row.RegisteredAt.size(), 20u);
        EXPECT_EQ(row.RegisteredAt[10], 'T');
        EXPECT_EQ(row.RegisteredAt.back(), 'Z');
        const auto parsed = base::ParseRFC3339(row.RegisteredAt);
        ASSERT_TRUE(parsed);
        // Parsing and formatting again must give back the same text, so the row already has the
        // form the formatter writes.
        EXPECT_EQ(base::FormatRFC3339(*parsed), row.RegisteredAt);
        EXPECT_GE(row.RegisteredAt, earliest);
        EXPECT_LE(row.RegisteredAt, latest);
        EXPECT_TRUE(contains(models::Genders, row.Gender));
        EXPECT_TRUE(contains(models::AbuseCategories, row.AbuseType));
        EXPECT_TRUE(contains(models::Statuses, row.Status));
        EXPECT_TRUE(contains(models::FaroeLocations, row.Location));
        places.insert(row.Location);
    }
    // The first 119 rows alone are enough to reach every place.
    EXPECT_EQ(places.size(), models::FaroeLocations.size());
}

}  // namespace
}  // namespace quorvel::store
