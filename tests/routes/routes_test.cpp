#include "routes/routes.hpp"

#include "auth/users.hpp"
#include "config/config.hpp"
#include "routes/route.hpp"
#include "routes/table.hpp"
#include "store/memory.hpp"
#include "support/recorder.hpp"
#include "support/request.hpp"
#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

TEST(method, GivesOtherMethodsToOtherwise) {
    const auto answer = [](int status) {
        return [status](http::ResponseWriter& w, const http::Request&) { w.WriteHeader(status); };
    };
    const auto h = method("GET", answer(200), method("POST", answer(201), answer(299)));

    struct Case {
        std::string method;
        int status;
    };

    const Case cases[] = {{"GET", 200}, {"POST", 201}, {"PUT", 299}, {"get", 299}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        support::Recorder w;
        h(w, http::Request{.Method = c.method, .Path = "/"});
        EXPECT_EQ(w.Status, c.status);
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

// A request through the whole service, as the server hands it over, with a token for role.
class Service : public testing::Test {
protected:
    void SetUp() override {
        config::SetAPIKey("routes-test-key");
        using namespace std::chrono_literals;
        auto h = handlers::New(
            {.Store = store::NewMemoryStore(3, 10min), .Users = auth::NewStaticUserStore()});
        ASSERT_TRUE(h);
        auto built = RegisterRoutes(*h);
        ASSERT_TRUE(built);
        served = std::move(*built);
    }

    void TearDown() override { config::SetAPIKey(""); }

    support::Recorder serve(std::string method, std::string path, std::string_view role = "",
                            std::string body = "") const {
        http::Request r = support::MakeRequest(std::move(method), std::move(path));
        r.Body = std::move(body);
        if (!role.empty()) {
            const auto token = utils::GenerateToken("someone", 7, role);
            EXPECT_TRUE(token);
            r.Header.Set("Authorization", "Bearer " + (token ? *token : std::string()));
        }
        support::Recorder w;
        served(w, r);
        return w;
    }

    http::HandlerFunc served;
};

// One request and the answer it gets, written out without reading the table.
struct routeCase {
    std::string name;
    std::string method;
    std::string path;
    std::string_view role;  // empty: no token
    int status;
    std::string body;  // empty: not compared
};

const std::string notFoundJSON = "{\"message\":\"Not found.\"}\n";
const std::string notAllowed = "{\"message\":\"Method not allowed.\"}\n";
const std::string unauthorized = "{\"message\":\"Not authorized.\"}\n";
const std::string denied = "{\"message\":\"Access denied to this resource.\"}\n";
const std::string unreadable = "{\"message\":\"Could not parse request data.\"}\n";
const std::string noRow = "{\"message\":\"Registration not found.\"}\n";

const routeCase routeCases[] = {
    {"LandingPage", "GET", "/", "", 200, ""},
    {"LandingPageHead", "HEAD", "/", "", 200, ""},
    {"RootOtherMethod", "POST", "/", "", 404, std::string(rootText)},
    {"RootOtherPath", "GET", "/index.html", "", 404, std::string(rootText)},
    {"UnknownAPIPath", "GET", "/api/v2/x", "", 404, notFoundJSON},
    {"Health", "GET", "/health", "", 200, ""},
    {"HealthOtherMethod", "POST", "/health", "", 405, notAllowed},
    {"LoginReadsItsBody", "POST", "/login", "", 400, unreadable},
    {"LoginOtherMethod", "GET", "/login", "", 405, notAllowed},
    {"DemoListing", "GET", "/demo/registrations", "", 200, ""},
    {"DemoListingOtherMethod", "DELETE", "/demo/registrations", "", 405, notAllowed},
    {"StaticFolder", "GET", "/static/", "", 200, ""},
    {"StaticMissingFile", "GET", "/static/nothing", "", 404, "404 page not found\n"},
    {"Favicon", "GET", "/favicon.ico", "", 200, ""},
    {"FaviconAnyMethod", "PUT", "/favicon.ico", "", 200, ""},
    {"CategoriesWithoutToken", "GET", "/api/v1/categories", "", 401, unauthorized},
    {"CategoriesAsReader", "GET", "/api/v1/categories", "Reader", 200, ""},
    {"CategoriesOtherMethod", "DELETE", "/api/v1/categories", "Admin", 403, denied},
    {"LocationsAsReader", "GET", "/api/v1/locations", "Reader", 200, ""},
    {"ResetAsReader", "POST", "/api/v1/reset", "Reader", 403, denied},
    {"ResetAsAdmin", "POST", "/api/v1/reset", "Admin", 200, ""},
    {"ResetOtherMethod", "GET", "/api/v1/reset", "Admin", 403, denied},
    {"ListingAsReader", "GET", "/api/v1/registrations", "Reader", 200, ""},
    {"CreateReadsItsBody", "POST", "/api/v1/registrations", "Admin", 400, unreadable},
    {"CreateAsReader", "POST", "/api/v1/registrations", "Reader", 403, denied},
    {"ListingHead", "HEAD", "/api/v1/registrations", "Admin", 403, denied},
    {"ItemAsReader", "GET", "/api/v1/registrations/none", "Reader", 404, noRow},
    {"ItemWithoutIdentifier", "GET", "/api/v1/registrations/", "Admin", 404, notFoundJSON},
    {"ItemWithEncodedSlash", "GET", "/api/v1/registrations/a%2Fb", "Admin", 404, notFoundJSON},
    {"ReplaceReadsItsBody", "PUT", "/api/v1/registrations/none", "Admin", 400, unreadable},
    {"DeleteUnknownItem", "DELETE", "/api/v1/registrations/none", "Admin", 404, noRow},
    {"DeleteAsReader", "DELETE", "/api/v1/registrations/none", "Reader", 403, denied},
    {"ItemPatchIsRefusedBeforeTheMethodRule", "PATCH", "/api/v1/registrations/x", "Admin", 403,
     denied},
    {"ItemWithoutToken", "GET", "/api/v1/registrations/x", "", 401, unauthorized},
    {"Preflight", "OPTIONS", "/api/v1/reset", "", 204, ""},
};

class Routes : public Service, public testing::WithParamInterface<routeCase> {};

TEST_P(Routes, AnswerAsTheTableSays) {
    const routeCase& c = GetParam();
    const auto w = serve(c.method, c.path, c.role);
    EXPECT_EQ(w.Status, c.status);
    if (!c.body.empty()) {
        EXPECT_EQ(w.Body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(RegisterRoutes, Routes, testing::ValuesIn(routeCases),
                         [](const testing::TestParamInfo<routeCase>& info) {
                             return info.param.name;
                         });

// A row reads as its label in test output.
std::string nameOfRow(const testing::TestParamInfo<Route>& info) {
    std::string name;
    for (const char c : info.param.Label)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_" + std::to_string(info.index);
}

class TableRow : public Service, public testing::WithParamInterface<Route> {};

// Each row alone passes the check, and each method it names reaches past the role check and the
// method rule, on its own path, with the first role it lists.
TEST_P(TableRow, PassesTheCheckAndReachesItsEndpoints) {
    const Route& row = GetParam();
    const std::array<Route, 1> alone{row};
    const auto checked = CheckTable(alone);
    EXPECT_TRUE(checked) << checked.error().Message();
    const std::string path = std::string(row.Pattern) + (row.Pattern.ends_with('/') ? "x" : "");
    for (const Method& m : MethodsOf(row)) {
        const std::string name = m.Name == AnyMethod ? "PATCH" : std::string(m.Name);
        SCOPED_TRACE(name + " " + path);
        const auto w = serve(name, row.Pattern == "/" ? "/" : path,
                             m.Roles.empty() ? std::string_view() : m.Roles.front());
        for (const int refused : {401, 403, 405})
            EXPECT_NE(w.Status, refused) << w.Body;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TableRow, testing::ValuesIn(Table), nameOfRow);

TEST(RoutePermissions, ListsWhoMayDoWhat) {
    struct permission {
        std::string_view method;
        std::string_view label;
        std::vector<std::string_view> roles;
    };

    // Written out independently of the table.
    const permission want[] = {
        {"GET", "/api/v1/categories", {"Reader", "Admin"}},
        {"GET", "/api/v1/locations", {"Reader", "Admin"}},
        {"POST", "/api/v1/reset", {"Admin"}},
        {"GET", "/api/v1/registrations", {"Reader", "Admin"}},
        {"POST", "/api/v1/registrations", {"Admin"}},
        {"GET", "/api/v1/registrations/:id", {"Reader", "Admin"}},
        {"PUT", "/api/v1/registrations/:id", {"Admin"}},
        {"DELETE", "/api/v1/registrations/:id", {"Admin"}},
    };
    ASSERT_EQ(routePermissions.size(), std::size(want));
    for (std::size_t i = 0; i < routePermissions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(routePermissions[i].Method, want[i].method);
        EXPECT_EQ(routePermissions[i].Label, want[i].label);
        EXPECT_EQ(std::vector<std::string_view>(routePermissions[i].Roles.begin(),
                                                routePermissions[i].Roles.end()),
                  want[i].roles);
    }
}

constexpr std::string_view guest = "Guest";
constexpr std::string_view reader = "Reader";

TEST(CheckTable, PassesTheServicesTable) {
    const auto checked = CheckTable(Table);
    EXPECT_TRUE(checked) << checked.error().Message();
}

TEST(CheckTable, NamesTheFaultOfABadRow) {
    struct Case {
        std::string_view name;
        std::vector<Route> rows;
        std::string want;
    };

    const Route health = Table[1];
    const Route reset = Table[8];
    // health or reset with one fact changed.
    const auto changed = [](Route row, auto change) {
        change(row);
        return std::vector<Route>{row};
    };
    const Case cases[] = {
        {"a method without a description",
         changed(health, [](Route& r) { r.Methods[0].Summary = {}; }),
         "route /health: GET has no description"},
        {"a method without answers", changed(health, [](Route& r) { r.Methods[0].Answers = {}; }),
         "route /health: GET has no description"},
        {"a status without a reason phrase",
         changed(health, [](Route& r) { r.Methods[0].Answers[0].Status = 299; }),
         "route /health: GET 299 has no reason phrase in the status line"},
        {"a role no account has",
         changed(reset, [](Route& r) { r.Methods[0].Roles = List<guest>; }),
         "route /api/v1/reset: POST names a role no account has: Guest"},
        {"a protected method without roles",
         changed(reset, [](Route& r) { r.Methods[0].Roles = {}; }),
         "route /api/v1/reset: POST names no role"},
        {"roles on a public route",
         changed(health, [](Route& r) { r.Methods[0].Roles = List<reader>; }),
         "route /health: GET names roles on a public route"},
        {"every method behind the role check",
         changed(reset, [](Route& r) { r.Methods[0].Name = AnyMethod; }),
         "route /api/v1/reset: takes every method behind the role check"},
        {"a method without endpoint",
         changed(health, [](Route& r) { r.Methods[0].Serve = HandlerMethod{}; }),
         "route /health: GET has no endpoint"},
        {"a method twice", changed(health, [](Route& r) { r.Methods[1] = r.Methods[0]; }),
         "route /health: GET is listed twice"},
        {"a method after the end of the list",
         changed(health,
                 [](Route& r) {
                     r.Methods[2] = r.Methods[0];
                     r.Methods[2].Name = "POST";
                 }),
         "route /health: names a method after the end of its list"},
        {"an answer without its schema",
         changed(health, [](Route& r) { r.Methods[0].Answers[0].Schema = {}; }),
         "route /health: GET 200 names no schema"},
        {"an answer twice",
         changed(health, [](Route& r) { r.Methods[0].Answers[1] = r.Methods[0].Answers[0]; }),
         "route /health: GET 200 is described twice"},
        {"a method answering only with shared rows",
         changed(reset, [](Route& r) { r.Methods[0].Answers[0].SharedRowsOnly = true; }),
         "route /api/v1/reset: POST answers only with shared rows"},
        {"an answer twice, once only with shared rows",
         changed(reset,
                 [](Route& r) {
                     r.Methods[0].Answers[1] = r.Methods[0].Answers[0];
                     r.Methods[0].Answers[1].SharedRowsOnly = true;
                 }),
         "route /api/v1/reset: POST 200 is described twice"},
        {"no method", changed(health, [](Route& r) { r.Methods = {}; }),
         "route /health: serves no method"},
        {"an unrooted pattern", changed(health, [](Route& r) { r.Pattern = "health"; }),
         "route health: has no rooted pattern"},
        {"a label twice",
         {Table[2], changed(health, [](Route& r) { r.Label = "/login"; })[0]},
         "route /health: repeats the label of the route /login"},
        {"a pattern twice", {health, health}, "route /health: repeats an earlier row's pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = CheckTable(c.rows);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace quorvel::routes
