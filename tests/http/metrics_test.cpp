#include "http/metrics.hpp"

#include "http/router.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

// The samples of a text in the exposition format, by name and labels as written; fails the test
// on a line that is neither a comment nor "name{labels} value".
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
            continue;
        const auto space = line.rfind(' ');
        if (space == std::string::npos || line.empty() || line[0] == '#') {
            ADD_FAILURE() << "not a sample line: " << line;
            continue;
        }
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// A mux of two counted routes behind ObserveRequests; anything else is redirected by the mux.
struct Routes {
    std::shared_ptr<RouteMetrics> metrics =
        std::make_shared<RouteMetrics>(std::vector<std::string>{"/a", "/b", "other"});
    HandlerFunc served = [this] {
        ServeMux mux;
        mux.Handle("/a", CountAs(metrics, 0, [](ResponseWriter& w, const Request&) {
                       w.Header().Set("X-Kept", "yes");
                       w.Write("a");
                   }));
        mux.Handle("/b", CountAs(metrics, 1, [](ResponseWriter& w, const Request&) {
                       w.WriteHeader(404);
                       w.Write("no");
                   }));
        return ObserveRequests(metrics, 2, std::move(mux));
    }();

    support::Recorder get(std::string path) {
        support::Recorder w;
        served(w, {.Method = "GET", .Target = path, .Path = path, .RawPath = path});
        return w;
    }

    std::map<std::string, double> scrape() const {
        std::string text;
        metrics->AppendPrometheus(text, "t");
        return samples(text);
    }
};

TEST(RouteMetrics, CountsByRouteAndStatusAndPassesAnswersOn) {
    Routes routes;
    for (int i = 0; i < 3; ++i) {
        const auto a = routes.get("/a");
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.Body, "a");
        EXPECT_EQ(a.SentHeader.Get("X-Kept"), "yes");
    }
    EXPECT_EQ(routes.get("/b").Status, 404);
    EXPECT_EQ(routes.get("/b").Body, "no");
    EXPECT_EQ(routes.get("//a").Status, 301);  // the mux's own answer, before any route

    const auto got = routes.scrape();
    EXPECT_EQ(got.at(R"(t_requests_total{route="/a",code="200"})"), 3);
    EXPECT_EQ(got.at(R"(t_requests_total{route="/b",code="404"})"), 2);
    EXPECT_EQ(got.at(R"(t_requests_total{route="other",code="301"})"), 1);
    EXPECT_EQ(got.count(R"(t_requests_total{route="/a",code="404"})"), 0u);

    struct Case {
        std::string route;
        double count;
    };

    for (const Case& c : {Case{"/a", 3}, Case{"/b", 2}, Case{"other", 1}}) {
        SCOPED_TRACE(c.route);
        const std::string labels = "{route=\"" + c.route + "\"";
        EXPECT_EQ(got.at("t_request_duration_seconds_count" + labels + "}"), c.count);
        EXPECT_EQ(got.at("t_request_duration_seconds_bucket" + labels + ",le=\"+Inf\"}"), c.count);
        EXPECT_GE(got.at("t_request_duration_seconds_sum" + labels + "}"), 0);
        // Buckets are cumulative.
        double below = 0;
        for (const char* le : {"0.0001", "0.001", "0.01", "0.1", "1", "10"}) {
            const double n =
                got.at("t_request_duration_seconds_bucket" + labels + ",le=\"" + le + "\"}");
            EXPECT_GE(n, below) << le;
            below = n;
        }
        EXPECT_LE(below, c.count);
    }
}

TEST(RouteMetrics, SumsRequestsCountedOnManyThreads) {
    Routes routes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&routes] {
            for (int i = 0; i < 250; ++i)
                routes.get("/a");
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(routes.scrape().at(R"(t_requests_total{route="/a",code="200"})"), 1000);
}

TEST(RouteMetrics, PutsLatenciesInTheirBuckets) {
    RouteMetrics metrics({"r"});
    metrics.Record(0, 200, std::chrono::microseconds(50));
    metrics.Record(0, 200, std::chrono::milliseconds(3));
    metrics.Record(0, 500, std::chrono::seconds(30));
    std::string text;
    metrics.AppendPrometheus(text, "t");
    const auto got = samples(text);
    const auto bucket = [&](const char* le) {
        return got.at(std::string("t_request_duration_seconds_bucket{route=\"r\",le=\"") + le +
                      "\"}");
    };
    EXPECT_EQ(bucket("0.0001"), 1);
    EXPECT_EQ(bucket("0.0025"), 1);
    EXPECT_EQ(bucket("0.005"), 2);
    EXPECT_EQ(bucket("10"), 2);
    EXPECT_EQ(bucket("+Inf"), 3);
    EXPECT_DOUBLE_EQ(got.at(R"(t_request_duration_seconds_sum{route="r"})"), 30.00305);
    EXPECT_EQ(got.at(R"(t_requests_total{route="r",code="500"})"), 1);
}

TEST(MetricsText, EscapesLabelValuesAndHelp) {
    std::string out;
    AppendMetricHead(out, "m", "gauge", "a \\ b\nc");
    AppendSample(out, "m", {{"v", "say \"hi\"\\\n"}}, "1");
    AppendSample(out, "plain", {}, FormatSampleValue(0.25));
    EXPECT_EQ(out,
              "# HELP m a \\\\ b\\nc\n# TYPE m gauge\n"
              "m{v=\"say \\\"hi\\\"\\\\\\n\"} 1\n"
              "plain 0.25\n");
}

TEST(MetricsText, ProcessMetricsHaveTheNamesTypesAndUnitsOfEveryClientLibrary) {
    std::string out;
    AppendProcessMetrics(out, {.CPUSeconds = 1.5,
                               .ResidentBytes = 1u << 20,
                               .OpenFiles = 12,
                               .MaxFiles = 1024,
                               .Started = base::Time(std::chrono::milliseconds(1767225600250))});
    EXPECT_EQ(out,
              "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
              "# TYPE process_cpu_seconds_total counter\n"
              "process_cpu_seconds_total 1.5\n"
              "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
              "# TYPE process_resident_memory_bytes gauge\n"
              "process_resident_memory_bytes 1048576\n"
              "# HELP process_open_fds Number of open file descriptors.\n"
              "# TYPE process_open_fds gauge\n"
              "process_open_fds 12\n"
              "# HELP process_max_fds Maximum number of open file descriptors.\n"
              "# TYPE process_max_fds gauge\n"
              "process_max_fds 1024\n"
              "# HELP process_start_time_seconds Start time of the process since unix epoch in "
              "seconds.\n"
              "# TYPE process_start_time_seconds gauge\n"
              "process_start_time_seconds 1767225600.25\n");
}

}  // namespace
}  // namespace quorvel::http
