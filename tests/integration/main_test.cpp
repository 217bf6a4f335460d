// The built executable: flags, exit statuses and log lines.

#include "base/numbers.hpp"
#include "postgres/connection.hpp"
#include "support/client.hpp"
#include "support/cut_proxy.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using support::Process;
using support::RunProcess;
using testing::HasSubstr;
using testing::StartsWith;

const std::string binary = QUORVEL_BINARY;

std::string loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The service listens 100 ms after its start-up line; ask until it answers.
support::Response doWithRetry(int port, const support::RequestSpec& request,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            auto got = support::Do(static_cast<std::uint16_t>(port), request);
            if (got.Status != 0)
                return got;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// Asks the service on port to make a row, as the admin whose token is given.
support::Response createRow(int port, const std::string& token) {
    return support::Do(static_cast<std::uint16_t>(port),
                       {.Method = "POST",
                        .Target = "/api/v1/registrations",
                        .Header = {{"Authorization", token}, {"Content-Type", "application/json"}},
                        .Body = R"({"location":"Tórshavn","abuse_type":"physical"})"});
}

TEST(Main, VersionPrintsTheTextWithoutLineBreakAndExits) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-version"}, {"--version"}, {"-version=true"}}) {
        SCOPED_TRACE(args[0]);
        const auto r = RunProcess(binary, args, {"PORT=not an address", "DATASET_SIZE=x"}, 10s);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Stderr, "");
        EXPECT_TRUE(std::regex_match(
            r.Stdout,
            std::regex(
                R"(version matching git tag and branch: version \[[^\]\n]+-[^\]\n]+\]\. git is \[[a-z]+\]\.)")))
            << r.Stdout;
    }
}

TEST(Main, HelpPrintsUsageAndExitsZero) {
    for (const char* flag : {"-h", "-help", "--help"}) {
        SCOPED_TRACE(flag);
        const auto r = RunProcess(binary, {flag}, {}, 10s);
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Stdout, "");
        EXPECT_THAT(r.Stderr, StartsWith("Usage of " + binary + ":\n"));
        EXPECT_THAT(r.Stderr,
                    HasSubstr("  -env string\n    \toverride environment from config (e.g. "
                              "'prod', 'dev')\n  -port string\n    \toverride api.port from config "
                              "(e.g. ':8080')\n  -version\n    \tshow binary version and shut "
                              "down programme\n"));
    }
}

TEST(Main, CommandLineErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };

    const Case cases[] = {
        {{"-verbose"}, "flag provided but not defined: -verbose\n"},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error\n"},
        {{"-port"}, "flag needs an argument: -port\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = RunProcess(binary, c.args, {}, 10s);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Stdout, "");
        EXPECT_THAT(r.Stderr, StartsWith(c.message + "Usage of "));
    }
}

TEST(Main, StartsWithTheStartUpLineAndServes) {
    const int port = support::FreePort();
    Process server(binary, {}, {"PORT=" + loopback(port)});
    ASSERT_TRUE(server.WaitForStderr("\n", 10s)) << server.Stderr();
    EXPECT_TRUE(std::regex_match(
        server.Stderr(),
        std::regex(
            R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} starting Quorvel on port 127\.0\.0\.1:\d+\n)")))
        << server.Stderr();
    const auto got = doWithRetry(port, {.Method = "GET", .Target = "/nothing"}, 10s);
    EXPECT_EQ(got.Status, 404);
    EXPECT_EQ(got.Header.Get("Access-Control-Allow-Origin"), "*");
}

TEST(Main, FlagsOverrideTheEnvironmentWithALogLine) {
    const int port = support::FreePort();
    Process server(binary, {"-port", loopback(port), "-env=prod"}, {});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s)) << server.Stderr();
    EXPECT_THAT(server.Stderr(),
                HasSubstr(" Overriding api.port from config (:8080) with flag value (" +
                          loopback(port) + ")\n"));
    EXPECT_THAT(server.Stderr(),
                HasSubstr(" Overriding environment from config (dev) with flag value (prod)\n"));
    EXPECT_THAT(server.Stderr(), HasSubstr(" starting Quorvel on port " + loopback(port) + "\n"));
    EXPECT_EQ(doWithRetry(port, {.Target = "/x"}, 10s).Status, 404);
}

TEST(Main, AnExplicitlyFalseVersionFlagStartsTheService) {
    const int port = support::FreePort();
    Process server(binary, {"-version=false"}, {"PORT=" + loopback(port)});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s)) << server.Stderr();
    EXPECT_EQ(doWithRetry(port, {.Target = "/health"}, 10s).Status, 200);
}

TEST(Main, AccessLogWritesOneLinePerRequestOnlyWhenAskedTo) {
    struct Case {
        std::string_view name;
        std::vector<std::string> env;
        bool logged;
    };

    const Case cases[] = {{"unset", {}, false}, {"on", {"ACCESS_LOG= On "}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = support::FreePort();
        auto env = c.env;
        env.push_back("PORT=" + loopback(port));
        Process server(binary, {}, env);
        ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s)) << server.Stderr();
        EXPECT_EQ(doWithRetry(port, {.Target = "/health"}, 10s).Status, 200);
        const std::string line = "\"GET /health HTTP/1.1\" 200 ";
        EXPECT_EQ(server.WaitForStderr(line, c.logged ? 10000ms : 300ms), c.logged)
            << server.Stderr();
    }
}

TEST(Main, AnEmptyPortFlagOverridesNothing) {
    const int port = support::FreePort();
    Process server(binary, {"-port="}, {"PORT=" + loopback(port)});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s)) << server.Stderr();
    EXPECT_THAT(server.Stderr(), testing::Not(HasSubstr("Overriding")));
}

TEST(Main, LoginFailuresLogOneLineWithoutCredentials) {
    const int port = support::FreePort();
    Process server(binary, {},
                   {"PORT=" + loopback(port), "READER_PASSWORD=secret-pw", "JWT_SECRET="});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s));
    const auto post = [&](std::string body) {
        return doWithRetry(port, {.Method = "POST", .Target = "/login", .Body = std::move(body)},
                           10s)
            .Status;
    };
    EXPECT_EQ(post(""), 400);
    ASSERT_TRUE(server.WaitForStderr("Error parsing request data: ", 10s));
    EXPECT_EQ(post(R"({"user_name":"reader","password":"wrong-pw"})"), 401);
    ASSERT_TRUE(server.WaitForStderr("Error validating credentials: credentials invalid\n", 10s));
    EXPECT_EQ(post(R"({"user_name":"reader","password":"secret-pw"})"), 500);
    ASSERT_TRUE(server.WaitForStderr(
        "Error generating token: API key is not set in the configuration\n", 10s));

    const std::string log = server.Stderr();
    for (const char* secret : {"secret-pw", "wrong-pw", "reader\""}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
    const auto lines = std::count(log.begin(), log.end(), '\n');
    EXPECT_EQ(lines, 4);  // the start-up line and one line per failure
}

TEST(Main, ListenFailuresAreFatalAndNameTheSettingOfTheOperatorsListener) {
    const int taken = support::FreePort();
    Process holder(binary, {}, {"PORT=" + loopback(taken)});
    ASSERT_TRUE(holder.WaitForStderr("starting Quorvel", 10s));
    ASSERT_EQ(doWithRetry(taken, {.Target = "/x"}, 10s).Status, 404);

    struct Case {
        std::string port;
        std::string ops;  // OPS_ADDR; empty: unset
        std::string error;
    };

    const std::string free = loopback(support::FreePort());
    const Case cases[] = {
        {loopback(taken), "", "listen tcp " + loopback(taken) + ": bind: address already in use"},
        {"9090", "", "listen tcp: address 9090: missing port in address"},
        {free, loopback(taken),
         "OPS_ADDR: listen tcp " + loopback(taken) + ": bind: address already in use"},
        {free, "9091", "OPS_ADDR: listen tcp: address 9091: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port + " " + c.ops);
        std::vector<std::string> env{"PORT=" + c.port};
        if (!c.ops.empty())
            env.push_back("OPS_ADDR=" + c.ops);
        const auto r = RunProcess(binary, {}, env, 10s);
        EXPECT_EQ(r.ExitCode, 1);
        const auto lines = r.Stderr;
        EXPECT_THAT(lines, HasSubstr(" starting Quorvel on port " + c.port + "\n"));
        EXPECT_THAT(lines, HasSubstr(" ERROR: Failed to start server: " + c.error + "\n"));
        EXPECT_LT(lines.find("starting Quorvel"), lines.find("ERROR:"));
        // Nothing said it listened.
        EXPECT_THAT(lines, testing::Not(HasSubstr("operators' listener")));
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(MainOps, OpsAddrServesMetricsBesideAnUnchangedService) {
    const int port = support::FreePort();
    const int opsPort = support::FreePort();
    Process server(binary, {}, {"PORT=" + loopback(port), "OPS_ADDR=" + loopback(opsPort)});
    ASSERT_TRUE(server.WaitForStderr(
        " operators' listener (/metrics, /openapi.json) on " + loopback(opsPort) + "\n", 10s))
        << server.Stderr();
    // The line comes once the listener is bound: it answers at once, without a retry.
    EXPECT_EQ(support::Do(static_cast<std::uint16_t>(opsPort), {.Target = "/nothing"}).Status, 404);
    ASSERT_EQ(doWithRetry(port, {.Target = "/health"}, 10s).Status, 200);
    // The service's own listener knows neither path: the root handler's 404.
    for (const char* path : {"/metrics", "/openapi.json"}) {
        const auto got = support::Do(static_cast<std::uint16_t>(port), {.Target = path});
        EXPECT_EQ(got.Status, 404);
        EXPECT_THAT(got.Body, StartsWith("Not found. This POC only serves /"));
    }
    const auto metrics = doWithRetry(opsPort, {.Target = "/metrics"}, 10s);
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_THAT(metrics.Body, HasSubstr("\nquorvel_http_requests_total{route=\"/health\",code="
                                        "\"200\"} 1\n"));
    EXPECT_THAT(metrics.Body,
                HasSubstr("\nquorvel_http_requests_total{route=\"catch-all\",code=\"404\"} 2\n"));
    EXPECT_THAT(metrics.Body, HasSubstr("\nquorvel_dataset_rows 546\n"));
    // The label holds the package's version; the commit and branch of the version text follow.
    const auto printed = RunProcess(binary, {"-version"}, {}, 10s).Stdout;
    std::smatch built;
    ASSERT_TRUE(std::regex_search(printed, built,
                                  std::regex(R"(version \[([0-9a-f]+|unknown)-(.+)\]\. git)")))
        << printed;
    EXPECT_THAT(
        metrics.Body,
        HasSubstr("\nquorvel_build_info{version=\"" QUORVEL_PACKAGE_VERSION "\",revision=\"" +
                  built[1].str() + "\",branch=\"" + built[2].str() + "\"} 1\n"));
    EXPECT_THAT(metrics.Body, HasSubstr("\n# TYPE process_open_fds gauge\nprocess_open_fds "));
    const auto description =
        support::Do(static_cast<std::uint16_t>(opsPort), {.Target = "/openapi.json"});
    EXPECT_EQ(description.Status, 200);
    EXPECT_THAT(description.Body, StartsWith("{\n  \"openapi\": \"3.1.0\","));
    EXPECT_EQ(support::Do(static_cast<std::uint16_t>(opsPort), {.Target = "/health"}).Status, 404);
}

TEST(MainOps, LoginLimitThrottlesAddressesAndCountsOnTheMetrics) {
    const int port = support::FreePort();
    const int opsPort = support::FreePort();
    Process server(
        binary, {},
        {"PORT=" + loopback(port), "OPS_ADDR=" + loopback(opsPort), "READER_PASSWORD=secret-pw",
         "JWT_SECRET=main-test-key", "LOGIN_LIMIT=2", "TRUSTED_PROXIES=127.0.0.1"});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 10s));
    const auto login = [&](std::string client, std::string password) {
        return doWithRetry(port,
                           {.Method = "POST",
                            .Target = "/login",
                            .Header = {{"X-Forwarded-For", std::move(client)}},
                            .Body = R"({"user_name":"reader","password":")" + password + "\"}"},
                           10s);
    };
    EXPECT_EQ(login("198.51.100.1", "wrong-pw").Status, 401);
    EXPECT_EQ(login("198.51.100.1", "wrong-pw").Status, 401);
    const auto refused = login("198.51.100.1", "secret-pw");
    EXPECT_EQ(refused.Status, 429);
    EXPECT_EQ(refused.Body, "{\"message\":\"Too many login attempts.\"}\n");
    const auto retryAfter = base::ParseInt64(refused.Header.Get("Retry-After"));
    ASSERT_TRUE(retryAfter) << refused.Header.Get("Retry-After");
    EXPECT_GE(*retryAfter, 1);
    EXPECT_LE(*retryAfter, 30);
    // The proxy's other clients, and the proxy itself, log in as usual.
    EXPECT_EQ(login("198.51.100.2", "secret-pw").Status, 200);
    EXPECT_EQ(login("", "secret-pw").Status, 200);
    const auto metrics = doWithRetry(opsPort, {.Target = "/metrics"}, 10s);
    EXPECT_THAT(metrics.Body, HasSubstr("\nquorvel_login_throttled_total 1\n"));
}

TEST(MainOps, ABlankOpsAddrOpensNoListener) {
    // Blank means off: the service starts as without it.
    const int port = support::FreePort();
    Process blank(binary, {}, {"PORT=" + loopback(port), "OPS_ADDR=  "});
    ASSERT_TRUE(blank.WaitForStderr("starting Quorvel", 10s));
    EXPECT_EQ(doWithRetry(port, {.Target = "/health"}, 10s).Status, 200);
    EXPECT_THAT(blank.Stderr(), testing::Not(HasSubstr("operators'")));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(MainShared, TwoProcessesWithOneDatabaseServeOneDataset) {
    auto* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    const std::vector<std::string> env{"DATABASE_URL=" + pg->NewDatabase(), "JWT_SECRET=k",
                                       "ADMIN_PASSWORD=admin-pw", "DATASET_SIZE=50"};
    const int portA = support::FreePort();
    auto envA = env;
    envA.push_back("PORT=" + loopback(portA));
    Process a(binary, {}, envA);
    ASSERT_TRUE(a.WaitForStderr("starting Quorvel", 20s)) << a.Stderr();
    const int portB = support::FreePort();
    auto envB = env;
    envB.push_back("PORT=" + loopback(portB));
    Process b(binary, {}, envB);
    ASSERT_TRUE(b.WaitForStderr("starting Quorvel", 20s)) << b.Stderr();
    EXPECT_THAT(a.Stderr(), HasSubstr("shared store: serving the rows of the database in "
                                      "DATABASE_URL\n"));
    EXPECT_THAT(a.Stderr(), testing::Not(HasSubstr(pg->Directory())))
        << "the connection string is never logged";

    const auto login = doWithRetry(portA, support::LoginRequest("admin", "admin-pw"), 10s);
    const std::string token = support::TokenOf(login);
    ASSERT_FALSE(token.empty()) << login.Body;
    const auto made = createRow(portA, token);
    ASSERT_EQ(made.Status, 201) << made.Body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.Body, m, std::regex(R"re("id":"([^"]+)")re")));
    const std::string row = "/api/v1/registrations/" + std::string(m[1]);

    // The other process serves the row; the token of one is good on the other.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    support::Response seen;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = support::Do(static_cast<std::uint16_t>(portB),
                           {.Target = row, .Header = {{"Authorization", token}}});
        if (seen.Status == 200)
            break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(seen.Status, 200);
    EXPECT_EQ(seen.Body, made.Body);
    const auto health = [](int port) {
        return support::Do(static_cast<std::uint16_t>(port), {.Target = "/health"}).Body;
    };
    EXPECT_EQ(health(portA), health(portB));
}

TEST(MainShared, AnUnreachableDatabaseEndsTheStartWithoutShowingItsAddress) {
    const std::string url = "postgresql://quorvel:s3cr3t-pass@127.0.0.1:1/demo?connect_timeout=2";
    const auto r = RunProcess(
        binary, {}, {"PORT=" + loopback(support::FreePort()), "DATABASE_URL=" + url}, 20s);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_THAT(r.Stderr, HasSubstr(" ERROR: Failed to open the shared store: "));
    EXPECT_THAT(r.Stderr, testing::Not(HasSubstr("s3cr3t-pass")));
    EXPECT_THAT(r.Stderr, testing::Not(HasSubstr(url)));
    EXPECT_THAT(r.Stderr, testing::Not(HasSubstr("starting Quorvel")));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(MainShared, AWriteWaitingOnTheDatabaseHoldsUpNoRead) {
    auto* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    const std::string url = pg->NewDatabase();
    const int port = support::FreePort();
    // One event loop, so that the write and the reads share it.
    Process server(binary, {},
                   {"DATABASE_URL=" + url, "JWT_SECRET=k", "ADMIN_PASSWORD=admin-pw",
                    "DATASET_SIZE=50", "HTTP_LOOPS=1", "PORT=" + loopback(port)});
    ASSERT_TRUE(server.WaitForStderr("starting Quorvel", 20s)) << server.Stderr();
    const std::string token =
        support::TokenOf(doWithRetry(port, support::LoginRequest("admin", "admin-pw"), 10s));
    ASSERT_FALSE(token.empty());

    // Another session holds the lock every write takes first.
    auto holder = postgres::Connection::Open(url, 5s);
    ASSERT_TRUE(holder) << holder.error().Message();
    const auto deadline = postgres::Clock::now() + 10s;
    ASSERT_TRUE(holder->Run("BEGIN; SELECT 1 FROM quorvel_state FOR UPDATE", deadline));

    auto write = std::async(std::launch::async, [&] { return createRow(port, token); });
    // Reads are answered while the write waits.
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the write did not wait";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(support::Do(static_cast<std::uint16_t>(port), {.Target = "/health"}).Status, 200);
        EXPECT_EQ(
            support::Do(static_cast<std::uint16_t>(port), {.Target = "/demo/registrations"}).Status,
            200);
    }
    EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(holder->Run("COMMIT", deadline));
    EXPECT_EQ(write.get().Status, 201);
}

TEST(MainShared, AProcessKilledBeforeItsWritesAreAnsweredLosesAndDoublesNothing) {
    auto* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    const std::string url = pg->NewDatabase();
    // The first process reaches the database through a proxy that keeps the
    // answer to its next query from it.
    support::CutProxy proxy(pg->Directory(), pg->Port());
    const auto envFor = [](const std::string& database, int port) {
        return std::vector<std::string>{"DATABASE_URL=" + database, "JWT_SECRET=k",
                                        "ADMIN_PASSWORD=admin-pw", "DATASET_SIZE=50",
                                        "PORT=" + loopback(port)};
    };
    const int killedPort = support::FreePort();
    std::optional<Process> killed;
    killed.emplace(
        binary, std::vector<std::string>{},
        envFor(url + " host=" + proxy.Directory() + " port=" + std::to_string(proxy.Port()),
               killedPort));
    ASSERT_TRUE(killed->WaitForStderr("starting Quorvel", 20s)) << killed->Stderr();
    const int otherPort = support::FreePort();
    Process other(binary, {}, envFor(url, otherPort));
    ASSERT_TRUE(other.WaitForStderr("starting Quorvel", 20s)) << other.Stderr();
    const std::string token =
        support::TokenOf(doWithRetry(killedPort, support::LoginRequest("admin", "admin-pw"), 10s));
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(doWithRetry(otherPort, {.Target = "/health"}, 10s).Status, 200);
    const auto create = [&](int port) { return createRow(port, token); };
    const std::regex idField(R"re("id":"([^"]+)")re");
    std::set<std::string> acknowledged;
    const auto acknowledge = [&](const support::Response& made) {
        std::smatch m;
        if (made.Status == 201 && std::regex_search(made.Body, m, idField))
            acknowledged.insert(m[1]);
    };
    for (const int port : {killedPort, otherPort, killedPort}) {
        const auto made = create(port);
        ASSERT_EQ(made.Status, 201) << made.Body;
        acknowledge(made);
    }

    // Its writes reach the database; it is killed before it hears of them.
    proxy.Arm(support::CutProxy::Cut::HoldAnswer);
    std::vector<std::future<support::Response>> inFlight;
    for (int i = 0; i < 3; ++i)
        inFlight.push_back(std::async(std::launch::async, [&] { return create(killedPort); }));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!proxy.Fired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(proxy.Fired());
    killed->Kill();
    for (auto& f : inFlight) {
        const auto got = f.get();
        EXPECT_EQ(got.Status, 0) << "a killed process answered: " << got.Body;
        acknowledge(got);
    }
    proxy.CloseAll();

    // Started again, it serves what the other serves: every acknowledged row, once.
    const int restartedPort = support::FreePort();
    killed.emplace(binary, std::vector<std::string>{}, envFor(url, restartedPort));
    ASSERT_TRUE(killed->WaitForStderr("starting Quorvel", 20s)) << killed->Stderr();
    ASSERT_EQ(doWithRetry(restartedPort, {.Target = "/health"}, 10s).Status, 200);
    const auto listing = [&](int port) {
        return doWithRetry(
                   port, {.Target = "/api/v1/registrations", .Header = {{"Authorization", token}}},
                   10s)
            .Body;
    };
    std::string restartedRows;
    const auto settled = std::chrono::steady_clock::now() + 20s;
    do {
        restartedRows = listing(restartedPort);
    } while (restartedRows != listing(otherPort) && std::chrono::steady_clock::now() < settled);
    EXPECT_EQ(restartedRows, listing(otherPort));
    std::vector<std::string> ids;
    for (std::sregex_iterator it(restartedRows.begin(), restartedRows.end(), idField), end;
         it != end; ++it)
        ids.push_back((*it)[1]);
    for (const auto& id : acknowledged)
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << "acknowledged: " << id;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a row twice";
    auto db = postgres::Connection::Open(url, 5s);
    ASSERT_TRUE(db) << db.error().Message();
    const auto rows =
        db->Run("SELECT count(*) FROM quorvel_registrations", postgres::Clock::now() + 10s);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows->Int(0, 0), static_cast<std::int64_t>(ids.size()));
    EXPECT_GE(ids.size(), 50u + acknowledged.size());
    EXPECT_EQ(create(restartedPort).Status, 201) << "the restarted process writes";
}

}  // namespace
}  // namespace quorvel
