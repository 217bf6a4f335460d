// Replicas sharing their rows through a PostgreSQL server the suite starts
// itself: each test gets an empty database and two or more stores in this
// process, each with a connection of its own, as separate processes have.

#include "postgres/shared_rows.hpp"

#include "postgres/connection.hpp"
#include "postgres/schema.hpp"
#include "store/clock.hpp"
#include "store/memory.hpp"
#include "support/postgres.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::postgres {
namespace {

using namespace std::chrono_literals;

const models::Registration input{.Location = "Tórshavn", .AbuseType = "physical"};

// One replica: its store and what keeps the store shared.
struct replica {
    std::shared_ptr<store::MemoryStore> store;
    std::shared_ptr<SharedRows> shared;

    store::MemoryStore* operator->() const { return store.get(); }
};

replica join(const std::string& url, store::Clock clock = {}, std::int64_t size = 100) {
    replica r;
    r.store = store::NewSharedMemoryStore(size, 1h, clock);
    auto shared = Share(r.store, {.URL = url, .RetryEvery = 50ms, .Now = clock});
    EXPECT_TRUE(shared) << shared.error().Message();
    if (shared)
        r.shared = *shared;
    return r;
}

// Whether done() comes true within a generous bound; the bound only ends a
// test that would otherwise hang.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Every answer a reader sees, as one text, for comparing replicas.
std::string answers(const replica& r) {
    const auto snapshot = r->Snapshot();
    std::string out = base::FormatRFC3339(snapshot.LastReset()) + " " +
                      base::FormatRFC3339(snapshot.NextReset()) + " " +
                      std::to_string(snapshot.Count()) + "\n";
    out += *r->ListView({}).JSON();
    out += *r->ListView({.Gender = "female", .Limit = 5, .Offset = 2}).JSON();
    return out;
}

bool sameVersion(const replica& a, const replica& b) {
    return StatusOf(*a.shared).Version == StatusOf(*b.shared).Version;
}

// Whether both replicas come to serve the one sample of the reset at t.
testing::AssertionResult bothServeTheResetAt(const replica& a, const replica& b, base::Time t) {
    if (!eventually([&] { return a->Peek().LastReset() == t && b->Peek().LastReset() == t; }))
        return testing::AssertionFailure() << "the reset did not reach both replicas";
    if (!eventually([&] { return sameVersion(a, b); }))
        return testing::AssertionFailure() << "the replicas stay at different versions";
    if (answers(a) != answers(b))
        return testing::AssertionFailure() << "the replicas answer differently";
    return testing::AssertionSuccess();
}

class SharedRowsTest : public testing::Test {
protected:
    void SetUp() override {
        server = support::SharedPostgres();
        if (server == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
        url = server->NewDatabase();
    }

    // Runs sql on the test's database from a connection of the test's own.
    base::Result<Result> admin(const std::string& sql) {
        auto conn = Connection::Open(url, 5s);
        if (!conn)
            return conn.error();
        return conn->Run(sql, Clock::now() + 10s);
    }

    support::PostgresServer* server = nullptr;
    std::string url;
};

TEST_F(SharedRowsTest, AWriteOnOneReplicaIsServedByTheOther) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    EXPECT_EQ(answers(a), answers(b)) << "both serve the one sample";
    EXPECT_EQ(a->Snapshot().Count(), 100u);

    const auto made = a->Create(input);
    ASSERT_TRUE(made);
    EXPECT_EQ(a->Get(made->ID), *made) << "a replica serves its own write when it answers";
    ASSERT_TRUE(eventually([&] { return b->Get(made->ID).has_value(); }));
    EXPECT_EQ(b->Get(made->ID), *made);

    const auto replaced = b->Replace(made->ID, {.Location = "Skopun", .AbuseType = "digital"});
    ASSERT_TRUE(replaced && *replaced);
    ASSERT_TRUE(eventually([&] { return a->Get(made->ID) == **replaced; }));
    EXPECT_FALSE(*a->Replace("00000000-0000-4000-8000-000000000000", input)) << "no such row";

    const std::string sampleID = a->Snapshot().Registrations()[7].ID;
    ASSERT_TRUE(*a->Delete(sampleID));
    EXPECT_FALSE(*b->Delete("00000000-0000-4000-8000-000000000000"));
    ASSERT_TRUE(eventually([&] { return !b->Get(sampleID).has_value(); }));
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(answers(a), answers(b));
    EXPECT_EQ(a->Snapshot().Registrations().back(), **replaced)
        << "a created row keeps its place at the end, in row order";
}

TEST_F(SharedRowsTest, AResetOnOneIsTheResetOfAll) {
    store::testing::ManualClock clock(store::testing::StartTime());
    replica a = join(url, clock.Source());
    replica b = join(url, clock.Source());
    ASSERT_TRUE(a.shared && b.shared);
    ASSERT_TRUE(a->Create(input));

    clock.Advance(10s);
    ASSERT_TRUE(b->Reset());
    EXPECT_EQ(b->Snapshot().LastReset(), clock.Now());
    ASSERT_TRUE(eventually([&] { return a->Snapshot().LastReset() == clock.Now(); }));
    EXPECT_EQ(a->Snapshot().NextReset(), clock.Now() + 1h);
    EXPECT_EQ(answers(a), answers(b)) << "the same fresh sample, ids and all";
    EXPECT_EQ(a->Snapshot().Count(), 100u);

    // Past the deadline, the first reader on each replica finds the reset
    // due and hands it to its sharing thread; the fleet resets once.
    clock.Advance(1h + 1s);
    (void)a->Snapshot();
    (void)b->Snapshot();
    ASSERT_TRUE(bothServeTheResetAt(a, b, clock.Now()));
    const auto resets = admin("SELECT resets FROM quorvel_state");
    ASSERT_TRUE(resets) << resets.error().Message();
    EXPECT_EQ(*resets->Int(0, 0), 3) << "the first sample, the asked-for reset and one due reset";
}

TEST_F(SharedRowsTest, ADueResetKeepsReadersAnsweringAndWritesWaitingUntilItCommits) {
    store::testing::ManualClock clock(store::testing::StartTime());
    replica a = join(url, clock.Source());
    replica b = join(url, clock.Source());
    ASSERT_TRUE(a.shared && b.shared);
    const std::string id = a->Snapshot().Registrations()[3].ID;

    // Another session holds the shared state's lock, which the reset takes
    // first: the reset cannot commit until that session ends.
    auto holder = Connection::Open(url, 5s);
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_TRUE(holder->Run("BEGIN", Clock::now() + 10s));
    ASSERT_TRUE(holder->Run("SELECT 1 FROM quorvel_state FOR UPDATE", Clock::now() + 10s));

    clock.Advance(1h + 1s);
    EXPECT_FALSE(a->MayWait("GET")) << "a read would leave its event loop";
    // Readers on both replicas find the reset due and answer from the rows
    // at hand; a write waits for the reset.
    auto reads = std::async(std::launch::async, [&] {
        return a->Get(id).has_value() && b->Get(id).has_value() && a->ListView({}).Size() == 100u &&
               b->Snapshot().Count() == 100u;
    });
    const bool answered = reads.wait_for(30s) == std::future_status::ready;
    auto write = std::async(std::launch::async, [&] { return a->Create(input); });
    EXPECT_TRUE(a->MayWait("POST"));

    ASSERT_TRUE(holder->Run("ROLLBACK", Clock::now() + 10s));
    EXPECT_TRUE(answered) << "a reader waited for the database";
    EXPECT_TRUE(reads.get()) << "a reader did not answer from the rows at hand";
    const auto created = write.get();
    ASSERT_TRUE(created);
    // The write landed in the fresh sample, which both replicas serve.
    EXPECT_EQ(a->Peek().LastReset(), clock.Now());
    EXPECT_EQ(a->Get(created->ID), *created);
    EXPECT_FALSE(a->Get(id));
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(answers(a), answers(b));
    const auto resets = admin("SELECT resets FROM quorvel_state");
    ASSERT_TRUE(resets) << resets.error().Message();
    EXPECT_EQ(*resets->Int(0, 0), 2) << "the first sample and one due reset";
}

TEST_F(SharedRowsTest, TheNextSampleIsCopiedInAheadAndSwappedInAtTheDeadline) {
    store::testing::ManualClock clock(store::testing::StartTime());
    replica a = join(url, clock.Source());
    replica b = join(url, clock.Source());
    ASSERT_TRUE(a.shared && b.shared);
    const auto scalar = [&](const std::string& sql) {
        const auto got = admin(sql);
        EXPECT_TRUE(got) << got.error().Message();
        return got && got->Rows() == 1 ? std::string(got->Get(0, 0).value_or("")) : "";
    };
    std::set<std::string> seen;
    for (const auto& r : a->Snapshot().Registrations())
        seen.insert(r.ID);

    // Two rounds: the second makes its sample in the table the first swapped out.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const base::Time deadline = a->Peek().NextReset();
        // Within every lead (at least a second): one replica copies the next
        // sample in.
        clock.Advance(deadline - 1s - clock.Now());
        ASSERT_TRUE(
            eventually([&] { return scalar("SELECT next_ready FROM quorvel_state") == "t"; }));
        const std::string prepared = scalar("SELECT id FROM quorvel_next WHERE ord = 0");
        EXPECT_EQ(seen.count(prepared), 0u);
        EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_next"), "100");

        // A write before the deadline changes the current rows only.
        const auto made = b->Create(input);
        ASSERT_TRUE(made);
        EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_next"), "100");

        clock.Advance(1s + 1us);  // shared times are whole microseconds
        (void)a->Snapshot();
        (void)b->Snapshot();
        ASSERT_TRUE(bothServeTheResetAt(a, b, clock.Now()));
        const auto rows = a->Snapshot().Registrations();
        ASSERT_EQ(rows.size(), 100u);
        EXPECT_EQ(rows[0].ID, prepared) << "the reset did not bring the rows made ahead";
        EXPECT_FALSE(a->Get(made->ID));
        for (const auto& r : rows)
            EXPECT_TRUE(seen.insert(r.ID).second) << "an id handed out twice: " << r.ID;
        EXPECT_EQ(scalar("SELECT next_ready FROM quorvel_state"), "f") << "used once";
        EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "100");

        // Writes go to the rows swapped in, on both replicas.
        const auto created = a->Create(input);
        ASSERT_TRUE(created);
        ASSERT_TRUE(eventually([&] { return b->Get(created->ID).has_value(); }));
        ASSERT_TRUE(*b->Delete(rows[5].ID));
        ASSERT_TRUE(eventually([&] { return !a->Get(rows[5].ID).has_value(); }));
        EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "100");
    }
    // A reset asked for with nothing made ahead copies a sample in, as before.
    ASSERT_TRUE(a->Reset());
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(answers(a), answers(b));
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "100");
    EXPECT_EQ(scalar("SELECT resets FROM quorvel_state"), "4");
}

TEST_F(SharedRowsTest, ARestartedReplicaServesTheSharedRows) {
    replica a = join(url);
    ASSERT_TRUE(a.shared);
    std::string id;
    {
        replica b = join(url);
        ASSERT_TRUE(b.shared);
        auto made = b->Create(input);
        ASSERT_TRUE(made);
        id = made->ID;
        ASSERT_TRUE(*b->Delete(b->Snapshot().Registrations()[0].ID));
    }
    ASSERT_TRUE(eventually([&] { return a->Get(id).has_value(); }));
    const replica restarted = join(url);
    ASSERT_TRUE(restarted.shared);
    ASSERT_TRUE(eventually([&] { return sameVersion(a, restarted); }));
    EXPECT_EQ(answers(a), answers(restarted));
    EXPECT_TRUE(restarted->Get(id));
}

TEST_F(SharedRowsTest, WhileTheDatabaseIsAwayReadsGoOnAndWritesAreRefused) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto kept = a->Create(input);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    const std::string before = answers(a);

    server->Stop();
    ASSERT_TRUE(eventually([&] { return !StatusOf(*a.shared).Connected; }));
    EXPECT_EQ(answers(a), before) << "reads go on from the rows at hand";
    EXPECT_EQ(a->Create(input).error(), store::Unavailable());
    EXPECT_EQ(a->Replace(kept->ID, input).error(), store::Unavailable());
    EXPECT_EQ(a->Delete(kept->ID).error(), store::Unavailable());
    EXPECT_EQ(a->Reset().error(), store::Unavailable());
    EXPECT_EQ(answers(a), before) << "a refused write changes nothing";
    EXPECT_EQ(StatusOf(*a.shared).UnavailableWrites, 4u);
    EXPECT_EQ(StatusOf(*b.shared).UnavailableWrites, 0u);

    server->Start();
    ASSERT_TRUE(eventually([&] { return StatusOf(*a.shared).Connected; }));
    const auto after = a->Create(input);
    ASSERT_TRUE(after) << "writes work again without a restart";
    ASSERT_TRUE(eventually([&] { return b->Get(after->ID).has_value(); }));
    EXPECT_TRUE(b->Get(kept->ID)) << "the write acknowledged before the outage is kept";
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(answers(a), answers(b));
}

TEST_F(SharedRowsTest, AReplicaThatMissedChangesCatchesUpFromTheLog) {
    replica a = join(url);
    replica b = join(url + " application_name=replica_b");
    ASSERT_TRUE(a.shared && b.shared);
    const auto loads = StatusOf(*b.shared).FullLoads;
    const auto catchUps = StatusOf(*b.shared).CatchUps;

    // B's connection goes; A writes before B is back.
    const auto cut = admin(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE application_name = 'replica_b'");
    ASSERT_TRUE(cut) << cut.error().Message();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto made = a->Create(input);
        ASSERT_TRUE(made);
        ids.push_back(made->ID);
    }
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b) && StatusOf(*b.shared).Connected; }));
    for (const auto& id : ids)
        EXPECT_TRUE(b->Get(id));
    EXPECT_EQ(answers(a), answers(b));
    EXPECT_EQ(StatusOf(*b.shared).FullLoads, loads) << "the log reached back far enough";
    EXPECT_GT(StatusOf(*b.shared).CatchUps, catchUps);
}

// Notifications announce versions before they are applied; the lag counts them until they are.
// A notification sent by hand announces versions that no change has reached yet.
TEST_F(SharedRowsTest, TheLagCountsAnnouncedVersionsUntilTheyAreApplied) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    EXPECT_EQ(StatusOf(*a.shared).Lag, 0u);
    const std::uint64_t at = StatusOf(*a.shared).Version;
    const auto told = admin("SELECT pg_notify('" + std::string(changesChannel) + "', '" +
                            std::to_string(at + 3) + "')");
    ASSERT_TRUE(told) << told.error().Message();
    ASSERT_TRUE(eventually([&] { return StatusOf(*a.shared).Lag == 3; }));
    EXPECT_EQ(StatusOf(*a.shared).Version, at);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(b->Create(input));
    ASSERT_TRUE(eventually([&] { return StatusOf(*a.shared).Version == at + 3; }));
    EXPECT_EQ(StatusOf(*a.shared).Lag, 0u);
}

TEST_F(SharedRowsTest, ReplicasStartingTogetherOnAnEmptyDatabaseShareOneSample) {
    constexpr int count = 4;
    std::vector<std::future<replica>> starting;
    for (int i = 0; i < count; ++i)
        starting.push_back(std::async(std::launch::async, [&] { return join(url); }));
    std::vector<replica> replicas;
    for (auto& s : starting)
        replicas.push_back(s.get());
    for (const auto& r : replicas)
        ASSERT_TRUE(r.shared);
    for (const auto& r : replicas)
        EXPECT_EQ(answers(r), answers(replicas[0]));
    const auto resets = admin("SELECT resets FROM quorvel_state");
    ASSERT_TRUE(resets) << resets.error().Message();
    EXPECT_EQ(*resets->Int(0, 0), 1);
}

TEST_F(SharedRowsTest, ConcurrentWritesOnTwoReplicasEndTheSame) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto writeMany = [](replica& r, int offset) {
        const auto rows = r->Snapshot().Registrations();
        for (int i = 0; i < 30; ++i) {
            auto made = r->Create(input);
            ASSERT_TRUE(made);
            ASSERT_TRUE(r->Replace(made->ID, {.Location = "Vágur", .AbuseType = "stalking"}));
            ASSERT_TRUE(r->Delete(rows[static_cast<std::size_t>(offset + i)].ID));
        }
    };
    std::thread onA([&] { writeMany(a, 0); });
    std::thread onB([&] { writeMany(b, 40); });
    onA.join();
    onB.join();
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(a->Snapshot().Count(), 100u);
    EXPECT_EQ(answers(a), answers(b));
}

TEST_F(SharedRowsTest, ALargeSampleIsCopiedInAndItsIndexesBuiltAgain) {
    // Above 50000 rows a reset copies the sample without the table's
    // indexes and builds them afterwards.
    replica a = join(url, {}, 60'000);
    ASSERT_TRUE(a.shared);
    replica b = join(url, {}, 60'000);
    ASSERT_TRUE(b.shared);
    EXPECT_EQ(b->Snapshot().Count(), 60'000u);
    EXPECT_EQ(answers(a), answers(b));
    const auto constraints = admin(
        "SELECT count(*) FROM pg_constraint WHERE conname IN "
        "('quorvel_registrations_ord', 'quorvel_registrations_id')");
    ASSERT_TRUE(constraints) << constraints.error().Message();
    EXPECT_EQ(constraints->Int(0, 0).value(), 2);
    const std::string id = a->Snapshot().Registrations()[7].ID;
    EXPECT_FALSE(admin("INSERT INTO quorvel_registrations VALUES (999999, '" + id +
                       "', '', '', '', '', '')"))
        << "ids stay unique";
}

TEST_F(SharedRowsTest, RefusesASchemaNewerThanItKnows) {
    ASSERT_TRUE(
        admin("CREATE TABLE quorvel_schema (version integer NOT NULL); "
              "INSERT INTO quorvel_schema VALUES (99)"));
    auto registrations = store::NewSharedMemoryStore(10, 1h);
    const auto shared = Share(registrations, {.URL = url});
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().Message().find("schema version 99"), std::string::npos)
        << shared.error().Message();
}

TEST(SharedRows, ErrorsNeverShowTheConnectionStringOrItsPassword) {
    const std::string secret = "s3cr3t-pass";
    for (const std::string& bad : {
             "postgresql://quorvel:" + secret + "@127.0.0.1:1/demo?connect_timeout=2",
             "host=127.0.0.1 port=1 user=quorvel password=" + secret + " connect_timeout=2",
             "host=/nonexistent password=" + secret + " dbname",
             "postgresql://quorvel:" + secret + "@[::1/broken",
         }) {
        auto registrations = store::NewSharedMemoryStore(10, 1h);
        const auto shared = Share(registrations, {.URL = bad, .ConnectTimeout = 2s});
        ASSERT_FALSE(shared) << bad;
        EXPECT_EQ(shared.error().Message().find(secret), std::string::npos)
            << shared.error().Message();
        EXPECT_FALSE(shared.error().Message().empty());
    }
}

}  // namespace
}  // namespace quorvel::postgres
