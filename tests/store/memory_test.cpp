#include "store/memory.hpp"

#include "store/clock.hpp"
#include "store/internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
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
        EXPECT_EQ(snapshot.LastReset, StartTime());
        EXPECT_EQ(snapshot.NextReset, StartTime() + c.wantInterval);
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
    EXPECT_EQ(f.store->Snapshot().LastReset, StartTime());

    f.clock.Advance(1ns);
    EXPECT_FALSE(f.store->Get(before[0].ID));
    const auto after = f.store->Snapshot();
    EXPECT_EQ(after.LastReset, StartTime() + 1s + 1ns);
    EXPECT_EQ(after.NextReset, StartTime() + 2s + 1ns);
    EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(before));
    const auto oldIDs = idsOf(before);
    for (const auto& id : idsOf(after.Registrations()))
        EXPECT_EQ(std::count(oldIDs.begin(), oldIDs.end(), id), 0);
}

TEST(MemoryStore, DeadlineCountsFromTheResetThatRan) {
    Fixture f(2, 1s);
    f.clock.Advance(5s);  // a quiet spell well past the first deadline
    const auto late = f.store->Snapshot();
    EXPECT_EQ(late.LastReset, StartTime() + 5s);
    EXPECT_EQ(late.NextReset, StartTime() + 6s);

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
        {"Delete", [](MemoryStore& s, const std::string& id) { return s.Delete(id); }},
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
        EXPECT_EQ(f.store->Snapshot().LastReset, StartTime() + 2s);
    }
}

TEST(MemoryStore, ResetBringsTheSampleBackWhenever) {
    Fixture f(6);
    const auto sample = f.rows();
    ASSERT_TRUE(f.store->Create(validInput));
    ASSERT_TRUE(f.store->Delete(sample[1].ID));
    ASSERT_TRUE(f.store->Delete(sample[4].ID));
    ASSERT_TRUE(f.store->Replace(sample[0].ID, validInput));

    f.clock.Advance(1min);  // long before the deadline: an explicit reset still runs
    f.store->Reset();
    const auto after = f.store->Snapshot();
    EXPECT_EQ(valuesOf(after.Registrations()), valuesOf(sample));
    EXPECT_FALSE(f.store->Get(sample[0].ID));
    EXPECT_EQ(after.LastReset, StartTime() + 1min);
    EXPECT_EQ(after.NextReset, StartTime() + 1h + 1min);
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

    EXPECT_EQ(f.store->Snapshot().Data, before.Data);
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
    EXPECT_EQ(f.store->Snapshot().Data, before.Data);
}

TEST(MemoryStore, DeleteKeepsTheOtherRowsInOrder) {
    Fixture f(5);
    auto rows = f.rows();
    EXPECT_TRUE(f.store->Delete(rows[2].ID));
    EXPECT_FALSE(f.store->Delete(rows[2].ID));
    rows.erase(rows.begin() + 2);
    EXPECT_EQ(f.rows(), rows);
}

TEST(MemoryStore, EmptiedStoreStaysEmptyUntilReset) {
    Fixture f(3);
    for (const auto& row : f.rows())
        ASSERT_TRUE(f.store->Delete(row.ID));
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
    ASSERT_TRUE(f.store->Delete(before[0].ID));
    ASSERT_TRUE(f.store->Replace(before[1].ID, validInput));
    f.store->Reset();
    EXPECT_EQ(held.Registrations(), before);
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
            ASSERT_TRUE(f.store->Delete(model[i].ID));
            model.erase(model.begin() + i);
        }
        if (step % 1500 == 0)
            check();
    }
    check();

    // Deleting almost everything shrinks and merges chunks along the way.
    while (model.size() > 5) {
        const std::size_t i = gen() % model.size();
        ASSERT_TRUE(f.store->Delete(model[i].ID));
        model.erase(model.begin() + i);
    }
    check();
    for (const auto& row : model)
        EXPECT_EQ(f.store->Get(row.ID), row);
}

// Every row of a dataset is valid, and its two orders hold the same rows.
void expectConsistent(const Dataset& data) {
    ASSERT_EQ(data.Rows.Size(), data.ByTime.Size());
    std::set<std::int64_t> orders;
    std::int64_t lastOrder = -1;
    for (const Row& row : data.Rows) {
        ASSERT_GT(row.Order, lastOrder);
        lastOrder = row.Order;
        ASSERT_LT(row.Order, data.NextOrder);
        ASSERT_EQ(row.Record.ID.size(), 36u);
        ASSERT_TRUE(row.At);
        orders.insert(row.Order);
    }
    const Row* previous = nullptr;
    for (const Row& row : data.ByTime) {
        ASSERT_TRUE(orders.erase(row.Order) == 1) << "row missing from row order";
        if (previous != nullptr) {
            const auto& a = previous->Record.RegisteredAt;
            const auto& b = row.Record.RegisteredAt;
            ASSERT_TRUE(a < b || (a == b && previous->Order < row.Order));
        }
        previous = &row;
    }
    ASSERT_TRUE(orders.empty());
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
                const auto rows = f.store->ListView({.Limit = 20, .Offset = int(gen() % 1400)});
                if (rows.Size() == 0)
                    continue;
                const std::string id = rows.Rows[gen() % rows.Size()]->Record.ID;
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
                expectConsistent(*snapshot.Data);
                const auto page = f.store->ListView({.Gender = "male"});
                for (const Row* row : page.Rows)
                    failed = failed || row->Record.Gender != "male";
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
    expectConsistent(*f.store->Snapshot().Data);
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
    for (int round = 0; round < 20; ++round) {
        clock.Advance(2s);
        std::vector<std::string> firstIDs(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] { firstIDs[t] = store->Snapshot().Registrations()[0].ID; });
        }
        for (auto& w : workers)
            w.join();
        // A second regeneration would have shown some worker other ids.
        for (const auto& id : firstIDs)
            EXPECT_EQ(id, firstIDs[0]) << "round " << round;
        EXPECT_EQ(store->Snapshot().Registrations()[0].ID, firstIDs[0]);
    }
}

}  // namespace
}  // namespace quorvel::store
