// Replicas sharing their rows through a PostgreSQL server the suite starts
// itself: each test gets an empty database and two or more stores in this
// process, each with a connection of its own, as separate processes have.

#include "postgres/shared_rows.hpp"

#include "postgres/connection.hpp"
#include "postgres/schema.hpp"
#include "postgres/statements.hpp"
#include "store/clock.hpp"
#include "store/memory.hpp"
#include "support/cut_proxy.hpp"
#include "support/eventually.hpp"
#include "support/postgres.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::postgres {
namespace {

using namespace std::chrono_literals;

const models::Registration input{.Location = "Tórshavn", .AbuseType = "physical"};
// What replaces write over a row.
const models::Registration changed{.Location = "Vágur", .AbuseType = "stalking"};

// One replica: its store and what keeps the store shared.
struct replica {
    std::shared_ptr<store::MemoryStore> store;
    // Stays null when Share failed, which is why tests assert on it before they use the replica.
    std::shared_ptr<SharedRows> shared;

    store::MemoryStore* operator->() const { return store.get(); }
};

replica join(const std::string& url, store::Clock clock = {}, std::int64_t size = 100,
             std::chrono::milliseconds writeDeadline = Options{}.WriteDeadline) {
    replica r;
    r.store = store::NewSharedMemoryStore(size, 1h, clock);
    auto shared = Share(
        r.store, {.URL = url, .WriteDeadline = writeDeadline, .RetryEvery = 50ms, .Now = clock});
    EXPECT_TRUE(shared) << shared.error().Message();
    if (shared)
        r.shared = *shared;
    return r;
}

bool eventually(const std::function<bool()>& done) {
    return support::Eventually(done);
}

// Every answer a reader sees, as one text, for comparing replicas.
std::string answers(const replica& r) {
    // The snapshot and the two views are read one after the other, so a change arriving in between
    // could mix states. Compare replicas once they have settled. The second view adds a filter and
    // paging, which depend on the row order.
    const auto snapshot = r->Snapshot();
    std::string out = base::FormatRFC3339(snapshot.LastReset()) + " " +
                      base::FormatRFC3339(snapshot.NextReset()) + " " +
                      std::to_string(snapshot.Count()) + "\n";
    out += *r->ListView({}).JSON();
    out += *r->ListView({.Gender = "female", .Limit = 5, .Offset = 2}).JSON();
    return out;
}

// Tests wait for this before they compare answers, since a change made on one replica reaches the
// other some time later.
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

// A write a test sends: ID names the row to replace or delete.
struct op {
    Write Kind = Write::Create;
    std::string ID;
    models::Registration Record;  // for Create and Replace
};

// What a write came to: "made" (created, replaced or deleted), "missing"
// (no such row), "503", or another error's text; ID is the created row's.
struct outcome {
    std::string Word;
    std::string ID;
    std::chrono::milliseconds Took{};
};

outcome perform(const replica& r, const op& w) {
    const auto start = std::chrono::steady_clock::now();
    const auto failed = [](const base::Error& e) {
        return e == store::Unavailable() ? std::string("503") : e.Message();
    };
    outcome out;
    if (w.Kind == Write::Create) {
        const auto made = r->Create(w.Record);
        out.Word = made ? "made" : failed(made.error());
        out.ID = made ? made->ID : "";
    } else if (w.Kind == Write::Replace) {
        const auto replaced = r->Replace(w.ID, w.Record);
        out.Word = !replaced ? failed(replaced.error()) : *replaced ? "made" : "missing";
    } else {
        const auto deleted = r->Delete(w.ID);
        out.Word = !deleted ? failed(deleted.error()) : *deleted ? "made" : "missing";
    }
    out.Took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return out;
}

// A write and the replica it is sent to.
struct sent {
    const replica* On = nullptr;
    op Op;
};

// Sends each write from a thread of its own, all at once; started counts
// those about to be sent.
std::vector<std::future<outcome>> sendAll(const std::vector<sent>& writes,
                                          std::atomic<std::size_t>& started) {
    std::vector<std::future<outcome>> answers;
    for (const sent& s : writes)
        answers.push_back(std::async(std::launch::async, [&s, &started] {
            ++started;
            return perform(*s.On, s.Op);
        }));
    return answers;
}

std::vector<outcome> outcomesOf(std::vector<std::future<outcome>>& answers) {
    std::vector<outcome> out;
    for (auto& a : answers)
        out.push_back(a.get());
    return out;
}

std::size_t countOf(const std::vector<outcome>& outcomes, std::string_view word) {
    return static_cast<std::size_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [&](const outcome& o) { return o.Word == word; }));
}

// How many of rows have id.
std::size_t rowsWithID(const std::vector<models::Registration>& rows, const std::string& id) {
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.ID == id; }));
}

// An id no row has.
std::string missingID(int i) {
    return "00000000-0000-4000-8000-00000000000" + std::to_string(i % 10);
}

// Whether a, connected again, makes a row that b then serves, the two
// answering alike.
testing::AssertionResult writesAgain(const replica& a, const replica& b) {
    if (!eventually([&] { return StatusOf(*a.shared).Connected; }))
        return testing::AssertionFailure() << "the replica did not connect again";
    const auto made = a->Create(input);
    if (!made)
        return testing::AssertionFailure() << "a write failed: " << made.error().Message();
    if (!eventually([&] { return sameVersion(a, b) && b->Get(made->ID).has_value(); }))
        return testing::AssertionFailure() << "the other replica does not serve the write";
    if (answers(a) != answers(b))
        return testing::AssertionFailure() << "the replicas answer differently";
    return testing::AssertionSuccess();
}

class SharedRowsTest : public testing::Test {
protected:
    void SetUp() override {
        // Without a server the tests are skipped, not failed, and a skip in SetUp keeps the test
        // body from running.
        server = support::SharedPostgres();
        if (server == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
        url = server->NewDatabase();
    }

    // Runs sql on the test's database from a connection of the test's own.
    base::Result<Result> admin(const std::string& sql) {
        // Opens a new connection for each call and drops it on return, so it doesn't depend on any
        // replica's connection. Failures to connect come back as the result's error.
        auto conn = Connection::Open(url, 5s);
        if (!conn)
            return conn.error();
        return conn->Run(sql, Clock::now() + 10s);
    }

    // The one value sql selects, as text; "" when it fails or selects none.
    std::string scalar(const std::string& sql) {
        const auto got = admin(sql);
        EXPECT_TRUE(got) << got.error().Message();
        return got && got->Rows() == 1 ? std::string(got->Get(0, 0).value_or("")) : "";
    }

    // A transaction of the test's own holding the lock that sql takes, until
    // its ROLLBACK; nullopt when it cannot take it.
    std::optional<Connection> holdLock(const std::string& sql) {
        auto conn = Connection::Open(url, 5s);
        if (!conn || !conn->Run("BEGIN", Clock::now() + 10s) || !conn->Run(sql, Clock::now() + 10s))
            return std::nullopt;
        return std::move(*conn);
    }

    // How many sessions of the test's database wait for a lock.
    int lockWaiters() {
        return std::atoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                "current_database() AND wait_event_type = 'Lock'")
                             .c_str());
    }

    // The server process of the connection named application.
    std::string backendOf(const std::string& application) {
        return scalar("SELECT pid FROM pg_stat_activity WHERE application_name = '" + application +
                      "'");
    }

    // The location of the shared row id, as the table holds it.
    std::string locationOf(const std::string& id) {
        return scalar("SELECT location FROM quorvel_registrations WHERE id = '" + id + "'");
    }

    // Sends writes at once while a lock on the shared state holds their
    // sender's first group up, so that the rest wait together and go as one
    // group when the lock goes; waiters sessions wait for it by then.
    std::vector<outcome> sendTogether(const std::vector<sent>& writes, int waiters) {
        auto holder = holdLock("SELECT 1 FROM quorvel_state FOR UPDATE");
        EXPECT_TRUE(holder);
        std::atomic<std::size_t> started{0};
        auto inFlight = sendAll(writes, started);
        EXPECT_TRUE(
            eventually([&] { return started == writes.size() && lockWaiters() >= waiters; }));
        // The writes still on their way to the queue get there.
        std::this_thread::sleep_for(200ms);
        if (holder) {
            EXPECT_TRUE(holder->Run("ROLLBACK", Clock::now() + 10s));
        }
        return outcomesOf(inFlight);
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
    // Checked without waiting: the writer must see its row as soon as Create returns, while the
    // other replica below gets time to hear of it.
    EXPECT_EQ(a->Get(made->ID), *made) << "a replica serves its own write when it answers";
    ASSERT_TRUE(eventually([&] { return b->Get(made->ID).has_value(); }));
    EXPECT_EQ(b->Get(made->ID), *made);

    const auto replaced = b->Replace(made->ID, {.Location = "Skopun", .AbuseType = "digital"});
    // The outer value says the write went through, the inner one that the row was there. That is
    // why the row itself is **replaced, and why an unknown id gives a successful result that holds
    // nothing.
    ASSERT_TRUE(replaced && *replaced);
    ASSERT_TRUE(eventually([&] { return a->Get(made->ID) == **replaced; }));
    EXPECT_FALSE(*a->Replace("00000000-0000-4000-8000-000000000000", input)) << "no such row";

    // The id is taken before the delete, as the positions of later rows shift afterwards.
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
        // This replica ends with the block, so its row and its delete must outlive it in the
        // database.
        replica b = join(url);
        ASSERT_TRUE(b.shared);
        auto made = b->Create(input);
        ASSERT_TRUE(made);
        id = made->ID;
        ASSERT_TRUE(*b->Delete(b->Snapshot().Registrations()[0].ID));
    }
    ASSERT_TRUE(eventually([&] { return a->Get(id).has_value(); }));
    // Starts with a new store, so whatever it serves of those changes came through the database.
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
    // The async policy starts a thread for each replica, so the joins really overlap; deferred
    // ones would run one by one in get().
    std::vector<std::future<replica>> starting;
    for (int i = 0; i < count; ++i)
        starting.push_back(std::async(std::launch::async, [&] { return join(url); }));
    std::vector<replica> replicas;
    for (auto& s : starting)
        replicas.push_back(s.get());
    for (const auto& r : replicas)
        ASSERT_TRUE(r.shared);
    // There is no waiting here: a replica must serve the common sample from the moment join
    // returns.
    for (const auto& r : replicas)
        EXPECT_EQ(answers(r), answers(replicas[0]));
    const auto resets = admin("SELECT resets FROM quorvel_state");
    ASSERT_TRUE(resets) << resets.error().Message();
    // One reset for four starters means that a single one made the sample and the others took it
    // over.
    EXPECT_EQ(*resets->Int(0, 0), 1);
}

TEST_F(SharedRowsTest, ConcurrentWritesOnTwoReplicasEndTheSame) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    // Each round creates, replaces and deletes one row, so a replica ends with as many rows as it
    // began with. A failed ASSERT leaves only this lambda, and the other thread runs on.
    const auto writeMany = [](replica& r, int offset) {
        const auto rows = r->Snapshot().Registrations();
        for (int i = 0; i < 30; ++i) {
            auto made = r->Create(input);
            ASSERT_TRUE(made);
            ASSERT_TRUE(r->Replace(made->ID, {.Location = "Vágur", .AbuseType = "stalking"}));
            // Offsets 0 and 40 keep the deleted rows apart, at 0 to 29 and 40 to 69. If A has
            // already deleted k rows when B takes its snapshot, B's rows just lie k further on,
            // still clear of A's.
            ASSERT_TRUE(r->Delete(rows[static_cast<std::size_t>(offset + i)].ID));
        }
    };
    std::thread onA([&] { writeMany(a, 0); });
    std::thread onB([&] { writeMany(b, 40); });
    onA.join();
    onB.join();
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    // 100 rows, plus 60 created and minus 60 deleted on both replicas together.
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
                       "', '2024-01-01T00:00:00Z', 'female', 'Akrar', 'physical', 'new')"))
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

TEST_F(SharedRowsTest, WritesWaitingTogetherGoAsOneGroupAndEachGetsItsOwnAnswer) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();
    const std::uint64_t before = StatusOf(*a.shared).Version;

    // Each row of a kind of write: how many, and the answer each must get
    // ("" where two writes race for one row and the pair is checked below).
    std::vector<sent> writes;
    std::vector<std::string> wants;
    const auto add = [&](const replica& on, op w, std::string want) {
        writes.push_back({&on, std::move(w)});
        wants.push_back(std::move(want));
    };
    for (int i = 0; i < 12; ++i)
        add(a, {Write::Create, "", input}, "made");
    for (int i = 0; i < 8; ++i)
        add(a, {Write::Replace, rows[i].ID, changed}, "made");
    for (int i = 0; i < 5; ++i) {
        add(a, {Write::Replace, missingID(i), changed}, "missing");
        add(a, {Write::Delete, missingID(i), {}}, "missing");
    }
    // Rows deleted twice at once; rows the other replica deletes while this
    // one replaces them.
    const std::size_t racesAt = writes.size();
    for (int i = 10; i < 15; ++i) {
        add(a, {Write::Delete, rows[i].ID, {}}, "");
        add(a, {Write::Delete, rows[i].ID, {}}, "");
    }
    for (int i = 20; i < 25; ++i) {
        add(b, {Write::Delete, rows[i].ID, {}}, "made");
        add(a, {Write::Replace, rows[i].ID, changed}, "");
    }

    const auto got = sendTogether(writes, 2);
    ASSERT_EQ(got.size(), writes.size());
    std::set<std::string> created;
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if (!wants[i].empty()) {
            EXPECT_EQ(got[i].Word, wants[i]);
        }
        if (!got[i].ID.empty())
            created.insert(got[i].ID);
    }
    for (std::size_t i = racesAt; i < racesAt + 10; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(countOf({got[i], got[i + 1]}, "made"), 1u) << "a row deleted twice";
        EXPECT_EQ(countOf({got[i], got[i + 1]}, "missing"), 1u) << "a row deleted twice";
    }
    for (std::size_t i = racesAt + 11; i < got.size(); i += 2)
        EXPECT_TRUE(got[i].Word == "made" || got[i].Word == "missing") << got[i].Word;
    EXPECT_EQ(created.size(), 12u);

    const std::size_t made = countOf(got, "made");
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(StatusOf(*a.shared).Version, before + made) << "one version per change made";
    EXPECT_EQ(scalar("SELECT version FROM quorvel_state"), std::to_string(before + made));
    EXPECT_EQ(answers(a), answers(b));
    const auto after = b->Snapshot().Registrations();
    EXPECT_EQ(after.size(), 100u + 12u - 10u);
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), std::to_string(after.size()));
    for (const auto& id : created)
        EXPECT_EQ(rowsWithID(after, id), 1u) << id;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b->Get(rows[i].ID)->Location, "Vágur");
    for (int i = 20; i < 25; ++i)
        EXPECT_FALSE(b->Get(rows[i].ID));
    // Without the lock each write could have gone alone; held up, they
    // waited together.
    EXPECT_LE(std::atoi(scalar("SELECT count(*) FROM quorvel_groups").c_str()), 8)
        << "the writes waiting were not sent together";
}

TEST_F(SharedRowsTest, AWriteTheDatabaseRefusesFailsAloneAndTheRestOfItsGroupCommits) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();
    // A rule of the database's own that the service does not know, for the
    // rows written from now on.
    const std::string atKvivik =
        scalar("SELECT count(*) FROM quorvel_registrations WHERE location = 'Kvívík'");
    const auto ruled = admin(
        "ALTER TABLE quorvel_registrations ADD CONSTRAINT refuses_kvivik CHECK (location <> "
        "'Kvívík') NOT VALID");
    ASSERT_TRUE(ruled) << ruled.error().Message();
    const std::uint64_t before = StatusOf(*a.shared).Version;
    const models::Registration refused{.Location = "Kvívík", .AbuseType = "physical"};

    struct Case {
        std::string_view name;
        op write;
        std::string_view want;
    };

    const Case cases[] = {
        {"a create the database refuses", {Write::Create, "", refused}, "503"},
        {"a replace the database refuses", {Write::Replace, rows[0].ID, refused}, "503"},
        {"a create", {Write::Create, "", input}, "made"},
        {"another create", {Write::Create, "", input}, "made"},
        {"a replace", {Write::Replace, rows[1].ID, changed}, "made"},
        {"a delete", {Write::Delete, rows[2].ID, {}}, "made"},
        {"a delete of a missing row", {Write::Delete, missingID(0), {}}, "missing"},
    };
    std::vector<sent> writes;
    for (const auto& c : cases)
        writes.push_back({&a, c.write});

    const auto got = sendTogether(writes, 1);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].Word, cases[i].want);
    }
    ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
    EXPECT_EQ(StatusOf(*a.shared).Version, before + 4) << "two creates, a replace and a delete";
    EXPECT_EQ(StatusOf(*a.shared).UnavailableWrites, 2u);
    EXPECT_EQ(answers(a), answers(b));
    EXPECT_EQ(b->Get(rows[0].ID), rows[0]);
    EXPECT_EQ(locationOf(rows[0].ID), rows[0].Location);
    EXPECT_EQ(b->Get(rows[1].ID)->Location, "Vágur");
    EXPECT_FALSE(b->Get(rows[2].ID));
    EXPECT_TRUE(b->Get(got[2].ID) && b->Get(got[3].ID));
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations WHERE location = 'Kvívík'"),
              atKvivik);
    EXPECT_EQ(b->Snapshot().Count(), 101u);
}

// The writes of a lock-timing test: each names its own row (or makes one),
// so that what committed shows in the table.
std::vector<op> writesOnRows(const std::vector<models::Registration>& rows) {
    return {{Write::Create, "", input},
            {Write::Create, "", input},
            {Write::Replace, rows[0].ID, {.Location = "Kvívík", .AbuseType = "digital"}},
            {Write::Replace, rows[1].ID, changed},
            {Write::Delete, rows[2].ID, {}}};
}

TEST_F(SharedRowsTest, WritesHeldUpByALockAnswer503ByTheirDeadlineAndNeverCommit) {
    constexpr auto deadline = 500ms;
    replica a = join(url, {}, 100, deadline);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();
    const auto ops = writesOnRows(rows);
    std::vector<sent> writes;
    for (const auto& w : ops)
        writes.push_back({&a, w});

    // Held for longer than the deadline: the writes are answered while it lasts.
    auto holder = holdLock("LOCK TABLE quorvel_registrations IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(holder);
    std::atomic<std::size_t> started{0};
    auto inFlight = sendAll(writes, started);
    const auto got = outcomesOf(inFlight);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Word, "503");
        // A correctness bound, generous for a loaded machine.
        EXPECT_LE(got[i].Took, deadline + 300ms);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(holder->Run("ROLLBACK", Clock::now() + 10s));

    ASSERT_TRUE(writesAgain(a, b)) << "once the lock is gone";
    // Anything of the writes answered 503 that would commit late has had time to.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "101")
        << "only the last create";
    EXPECT_EQ(locationOf(rows[0].ID), rows[0].Location);
    EXPECT_EQ(locationOf(rows[1].ID), rows[1].Location);
    EXPECT_EQ(locationOf(rows[2].ID), rows[2].Location) << "the deleted row is there";
    EXPECT_EQ(a->Get(rows[0].ID), rows[0]);
    EXPECT_EQ(StatusOf(*a.shared).UnavailableWrites, ops.size());
}

TEST_F(SharedRowsTest, WritesToAStoppedServerProcessAnswer503ByTheirDeadlineAndNeverCommit) {
    constexpr auto deadline = 500ms;
    replica a = join(url + " application_name=stopped_replica", {}, 100, deadline);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();
    const std::string pid = backendOf("stopped_replica");
    ASSERT_FALSE(pid.empty());
    const auto ops = writesOnRows(rows);
    std::vector<sent> writes;
    for (const auto& w : ops)
        writes.push_back({&a, w});

    std::vector<outcome> got;
    {
        // The process resumes however the block ends.
        const pid_t stopped = std::atoi(pid.c_str());
        ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(
            &stopped, [](const pid_t* p) { ::kill(*p, SIGCONT); });
        std::atomic<std::size_t> started{0};
        auto inFlight = sendAll(writes, started);
        got = outcomesOf(inFlight);
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Word, "503");
        EXPECT_LE(got[i].Took, deadline + 300ms);
    }
    // Resumed, the old process has the writes it was sent: it must not commit them.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "100");
    EXPECT_EQ(locationOf(rows[0].ID), rows[0].Location);
    EXPECT_EQ(locationOf(rows[1].ID), rows[1].Location);
    EXPECT_EQ(locationOf(rows[2].ID), rows[2].Location);
    ASSERT_TRUE(writesAgain(a, b));
    EXPECT_EQ(a->Snapshot().Count(), 101u);
}

TEST_F(SharedRowsTest, AnIdleReplicaNoticesThatItsServerProcessStoppedAndServesTheOthersWrites) {
    replica a = join(url + " application_name=idle_replica");
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    const std::string pid = backendOf("idle_replica");
    ASSERT_FALSE(pid.empty());
    const pid_t stopped = std::atoi(pid.c_str());
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(
        &stopped, [](const pid_t* p) { ::kill(*p, SIGCONT); });

    // Nothing reaches a's old connection now, not even the notification of
    // b's write: a serves it only once it gave that connection up.
    const auto started = std::chrono::steady_clock::now();
    const auto made = b->Create(input);
    ASSERT_TRUE(made);
    ASSERT_TRUE(eventually([&] { return a->Get(made->ID).has_value(); }));
    EXPECT_LE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(backendOf("idle_replica"), pid) << "a connected again";
    EXPECT_EQ(answers(a), answers(b));
}

// Two replicas, the first reaching the database through a proxy that can cut
// its connection (its session named "proxied"), the other directly.
class SharedRowsCutTest : public SharedRowsTest {
protected:
    void joinBoth(std::chrono::milliseconds writeDeadline = Options{}.WriteDeadline) {
        proxy.emplace(server->Directory(), server->Port());
        a = join(url + " host=" + proxy->Directory() + " port=" + std::to_string(proxy->Port()) +
                     " application_name=proxied",
                 {}, 100, writeDeadline);
        b = join(url);
    }

    std::optional<support::CutProxy> proxy;
    replica a;
    replica b;
};

TEST_F(SharedRowsCutTest, AGroupWhoseAnswerWasLostIsAnsweredFromWhatItCommitted) {
    joinBoth();
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();

    struct Case {
        std::string_view name;
        op write;
        std::string_view want;
        std::string_view location;  // the written row's afterwards; "" for none
    };

    const Case cases[] = {
        {"a create", {Write::Create, "", input}, "made", "Tórshavn"},
        {"a replace", {Write::Replace, rows[0].ID, changed}, "made", "Vágur"},
        {"a delete", {Write::Delete, rows[1].ID, {}}, "made", ""},
        {"a delete of a missing row", {Write::Delete, missingID(0), {}}, "missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return StatusOf(*a.shared).Connected; }));
        const std::string sender = backendOf("proxied");
        // The write reaches the server and commits; its answer never comes back.
        proxy->Arm(support::CutProxy::Cut::BeforeAnswer);
        const auto got = perform(a, c.write);
        EXPECT_TRUE(proxy->Fired()) << "the connection was not cut";
        EXPECT_NE(backendOf("proxied"), sender) << "the replica did not connect again";
        EXPECT_EQ(got.Word, c.want);
        const std::string id = c.write.Kind == Write::Create ? got.ID : c.write.ID;
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations WHERE id = '" + id + "'"),
                  c.location.empty() ? "0" : "1");
        EXPECT_EQ(locationOf(id), c.location);
        ASSERT_TRUE(eventually([&] { return sameVersion(a, b); }));
        EXPECT_EQ(a->Get(id).has_value(), !c.location.empty());
        EXPECT_EQ(b->Get(id), a->Get(id));
        EXPECT_EQ(answers(a), answers(b));
        EXPECT_EQ(scalar("SELECT version FROM quorvel_state"),
                  std::to_string(StatusOf(*a.shared).Version));
    }
    EXPECT_EQ(StatusOf(*a.shared).UnavailableWrites, 0u);
}

TEST_F(SharedRowsCutTest, AGroupCutOffBeforeItCouldCommitAnswers503AndNeverCommits) {
    // Long enough that an answer by the deadline would show the replica waited it out.
    constexpr auto deadline = 10s;
    joinBoth(deadline);
    ASSERT_TRUE(a.shared && b.shared);
    const std::string sender = backendOf("proxied");
    ASSERT_FALSE(sender.empty());

    // The group waits for the state's lock in the server when its connection goes.
    auto holder = holdLock("SELECT 1 FROM quorvel_state FOR UPDATE");
    ASSERT_TRUE(holder);
    proxy->Arm(support::CutProxy::Cut::AfterQuery);
    auto write = std::async(std::launch::async, [&] {
        return perform(a, {Write::Create, "", input});
    });
    ASSERT_EQ(write.wait_for(deadline + 5s), std::future_status::ready);
    const auto got = write.get();
    EXPECT_TRUE(proxy->Fired());
    EXPECT_EQ(got.Word, "503");
    // Only ending the old server process, which the cut does not stop, tells
    // the replica before the deadline that the group cannot commit.
    EXPECT_LT(got.Took, deadline / 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + sender), "0")
        << "the old server process still runs";
    ASSERT_TRUE(holder->Run("ROLLBACK", Clock::now() + 10s));
    ASSERT_TRUE(writesAgain(a, b));
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), "101")
        << "only the last create";
}

TEST_F(SharedRowsCutTest,
       AGroupWhoseAnswerNeverComesIsAnsweredByItsDeadlineLosingAndDoublingNothing) {
    constexpr auto deadline = 500ms;
    joinBoth(deadline);
    ASSERT_TRUE(a.shared && b.shared);
    const auto rows = a->Snapshot().Registrations();
    std::set<std::string> acknowledged;
    for (int i = 0; i < 3; ++i) {
        const auto made = (i % 2 == 0 ? a : b)->Create(input);
        ASSERT_TRUE(made);
        acknowledged.insert(made->ID);
    }
    ASSERT_TRUE(*a->Delete(rows[3].ID));

    const std::size_t before = a->Snapshot().Count();
    // The server commits the group sent first; its answer stays in the
    // proxy, on a connection that stays open.
    proxy->Arm(support::CutProxy::Cut::HoldAnswer);
    std::vector<sent> writes;
    for (int i = 0; i < 4; ++i)
        writes.push_back({&a, {Write::Create, "", input}});
    writes.push_back({&a, {Write::Delete, rows[0].ID, {}}});
    writes.push_back({&a, {Write::Replace, rows[1].ID, changed}});
    std::atomic<std::size_t> started{0};
    auto inFlight = sendAll(writes, started);
    const auto got = outcomesOf(inFlight);
    EXPECT_TRUE(proxy->Fired());
    for (const auto& o : got) {
        // The held group is answered from what it committed; writes still
        // waiting when the connection was given up were never sent, and fail.
        EXPECT_TRUE(o.Word == "made" || o.Word == "503") << o.Word;
        EXPECT_LE(o.Took, deadline + 300ms);
        if (!o.ID.empty())
            acknowledged.insert(o.ID);
    }
    proxy->CloseAll();

    // Whatever of the group committed, every replica serves, once.
    ASSERT_TRUE(eventually([&] { return StatusOf(*a.shared).Connected; }));
    const std::string version = scalar("SELECT version FROM quorvel_state");
    ASSERT_TRUE(eventually([&] {
        return std::to_string(StatusOf(*a.shared).Version) == version && sameVersion(a, b);
    }));
    EXPECT_EQ(answers(a), answers(b));
    const auto after = b->Snapshot().Registrations();
    for (const auto& id : acknowledged)
        EXPECT_EQ(rowsWithID(after, id), 1u) << "acknowledged: " << id;
    std::set<std::string> ids;
    for (const auto& r : after)
        EXPECT_TRUE(ids.insert(r.ID).second) << "served twice: " << r.ID;
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations"), std::to_string(after.size()));
    // The database stayed in reach, so no write answered 503 committed.
    const auto made = [&](std::size_t i) { return got[i].Word == "made"; };
    const auto createsMade = std::count_if(got.begin(), got.begin() + 4,
                                           [](const outcome& o) { return o.Word == "made"; });
    EXPECT_EQ(after.size(), before + static_cast<std::size_t>(createsMade) - (made(4) ? 1 : 0));
    EXPECT_EQ(made(4), !a->Get(rows[0].ID).has_value());
    EXPECT_EQ(made(5), locationOf(rows[1].ID) == changed.Location);
    EXPECT_GT(
        std::count_if(got.begin(), got.end(), [](const outcome& o) { return o.Word == "made"; }), 0)
        << "the held group was answered from what it committed";
    EXPECT_FALSE(a->Get(rows[3].ID));
    EXPECT_EQ(a->Get(rows[0].ID).has_value(),
              scalar("SELECT count(*) FROM quorvel_registrations WHERE id = '" + rows[0].ID +
                     "'") == "1");
    EXPECT_EQ(locationOf(rows[1].ID), a->Get(rows[1].ID)->Location);
    ASSERT_TRUE(writesAgain(a, b));
}

}  // namespace
}  // namespace quorvel::postgres
