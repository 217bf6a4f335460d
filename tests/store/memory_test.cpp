#include "store/memory.hpp"

#include "json/write.hpp"
#include "store/clock.hpp"
#include "store/internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::store {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::StartTime;

models::Registration values(models::Registration r) {
    r.ID.clear();
    return r;
}

std::vector<models::Registration> valuesOf(const std::vector<models::Registration>& rows) {
    std::vector<models::Registration> out;
    for (const auto& r : rows)
        out.push_back(values(r));
    return out;
}

std::vector<std::string> idsOf(const std::vector<models::Registration>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.ID);
    return out;
}

const models::Registration validInput{
    .Gender = "male", .Location = "Hoyvík", .AbuseType = "digital"};

// A store with a hand-moved clock and a long interval unless a test says.
struct Fixture {
    explicit Fixture(std::int64_t size, base::Duration interval = 1h)
        : clock(StartTime())
        , store(NewMemoryStore(size, interval, clock.Source())) {}

    std::vector<models::Registration> rows() { return store->Snapshot().Registrations(); }

    ManualClock clock;
    std::shared_ptr<MemoryStore> store;
};

TEST(NewMemoryStore, RaisesSizeAndIntervalToTheirFloors) {
    struct Case {
        std::int64_t size;
        base::Duration interval;
        std::size_t wantRows;
        base::Duration wantInterval;
    };

    const Case cases[] = {
        {0, 0s, 546, 10min},          {-3, -1s, 546, 10min}, {5, 500ms, 5, 10min},
        {5, 999'999'999ns, 5, 10min}, {5, 1s, 5, 1s},        {2, 1h, 2, 1h},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Fixture f(c.size, c.interval);
        const auto snapshot = f.store->Snapshot();
        EXPECT_EQ(snapshot.Count(), c.wantRows);
        EXPECT_EQ(f.store->ResetInterval(), c.wantInterval);
        EXPECT_EQ(snapshot.LastReset(), StartTime());
        EXPECT_EQ(snapshot.NextReset(), StartTime() + c.wantInterval);
    }
}

TEST(NewMemoryStore, HoldsTheSampleAtOnce) {
    Fixture f(130);
    const auto rows = f.rows();
    const auto sample = generateBaseDataset(130);
    EXPECT_EQ(valuesOf(rows), valuesOf(sample));
    EXPECT_EQ(rows[0].Location, "Akrar");
}

TEST(MemoryStore, ResetsOnlyWhenTheClockIsPastTheDeadline) {
    Fixture f(3, 1s);
    const auto before = f.rows();

    f.clock.Advance(1s);  // exactly at the deadline: not due
    EXPECT_TRUE(f.store->Get(before[0].ID));
    EXPECT_EQ(f.store->Snapshot().LastReset(), StartTime());

    f.clock.Advance(1ns);
    EXPECT_FALSE(f.store->Get(before[0].ID));
    const auto after = f.store->Snapshot();
    EXPECT_EQ(after.LastReset(), StartTime() + 1s + 1ns);
    EXPECT_EQ(after.NextReset(), StartTime() + 2s + 1ns);
    EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(before));
    const auto oldIDs = idsOf(before);
    for (const auto& id : idsOf(after.Registrations()))
        EXPECT_EQ(std::count(oldIDs.begin(), oldIDs.end(), id), 0);
}

TEST(MemoryStore, DeadlineCountsFromTheResetThatRan) {
    Fixture f(2, 1s);
    f.clock.Advance(5s);  // a quiet spell well past the first deadline
    const auto late = f.store->Snapshot();
    EXPECT_EQ(late.LastReset(), StartTime() + 5s);
    EXPECT_EQ(late.NextReset(), StartTime() + 6s);

    const std::string id = late.Registrations()[0].ID;
    f.clock.Advance(1s);
    EXPECT_TRUE(f.store->Get(id));
    f.clock.Advance(1ns);
    EXPECT_FALSE(f.store->Get(id));
}

TEST(MemoryStore, EveryOperationRunsADueResetFirst) {
    struct Case {
        std::string_view name;
        // Runs the operation with an id from before the deadline; returns
        // whether it still found that id.
        std::function<bool(MemoryStore&, const std::string&)> run;
    };

    const Case cases[] = {
        {"Snapshot",
         [](MemoryStore& s, const std::string& id) {
             const auto ids = idsOf(s.Snapshot().Registrations());
             return std::find(ids.begin(), ids.end(), id) != ids.end();
         }},
        {"List",
         [](MemoryStore& s, const std::string& id) { return !s.List({.Search = id}).empty(); }},
        {"ListView", [](MemoryStore& s,
                        const std::string& id) { return s.ListView({.Search = id}).Size() > 0; }},
        {"Get", [](MemoryStore& s, const std::string& id) { return bool(s.Get(id)); }},
        {"Replace",
         [](MemoryStore& s, const std::string& id) {
             const auto got = s.Replace(id, validInput);
             return got && got->has_value();
         }},
        {"Delete",
         [](MemoryStore& s, const std::string& id) {
             const auto got = s.Delete(id);
             return got && *got;
         }},
        {"Create",
         [](MemoryStore& s, const std::string& id) {
             EXPECT_TRUE(s.Create(validInput));
             return bool(s.Get(id));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(4, 1s);
        const std::string id = f.rows()[2].ID;
        // A created row too must be gone after the reset.
        const auto created = f.store->Create(validInput);
        ASSERT_TRUE(created);
        f.clock.Advance(2s);
        EXPECT_FALSE(c.run(*f.store, id));
        EXPECT_FALSE(f.store->Get(created->ID));
        EXPECT_EQ(f.store->Snapshot().LastReset(), StartTime() + 2s);
    }
}

TEST(MemoryStore, ResetBringsTheSampleBackWhenever) {
    Fixture f(6);
    const auto sample = f.rows();
    ASSERT_TRUE(f.store->Create(validInput));
    ASSERT_TRUE(*f.store->Delete(sample[1].ID));
    ASSERT_TRUE(*f.store->Delete(sample[4].ID));
    ASSERT_TRUE(f.store->Replace(sample[0].ID, validInput));

    f.clock.Advance(1min);  // long before the deadline: an explicit reset still runs
    f.store->Reset();
    const auto after = f.store->Snapshot();
    EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(sample));
    EXPECT_FALSE(f.store->Get(sample[0].ID));
    EXPECT_EQ(after.LastReset(), StartTime() + 1min);
    EXPECT_EQ(after.NextReset(), StartTime() + 1h + 1min);
}

TEST(MemoryStore, CreateNormalisesAndAppendsUnderANewID) {
    Fixture f(3);
    const auto got = f.store->Create({.ID = "mine",
                                      .Gender = " FEMALE",
                                      .Location = "tórshavn",
                                      .AbuseType = "PHYSICAL",
                                      .Status = "Open"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->ID, "mine");
    EXPECT_EQ(got->ID.size(), 36u);
    EXPECT_EQ(values(*got), (models::Registration{.RegisteredAt = "2024-05-06T07:08:09Z",
                                                  .Gender = "female",
                                                  .Location = "Tórshavn",
                                                  .AbuseType = "physical",
                                                  .Status = "open"}));
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.back(), *got);
    EXPECT_EQ(f.store->Get(got->ID), *got);
    EXPECT_FALSE(f.store->Get("mine"));

    // Every created row gets an identifier no other row has.
    std::set<std::string> ids;
    for (const auto& row : rows)
        ids.insert(row.ID);
    for (int i = 0; i < 50; ++i) {
        const auto more = f.store->Create(validInput);
        ASSERT_TRUE(more);
        EXPECT_TRUE(ids.insert(more->ID).second) << more->ID;
    }
    EXPECT_EQ(f.store->Snapshot().Count(), ids.size());
}

TEST(MemoryStore, InvalidInputChangesNothing) {
    Fixture f(3);
    const std::string id = f.rows()[1].ID;
    const auto before = f.store->Snapshot();

    const auto created = f.store->Create({.Location = "Torshavn", .AbuseType = "physical"});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message(),
              "location must be one of the allowed Faroese towns/villages");

    const auto replaced = f.store->Replace(id, {.Location = "Akrar"});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().Message(), "abuse_type must be one of the allowed categories");

    // Validation comes before the lookup.
    const auto missing = f.store->Replace("no-such-id", {.Gender = "x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "gender must be one of: female, male, non_binary, unknown");

    EXPECT_EQ(f.store->Snapshot().Version(), before.Version());
}

TEST(MemoryStore, ReplaceKeepsPathIdAndPosition) {
    Fixture f(5);
    const auto before = f.rows();
    f.clock.Advance(30s);
    const auto got = f.store->Replace(
        before[2].ID, {.ID = before[0].ID, .Location = "KLAKSVÍK", .AbuseType = "threats"});
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    // The whole record is replaced: missing fields take their defaults, not
    // the row's former values.
    const models::Registration want{.ID = before[2].ID,
                                    .RegisteredAt = "2024-05-06T07:08:39Z",
                                    .Gender = "unknown",
                                    .Location = "Klaksvík",
                                    .AbuseType = "threats",
                                    .Status = "new"};
    EXPECT_EQ(**got, want);

    auto expected = before;
    expected[2] = want;
    EXPECT_EQ(f.rows(), expected);
}

TEST(MemoryStore, ReplaceOfAnUnknownIdFindsNothing) {
    Fixture f(3);
    const auto before = f.store->Snapshot();
    const auto got = f.store->Replace("no-such-id", validInput);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(f.store->Snapshot().Version(), before.Version());
}

TEST(MemoryStore, DeleteKeepsTheOtherRowsInOrder) {
    Fixture f(5);
    auto rows = f.rows();
    EXPECT_TRUE(*f.store->Delete(rows[2].ID));
    EXPECT_FALSE(*f.store->Delete(rows[2].ID));
    rows.erase(rows.begin() + 2);
    EXPECT_EQ(f.rows(), rows);
}

TEST(MemoryStore, EmptiedStoreStaysEmptyUntilReset) {
    Fixture f(3);
    for (const auto& row : f.rows())
        ASSERT_TRUE(*f.store->Delete(row.ID));
    EXPECT_EQ(f.store->Snapshot().Count(), 0u);
    EXPECT_TRUE(f.store->List({}).empty());

    const auto created = f.store->Create(validInput);
    ASSERT_TRUE(created);
    EXPECT_EQ(f.rows(), std::vector{*created});
    f.store->Reset();
    EXPECT_EQ(f.store->Snapshot().Count(), 3u);
}

TEST(MemoryStore, GetMatchesIdsExactly) {
    Fixture f(3);
    const auto rows = f.rows();
    std::string upper = rows[1].ID;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    EXPECT_EQ(f.store->Get(rows[1].ID), rows[1]);
    EXPECT_FALSE(f.store->Get(upper));
    EXPECT_FALSE(f.store->Get(rows[1].ID.substr(0, 35)));
    EXPECT_FALSE(f.store->Get(""));
}

TEST(MemoryStore, SnapshotsNeverChangeUnderTheirHolder) {
    Fixture f(4);
    const auto held = f.store->Snapshot();
    const auto before = held.Registrations();
    ASSERT_TRUE(f.store->Create(validInput));
    ASSERT_TRUE(*f.store->Delete(before[0].ID));
    ASSERT_TRUE(f.store->Replace(before[1].ID, validInput));
    f.store->Reset();
    EXPECT_EQ(held.Registrations(), before);
}

TEST(MemoryStore, AThreadThatStoppedReadingLetsReplacedRowsGo) {
    Fixture f(4);
    // A reader thread caches the rows it read and then goes idle. It stays
    // alive until the end, so that its thread-local cache is not simply
    // destroyed with it.
    std::weak_ptr<const Dataset> old;
    std::promise<bool> keptWhileCurrent;
    std::promise<void> written;
    std::promise<void> forgot;
    std::promise<void> checked;
    std::thread reader([&] {
        old = watchDataset(f.store->Snapshot());
        f.store->ForgetOldRows();  // nothing newer yet: the cache stays
        keptWhileCurrent.set_value(!old.expired());
        written.get_future().wait();
        f.store->ForgetOldRows();
        forgot.set_value();
        checked.get_future().wait();
    });
    EXPECT_TRUE(keptWhileCurrent.get_future().get());
    ASSERT_TRUE(f.store->Create(validInput));
    // The snapshot is gone, so only the idle thread's cache holds the old rows.
    EXPECT_FALSE(old.expired());
    written.set_value();
    forgot.get_future().wait();
    EXPECT_TRUE(old.expired());
    checked.set_value();
    reader.join();
}

TEST(MemoryStore, AResetMakesEveryThreadLetTheReplacedRowsGo) {
    // Idle threads' caches must not keep a replaced sample alive beside the
    // current one and the next, or resets in a row would hold three at once.
    Fixture f(4);
    std::weak_ptr<const Dataset> old;
    std::promise<void> read;
    std::promise<void> checked;
    std::thread reader([&] {
        old = watchDataset(f.store->Snapshot());
        read.set_value();
        checked.get_future().wait();
    });
    read.get_future().wait();
    EXPECT_FALSE(old.expired());
    f.store->Reset();
    EXPECT_TRUE(old.expired());
    checked.set_value();
    reader.join();
}

// Every row of a dataset is valid, and its two orders hold the same rows.
void expectConsistent(const Dataset& data) {
    ASSERT_EQ(data.ByOrder.Size(), data.ByTime.Size());
    std::set<std::int64_t> orders;
    std::int64_t lastOrder = -1;
    for (const Row& row : data.ByOrder) {
        ASSERT_GT(row.Order, lastOrder);
        lastOrder = row.Order;
        ASSERT_LT(row.Order, data.NextOrder);
        ASSERT_EQ(row.JSON(), json::Marshal(row.Record()));
        ASSERT_TRUE(row.At());
        orders.insert(row.Order);
    }
    const Row* previous = nullptr;
    for (const Row& row : data.ByTime) {
        ASSERT_TRUE(orders.erase(row.Order) == 1) << "row missing from row order";
        if (previous != nullptr) {
            const auto a = previous->Record().RegisteredAt;
            const auto b = row.Record().RegisteredAt;
            ASSERT_TRUE(a < b || (a == b && previous->Order < row.Order));
        }
        previous = &row;
    }
    ASSERT_TRUE(orders.empty());
}

TEST(MemoryStore, VersionChangesWithEveryWriteAndResetOnly) {
    struct Case {
        std::string_view name;
        // Runs the operation with the id of a stored row.
        std::function<void(MemoryStore&, const std::string&)> run;
        bool changes;
    };

    const Case cases[] = {
        {"Snapshot", [](MemoryStore& s, const std::string&) { s.Snapshot(); }, false},
        {"List", [](MemoryStore& s, const std::string&) { s.List({}); }, false},
        {"ListView JSON", [](MemoryStore& s, const std::string&) { s.ListView({}).JSON(); }, false},
        {"Get", [](MemoryStore& s, const std::string& id) { s.Get(id); }, false},
        {"GetJSON", [](MemoryStore& s, const std::string& id) { s.GetJSON(id); }, false},
        {"invalid Create",
         [](MemoryStore& s, const std::string&) { s.Create({.Location = "nowhere"}); }, false},
        {"invalid Replace",
         [](MemoryStore& s, const std::string& id) { s.Replace(id, {.Gender = "x"}); }, false},
        {"Replace of no row",
         [](MemoryStore& s, const std::string&) { s.Replace("no-such-id", validInput); }, false},
        {"Delete of no row", [](MemoryStore& s, const std::string&) { s.Delete("no-such-id"); },
         false},
        {"Create", [](MemoryStore& s, const std::string&) { s.Create(validInput); }, true},
        {"Replace", [](MemoryStore& s, const std::string& id) { s.Replace(id, validInput); }, true},
        {"Delete", [](MemoryStore& s, const std::string& id) { s.Delete(id); }, true},
        {"Reset", [](MemoryStore& s, const std::string&) { s.Reset(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(4);
        const auto before = f.store->Snapshot();
        c.run(*f.store, before.Registrations()[1].ID);
        const auto after = f.store->Snapshot();
        EXPECT_EQ(after.Version() != before.Version(), c.changes);
        EXPECT_EQ(f.store->ListView({.Limit = 1}).Version(), after.Version());
    }
    // No two stores share a version.
    Fixture a(4);
    Fixture b(4);
    EXPECT_NE(a.store->Snapshot().Version(), b.store->Snapshot().Version());
}

TEST(MemoryStore, GetJSONIsTheRecordAsTheWriterWritesIt) {
    Fixture f(3);
    const auto created = f.store->Create(validInput);
    ASSERT_TRUE(created);
    const auto replaced =
        f.store->Replace(f.rows()[0].ID, {.Location = "Vágur", .AbuseType = "digital"});
    ASSERT_TRUE(replaced && *replaced);
    for (const auto& row : f.rows()) {
        SCOPED_TRACE(row.ID);
        EXPECT_EQ(f.store->GetJSON(row.ID), json::Marshal(row));
    }
    EXPECT_FALSE(f.store->GetJSON("no-such-id"));
    EXPECT_FALSE(f.store->GetJSON(created->ID.substr(1)));
}

TEST(MemoryStore, WholeListingIsEncodedOncePerVersion) {
    Fixture f(30);
    const auto encode = [](const std::vector<models::Registration>& rows) {
        return json::Marshal(rows);
    };
    const auto first = f.store->ListView({}).JSON();
    const auto again = f.store->ListView({.Limit = 30}).JSON();
    EXPECT_EQ(*first, encode(f.store->List({})));
    EXPECT_EQ(first.get(), again.get()) << "the whole listing was encoded twice";

    // Pages are assembled each time, from the same row encodings.
    const auto page = f.store->ListView({.Limit = 5, .Offset = 3}).JSON();
    EXPECT_EQ(*page, encode(f.store->List({.Limit = 5, .Offset = 3})));
    EXPECT_EQ(*f.store->ListView({.Gender = "female"}).JSON(),
              encode(f.store->List({.Gender = "female"})));
    EXPECT_EQ(*f.store->ListView({.Offset = 30}).JSON(), "[]");

    // A write makes a new version with its own listing; the old one stays
    // as it was for whoever holds it.
    const std::string held = *first;
    ASSERT_TRUE(f.store->Create(validInput));
    const auto changed = f.store->ListView({}).JSON();
    EXPECT_NE(changed.get(), first.get());
    EXPECT_EQ(*changed, encode(f.store->List({})));
    EXPECT_EQ(*first, held);
}

TEST(MemoryStore, WholeListingTooLargeToKeepIsStillWhole) {
    // Enough rows for an encoding past what is kept.
    const std::int64_t size = maxKeptListing / 150;
    Fixture f(size);
    const auto first = f.store->ListView({}).JSON();
    const auto again = f.store->ListView({}).JSON();
    ASSERT_GT(first->size(), maxKeptListing);
    EXPECT_EQ(f.store->ListView({}).KeptJSON(), nullptr);
    EXPECT_EQ(f.store->ListView({}).JSONSize(), first->size());
    EXPECT_NE(first.get(), again.get());
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(*first, json::Marshal(f.store->List({})));
}

TEST(MemoryStore, PagesComePieceByPieceAsTheyDoWhole) {
    Fixture f(200);

    struct Case {
        std::string_view name;
        models::RegistrationFilter filter;
    };

    const Case cases[] = {
        {"the whole listing", {}},
        {"a page", {.Limit = 7, .Offset = 3}},
        {"a filter", {.Gender = "female"}},
        {"nothing", {.Offset = 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Page page = f.store->ListView(c.filter);
        const std::string whole = *page.JSON();
        EXPECT_EQ(page.JSONSize(), whole.size());
        // Whatever the step, the parts add up to the same bytes and end at Size() + 1.
        for (const std::size_t want : {std::size_t{1}, std::size_t{500}, std::size_t{1} << 20}) {
            SCOPED_TRACE(want);
            std::string pieces;
            std::size_t part = 0;
            int calls = 0;
            while (part <= page.Size() && calls++ < 1000) {
                const std::size_t before = pieces.size();
                part = page.AppendJSON(pieces, part, want);
                ASSERT_GT(pieces.size(), before);
            }
            EXPECT_EQ(part, page.Size() + 1);
            EXPECT_EQ(pieces, whole);
        }
    }
    // Only the whole listing is kept, and shared.
    EXPECT_EQ(f.store->ListView({}).KeptJSON(), f.store->ListView({}).JSON());
    EXPECT_EQ(f.store->ListView({.Limit = 7}).KeptJSON(), nullptr);
}

TEST(MemoryStore, KeepsTheTimeOfTheEarliestWholeSecond) {
    // The earliest instant a time can hold lies inside a second whose start
    // it cannot; that second is stored, listed, and dropped by any time range
    // since its text does not read back as an instant.
    Fixture f(2);
    const auto created = f.store->Create(
        {.RegisteredAt = "1677-09-21T00:12:43.5Z", .Location = "Akrar", .AbuseType = "digital"});
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->RegisteredAt, "1677-09-21T00:12:43Z");
    EXPECT_EQ(f.store->Get(created->ID), *created);
    EXPECT_EQ(f.store->GetJSON(created->ID), json::Marshal(*created));
    EXPECT_EQ(f.store->List({}).front(), *created);
    const auto ranged =
        f.store->List({.From = base::Time::min(), .To = base::Time::max(), .HasFrom = true});
    EXPECT_EQ(ranged.size(), 2u);
    EXPECT_EQ(std::count(ranged.begin(), ranged.end(), *created), 0);
}

TEST(MemoryStore, LargeSampleHoldsTheGeneratorsRowsInBothOrders) {
    // Large enough to be built in several parts on machines with the cores.
    constexpr std::int64_t size = 140'000;
    Fixture f(size);
    const auto snapshot = f.store->Snapshot();
    const auto rows = snapshot.Registrations();
    EXPECT_EQ(valuesOf(rows), valuesOf(generateBaseDataset(size)));
    expectConsistent(datasetOf(snapshot));
    std::set<std::string> ids;
    for (const auto& row : rows)
        ids.insert(row.ID);
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_EQ(f.store->GetJSON(rows[size - 1].ID), json::Marshal(rows[size - 1]));
}

// Runs many random writes over a store big enough for several chunks and
// checks it against a plain vector kept by the rules of row order.
TEST(MemoryStore, ManyWritesKeepRowAndTimeOrder) {
    Fixture f(3000);
    std::vector<models::Registration> model = f.rows();
    std::mt19937_64 gen(7);
    const auto randomTime = [&] {
        // Few distinct times, so that equal times and their tie order matter.
        return "1990-01-" + std::to_string(10 + gen() % 5) + "T00:00:00Z";
    };
    const auto check = [&] {
        const auto snapshot = f.store->Snapshot();
        ASSERT_EQ(snapshot.Registrations(), model);
        auto sorted = model;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return a.RegisteredAt < b.RegisteredAt;
        });
        ASSERT_EQ(f.store->List({}), sorted);
    };

    for (int step = 0; step < 6000; ++step) {
        const auto pick = gen() % 10;
        models::Registration input = validInput;
        input.RegisteredAt = randomTime();
        if (pick < 3 || model.empty()) {
            const auto got = f.store->Create(input);
            ASSERT_TRUE(got);
            model.push_back(*got);
        } else if (pick < 6) {
            const std::size_t i = gen() % model.size();
            const auto got = f.store->Replace(model[i].ID, input);
            ASSERT_TRUE(got && got->has_value());
            model[i] = **got;
        } else {
            const std::size_t i = gen() % model.size();
            ASSERT_TRUE(*f.store->Delete(model[i].ID));
            model.erase(model.begin() + i);
        }
        if (step % 1500 == 0)
            check();
    }
    check();

    // Deleting almost everything shrinks and merges chunks along the way.
    while (model.size() > 5) {
        const std::size_t i = gen() % model.size();
        ASSERT_TRUE(*f.store->Delete(model[i].ID));
        model.erase(model.begin() + i);
    }
    check();
    for (const auto& row : model)
        EXPECT_EQ(f.store->Get(row.ID), row);
}

TEST(MemoryStore, ConcurrentUseSeesConsistentDatasets) {
    Fixture f(1500, 1s);
    std::atomic<bool> failed = false;
    constexpr int rounds = 300;
    std::vector<std::thread> threads;

    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937_64 gen(w);
            for (int i = 0; i < rounds && !failed; ++i) {
                const auto rows =
                    f.store->ListView({.Limit = 20, .Offset = int(gen() % 1400)}).Registrations();
                if (rows.empty())
                    continue;
                const std::string id = rows[gen() % rows.size()].ID;
                switch (gen() % 3) {
                    case 0:
                        failed = failed || !f.store->Create(validInput);
                        break;
                    case 1:
                        failed = failed || !f.store->Replace(id, validInput);
                        break;
                    default:
                        f.store->Delete(id);
                }
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds && !failed; ++i) {
                const auto snapshot = f.store->Snapshot();
                expectConsistent(datasetOf(snapshot));
                for (const auto& row : f.store->ListView({.Gender = "male"}).Registrations())
                    failed = failed || row.Gender != "male";
                if (::testing::Test::HasFatalFailure())
                    failed = true;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < rounds / 10 && !failed; ++i) {
            if (i % 2 == 0)
                f.clock.Advance(2s);  // the next access resets lazily
            else
                f.store->Reset();
            std::this_thread::yield();
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(failed);
    expectConsistent(datasetOf(f.store->Snapshot()));
}

// A hand-moved clock that can hold one thread inside one of its readings, so
// that a test can act while a reset is under way: the thread that arms the
// clock stops at its nth reading from then on until Release.
class GatedClock {
public:
    GatedClock()
        : state(std::make_shared<shared>()) {}

    Clock Source() const {
        return [state = state] {
            std::unique_lock lock(state->mu);
            ++state->readings[std::this_thread::get_id()];
            state->changed.notify_all();
            if (state->armed == std::this_thread::get_id() && --state->untilHeld == 0) {
                state->holding = true;
                state->changed.wait(lock, [&] { return state->released; });
            }
            return state->now;
        };
    }

    void Advance(base::Duration d) {
        std::lock_guard lock(state->mu);
        state->now += d;
    }

    // The calling thread's nth reading from now on is held.
    void Arm(int nth) {
        std::lock_guard lock(state->mu);
        state->armed = std::this_thread::get_id();
        state->untilHeld = nth;
    }

    // Returns once the armed thread is held.
    void WaitUntilHolding() {
        std::unique_lock lock(state->mu);
        state->changed.wait(lock, [&] { return state->holding; });
    }

    // Returns once thread has read the clock n times.
    void WaitForReadings(std::thread::id thread, int n) {
        std::unique_lock lock(state->mu);
        state->changed.wait(lock, [&] { return state->readings[thread] >= n; });
    }

    // Lets the held thread go on.
    void Release() {
        std::lock_guard lock(state->mu);
        state->released = true;
        state->changed.notify_all();
    }

private:
    struct shared {
        std::mutex mu;
        std::condition_variable_any changed;
        base::Time now = StartTime();
        std::thread::id armed;
        int untilHeld = 0;
        bool holding = false;
        bool released = false;
        std::map<std::thread::id, int> readings;
    };

    std::shared_ptr<shared> state;
};

// How long a test waits for work that must not be held up; far longer than
// the work takes, so that only a thread that is really waiting runs out.
constexpr auto notHeldUp = 30s;

TEST(MemoryStore, ReadersAnswerFromTheOldRowsWhileAResetIsBuilt) {
    GatedClock clock;
    auto store = NewMemoryStore(50, 1h, clock.Source());
    const auto before = store->Snapshot();
    const std::string id = before.Registrations()[3].ID;

    std::thread resetter([&] {
        clock.Arm(1);  // the reset's one reading, once the sample is built
        store->Reset();
    });
    clock.WaitUntilHolding();

    // Readers and writers that find no reset due go on with the current rows.
    auto work = std::async(std::launch::async, [&] {
        EXPECT_TRUE(store->Get(id));
        EXPECT_TRUE(store->GetJSON(id));
        EXPECT_EQ(store->ListView({}).Size(), 50u);
        EXPECT_EQ(store->Snapshot().Version(), before.Version());
        return store->Create(validInput);
    });
    const bool answered = work.wait_for(notHeldUp) == std::future_status::ready;
    clock.Release();
    resetter.join();
    EXPECT_TRUE(answered) << "a read or write waited for the reset";
    const auto created = work.get();
    ASSERT_TRUE(created);

    // The reset then replaced everything, the row created meanwhile too.
    const auto after = store->Snapshot();
    EXPECT_EQ(after.Count(), 50u);
    EXPECT_FALSE(store->Get(id));
    EXPECT_FALSE(store->Get(created->ID));
    EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(before.Registrations()));
}

TEST(MemoryStore, OnlyWritersWaitForADueResetAnotherThreadRuns) {
    GatedClock clock;
    auto store = NewMemoryStore(50, 1s, clock.Source());
    const std::string id = store->Snapshot().Registrations()[3].ID;
    clock.Advance(2s);

    std::thread resetter([&] {
        // The due check, the second look once resetting, then the reading
        // once the sample is built.
        clock.Arm(3);
        EXPECT_FALSE(store->Get(id));
    });
    clock.WaitUntilHolding();

    // A reader finding the reset due while another thread runs it answers
    // from the rows as they are.
    auto read = std::async(std::launch::async, [&] { return store->Get(id).has_value(); });
    const bool answered = read.wait_for(notHeldUp) == std::future_status::ready;
    // A writer finding it due waits, and its row lands in the fresh sample.
    std::optional<models::Registration> created;
    std::thread writer([&] {
        auto got = store->Create(validInput);
        ASSERT_TRUE(got);
        created = *got;
    });
    clock.WaitForReadings(writer.get_id(), 1);
    clock.Release();
    resetter.join();
    writer.join();

    EXPECT_TRUE(answered) << "a reader waited for another thread's reset";
    EXPECT_TRUE(read.get()) << "the reader did not answer from the old rows";
    ASSERT_TRUE(created);
    const auto after = store->Snapshot();
    EXPECT_EQ(after.Count(), 51u);
    EXPECT_EQ(after.LastReset(), StartTime() + 2s);
    EXPECT_EQ(after.Registrations().back(), *created);
    EXPECT_FALSE(store->Get(id));
}

TEST(MemoryStore, DueResetRunsOnceForThreadsArrivingTogether) {
    constexpr int threads = 8;
    ManualClock clock(StartTime());
    // Each worker's first reading of the clock, the due check, waits for all
    // the others, so every worker finds the reset due before any runs it.
    std::barrier dueTogether(threads);
    const auto mainThread = std::this_thread::get_id();
    const auto now = [&]() {
        thread_local bool checked = false;
        if (!checked && std::this_thread::get_id() != mainThread) {
            checked = true;
            dueTogether.arrive_and_wait();
        }
        return clock.Now();
    };
    auto store = NewMemoryStore(1000, 1s, now);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string oldFirst = store->Snapshot().Registrations()[0].ID;
        clock.Advance(2s);
        // Half read, half write; readers that find another thread resetting
        // answer from the old rows, writers wait for the fresh ones.
        std::vector<std::string> readFirst(threads);
        std::vector<std::string> createdIDs(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                if (t % 2 == 0) {
                    readFirst[t] = store->Snapshot().Registrations()[0].ID;
                } else if (const auto got = store->Create(validInput)) {
                    createdIDs[t] = got->ID;
                }
            });
        }
        for (auto& w : workers)
            w.join();
        // A second regeneration would have left some reader or created row
        // behind in rows that are gone.
        const auto after = store->Snapshot();
        const auto rows = after.Registrations();
        ASSERT_EQ(after.Count(), 1000u + threads / 2);
        for (int t = 0; t < threads; t += 2)
            EXPECT_TRUE(readFirst[t] == oldFirst || readFirst[t] == rows[0].ID);
        for (int t = 1; t < threads; t += 2)
            EXPECT_TRUE(store->Get(createdIDs[t]));
    }
}

// Holds the background thread of a store's next sample before it makes each
// one, until Release.
class HeldMaker {
public:
    explicit HeldMaker(NextSample& next) {
        next.HoldEachStart([released = releasing.get_future().share()] { released.wait(); });
    }

    void Release() { releasing.set_value(); }

private:
    std::promise<void> releasing;
};

TEST(MemoryStore, TheNextSampleIsMadeAheadAndSwappedInWhenDue) {
    constexpr auto interval = 10s;
    constexpr std::int64_t size = 20;
    // Within every lead (at least a second) and before any (at most half the
    // interval).
    const base::Time deadline = StartTime() + interval;
    const base::Time inLead = deadline - 1s;
    const base::Time beforeLead = StartTime() + interval / 2 - 1s;

    struct Scenario {
        Fixture& f;
        NextSample& next;
        std::optional<HeldMaker> held;

        // Moves the clock to at and reads there: an access as any other.
        void accessAt(base::Time at) {
            f.clock.Advance(at - f.clock.Now());
            (void)f.store->Get("nothing");
        }

        // The identifiers of the sample made ahead, once it is made.
        std::vector<std::string> madeAhead() {
            EXPECT_TRUE(next.WaitUntilReady());
            const auto waiting = next.Waiting();
            std::vector<std::string> ids;
            if (!waiting)
                return ids;
            for (const Row& row : waiting->ByOrder)
                ids.push_back(row.Record().ID);
            return ids;
        }
    };

    struct Case {
        std::string_view name;
        bool holdMaker;
        // Runs up to the one reset; answers the identifiers the reset should
        // bring (empty: any fresh ones) and the time it took effect.
        std::function<std::pair<std::vector<std::string>, base::Time>(Scenario&)> run;
    };

    const Case cases[] = {
        {"made in time, swapped in by the first access past the deadline", false,
         [&](Scenario& s) {
             s.accessAt(inLead);
             auto ids = s.madeAhead();
             s.accessAt(deadline + 1ns);
             return std::pair(ids, deadline + 1ns);
         }},
        {"made late: the access past the deadline waits for it", true,
         [&](Scenario& s) {
             s.accessAt(inLead);
             s.f.clock.Advance(deadline + 1ns - s.f.clock.Now());
             auto due = std::async(std::launch::async, [&] { (void)s.f.store->Get("x"); });
             s.held->Release();
             due.get();
             return std::pair(std::vector<std::string>(), deadline + 1ns);
         }},
        {"no access within the lead: the access past the deadline builds it", false,
         [&](Scenario& s) {
             s.accessAt(beforeLead);
             EXPECT_FALSE(s.next.WaitUntilReady());
             s.accessAt(deadline + 3s);
             return std::pair(std::vector<std::string>(), deadline + 3s);
         }},
        {"reset asked for with one made", false,
         [&](Scenario& s) {
             s.accessAt(inLead);
             auto ids = s.madeAhead();
             EXPECT_TRUE(s.f.store->Reset());
             return std::pair(ids, inLead);
         }},
        {"reset asked for with none made", false,
         [&](Scenario& s) {
             s.accessAt(beforeLead);
             EXPECT_TRUE(s.f.store->Reset());
             return std::pair(std::vector<std::string>(), beforeLead);
         }},
        {"writes between making and deadline change the current rows only", false,
         [&](Scenario& s) {
             s.accessAt(inLead);
             auto ids = s.madeAhead();
             const auto rows = s.f.rows();
             EXPECT_TRUE(s.f.store->Create(validInput));
             EXPECT_TRUE(*s.f.store->Delete(rows[0].ID));
             EXPECT_TRUE(s.f.store->Replace(rows[1].ID, validInput));
             EXPECT_EQ(s.madeAhead(), ids);
             s.accessAt(deadline + 1ns);
             return std::pair(ids, deadline + 1ns);
         }},
        {"reset asked for while one is being made waits for it", true,
         [&](Scenario& s) {
             s.accessAt(inLead);
             auto reset = std::async(std::launch::async, [&] { return s.f.store->Reset(); });
             s.held->Release();
             EXPECT_TRUE(reset.get());
             return std::pair(std::vector<std::string>(), inLead);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(size, interval);
        NextSample* next = nextSampleOf(*f.store);
        ASSERT_NE(next, nullptr);
        Scenario s{.f = f, .next = *next};
        if (c.holdMaker)
            s.held.emplace(*next);
        const auto sample = f.rows();

        const auto [want, resetAt] = c.run(s);

        // One reset, at the access that found it due, to the base sample
        // under fresh identifiers.
        const auto after = f.store->Snapshot();
        EXPECT_EQ(f.store->ResetsDone(), 1u);
        EXPECT_EQ(after.LastReset(), resetAt);
        EXPECT_EQ(after.NextReset(), resetAt + interval);
        EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(sample));
        const auto ids = idsOf(after.Registrations());
        std::set<std::string> seen(ids.begin(), ids.end());
        for (const auto& old : idsOf(sample))
            EXPECT_EQ(seen.count(old), 0u);
        if (!want.empty()) {
            EXPECT_EQ(ids, want) << "the reset did not bring the sample made ahead";
        }
        // What was made is handed out once: nothing is left waiting, and the
        // next interval's sample is another one.
        EXPECT_EQ(next->Waiting(), nullptr);
        s.accessAt(after.NextReset() - 1s);
        for (const auto& id : s.madeAhead())
            EXPECT_EQ(seen.count(id), 0u);
    }
}

}  // namespace
}  // namespace quorvel::store
