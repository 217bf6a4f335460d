// What a replica logs while the database keeps refusing its writes, or its
// attempts to connect again: one line when that begins, however often it
// repeats, and one with the count once it is over. Against the suite's own
// PostgreSQL server; each test reads the process's standard error.

#include "postgres/connection.hpp"
#include "postgres/shared_rows.hpp"
#include "store/memory.hpp"
#include "support/eventually.hpp"
#include "support/postgres.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::postgres {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const models::Registration input{.Location = "Tórshavn", .AbuseType = "physical"};

// The lines of log holding text.
std::vector<std::string> linesWith(const std::string& log, std::string_view text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

// The number in line right before words; -1 when there is none.
long long numberBefore(const std::string& line, std::string_view words) {
    const auto at = line.find(words);
    if (at == std::string::npos)
        return -1;
    auto start = at;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9')
        --start;
    return start == at ? -1 : std::atoll(line.substr(start, at - start).c_str());
}

// One replica: its store and what keeps the store shared.
struct replica {
    std::shared_ptr<store::MemoryStore> store;
    std::shared_ptr<SharedRows> shared;
};

replica join(const std::string& url) {
    replica r;
    r.store = store::NewSharedMemoryStore(100, 1h);
    auto shared = Share(r.store, {.URL = url, .RetryEvery = 50ms});
    EXPECT_TRUE(shared) << shared.error().Message();
    if (shared)
        r.shared = *shared;
    return r;
}

// Runs sql on the database of url from a connection of the test's own.
base::Result<Result> admin(const std::string& url, const std::string& sql) {
    auto conn = Connection::Open(url, 5s);
    if (!conn)
        return conn.error();
    return conn->Run(sql, Clock::now() + 10s);
}

class FailureLogTest : public testing::Test {
protected:
    void SetUp() override {
        server = support::SharedPostgres();
        if (server == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
    }

    support::PostgresServer* server = nullptr;
};

// A kind of write sent to a replica; whether the store answered it.
using writeOn = std::function<bool(store::MemoryStore&, const models::Registration& row)>;

bool create(store::MemoryStore& s, const models::Registration&) {
    return s.Create(input).has_value();
}

bool replaceAtKvivik(store::MemoryStore& s, const models::Registration& row) {
    return s.Replace(row.ID, {.Location = "Kvívík", .AbuseType = "digital"}).has_value();
}

bool reset(store::MemoryStore& s, const models::Registration&) {
    return s.Reset().has_value();
}

TEST_F(FailureLogTest, WritesTheDatabaseKeepsRefusingAreLoggedOnceAndCountedOnceTheySucceed) {
    struct Case {
        std::string_view name;
        std::string refuse;  // SQL that makes the database refuse every write of the kind
        std::string allow;   // SQL that undoes it
        writeOn write;
        int writes;
        std::string_view reason;  // in the failure line
    };

    const Case cases[] = {
        {"a full disk",
         "CREATE FUNCTION full_disk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
         "EXCEPTION 'could not extend file: No space left on device'; END $$; "
         "CREATE TRIGGER full_disk BEFORE INSERT ON quorvel_registrations "
         "FOR EACH ROW EXECUTE FUNCTION full_disk()",
         "DROP TRIGGER full_disk ON quorvel_registrations", create, 200,
         "could not extend file: No space left on device"},
        {"a rule of the database's own",
         "ALTER TABLE quorvel_registrations ADD CONSTRAINT refuses_kvivik "
         "CHECK (location <> 'Kvívík') NOT VALID",
         "ALTER TABLE quorvel_registrations DROP CONSTRAINT refuses_kvivik", replaceAtKvivik, 200,
         "refuses_kvivik"},
        {"resets the shared state refuses",
         "CREATE FUNCTION frozen() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
         "EXCEPTION 'the state is frozen'; END $$; "
         "CREATE TRIGGER frozen BEFORE UPDATE ON quorvel_state "
         "FOR EACH ROW EXECUTE FUNCTION frozen()",
         "DROP TRIGGER frozen ON quorvel_state", reset, 20, "the state is frozen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = server->NewDatabase();
        replica a = join(url);
        ASSERT_TRUE(a.shared);
        const auto rows = a.store->Snapshot().Registrations();
        ASSERT_GE(rows.size(), 4u);
        const auto refused = admin(url, c.refuse);
        ASSERT_TRUE(refused) << refused.error().Message();

        testing::internal::CaptureStderr();
        // From a few threads at once, so that groups of several fail too
        // and their writes are sent again alone.
        constexpr int threads = 4;
        std::vector<std::future<int>> answered;
        for (int t = 0; t < threads; ++t)
            answered.push_back(std::async(std::launch::async, [&, t] {
                int made = 0;
                for (int i = t; i < c.writes; i += threads)
                    made += c.write(*a.store, rows[static_cast<std::size_t>(i) % 4]) ? 1 : 0;
                return made;
            }));
        int made = 0;
        for (auto& f : answered)
            made += f.get();
        const auto allowed = admin(url, c.allow);
        const bool again = c.write(*a.store, rows[0]);
        const std::string log = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(allowed) << allowed.error().Message();
        EXPECT_EQ(made, 0);
        EXPECT_TRUE(again) << "once the database takes them";
        EXPECT_EQ(StatusOf(*a.shared).UnavailableWrites, static_cast<std::uint64_t>(c.writes));
        const auto failed = linesWith(log, "shared store: a write failed: ");
        ASSERT_EQ(failed.size(), 1u) << log;
        EXPECT_THAT(failed[0], HasSubstr(c.reason));
        const auto succeed = linesWith(log, "shared store: writes succeed again; ");
        ASSERT_EQ(succeed.size(), 1u) << log;
        EXPECT_EQ(numberBefore(succeed[0], " failed in "), c.writes) << succeed[0];
        EXPECT_EQ(linesWith(log, "shared store:").size(), 2u) << log;
    }
}

TEST_F(FailureLogTest, AReplicaThatCannotConnectAgainSaysWhyOnceAndCountsWhatFailedWhenBack) {
    struct Case {
        std::string_view name;
        // Takes the database away from the replica's session, named
        // "away_replica"; then brings it back.
        std::function<void(const std::string& url)> away;
        std::function<void(const std::string& url)> back;
        std::string_view reason;  // in the line saying why it cannot connect again
    };

    const auto terminate = [](const std::string& url) {
        const auto ended = admin(url,
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE application_name = 'away_replica'");
        ASSERT_TRUE(ended) << ended.error().Message();
    };
    const Case cases[] = {
        {"a read-only database",
         [&](const std::string& url) {
             const auto set = admin(url,
                                    "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
                                    "default_transaction_read_only = on', current_database()); "
                                    "END $$");
             ASSERT_TRUE(set) << set.error().Message();
             terminate(url);
         },
         [](const std::string& url) {
             // A session of its own that may write.
             const auto reset = admin(url + " options='-c default_transaction_read_only=off'",
                                      "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I RESET "
                                      "default_transaction_read_only', current_database()); "
                                      "END $$");
             ASSERT_TRUE(reset) << reset.error().Message();
         },
         "read-only"},
        {"a server that is down", [&](const std::string&) { server->Stop(); },
         [&](const std::string&) { server->Start(); }, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // libpq takes only a server that accepts writes.
        const std::string url = server->NewDatabase();
        replica a = join(url + " target_session_attrs=read-write application_name=away_replica");
        ASSERT_TRUE(a.shared);

        testing::internal::CaptureStderr();
        c.away(url);
        const bool lost = support::Eventually([&] { return !StatusOf(*a.shared).Connected; });
        int refused = 0;
        for (int i = 0; i < 5; ++i)
            refused += a.store->Create(input) ? 0 : 1;
        // Time for many attempts to connect, one every 50 ms.
        std::this_thread::sleep_for(1s);
        c.back(url);
        const bool connected = support::Eventually([&] { return StatusOf(*a.shared).Connected; });
        const bool writes = a.store->Create(input).has_value();
        const std::string log = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(lost);
        ASSERT_TRUE(connected);
        EXPECT_TRUE(writes);
        EXPECT_EQ(refused, 5);
        EXPECT_EQ(linesWith(log, "shared store: lost the database (").size(), 1u) << log;
        const auto back = linesWith(log, "shared store: connected again; rows at version ");
        ASSERT_EQ(back.size(), 1u) << log;
        const long long attempts = numberBefore(back[0], " attempts to connect failed");
        EXPECT_EQ(numberBefore(back[0], " writes answered 503"), 5) << back[0];
        // Each reason once, however many attempts failed for it (a server
        // starting up may add one of its own).
        const auto why = linesWith(log, "shared store: cannot connect again: ");
        ASSERT_FALSE(why.empty()) << log;
        EXPECT_THAT(why[0], HasSubstr(c.reason));
        std::set<std::string> reasons;
        for (const std::string& line : why)
            EXPECT_TRUE(reasons.insert(line.substr(line.find("shared store:"))).second) << log;
        EXPECT_GE(attempts, static_cast<long long>(why.size()) + 3) << log;
        EXPECT_EQ(linesWith(log, "shared store:").size(), why.size() + 2) << log;
    }
}

}  // namespace
}  // namespace quorvel::postgres
