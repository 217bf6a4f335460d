// Replicas whose database goes through a bad night: the primary stopped hard and its standby
// promoted, or the network to it dropping every packet for a while. The servers are the test's
// own, made for it (support/postgres_node.hpp, support/netns.hpp). Each test prints what it
// measured on lines starting "figure:", which bench/bench-failover collects.

#include "postgres/connection.hpp"
#include "postgres/shared_rows.hpp"
#include "store/memory.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/postgres.hpp"
#include "support/postgres_node.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::postgres {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const models::Registration input{.Location = "Tórshavn", .AbuseType = "physical"};

// How long the partition lasts; the partition test takes about this and ten seconds more.
constexpr auto partitionFor = 20s;

struct replica {
    std::shared_ptr<store::MemoryStore> store;
    std::shared_ptr<SharedRows> shared;

    store::MemoryStore* operator->() const { return store.get(); }

    bool Connected() const { return StatusOf(*shared).Connected; }
};

// A replica on url with the settings a deployment has.
replica joinAt(const std::string& url) {
    replica r{.store = store::NewSharedMemoryStore(100, 1h, {})};
    auto shared = Share(r.store, {.URL = url});
    EXPECT_TRUE(shared) << shared.error().Message();
    if (shared)
        r.shared = *shared;
    return r;
}

// Whether done() comes true within a generous bound, which only ends a test that would
// otherwise hang; asked every 2 ms, so that the figures measured with it are that close.
bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
    return support::Within(bound, done, 2ms);
}

double secondsOf(steady::duration d) {
    return std::chrono::duration<double>(d).count();
}

void printFigure(const std::string& what, steady::duration took) {
    std::printf("figure: %s: %.3f s\n", what.c_str(), secondsOf(took));
    std::fflush(stdout);
}

std::vector<std::string> idsOf(const replica& r) {
    std::vector<std::string> ids;
    for (const auto& row : r->Snapshot().Registrations())
        ids.push_back(row.ID);
    return ids;
}

// Whether a and b serve the same rows at the same version.
bool equal(const replica& a, const replica& b) {
    return StatusOf(*a.shared).Version == StatusOf(*b.shared).Version &&
           *a->ListView({}).JSON() == *b->ListView({}).JSON();
}

// Creates rows through replicas, from two threads per replica, each waiting pause after each
// write, until stopped: what each acknowledged, and when, is kept.
class writeLoad {
public:
    explicit writeLoad(const std::vector<const replica*>& replicas,
                       std::chrono::milliseconds pause = 0ms) {
        for (std::size_t i = 0; i < replicas.size() * 2; ++i)
            threads.emplace_back([this, r = replicas[i / 2], i, pause](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    const auto made = (*r)->Create(input);
                    if (made) {
                        std::lock_guard lock(mu);
                        acknowledged.push_back({made->ID, steady::now(), i / 2});
                        std::this_thread::sleep_for(pause);
                    } else {
                        refused.fetch_add(1);
                        std::this_thread::sleep_for(2ms);
                    }
                }
            });
    }

    void Stop() {
        for (auto& t : threads)
            t.request_stop();
        threads.clear();
    }

    struct write {
        std::string ID;
        steady::time_point At;
        std::size_t Replica = 0;
    };

    std::vector<write> Acknowledged() const {
        std::lock_guard lock(mu);
        return acknowledged;
    }

    // When replica first acknowledged a write after since.
    std::optional<steady::time_point> FirstAfter(std::size_t replica, steady::time_point since) {
        for (const auto& w : Acknowledged()) {
            if (w.Replica == replica && w.At > since)
                return w.At;
        }
        return std::nullopt;
    }

    std::atomic<std::size_t> refused{0};

private:
    mutable std::mutex mu;  // guards acknowledged
    std::vector<write> acknowledged;
    std::vector<std::jthread> threads;  // last: stopped and joined first
};

// The ids of the shared rows in their order, and the shared version, as the database holds them.
struct table {
    std::vector<std::string> IDs;
    std::uint64_t Version = 0;
};

table tableAt(const std::string& conninfo) {
    table t;
    auto conn = Connection::Open(conninfo, 5s);
    EXPECT_TRUE(conn) << conn.error().Message();
    if (!conn)
        return t;
    const auto rows =
        conn->Run("SELECT id FROM quorvel_registrations ORDER BY ord", Clock::now() + 10s);
    const auto state = conn->Run("SELECT version FROM quorvel_state", Clock::now() + 10s);
    EXPECT_TRUE(rows && state);
    if (!rows || !state)
        return t;
    for (int i = 0; i < rows->Rows(); ++i)
        t.IDs.emplace_back(rows->Get(i, 0).value_or(""));
    const auto version = state->Int(0, 0);
    EXPECT_TRUE(version);
    t.Version = version ? static_cast<std::uint64_t>(*version) : 0;
    return t;
}

// What the process writes to standard error while it lives, which is where the service logs.
class stderrCapture {
public:
    stderrCapture()
        : saved(::dup(STDERR_FILENO))
        , file(std::tmpfile()) {
        std::fflush(stderr);
        if (saved >= 0 && file != nullptr)
            ::dup2(::fileno(file), STDERR_FILENO);
    }

    ~stderrCapture() {
        std::fflush(stderr);
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        }
        if (file != nullptr)
            std::fclose(file);
    }

    stderrCapture(const stderrCapture&) = delete;
    stderrCapture& operator=(const stderrCapture&) = delete;

    // The lines written so far that contain text.
    int LinesWith(std::string_view text) const {
        std::fflush(stderr);
        std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file)));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    int saved;
    std::FILE* file;
};

// The rows of a and b, and their versions, equal to what the database of conninfo holds.
testing::AssertionResult servingTheTable(const replica& a, const replica& b,
                                         const std::string& conninfo) {
    const table held = tableAt(conninfo);
    if (!within(20s, [&] {
            return StatusOf(*a.shared).Version == held.Version &&
                   StatusOf(*b.shared).Version == held.Version;
        }))
        return testing::AssertionFailure()
               << "the replicas stay at versions other than the table's";
    if (idsOf(a) != held.IDs || idsOf(b) != held.IDs)
        return testing::AssertionFailure() << "a replica serves other rows than the table holds";
    return testing::AssertionSuccess();
}

// How a failover test names the two servers.
struct failoverCase {
    const char* Name;
    bool StandbyFirst;       // the standby is the first host named
    const char* Attributes;  // what the URL adds
};

class Failover : public testing::TestWithParam<failoverCase> {};

TEST_P(Failover,
       EveryReplicaWritesAgainSoonAfterThePromotionAndNoAcknowledgedWriteIsLostOrDoubled) {
    const std::string binDir = support::FindPostgresBinDir();
    if (binDir.empty())
        GTEST_SKIP() << support::PostgresMissing;
    // Commits wait until the standby has the change: what was acknowledged survives the primary.
    support::PostgresNode primary(
        binDir, {.Settings = {"synchronous_standby_names=standby", "synchronous_commit=on"}});
    const auto standby = primary.Standby("standby");
    const std::string database = primary.NewDatabase();
    // Commits wait until the standby holds the change, not until it has applied it.
    ASSERT_TRUE(within(20s, [&] {
        return Connection::Open(standby->ConnectionString(database), 5s).has_value();
    }));
    const auto& [first, second] = GetParam().StandbyFirst ? std::pair(standby.get(), &primary)
                                                          : std::pair(&primary, standby.get());
    const std::string url = "host=" + first->Directory() + "," + second->Directory() +
                            " port=" + std::to_string(first->Port()) + "," +
                            std::to_string(second->Port()) + " dbname=" + database +
                            " user=postgres" + GetParam().Attributes;
    replica a = joinAt(url);
    replica b = joinAt(url);
    ASSERT_TRUE(a.shared && b.shared);

    writeLoad load({&a, &b});
    ASSERT_TRUE(within(20s, [&] { return load.Acknowledged().size() >= 100; }));
    primary.Stop(true);
    ASSERT_TRUE(within(20s, [&] { return !a.Connected() && !b.Connected(); }));
    const std::size_t refusedBefore = load.refused.load();
    ASSERT_TRUE(within(20s, [&] { return load.refused.load() > refusedBefore + 10; }))
        << "writes answer 503 while no server takes them";
    const auto promoting = steady::now();
    standby->Promote();
    const auto promoted = steady::now();
    ASSERT_TRUE(within(20s, [&] {
        return load.FirstAfter(0, promoted).has_value() && load.FirstAfter(1, promoted).has_value();
    }));
    std::this_thread::sleep_for(300ms);
    load.Stop();

    printFigure("promotion (pg_ctl promote)", promoted - promoting);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto again = *load.FirstAfter(i, promoting);
        printFigure("replica writes again after the promotion began", again - promoting);
        EXPECT_LE(again - promoting, 2s);
    }

    std::map<std::string, int> times;
    for (const auto& id : tableAt(standby->ConnectionString(database)).IDs)
        ++times[id];
    for (const auto& w : load.Acknowledged()) {
        SCOPED_TRACE(w.ID);
        EXPECT_EQ(times[w.ID], 1) << "an acknowledged write is in the table once";
    }
    EXPECT_TRUE(servingTheTable(a, b, standby->ConnectionString(database)));
    EXPECT_TRUE(equal(a, b));
}

const failoverCase failoverCases[] = {
    {"PrimaryFirstTakingWritesOnly", false, " target_session_attrs=read-write"},
    {"StandbyFirstWithoutAttributes", true, ""},
};

INSTANTIATE_TEST_SUITE_P(Hosts, Failover, testing::ValuesIn(failoverCases),
                         [](const testing::TestParamInfo<failoverCase>& info) {
                             return std::string(info.param.Name);
                         });

TEST(Failover, AfterAnAsynchronousStandbyLostAcknowledgedWritesEveryReplicaServesItsRows) {
    const std::string binDir = support::FindPostgresBinDir();
    if (binDir.empty())
        GTEST_SKIP() << support::PostgresMissing;
    support::PostgresNode primary(binDir, {});
    const auto standby = primary.Standby("standby");
    const std::string database = primary.NewDatabase();
    ASSERT_TRUE(within(20s, [&] {
        return Connection::Open(standby->ConnectionString(database), 5s).has_value();
    }));
    const std::string url = "host=" + primary.Directory() + "," + standby->Directory() +
                            " port=" + std::to_string(primary.Port()) + "," +
                            std::to_string(standby->Port()) + " dbname=" + database +
                            " user=postgres";
    replica a = joinAt(url);
    replica b = joinAt(url);
    ASSERT_TRUE(a.shared && b.shared);
    ASSERT_TRUE(a->Create(input));
    ASSERT_TRUE(within(20s, [&] { return equal(a, b); }));

    // The standby misses what the primary acknowledges while it is down.
    standby->Stop(false);
    std::vector<std::string> unstreamed;
    for (const replica* r : {&a, &b, &a, &b}) {
        const auto made = (*r)->Create(input);
        ASSERT_TRUE(made) << made.error().Message();
        unstreamed.push_back(made->ID);
    }
    ASSERT_TRUE(within(20s, [&] { return equal(a, b); }));
    primary.Stop(true);
    ASSERT_TRUE(within(20s, [&] { return !a.Connected() && !b.Connected(); }));
    const stderrCapture log;
    standby->Start();
    standby->Promote();

    ASSERT_TRUE(within(20s, [&] { return a.Connected() && b.Connected(); }));
    for (const auto& id : unstreamed)
        ASSERT_FALSE(a->Get(id).has_value()) << "a write the standby never had is served";
    EXPECT_TRUE(servingTheTable(a, b, standby->ConnectionString(database)));
    EXPECT_EQ(log.LinesWith("behind the"), 2) << "each replica says it read every row again";
    const auto made = b->Create(input);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE(within(20s, [&] { return a->Get(made->ID).has_value(); }));
    EXPECT_TRUE(servingTheTable(a, b, standby->ConnectionString(database)));
}

// A server in a network namespace of the test's own, reached over TCP through the veth pair or
// through its Unix socket, which no packet filter stops.
class Partition : public testing::Test {
protected:
    void SetUp() override {
        if (const auto why = support::NetworkNamespace::Missing(); !why.empty())
            GTEST_SKIP() << why;
        const std::string binDir = support::FindPostgresBinDir();
        if (binDir.empty())
            GTEST_SKIP() << support::PostgresMissing;
        ns.emplace();
        server.emplace(
            binDir, support::NodeOptions{.Namespace = ns->Name(), .ListenAddress = ns->Address()});
    }

    // The connection string of database over the network.
    std::string overNetwork(const std::string& database) const {
        return "host=" + ns->Address() + " port=" + std::to_string(server->Port()) +
               " dbname=" + database + " user=postgres";
    }

    std::optional<support::NetworkNamespace> ns;
    std::optional<support::PostgresNode> server;  // last: stopped before the namespace goes
};

TEST_F(Partition, AReplicaCutOffNoticesWithinFiveSecondsAndIsEqualWithinASecondOfTheHeal) {
    const std::string database = server->NewDatabase();
    replica cut = joinAt(overNetwork(database));
    replica other = joinAt(server->ConnectionString(database));
    ASSERT_TRUE(cut.shared && other.shared);
    const auto seen = other->Create(input);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(within(20s, [&] { return equal(cut, other); }));
    const auto before = StatusOf(*cut.shared);
    const auto servedBefore = idsOf(cut);

    const stderrCapture log;
    // Times run from when the change of filter was asked for, before it is made.
    const auto partitioned = steady::now();
    ns->Partition();
    // A hundred writes a second.
    writeLoad load({&other}, 20ms);
    ASSERT_TRUE(within(20s, [&] { return !cut.Connected(); }));
    const auto noticed = steady::now() - partitioned;
    printFigure("partition noticed", noticed);
    EXPECT_LE(noticed, 5s);
    const auto away = StatusOf(*cut.shared);
    EXPECT_EQ(away.Losses, before.Losses + 1);
    EXPECT_GE(away.SinceContact + 100ms, noticed) << "nothing answered since the partition";

    const auto start = steady::now();
    const auto refused = cut->Create(input);
    EXPECT_LE(steady::now() - start, 50ms) << "a write is refused at once";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), store::Unavailable());
    EXPECT_EQ(idsOf(cut), servedBefore) << "reads go on from the rows at hand";
    EXPECT_TRUE(cut->Get(seen->ID).has_value());

    std::this_thread::sleep_for(partitionFor - (steady::now() - partitioned));
    load.Stop();
    EXPECT_FALSE(cut.Connected()) << "no attempt got through the partition";
    EXPECT_EQ(log.LinesWith("shared store: lost the database"), 1)
        << "the outage is logged once, its failed attempts to connect not at all";
    ASSERT_GT(load.Acknowledged().size(), 100u) << "the other replica wrote meanwhile";
    const auto healed = steady::now();
    ns->Heal();
    ASSERT_TRUE(within(20s, [&] { return equal(cut, other); }));
    const auto converged = steady::now() - healed;
    EXPECT_EQ(log.LinesWith("shared store: connected again"), 1);
    printFigure("equal again after the heal", converged);
    EXPECT_LE(converged, 1s);
    for (const auto& w : load.Acknowledged()) {
        SCOPED_TRACE(w.ID);
        EXPECT_TRUE(cut->Get(w.ID).has_value()) << "the other's write reached the replica cut off";
    }
    EXPECT_EQ(StatusOf(*cut.shared).Losses, before.Losses + 1);
    EXPECT_LT(StatusOf(*cut.shared).SinceContact, 2s);
    const auto again = cut->Create(input);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(within(20s, [&] { return other->Get(again->ID).has_value(); }));
}

TEST_F(Partition, AReplicaCutOffWhileItWritesNoticesWithinFiveSecondsAndLosesNoAcknowledgedWrite) {
    const std::string database = server->NewDatabase();
    replica cut = joinAt(overNetwork(database));
    replica other = joinAt(server->ConnectionString(database));
    ASSERT_TRUE(cut.shared && other.shared);
    writeLoad load({&cut});
    ASSERT_TRUE(within(20s, [&] { return load.Acknowledged().size() >= 100; }));

    const auto partitioned = steady::now();
    ns->Partition();
    ASSERT_TRUE(within(20s, [&] { return !cut.Connected(); }));
    const auto noticed = steady::now() - partitioned;
    printFigure("partition noticed while writing", noticed);
    EXPECT_LE(noticed, 5s);
    const std::size_t refused = load.refused.load();
    ASSERT_TRUE(within(20s, [&] { return load.refused.load() > refused + 10; }))
        << "writes answer 503 while the database is out of reach";

    const auto healed = steady::now();
    ns->Heal();
    ASSERT_TRUE(within(20s, [&] { return load.FirstAfter(0, healed).has_value(); }));
    printFigure("writing again after the heal", *load.FirstAfter(0, healed) - healed);
    load.Stop();
    ASSERT_TRUE(within(20s, [&] { return equal(cut, other); }));
    for (const auto& w : load.Acknowledged()) {
        SCOPED_TRACE(w.ID);
        EXPECT_TRUE(other->Get(w.ID).has_value()) << "an acknowledged write is shared";
    }
}

// What the kernel was told of a connection's socket: TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT
// and TCP_USER_TIMEOUT.
struct tcpSettings {
    int Idle = 0;
    int Interval = 0;
    int Count = 0;
    int UserTimeoutMs = 0;

    bool operator==(const tcpSettings&) const = default;
};

tcpSettings settingsOf(int socket) {
    tcpSettings got;
    const auto read = [&](int option, int& into) {
        socklen_t size = sizeof into;
        EXPECT_EQ(::getsockopt(socket, IPPROTO_TCP, option, &into, &size), 0);
    };
    read(TCP_KEEPIDLE, got.Idle);
    read(TCP_KEEPINTVL, got.Interval);
    read(TCP_KEEPCNT, got.Count);
    read(TCP_USER_TIMEOUT, got.UserTimeoutMs);
    return got;
}

TEST_F(Partition, AConnectionFindsADeadPeerWithinSecondsUnlessTheURLSaysOtherwise) {
    const std::string url = overNetwork("postgres");

    struct Case {
        std::string_view name;
        std::string settings;
        tcpSettings want;
    };

    const Case cases[] = {
        {"the service's", "", {.Idle = 1, .Interval = 1, .Count = 2, .UserTimeoutMs = 3000}},
        {"the URL's own",
         " keepalives_idle=30 keepalives_interval=7 keepalives_count=5 tcp_user_timeout=0",
         {.Idle = 30, .Interval = 7, .Count = 5, .UserTimeoutMs = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = Connection::Open(url + c.settings, 5s);
        ASSERT_TRUE(conn) << conn.error().Message();
        EXPECT_EQ(settingsOf(conn->Socket()), c.want);
    }
}

}  // namespace
}  // namespace quorvel::postgres
