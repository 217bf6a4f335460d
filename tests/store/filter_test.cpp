/*
 * Checks which rows a store lists for a filter, in what order, and how they are paged. The small
 * tests load hand-written rows through Fixture and name the expected rows by index, which pick
 * turns into their stored forms. The two large tests fill a store with seeded random writes and
 * compare its listings with reference, a plain linear version of the same rules. That version
 * works on a snapshot, so the snapshot has to be taken after the last write. No test moves the
 * clock, so time stands still for the stores.
 */
#include "base/text.hpp"
#include "json/write.hpp"
#include "models/vocabularies.hpp"
#include "store/clock.hpp"
#include "store/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorvel::store {
namespace {

using namespace std::chrono;
using testing::ManualClock;
using testing::StartTime;

// The parse result is dereferenced unchecked, so text must be valid RFC 3339; a bare date goes
// through ParseDate instead.
base::Time at(std::string_view text) {
    return *base::ParseRFC3339(text);
}

// A store holding exactly rows, in this order, and their stored forms.
struct Fixture {
    // The store is made with one sample row, which is deleted first so that index i in stored is
    // also row i of the store. Create's results are kept because they carry the ids, which the
    // input rows lack.
    explicit Fixture(const std::vector<models::Registration>& rows)
        : clock(StartTime())
        , store(NewMemoryStore(1, 1h, clock.Source())) {
        EXPECT_TRUE(*store->Delete(store->Snapshot().Registrations()[0].ID));
        for (const auto& row : rows) {
            const auto got = store->Create(row);
            EXPECT_TRUE(got) << got.error().Message();
            stored.push_back(*got);
        }
    }

    // Gives the stored rows in the order of indexes, not in row order, so an expected listing
    // states its sorting too. An index past the end throws from at().
    std::vector<models::Registration> pick(const std::vector<std::size_t>& indexes) const {
        std::vector<models::Registration> out;
        for (const std::size_t i : indexes)
            out.push_back(stored.at(i));
        return out;
    }

    // Declared before store because members are initialized in declaration order and the store
    // takes its time source from this clock.
    ManualClock clock;
    std::shared_ptr<MemoryStore> store;
    std::vector<models::Registration> stored;
};

// Rows 0, 2 and 6 share one time to show how ties are kept. Rows 4 and 3 fall on the same day, at
// midnight and at noon, and are listed here against time order, so that sorting has to swap them.
const std::vector<models::Registration> sevenRows = {
    {.RegisteredAt = "1989-05-17T08:30:00Z",
     .Gender = "female",
     .Location = "Tórshavn",
     .AbuseType = "physical",
     .Status = "new"},
    {.RegisteredAt = "1988-01-01T00:00:00Z",
     .Gender = "male",
     .Location = "Klaksvík",
     .AbuseType = "sexual",
     .Status = "open"},
    {.RegisteredAt = "1989-05-17T08:30:00Z",
     .Gender = "non_binary",
     .Location = "Tórshavn",
     .AbuseType = "psychological",
     .Status = "referred"},
    {.RegisteredAt = "1990-02-03T12:00:00Z",
     .Gender = "female",
     .Location = "Øravíkarlíð",
     .AbuseType = "physical",
     .Status = "closed"},
    {.RegisteredAt = "1990-02-03T00:00:00Z",
     .Gender = "unknown",
     .Location = "Hoyvík",
     .AbuseType = "digital",
     .Status = "new"},
    {.RegisteredAt = "1991-12-31T23:59:58Z",
     .Gender = "female",
     .Location = "Akrar",
     .AbuseType = "economic",
     .Status = "open"},
    {.RegisteredAt = "1989-05-17T08:30:00Z",
     .Gender = "female",
     .Location = "Argir",
     .AbuseType = "physical",
     .Status = "new"},
};

// By time, ties in row order: 1, then 0, 2 and 6 at the same time, 4, 3, 5.
const std::vector<std::size_t> allByTime = {1, 0, 2, 6, 4, 3, 5};

TEST(ApplyFilter, KeepsRowsMatchingEveryCriterion) {
    Fixture f(sevenRows);

    struct Case {
        std::string_view name;
        models::RegistrationFilter filter;
        std::vector<std::size_t> want;
    };

    // Bounds are inclusive and compared as instants. A To of 1990-02-03 means that day's midnight,
    // so row 4 at 00:00 stays and row 3 at 12:00 goes; a From of 13:00+01:00 is 12:00Z, so row 3
    // stays. Place, type, gender and status must match whole after trimming and folding case,
    // while a search may match any part of the row's text.
    const Case cases[] = {
        {"empty filter keeps all by time", {}, allByTime},
        {"place in capitals", {.Location = "TÓRSHAVN"}, {0, 2}},
        {"place with spaces around", {.Location = " tórshavn\t"}, {0, 2}},
        {"part of a place", {.Location = "Tórs"}, {}},
        {"place of spaces only means any", {.Location = "   "}, allByTime},
        {"unknown gender is no error", {.Gender = "x"}, {}},
        {"gender with spaces", {.Gender = " FEMALE "}, {0, 6, 3, 5}},
        {"abuse type and gender", {.AbuseType = "Physical", .Gender = "female"}, {0, 6, 3}},
        {"status", {.Status = "closed"}, {3}},
        {"every text criterion",
         {.Location = "argir", .AbuseType = "physical", .Gender = "female", .Status = "new"},
         {6}},
        {"search in a place", {.Search = "tórs"}, {0, 2}},
        {"search folds accented capitals", {.Search = "ØRAVÍK"}, {3}},
        {"search across neighbouring fields", {.Search = "physical female"}, {0, 6, 3}},
        {"search across status after gender", {.Search = "unknown new"}, {4}},
        {"search ignores the time", {.Search = "1989-05-17t08:30:00z"}, {}},
        {"search combined with status", {.Status = "new", .Search = "physical"}, {0, 6}},
        {"from and to at one row's time",
         {.From = at("1990-02-03T12:00:00Z"),
          .To = at("1990-02-03T12:00:00Z"),
          .HasFrom = true,
          .HasTo = true},
         {3}},
        {"from later than to",
         {.From = at("1990-02-03T12:00:01Z"),
          .To = at("1990-02-03T12:00:00Z"),
          .HasFrom = true,
          .HasTo = true},
         {}},
        {"to at midnight keeps that midnight and drops the day after it",
         {.To = *base::ParseDate("1990-02-03"), .HasTo = true},
         {1, 0, 2, 6, 4}},
        {"bounds compare as instants whatever their offset",
         {.From = at("1990-02-03T13:00:00+01:00"), .HasFrom = true},
         {3, 5}},
        {"bounds inside a second",
         {.From = at("1989-05-17T08:29:59.5Z"),
          .To = at("1989-05-17T08:30:00.5Z"),
          .HasFrom = true,
          .HasTo = true},
         {0, 2, 6}},
        {"a bound without its flag is ignored",
         {.From = at("1991-01-01T00:00:00Z"), .To = at("1988-06-01T00:00:00Z")},
         allByTime},
        {"time range and place",
         {.Location = "tórshavn", .To = at("1989-12-31T00:00:00Z"), .HasTo = true},
         {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors checks the order and every field of the rows, not just which
        // rows were kept.
        EXPECT_EQ(f.store->List(c.filter), f.pick(c.want));
    }
}

TEST(ApplyFilter, SearchFindsPartOfAnIdentifier) {
    Fixture f(sevenRows);
    const std::string part = f.stored[3].ID.substr(9, 14);  // "xxxx-4xxx-yxxx"
    std::string upper = part;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        // toupper is undefined for negative values other than EOF, hence the step through unsigned
        // char.
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    EXPECT_EQ(f.store->List({.Search = part}), f.pick({3}));
    EXPECT_EQ(f.store->List({.Search = upper}), f.pick({3}));
}

TEST(ApplyFilter, SearchRunsAcrossTheIdAndNamesWithSpaces) {
    // The search text of a row is "<id> innan glyvur digital unknown open":
    // a search may start inside the id or inside a name that holds a space.
    Fixture f({
        {.RegisteredAt = "1990-01-01T00:00:00Z",
         .Gender = "unknown",
         .Location = "Innan Glyvur",
         .AbuseType = "digital",
         .Status = "open"},
        {.RegisteredAt = "1990-01-02T00:00:00Z",
         .Gender = "unknown",
         .Location = "Glyvrar",
         .AbuseType = "digital",
         .Status = "open"},
    });
    // The id has 36 characters, so this takes the last three, at positions 33 to 35. The searches
    // below add the space that follows the id in the search text.
    const std::string idEnd = f.stored[0].ID.substr(33);

    struct Case {
        std::string name;
        std::string search;
        std::vector<std::size_t> want;
    };

    // Spaces inside a search count exactly: "digital  unknown" with two spaces finds nothing,
    // since fields are joined by one. Text past the status cannot match either, because the status
    // comes last.
    const Case cases[] = {
        {"the part of a name after its space", "glyvur digital", {0}},
        {"a name's space inside the search", "nan glyvur dig", {0}},
        {"from the id's end into the place", idEnd + " innan glyvur", {0}},
        {"from the id's end to the status", idEnd + " innan glyvur digital unknown open", {0}},
        {"the id's end with another place", idEnd + " glyvrar", {}},
        {"past the last field", "unknown open x", {}},
        {"a space that stands nowhere", "digital  unknown", {}},
        {"both rows through their shared fields", "digital unknown open", {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.store->List({.Search = c.search}), f.pick(c.want));
    }
}

TEST(ApplyFilter, PagesTheSortedRows) {
    Fixture f(sevenRows);
    // With a limit of 1 and this offset, a signed sum of the two would overflow; the listing must
    // still come out empty.
    constexpr auto most = std::numeric_limits<std::int64_t>::max();

    struct Case {
        std::string_view name;
        models::RegistrationFilter filter;
        std::vector<std::size_t> want;
    };

    // Paging works on the filtered and sorted rows. Offset 2 with limit 3 skips 1 and 0 of
    // allByTime and gives 2, 6, 4. The female rows are 0, 6, 3, 5 by time, so offset 1 with limit
    // 2 gives 6, 3, and offset 4 leaves nothing.
    const Case cases[] = {
        {"limit 0 is no limit", {.Limit = 0}, allByTime},
        {"negative limit is no limit", {.Limit = -4}, allByTime},
        {"limit of exactly the rows", {.Limit = 7}, allByTime},
        {"limit past the rows", {.Limit = most}, allByTime},
        {"limit cuts", {.Limit = 2}, {1, 0}},
        {"negative offset is none", {.Limit = 2, .Offset = -5}, {1, 0}},
        {"offset then limit", {.Limit = 3, .Offset = 2}, {2, 6, 4}},
        {"offset to the last row", {.Offset = 6}, {5}},
        {"offset equal to the rows", {.Offset = 7}, {}},
        {"offset past the rows", {.Limit = 1, .Offset = most}, {}},
        {"paging after filtering", {.Gender = "female", .Limit = 2, .Offset = 1}, {6, 3}},
        {"offset equal to the kept rows", {.Gender = "female", .Offset = 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.store->List(c.filter), f.pick(c.want));
    }
}

TEST(ApplyFilter, OffsetTenLimitFiveGivesRowsElevenToFifteen) {
    ManualClock clock(StartTime());
    auto store = NewMemoryStore(546, 1h, clock.Source());
    const auto all = store->List({});
    ASSERT_EQ(all.size(), 546u);
    const auto page = store->List({.Limit = 5, .Offset = 10});
    // The end of the range is exclusive: positions 10 to 14 are the eleventh to the fifteenth row.
    EXPECT_EQ(page, std::vector(all.begin() + 10, all.begin() + 15));
}

TEST(ApplyFilter, ViewGivesTheRowsOfListAndTheirJSON) {
    Fixture f(sevenRows);
    // The last three filters list no rows, one by its criterion and two by offsets at and past the
    // seven rows. They check that an empty view still gives "[]".
    const models::RegistrationFilter filters[] = {
        {},           {.Gender = "female"},    {.Limit = 2, .Offset = 3},
        {.Limit = 7}, {.Location = "nowhere"}, {.Offset = 7},
        {.Offset = 9}};
    for (const auto& filter : filters) {
        const auto rows = f.store->List(filter);
        const auto view = f.store->ListView(filter);
        EXPECT_EQ(view.Size(), rows.size());
        EXPECT_EQ(view.Registrations(), rows);

        // The expected array is joined by hand from each row's own JSON, with a comma before every
        // row but the first, so the view's text must equal it byte for byte.
        std::string want = "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0)
                want += ',';
            want += json::Marshal(rows[i]);
        }
        want += "]";
        EXPECT_EQ(*view.JSON(), want);
    }
}

// The listing rules applied the plain way: filter in row order, stable sort
// by time text, then page. total, when given, is set to the rows kept before
// paging.
std::vector<models::Registration> reference(const std::vector<models::Registration>& rows,
                                            const models::RegistrationFilter& f,
                                            std::size_t* total = nullptr) {
    // Only the criteria are trimmed; row fields are just lowercased below. A criterion of spaces
    // alone becomes empty and so counts as not given.
    const auto fold = [](std::string_view s) { return base::ToLower(base::TrimSpace(s)); };
    const std::string location = fold(f.Location), abuseType = fold(f.AbuseType),
                      gender = fold(f.Gender), status = fold(f.Status), search = fold(f.Search);
    std::vector<models::Registration> kept;
    for (const auto& r : rows) {
        if (!location.empty() && base::ToLower(r.Location) != location)
            continue;
        if (!abuseType.empty() && base::ToLower(r.AbuseType) != abuseType)
            continue;
        if (!gender.empty() && base::ToLower(r.Gender) != gender)
            continue;
        if (!status.empty() && base::ToLower(r.Status) != status)
            continue;
        // A row's time is parsed only when a bound is in force. A time that does not parse then
        // drops the row, and a time equal to a bound keeps it.
        if (f.HasFrom || f.HasTo) {
            const auto t = base::ParseRFC3339(r.RegisteredAt);
            if (!t || (f.HasFrom && *t < f.From) || (f.HasTo && *t > f.To))
                continue;
        }
        if (!search.empty()) {
            // Single spaces join the fields, which lets a search such as "physical female" run
            // from one field into the next. The time is left out, so it cannot be searched.
            const std::string text = base::ToLower(r.ID + " " + r.Location + " " + r.AbuseType +
                                                   " " + r.Gender + " " + r.Status);
            if (text.find(search) == std::string::npos)
                continue;
        }
        kept.push_back(r);
    }
    // The stable sort keeps rows with equal times in row order. Comparing the text gives time
    // order only while all times are written in one UTC form of the same width, as in
    // "1989-05-17T08:30:00Z" before "1990-02-03T00:00:00Z".
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.RegisteredAt < b.RegisteredAt; });
    // Set before paging, so it is filled in even when the offset below returns early with no rows.
    if (total != nullptr)
        *total = kept.size();
    // Zero and negative offsets skip nothing. The sign is tested before the cast, as a negative
    // value would turn into a huge unsigned one, and the size check keeps begin() + Offset inside
    // the vector.
    if (f.Offset > 0) {
        if (static_cast<std::uint64_t>(f.Offset) >= kept.size())
            return {};
        kept.erase(kept.begin(), kept.begin() + f.Offset);
    }
    // A limit of zero or less leaves the rows alone, and one at or above the count must not reach
    // resize, which would add blank rows.
    if (f.Limit > 0 && static_cast<std::uint64_t>(f.Limit) < kept.size())
        kept.resize(f.Limit);
    return kept;
}

TEST(ApplyFilter, AgreesWithThePlainRulesOnALargeStore) {
    ManualClock clock(StartTime());
    auto store = NewMemoryStore(5000, 1h, clock.Source());
    std::mt19937_64 gen(11);
    // Created rows share times with sample rows, so ties between rows far
    // apart in row order are common; replaced and deleted rows shuffle the rest.
    auto rows = store->Snapshot().Registrations();
    // The ids come from the snapshot taken before the loop, so a later turn may pick a row that is
    // already deleted. Replace still has to report success then, and the result of Delete is not
    // looked at.
    for (int i = 0; i < 300; ++i) {
        auto input = rows[gen() % rows.size()];
        input.ID.clear();
        ASSERT_TRUE(store->Create(input));
        ASSERT_TRUE(store->Replace(rows[gen() % rows.size()].ID, input));
        store->Delete(rows[gen() % rows.size()].ID);
    }
    // Taken again after the writes, since reference needs the store's present rows in their
    // present order.
    rows = store->Snapshot().Registrations();

    // Repeated empty entries raise the odds of no criterion: half the statuses and three of the
    // eight searches are empty. Without them, most combined filters would keep few rows or none.
    const std::string_view locations[] = {"", "TÓRSHAVN", "akrar", " Klaksvík ", "Tórs", "x"};
    const std::string_view abuseTypes[] = {"", "physical", " Digital", "verbal"};
    const std::string_view genders[] = {"", "female", " MALE", "x"};
    const std::string_view statuses[] = {"", "", "new", "CLOSED"};
    const std::string_view searches[] = {"", "", "", "tórs", "physical female", "a", "vík", "-4"};
    const std::int64_t limits[] = {0, -1, 1, 5, 50, 100000};
    const std::int64_t offsets[] = {0, -3, 1, 10, 100, 6000};
    const auto any = [&](const auto& list) { return list[gen() % std::size(list)]; };
    const auto randomTime = [&] {
        // 126230400 seconds are 1461 days, the four years from 1988 through 1991 with one leap
        // day. Half the draws get an extra half second, to place bounds between whole seconds.
        return sys_days{1988y / January / 1} + seconds(gen() % 126230400) +
               milliseconds(gen() % 2 ? 0 : 500);
    };
    for (int i = 0; i < 300; ++i) {
        // Both bounds are always filled in but each flag is set in about one of three draws, so a
        // bound without its flag is tested all along. From may also be later than To, which must
        // give no rows.
        models::RegistrationFilter filter{.Location = std::string(any(locations)),
                                          .AbuseType = std::string(any(abuseTypes)),
                                          .Gender = std::string(any(genders)),
                                          .Status = std::string(any(statuses)),
                                          .Search = std::string(any(searches)),
                                          .From = randomTime(),
                                          .To = randomTime(),
                                          .HasFrom = gen() % 3 == 0,
                                          .HasTo = gen() % 3 == 0,
                                          .Limit = any(limits),
                                          .Offset = any(offsets)};
        SCOPED_TRACE(i);
        ASSERT_EQ(store->List(filter), reference(rows, filter));
    }
}

// Random stores and random filters, compared with the plain rules: rows
// created, replaced and deleted after the sample (some crowded into one
// stretch of time, so that chunks of the listing order split and merge),
// criteria in mixed letter case or naming nothing, time bounds with offsets
// and on rows' exact times, searches cut out of rows' search texts (across
// field boundaries, into ids), offsets past the end and all kinds of limits.
class RandomListings {
public:
    explicit RandomListings(std::uint64_t seed)
        : gen(seed) {}

    // A store of about size sample rows, then writes of every kind.
    std::shared_ptr<MemoryStore> Store(std::int64_t size) {
        auto store = NewMemoryStore(size, 1h, clock.Source());
        auto rows = store->Snapshot().Registrations();
        // The writes grow with the store: 4500 rows give 1125 plus 0 to 399 writes, and a store of
        // one row still gets up to 399.
        const int writes = static_cast<int>(gen() % 400) + static_cast<int>(rows.size() / 4);
        // Half the created rows land in one hour, so one chunk takes them all.
        const auto crowded = sys_days{1989y / May / 17} + hours(gen() % 24);
        for (int i = 0; i < writes; ++i) {
            // The reference points into rows and is good only until rows is read again at the end
            // of a turn.
            const auto pick = [&]() -> const models::Registration& {
                return rows[gen() % rows.size()];
            };
            // With no rows left, a create is forced, because pick would take a remainder by zero.
            // Otherwise creates are drawn twice as often as replaces or deletes, so the store
            // tends to grow.
            switch (rows.empty() ? 0 : gen() % 4) {
                case 0:
                case 1: {
                    auto input = randomRecord(rows, crowded);
                    const auto made = store->Create(input);
                    EXPECT_TRUE(made) << made.error().Message();
                    break;
                }
                case 2:
                    // The id may be gone by now; then nothing changes.
                    EXPECT_TRUE(store->Replace(pick().ID, randomRecord(rows, crowded)));
                    break;
                default:
                    // The row may already have been deleted since the last snapshot, so the result
                    // is not checked.
                    store->Delete(pick().ID);
            }
            // Between snapshots, new rows cannot be picked and deleted ones still can. Reading
            // again every 25 writes brings created rows into play and spares a full copy on each
            // turn.
            if (i % 25 == 0)
                rows = store->Snapshot().Registrations();
        }
        return store;
    }

    models::RegistrationFilter Filter(const std::vector<models::Registration>& rows) {
        models::RegistrationFilter f;
        f.Location = criterion(models::FaroeLocations);
        f.AbuseType = criterion(models::AbuseCategories);
        f.Gender = criterion(models::Genders);
        f.Status = criterion(models::Statuses);
        // Half the filters search for a piece of a real row, which finds at least that row unless
        // another criterion drops it. Of the rest, one in eight takes a fixed text and the others
        // do not search.
        if (!rows.empty() && gen() % 2 == 0)
            f.Search = searchFrom(rows[gen() % rows.size()]);
        else if (gen() % 8 == 0)
            f.Search = std::string(oneOf({"tórs", "physical female", "a", "vík ", "zz", "-4"}));
        f.HasFrom = gen() % 3 == 0;
        f.HasTo = gen() % 3 == 0;
        f.From = bound(rows);
        f.To = bound(rows);
        // Offsets and limits are drawn around the count of all rows, not of the kept ones, so with
        // criteria set an offset of n / 2 can already lie past the end.
        const std::int64_t n = static_cast<std::int64_t>(rows.size());
        f.Offset = oneOf<std::int64_t>({0, 0, -2, 1, 3, 49, n / 2, n, n + 5});
        f.Limit = oneOf<std::int64_t>({0, 0, -1, 1, 7, 50, n});
        return f;
    }

private:
    // A value listed twice is drawn twice as often, which callers use to favour zero. The list
    // must not be empty, or the remainder is taken by zero.
    template <class T>
    T oneOf(std::initializer_list<T> list) {
        return list.begin()[gen() % list.size()];
    }

    std::string_view oneOf(std::initializer_list<std::string_view> list) {
        return list.begin()[gen() % list.size()];
    }

    // text with each ASCII letter in a random case.
    std::string mixCase(std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            // Letters are only ever raised, so callers pass lowercase text when they want a true
            // mix. The bytes of a letter such as "ó" lie outside a to z and are left whole.
            if (gen() % 2 == 0 && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }

    template <class List>
    std::string criterion(const List& list) {
        const std::string_view entry = list[gen() % list.size()];
        // Three of the eight draws name the entry in full, differing in case or outer spaces. Draw
        // 2 cuts it to its first half, and the other four, spaces alone or nothing, set no
        // criterion.
        switch (gen() % 8) {
            case 0:
                return mixCase(base::ToLower(entry));
            case 1:
                return " " + std::string(entry) + "\t";
            case 2:
                return std::string(entry.substr(0, entry.size() / 2));  // names nothing
            case 3:
                return "   ";
            case 4:
                return std::string(entry);
            default:
                return "";
        }
    }

    // A piece of row's search text: anywhere, of any length, sometimes in
    // mixed case or with spaces around it.
    std::string searchFrom(const models::Registration& row) {
        // Built in the same layout as the search text in reference, so that a piece cut from it
        // really occurs in the row.
        const std::string text = base::ToLower(row.ID + " " + row.Location + " " + row.AbuseType +
                                               " " + row.Gender + " " + row.Status);
        std::size_t from = gen() % text.size();
        std::size_t length = 1 + gen() % 24;
        if (gen() % 3 == 0) {
            // Starts at 31 to 36, where 36 is the space after the id. From 34 with length 5, for
            // instance, the piece holds the id's last two characters, the space and two bytes of
            // the place.
            from = 36 - std::min<std::size_t>(36, gen() % 6);  // across the end of the id
            length = 2 + gen() % 12;
        }
        // Keep whole UTF-8 sequences: step off continuation bytes.
        const auto isContinuation = [&](std::size_t i) {
            // A continuation byte has the top bits 10, which the mask 0xC0 leaves as 0x80. The
            // size check lets the end position equal text.size() without reading past the text.
            return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        };
        while (isContinuation(from))
            --from;
        // Taken after from has settled, then moved forward over continuation bytes. If from stands
        // on the first byte of "ó" and length is 1, the end moves on by one and the piece is the
        // whole letter, never half of it.
        std::size_t to = std::min(text.size(), from + length);
        while (isContinuation(to))
            ++to;
        std::string piece = text.substr(from, to - from);
        if (gen() % 4 == 0)
            piece = mixCase(piece);
        // Outer spaces are trimmed from a search, so the padded piece must find the same rows as
        // the bare one.
        if (gen() % 6 == 0)
            piece = "  " + piece + " ";
        return piece;
    }

    // A bound: a row's exact time, possibly written with an offset, or any
    // instant around the sample's years, sometimes with a fraction.
    base::Time bound(const std::vector<models::Registration>& rows) {
        if (!rows.empty() && gen() % 2 == 0) {
            const auto exact = *base::ParseRFC3339(rows[gen() % rows.size()].RegisteredAt);
            // Half of these fall exactly on a row's time, where the inclusive comparison matters,
            // and the rest one second to either side of it.
            return exact + seconds(oneOf<int>({0, 0, -1, 1}));
        }
        if (gen() % 3 == 0) {
            // Each text must be one ParseInputTime accepts, as the result is dereferenced. The
            // first is 08:30Z on its day once the offset is taken off, and the bare date checks
            // that form of input too.
            const std::string text =
                oneOf({"1989-05-17T10:30:00+02:00", "1990-01-01", "1988-12-31T23:59:59.5-01:30",
                       "1991-06-30T00:00:00Z", "1989-05-17T03:00:00-07:00"});
            return *models::ParseInputTime(text);
        }
        // The span runs from December 1987 to the end of May 1992, so some bounds lie before or
        // after 1988 to 1991 altogether.
        return sys_days{1987y / December / 1} + seconds(gen() % 142000000) +
               milliseconds(gen() % 2 ? 0 : 250);
    }

    // A valid record in the input's letter case: a copy of a row's time now
    // and then, so that ties span row order, else a time in the crowded hour
    // or anywhere.
    models::Registration randomRecord(const std::vector<models::Registration>& rows,
                                      base::Time crowded) {
        models::Registration r;
        r.Gender = mixCase(models::Genders[gen() % models::Genders.size()]);
        r.Location = std::string(models::FaroeLocations[gen() % models::FaroeLocations.size()]);
        r.AbuseType = mixCase(models::AbuseCategories[gen() % models::AbuseCategories.size()]);
        r.Status = mixCase(models::Statuses[gen() % models::Statuses.size()]);
        // About a quarter of the records copy a row's time and half fall in the crowded hour, at
        // one of its 3600 seconds. The default is a single instant, 02:06:07Z once its offset is
        // taken off, so those records all tie with each other.
        switch (gen() % 4) {
            case 0:
                if (!rows.empty()) {
                    r.RegisteredAt = rows[gen() % rows.size()].RegisteredAt;
                    break;
                }
                // Without rows there is no time to copy, so the record joins the crowded hour.
                [[fallthrough]];
            case 1:
            case 2:
                r.RegisteredAt = base::FormatRFC3339(crowded + seconds(gen() % 3600));
                break;
            default:
                r.RegisteredAt = "1990-03-04T05:06:07+03:00";
        }
        return r;
    }

    // Every draw comes from this one generator, so the seed and the order of calls settle the
    // sequence. An added or removed draw changes all that follow it.
    std::mt19937_64 gen;
    ManualClock clock{StartTime()};
};

TEST(ApplyFilter, AgreesWithThePlainRulesOnRandomStores) {
    const std::uint64_t firstSeed = 20261220;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomListings random(seed);
        // One size for each of the six seeds, picked by the seed's distance from the first; a
        // change in the number of seeds needs a matching change here.
        const std::int64_t sizes[] = {1, 40, 700, 2500, 3000, 4500};
        const auto store = random.Store(sizes[seed - firstSeed]);
        // One snapshot serves all 120 filters because nothing writes to the store after this
        // point.
        const auto rows = store->Snapshot().Registrations();
        for (int i = 0; i < 120; ++i) {
            const auto filter = random.Filter(rows);
            std::size_t total = 0;
            const auto want = reference(rows, filter, &total);
            const auto page = store->ListView(filter);
            // The whole filter is printed on failure, since the seed and the index alone do not
            // show which criterion went wrong.
            ASSERT_EQ(page.Registrations(), want)
                << "filter " << i << ": location '" << filter.Location << "' abuse type '"
                << filter.AbuseType << "' gender '" << filter.Gender << "' status '"
                << filter.Status << "' search '" << filter.Search << "' from "
                << (filter.HasFrom ? base::FormatRFC3339(filter.From) : "-") << " to "
                << (filter.HasTo ? base::FormatRFC3339(filter.To) : "-") << " offset "
                << filter.Offset << " limit " << filter.Limit;
            // The total counts the rows kept before paging, so it stays the same when the offset
            // lies past the end and the page is empty.
            ASSERT_EQ(page.Total(), total) << "filter " << i;
        }
    }
}

}  // namespace
}  // namespace quorvel::store
