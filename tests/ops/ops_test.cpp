/*
 * Runs requests through the service's routes and reads their effect back through the operators'
 * handler, all in one process by direct calls. The fixture gives both handlers the same store and
 * request counters, and a clock that stands still until a test moves it, so counts and remaining
 * times can be compared exactly. Scraped text goes through a strict parser that also checks its
 * form. The MetricsText tests need no fixture: they pass options straight to the function and
 * check which figures appear for them.
 */
#include "ops/ops.hpp"

#include "auth/users.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "routes/routes.hpp"
#include "support/recorder.hpp"
#include "support/request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace quorvel::ops {
namespace {

using namespace std::chrono_literals;

// The samples of an exposition text by name and labels as written; fails on a line that is
// neither a HELP or TYPE comment nor "name{labels} value", and on a sample without a TYPE line.
std::map<std::string, double> samples(const std::string& text) {
    // Keys keep their labels exactly as printed, so a test must write them in the same order and
    // with the same escapes. If a key occurs twice, the later value stays.
    std::map<std::string, double> out;
    std::set<std::string> typed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("# TYPE ")) {
            // The prefix "# TYPE " is 7 characters long. For "# TYPE x gauge" the next space is at
            // 8, so the name is the 8 - 7 = 1 character from index 7.
            typed.insert(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.starts_with("# HELP "))
            continue;
        // The value follows the last space; a label's value may itself contain spaces.
        const auto space = line.rfind(' ');
        // Blank lines count as malformed too. The failure is recorded and parsing goes on, so one
        // run reports every bad line.
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            ADD_FAILURE() << "not a sample line: " << line;
            continue;
        }
        const std::string key = line.substr(0, space);
        std::string name = key.substr(0, key.find('{'));
        // A histogram has one TYPE line for its family, while its samples carry suffixes:
        // "quorvel_http_request_duration_seconds_count" is looked up as
        // "quorvel_http_request_duration_seconds". A name with a TYPE line of its own is left
        // alone, even if it ends in such a suffix.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (!typed.contains(name) && name.ends_with(suffix))
                name.resize(name.size() - std::string_view(suffix).size());
        }
        // typed holds only the names read so far, so a TYPE line that comes after its samples
        // fails.
        EXPECT_TRUE(typed.contains(name)) << "no TYPE line before " << line;
        // std::stod throws on a value that is no number, which ends the test as a failure.
        out[key] = std::stod(line.substr(space + 1));
    }
    return out;
}

// The service's routes with metrics on, over a store whose clock the test sets, and the
// operators' handler over both.
class Ops : public testing::Test {
protected:
    // Each test gets a new fixture, and with it a new store and counters at zero. A fatal failure
    // in here keeps the test's body from running on empty handlers.
    void SetUp() override {
        ::setenv("READER_PASSWORD", "reader-pw", 1);
        ::setenv("ADMIN_PASSWORD", "admin-pw", 1);
        config::SetAPIKey("ops-test-key");
        // The 546 rows and the reset every 10 minutes are the 546 and 600 the tests expect. The
        // clock reads now through this, so moving the member moves the store's time.
        store = std::make_shared<store::MemoryStore>(546, 10min, [this] { return now; });
        auto h = handlers::New({.Store = store,
                                .Users = auth::NewStaticUserStore(),
                                .Version = "v1",
                                .AppName = "quorvel",
                                .BaseURL = "http://localhost:8080"});
        ASSERT_TRUE(h);
        handlerSet = *h;
        // Given the same counters that ops reports from; without them the service would leave
        // nothing for a scrape to read.
        auto counted = routes::RegisterRoutes(handlerSet, {.Metrics = requests});
        ASSERT_TRUE(counted);
        service = std::move(*counted);
        // Uses the store's clock as well. With two different clocks the seconds left until the
        // reset would not come out exact. The quotes in the branch are there to test the escaping
        // of labels.
        auto made = NewHandler({.Store = store,
                                .Requests = requests,
                                .Connections = connections,
                                .Version = "0.1.0",
                                .Revision = "abc1234",
                                .Branch = "topic/\"quoted\"",
                                .Now = [this] { return now; }});
        ASSERT_TRUE(made);
        ops = std::move(*made);
    }

    // Calls the handler directly, with no socket in between. token is the whole value of the
    // Authorization header, scheme included; when empty, the header is not set at all.
    support::Recorder serve(const http::HandlerFunc& h, std::string method, std::string path,
                            std::string token = "") {
        support::Recorder w;
        auto r = support::MakeRequest(std::move(method), std::move(path));
        if (!token.empty())
            r.Header.Set("Authorization", token);
        h(w, r);
        return w;
    }

    // Takes a new reading on each call; a map returned earlier doesn't follow later requests.
    std::map<std::string, double> scrape() {
        const auto w = serve(ops, "GET", "/metrics");
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return samples(w.Body);
    }

    // Initialized before SetUp runs, so the store already sees this time when it is made.
    base::Time now = base::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
    std::shared_ptr<store::MemoryStore> store;
    std::shared_ptr<const handlers::Handler> handlerSet;
    // The labels are fixed up front, which is why a route that was never requested still appears,
    // with a count of 0.
    std::shared_ptr<http::RouteMetrics> requests =
        std::make_shared<http::RouteMetrics>(routes::MetricLabels());
    std::shared_ptr<base::ThreadCounters> connections = std::make_shared<base::ThreadCounters>(1);
    http::HandlerFunc service;
    http::HandlerFunc ops;
};

// Sends a known mix of requests, then checks one scrape against it. Unknown paths must share a
// single label, or clients could add label values without limit.
TEST_F(Ops, CountsKnownRequestsByRouteLabelAndStatus) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(serve(service, "GET", "/health").Status, 200);
    serve(service, "HEAD", "/health");
    serve(service, "GET", "/nothing");
    serve(service, "GET", "/api/v2/x");
    serve(service, "OPTIONS", "/api/v1/registrations");
    // Once without a token and once with a wrong one: both are refused with 401 and counted under
    // the route's label, not under the id in the path.
    serve(service, "GET", "/api/v1/registrations/some-id");
    serve(service, "GET", "/api/v1/registrations/some-id", "Bearer wrong");
    serve(service, "GET", "/");
    serve(service, "POST", "/");
    // Set by hand, because requests made by direct calls open no connections.
    connections->Add(0, 2);

    const auto got = scrape();
    // A pair of route and code that was never counted gives 0 here, so a missing line shows up as
    // a wrong count and not as an exception.
    const auto count = [&](std::string_view route, std::string_view code) {
        const std::string key = "quorvel_http_requests_total{route=\"" + std::string(route) +
                                "\",code=\"" + std::string(code) + "\"}";
        return got.contains(key) ? got.at(key) : 0;
    };
    EXPECT_EQ(count("/health", "200"), 3);
    EXPECT_EQ(count("/health", "405"), 1);
    EXPECT_EQ(count("catch-all", "404"), 3);  // /nothing, /api/v2/x and POST /
    EXPECT_EQ(count("catch-all", "204"), 1);  // the preflight, answered before routing
    EXPECT_EQ(count("/api/v1/registrations/:id", "401"), 2);
    EXPECT_EQ(count("/", "200"), 1);
    // The durations are not split by status: 3 GET answered 200 and 1 HEAD answered 405 make 4.
    EXPECT_EQ(got.at(R"(quorvel_http_request_duration_seconds_count{route="/health"})"), 4);
    EXPECT_EQ(got.at(R"(quorvel_http_request_duration_seconds_count{route="/login"})"), 0);
    EXPECT_EQ(got.at("quorvel_http_open_connections"), 2);
    EXPECT_EQ(got.at("quorvel_dataset_rows"), 546);
    EXPECT_EQ(got.at("quorvel_dataset_next_reset_seconds"), 600);
    EXPECT_EQ(got.at("quorvel_dataset_resets_total"), 0);
    // The value is constant; the information is in the labels, where each quote in the branch must
    // come out with a backslash before it.
    EXPECT_EQ(
        got.at(
            R"(quorvel_build_info{version="0.1.0",revision="abc1234",branch="topic/\"quoted\""})"),
        1);
    EXPECT_FALSE(got.contains("quorvel_shared_store_connected")) << "a store of its own";
}

// Scraping must only observe. If it went through the accesses that reset an overdue store,
// monitoring would itself change the data and hide that a reset was due.
TEST_F(Ops, WatchesTheStoreWithoutResettingIt) {
    const double started = std::chrono::duration<double>(now.time_since_epoch()).count();
    // 150 of the 600 seconds are gone, leaving 450.
    now += 150s;
    EXPECT_EQ(scrape().at("quorvel_dataset_next_reset_seconds"), 450);
    EXPECT_EQ(scrape().at("quorvel_dataset_last_reset_timestamp_seconds"), started);
    // Past the deadline a scrape changes nothing; the next store access resets.
    now += 11min;
    auto got = scrape();
    EXPECT_EQ(got.at("quorvel_dataset_next_reset_seconds"), 0);
    EXPECT_EQ(got.at("quorvel_dataset_resets_total"), 0);
    // This request reaches the store and so triggers the overdue reset.
    EXPECT_EQ(serve(service, "GET", "/health").Status, 200);
    got = scrape();
    EXPECT_EQ(got.at("quorvel_dataset_resets_total"), 1);
    // The next period runs from the reset itself, not from the deadline that was missed, so the
    // full 600 seconds are left.
    EXPECT_EQ(got.at("quorvel_dataset_next_reset_seconds"), 600);
    EXPECT_EQ(got.at("quorvel_dataset_last_reset_timestamp_seconds"), started + 150 + 11 * 60);
    // Building 546 rows takes some time, and far less than a minute.
    EXPECT_GT(got.at("quorvel_dataset_last_reset_duration_seconds"), 0);
    // now stands still during the reset, so a duration above 0 also shows that it is not measured
    // with the test's clock.
    EXPECT_LT(got.at("quorvel_dataset_last_reset_duration_seconds"), 60);
    // A reset on request counts like one that fell due, making 2. It also restores the 546 rows,
    // to which Create adds one.
    store->Reset();
    store->Create({.Location = "Akrar", .AbuseType = "digital"});
    got = scrape();
    EXPECT_EQ(got.at("quorvel_dataset_resets_total"), 2);
    EXPECT_EQ(got.at("quorvel_dataset_rows"), 547);
}

// Both method and path must match exactly: HEAD and POST on a known path give 404 and not 405, and
// a trailing slash is another path.
TEST_F(Ops, ServesOnlyItsTwoDocumentsAndAPlainNotFound) {
    struct Case {
        std::string method;
        std::string path;
        int status;
    };

    const Case cases[] = {
        {"GET", "/metrics", 200},  {"GET", "/openapi.json", 200}, {"HEAD", "/metrics", 404},
        {"POST", "/metrics", 404}, {"GET", "/health", 404},       {"GET", "/", 404},
        {"GET", "/metrics/", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto w = serve(ops, c.method, c.path);
        EXPECT_EQ(w.Status, c.status);
        if (c.status == 404) {
            EXPECT_EQ(w.Body, "404 page not found\n");
            EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

// Counting changes nothing a client of the service sees, the operators' paths included.
TEST_F(Ops, TheServiceAnswersTheSameWithMetricsOn) {
    // Built from the same handler set, and so over the same store; the counters are what sets it
    // apart from service.
    auto plain = routes::RegisterRoutes(handlerSet);
    ASSERT_TRUE(plain);

    struct Case {
        std::string method;
        std::string path;
    };

    const Case cases[] = {
        {"GET", "/metrics"},
        {"GET", "/openapi.json"},
        {"GET", "/api/metrics"},
        {"GET", "/health"},
        {"POST", "/health"},
        {"OPTIONS", "/x"},
        {"GET", "//health"},
        {"GET", "/static/"},
        {"POST", "/favicon.ico"},
        {"GET", "/api/v1/reset"},
        {"GET", "/demo/registrations?limit=2"},
        {"GET", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto want = serve(*plain, c.method, c.path);
        const auto got = serve(service, c.method, c.path);
        EXPECT_EQ(got.Status, want.Status);
        // Compares all the headers, so one added by the counting would fail.
        EXPECT_EQ(got.SentHeader, want.SentHeader);
        EXPECT_EQ(got.Body, want.Body);
    }
    // The comparison above would also hold if both handlers served the metrics; this makes sure
    // that the service doesn't.
    EXPECT_EQ(serve(service, "GET", "/metrics").Status, 404);
}

TEST(MetricsText, ReportsTheSharedStoreOnlyWhenThereIsOne) {
    // Every figure has a different value, so two fields reported under each other's names can't go
    // unnoticed.
    const store::SharingStatus status{.Connected = true,
                                      .Version = 41,
                                      .Lag = 2,
                                      .FullLoads = 3,
                                      .CatchUps = 5,
                                      .UnavailableWrites = 7,
                                      .Losses = 11,
                                      .SinceContact = std::chrono::milliseconds(2500)};
    const auto got = samples(MetricsText({.Sharing = [&] { return status; }}));
    // 2500 milliseconds must come out as 2.5 seconds, with the fraction kept.
    const std::pair<std::string, double> want[] = {
        {"quorvel_shared_store_connected", 1},
        {"quorvel_shared_store_version", 41},
        {"quorvel_shared_store_lag_versions", 2},
        {"quorvel_shared_store_full_loads_total", 3},
        {"quorvel_shared_store_catch_ups_total", 5},
        {"quorvel_shared_store_unavailable_writes_total", 7},
        {"quorvel_shared_store_losses_total", 11},
        {"quorvel_shared_store_contact_age_seconds", 2.5},
    };
    for (const auto& [name, value] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.contains(name));
        EXPECT_EQ(got.at(name), value);
    }
    // A shared store that is out of reach is reported as 0, while a service without one has no
    // such line at all. The two must stay distinguishable.
    const auto away = samples(MetricsText({.Sharing = [] { return store::SharingStatus{}; }}));
    EXPECT_EQ(away.at("quorvel_shared_store_connected"), 0);
    EXPECT_FALSE(samples(MetricsText({})).contains("quorvel_shared_store_connected"));
}

// The process's own figures come with every scrape, read at the scrape.
TEST(MetricsText, ReportsTheProcess) {
    // Taken before the descriptor below is opened, as the baseline for the second reading.
    const auto got = samples(MetricsText({}));
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_open_fds", "process_max_fds", "process_start_time_seconds"})
        EXPECT_TRUE(got.contains(name)) << name;
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // Both readings are made the same way, so descriptors used for the reading itself cancel out
    // and the difference is exactly the one held open here.
    EXPECT_EQ(samples(MetricsText({})).at("process_open_fds"), got.at("process_open_fds") + 1);
    ::close(opened);
}

// One failed login uses up the allowance of 1 a minute, and the next three attempts are turned
// away. The count is 3, so the attempt that was admitted and then failed is not part of it.
TEST(MetricsText, CountsThrottledLoginsOnlyWhenLoginsAreLimited) {
    const auto client = boost::asio::ip::make_address("192.0.2.1");
    auto logins = std::make_shared<http::Throttle>(http::ThrottleOptions{.PerMinute = 1});
    // The failure is charged to the admission that Admit has just returned, so the two calls
    // belong together.
    logins->CountFailure(logins->Admit(client));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(logins->Admit(client).Admitted);
    EXPECT_EQ(samples(MetricsText({.Logins = logins})).at("quorvel_login_throttled_total"), 3);
    EXPECT_FALSE(samples(MetricsText({})).contains("quorvel_login_throttled_total"));
}

}  // namespace
}  // namespace quorvel::ops
