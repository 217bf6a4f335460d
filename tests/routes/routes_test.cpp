/*
 * Checks the routing layer from the single method guard up to the full handler with its access
 * log. The first two tests call a wrapped handler directly with a hand-built request and read the
 * recorder; the last one builds real handlers over a small memory store and sends the same
 * requests through a logged and an unlogged router. Comparing the two shows that logging leaves
 * the status alone.
 */
#include "routes/routes.hpp"

#include "auth/users.hpp"
#include "store/memory.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::routes {
namespace {

constexpr std::string_view rootText =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";

TEST(method, RunsTheHandlerOnlyForTheExactMethod) {
    struct Case {
        std::string method;
        bool runs;
    };

    // The match is on exact bytes: another letter case or a trailing space is refused, and a GET
    // guard does not let HEAD through either.
    const Case cases[] = {
        {"GET", true}, {"HEAD", false}, {"get", false}, {"POST", false}, {"GET ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        bool ran = false;
        auto h = method("GET", [&](http::ResponseWriter& w, const http::Request&) {
            ran = true;
            w.Write("ok");
        });
        support::Recorder w;
        h(w, http::Request{.Method = c.method, .Path = "/health"});
        EXPECT_EQ(ran, c.runs);
        if (!c.runs) {
            EXPECT_EQ(w.Status, 405);
            EXPECT_EQ(w.Body, "{\"message\":\"Method not allowed.\"}\n");
            EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
            EXPECT_FALSE(w.SentHeader.Has("Allow"));
        }
    }
}

TEST(rootHandler, AnswersTheLandingPageOrTheRightNotFound) {
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };

    // The path decides which kind of 404 is sent: below "/api/" it is JSON for whatever method,
    // elsewhere plain text. "/api" without the slash therefore gets the text. The page is served
    // for GET and HEAD on exactly "/", so a POST there falls to the text as well.
    const Case cases[] = {
        {"GET", "/", 200, "page"},
        {"HEAD", "/", 200, "page"},
        {"POST", "/", 404, std::string(rootText)},
        {"GET", "/index.html", 404, std::string(rootText)},
        {"GET", "/api", 404, std::string(rootText)},
        {"GET", "/health/", 404, std::string(rootText)},
        {"GET", "/api/", 404, "{\"message\":\"Not found.\"}\n"},
        {"DELETE", "/api/v2/anything", 404, "{\"message\":\"Not found.\"}\n"},
    };
    auto h = rootHandler([](http::ResponseWriter& w, const http::Request&) { w.Write("page"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        support::Recorder w;
        h(w, http::Request{.Method = c.method, .Path = c.path});
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.Body, c.body);
    }
}

TEST(RegisterRoutes, LogsEveryRequestOnlyWhenGivenASink) {
    using namespace std::chrono_literals;
    auto h = handlers::New(
        {.Store = store::NewMemoryStore(3, 10min), .Users = auth::NewStaticUserStore()});
    ASSERT_TRUE(h);
    // The sink captures this vector by reference, so it is declared before the router that writes
    // to it and outlives it.
    std::vector<std::string> lines;
    auto logged =
        RegisterRoutes(*h, {.AccessLog = [&](std::string_view line) { lines.emplace_back(line); }});
    auto quiet = RegisterRoutes(*h);
    ASSERT_TRUE(logged);
    ASSERT_TRUE(quiet);

    // The preflight answer comes from CORS, before any route: the log stands around it too.
    for (const std::string method : {"GET", "OPTIONS"}) {
        support::Recorder w;
        (*logged)(w, http::Request{.Method = method,
                                   .Target = "/nothing",
                                   .Proto = "HTTP/1.1",
                                   .Path = "/nothing",
                                   .RawPath = "/nothing"});
        support::Recorder unlogged;
        (*quiet)(unlogged,
                 http::Request{.Method = method, .Path = "/nothing", .RawPath = "/nothing"});
        EXPECT_EQ(unlogged.Status, w.Status);
    }
    // Four requests were sent but two lines are expected: the router without a sink must add none.
    // The lines stand in request order, so index 0 is the GET and index 1 the OPTIONS.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"GET /nothing HTTP/1.1\" 404 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"OPTIONS /nothing HTTP/1.1\" 204 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace quorvel::routes
