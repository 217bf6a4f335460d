// The whole route table over real HTTP on loopback: access, methods, CORS and the API flows.

#include "base/ascii.hpp"
#include "config/config.hpp"
#include "support/client.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/test_server.hpp"
#include "utils/jwt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Compared byte for byte with the plain-text 404, final newline included. It is the answer for
// unmatched paths outside /api/: "/api" gets this text, while "/api/" gets the JSON message
// instead.
constexpr std::string_view rootText =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";
// Matches version 4 UUIDs in lower case only: the third group starts with 4 and the fourth with 8,
// 9, a or b. It holds no capture group, so the parentheses a caller puts around it keep their
// number.
const std::string uuidPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// Whole seconds in UTC, with no fraction and no numeric offset. It has no capture group either;
// adding one would shift m[2] in the health test.
const std::string timePattern = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";

// The Prism program and the API description, when both are set: every request Prism can carry
// then goes through Prism in proxy mode, which answers 500 with a problem body in place of any
// answer the description does not allow. Prism re-encodes the JSON it passes on, so its upstream
// is a relay that sends the test's request as the test made it to the server and keeps the
// server's answer, which is what the test then checks.
const char* prismProgram() {
    const char* prism = std::getenv("QUORVEL_PRISM");
    // Both variables must be set, since Prism needs its program and the description. Either one
    // missing yields null, and every request then goes straight to the server.
    return prism != nullptr && std::getenv("QUORVEL_OPENAPI") != nullptr ? prism : nullptr;
}

bool throughPrism() {
    return prismProgram() != nullptr;
}

// Whether Prism can carry a request; the rest goes to the server directly even when the tests go
// through Prism: paths the description cannot name (the catch-all's, unclean ones), HEAD, whose
// JSON answers without a body it fails to parse, protected requests without credentials, which it
// refuses itself, and methods in lower case, which Node.js does not parse.
bool prismCarries(const support::RequestSpec& spec) {
    // Compiled once, on the first call. The two literals join into one pattern, the "|" that ends
    // the first separating it from the second. regex_match needs the whole path to fit, so
    // "/health/" or "/api/v1/categories/" is not described.
    static const std::regex described(
        R"(/|/health|/login|/demo/registrations|/favicon\.ico|/static/.*|)"
        R"(/api/v1/(categories|locations|reset|registrations)|/api/v1/registrations/[^/]+)");
    // Without a '?', find returns npos and substr keeps the whole target.
    const std::string path = spec.Target.substr(0, spec.Target.find('?'));
    // The wildcards in the pattern would accept unclean paths such as "/static/../x" or
    // "/api/v1/registrations/..", so dot segments and double slashes are ruled out separately.
    if (!std::regex_match(path, described) || path.find("/.") != std::string::npos ||
        path.find("//") != std::string::npos)
        return false;
    // A result of 0 means that the first character is a lower-case letter: "get" is held back
    // here, "GET" is not.
    if (spec.Method == "HEAD" || spec.Method.find_first_of("abcdefghijklmnopqrstuvwxyz") == 0)
        return false;
    // Looks only at the first header field, and with exact case. A spec that puts Authorization
    // after another field counts as having no credentials, which is why Do adds the token before
    // Content-Type.
    const bool credentials = !spec.Header.empty() && spec.Header.front().first == "Authorization";
    return credentials || !path.starts_with("/api/");
}

using support::Rows;

// The service's real route table over a fresh store of the default size: its own rows, or
// rows shared through a fresh database, which must answer every request the same.
class API : public testing::TestWithParam<Rows> {
protected:
    // A skip or a fatal failure in SetUp keeps GoogleTest from running the test body, so the tests
    // can use service without checking it. The database is asked for only when the parameter is
    // the shared kind.
    void SetUp() override {
        if (GetParam() == Rows::SharedThroughPostgres && support::SharedPostgres() == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
        auto started = support::StartService(
            {.Where = GetParam(), .Version = "version [test-<&>]. git is [clean]."});
        ASSERT_TRUE(started) << started.error().Message();
        service = std::move(*started);
        // Comes after service is set, because the start-up probe already travels through the relay
        // to service.Server.
        if (throughPrism())
            startPrism();
    }

    // Prism's upstream: sends the pending request to the server, keeps the server's answer and
    // hands it to Prism.
    void relay(http::ResponseWriter& w, const http::Request&) {
        // Held through the whole upstream request, so Do cannot read relayed while it is being
        // filled and setPending cannot swap the request halfway.
        std::lock_guard lock(relayMu);
        if (!pending)
            return w.WriteHeader(502);
        // Sends the stored spec and ignores the request Prism made. pending is left in place, so
        // if Prism asks again the same request goes out again and relayed takes the newer answer.
        relayed = support::Do(service.Server->Port(), *pending);
        // Copies all fields but Content-Length and Date, whose names are compared without regard
        // to ASCII case, so "content-length" is left out too.
        for (const auto& [name, value] : relayed->Header.Fields()) {
            if (!base::EqualFoldASCII(name, "Content-Length") &&
                !base::EqualFoldASCII(name, "Date"))
                w.Header().Add(name, value);
        }
        w.WriteHeader(relayed->Status);
        w.Write(relayed->Body);
    }

    // Brings up the relay, then Prism pointed at it, then polls until one probe makes the full
    // trip. prismPort is set only at that point; until then Do treats Prism as absent.
    void startPrism() {
        // Must exist before Prism is launched, because its port is part of Prism's upstream
        // address on the command line.
        relayServer = std::make_unique<support::TestServer>(
            [this](http::ResponseWriter& w, const http::Request& r) { relay(w, r); });
        const int port = support::FreePort();
        const char* path = std::getenv("PATH");
        // With --errors a violation becomes an error answer instead of just a report. Request
        // validation is off because many tests send bad bodies on purpose and want the server's
        // own refusal. CORS handling is off so that OPTIONS and the CORS headers come from the
        // server rather than from Prism.
        prism.emplace(
            prismProgram(),
            std::vector<std::string>{"proxy", "--errors", "--cors=false",
                                     "--validate-request=false", "-v", "error", "-h", "127.0.0.1",
                                     "-p", std::to_string(port), std::getenv("QUORVEL_OPENAPI"),
                                     "http://127.0.0.1:" + std::to_string(relayServer->Port())},
            std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")});
        // OPTIONS is answered with 204 without credentials, so that status shows the path from
        // Prism through the relay to the server and back is working.
        const support::RequestSpec probe{.Method = "OPTIONS", .Target = "/health"};
        // Once is enough for all rounds of the loop: the relay does not clear pending, so each
        // probe finds it. Without it the relay would answer 502 and the loop would run until the
        // deadline.
        setPending(probe);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (support::Do(static_cast<std::uint16_t>(port), probe).Status == 204) {
                prismPort = static_cast<std::uint16_t>(port);
                return;
            }
            // Any result other than 204 counts as not ready yet and is tried again after a pause,
            // for up to 30 seconds.
            std::this_thread::sleep_for(100ms);
        }
        // Leaves prismPort at 0. The failure is fatal and happens during SetUp, so the test body
        // does not run against the server directly by mistake.
        FAIL() << "prism did not start: " << prism->Stderr();
    }

    // Builds a spec from plain values and passes it to the overload below. The token is sent
    // exactly as given, with no "Bearer " added, which lets the access matrix try malformed
    // prefixes. An empty token or body sends no such header or content at all.
    support::Response Do(std::string method, std::string target, std::string token = "",
                         std::string body = "") {
        support::RequestSpec spec{.Method = std::move(method), .Target = std::move(target)};
        if (!token.empty())
            spec.Header.emplace_back("Authorization", token);
        if (!body.empty()) {
            spec.Header.emplace_back("Content-Type", "application/json");
            spec.Body = std::move(body);
        }
        return Do(spec);
    }

    // The request, through Prism when the tests go through it and Prism can carry it; an answer
    // Prism made itself (a violation of the description, a refusal of its own) fails the test.
    support::Response Do(const support::RequestSpec& spec) {
        // prismPort is 0 both when the tests run without Prism and while it has not yet answered
        // its probe.
        if (prismPort == 0 || !prismCarries(spec))
            return support::Do(service.Server->Port(), spec);
        // Has to come before the send: the relay answers from pending, not from what Prism hands
        // it.
        setPending(spec);
        const auto checked = support::Do(prismPort, spec);
        // Prism lists the violations it found in this header.
        EXPECT_FALSE(checked.Header.Has("sl-violations"))
            << spec.Method << " " << spec.Target << ": " << checked.Header.Get("sl-violations");
        EXPECT_NE(checked.Header.Get("Content-Type"), "application/problem+json")
            << spec.Method << " " << spec.Target << ": " << checked.Body;
        // relayed is written on the relay's thread, so it is read under the lock. The returned
        // copy is made before the guard is released.
        std::lock_guard lock(relayMu);
        // setPending emptied relayed, so a value here belongs to this request and not to an
        // earlier one. If it is still empty, Prism answered by itself; its answer is returned so
        // that the caller can go on after the recorded failure.
        if (!relayed) {
            ADD_FAILURE() << spec.Method << " " << spec.Target << ": Prism did not pass it on";
            return checked;
        }
        // Only the status is compared, since Prism may write the same JSON with different bytes.
        // The tests check the exact body on the server's own answer.
        EXPECT_EQ(checked.Status, relayed->Status);
        return *relayed;
    }

    // Replaces the request and drops the previous answer under one lock, so the two always belong
    // together.
    void setPending(const support::RequestSpec& spec) {
        std::lock_guard lock(relayMu);
        pending = spec;
        relayed.reset();
    }

    // Returns the bare token without a "Bearer " prefix. A function that returns a value cannot
    // use ASSERT, so a failed login is recorded and the caller carries on with whatever TokenOf
    // yields.
    std::string Login(std::string_view user, std::string_view password) {
        const auto got = Do(support::LoginRequest(user, password));
        EXPECT_EQ(got.Status, 200) << got.Body;
        return support::TokenOf(got);
    }

    // The id of the first row of a listing.
    std::string firstID(const std::string& token) {
        // limit=1 keeps the listing to one row. got must stay alive while m is in use, since the
        // matches point into its body; the return copies the id out. With no match, m[1] is
        // unmatched and the result is an empty string.
        const auto got = Do("GET", "/api/v1/registrations?limit=1", token);
        std::smatch m;
        std::regex_search(got.Body, m, std::regex(R"re("id":"([^"]+)")re"));
        return m[1];
    }

    support::Service service;
    std::optional<support::Process> prism;
    // 0 stands for "send directly"; it is set only by a successful probe.
    std::uint16_t prismPort = 0;
    std::unique_ptr<support::TestServer> relayServer;
    std::mutex relayMu;  // guards pending and relayed, shared with the relay's thread
    // Written by setPending and read by the relay, which does not clear it.
    std::optional<support::RequestSpec> pending;
    // Empty from setPending until the relay has an answer, which is how Do notices a request that
    // Prism did not pass on.
    std::optional<support::Response> relayed;
};

// Used on refusals, redirects and 404s as well as on successes, because a browser script cannot
// read an answer that lacks the origin header, whatever its status.
void expectCORS(const support::Response& got) {
    EXPECT_EQ(got.Header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(got.Header.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(got.Header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST_P(API, AccessMatrixAcrossRoutesAndRoles) {
    const std::string reader = Login("reader", "reader-pw");
    // The reader's token is kept bare and the admin's carries the prefix, so the rows cover both
    // accepted forms of the header.
    const std::string admin = "Bearer " + Login("admin", "admin-pw");
    ASSERT_FALSE(reader.empty());
    // The id of a row that exists, so a 403 for PUT or DELETE on it comes from the role and cannot
    // be mistaken for a missing row.
    const std::string id = firstID(reader);
    const std::string item = "/api/v1/registrations/" + id;
    const std::string valid = R"({"location":"Tórshavn","abuse_type":"digital"})";

    const std::string unauthorized = "{\"message\":\"Not authorized.\"}\n";
    const std::string denied = "{\"message\":\"Access denied to this resource.\"}\n";
    const std::string notAllowed = "{\"message\":\"Method not allowed.\"}\n";
    const std::string notFound = "{\"message\":\"Not found.\"}\n";

    struct Row {
        std::string method;
        std::string target;
        std::string token;
        int status;
        std::string body;  // checked when not empty
    };

    // Protected routes check the token first (401), then role and method together (403), and only
    // then the row (404). So PATCH by an admin and GET on reset give 403, whereas a wrong method
    // on a public route gives 405. The prefix is exact: "bearer" or two spaces give 401.
    // "/api/v1/registrations/" is still protected and asks for a token, but "/api/v1/categories/"
    // matches no route and is 404 without one.
    const Row rows[] = {
        {"GET", "/api/v1/categories", "", 401, unauthorized},
        {"GET", "/api/v1/categories", "Bearer", 401, unauthorized},
        {"GET", "/api/v1/categories", "bearer " + reader, 401, unauthorized},
        {"GET", "/api/v1/categories", "Bearer  " + reader, 401, unauthorized},
        {"GET", "/api/v1/categories", "Bearer " + reader, 200, ""},
        {"GET", "/api/v1/categories", reader, 200, ""},
        {"DELETE", "/api/v1/categories", reader, 403, denied},
        {"GET", "/api/v1/locations", reader, 200, ""},
        {"GET", "/api/v1/registrations", reader, 200, ""},
        {"HEAD", "/api/v1/registrations", admin, 403, ""},
        {"POST", "/api/v1/registrations", reader, 403, denied},
        {"POST", "/api/v1/registrations", admin, 201, ""},
        {"GET", "/api/v1/reset", admin, 403, denied},
        {"POST", "/api/v1/reset", reader, 403, denied},
        {"POST", "/api/v1/reset", "", 401, unauthorized},
        {"GET", item, reader, 200, ""},
        {"PUT", item, reader, 403, denied},
        {"DELETE", item, reader, 403, denied},
        {"PATCH", "/api/v1/registrations/x", admin, 403, denied},
        {"get", "/api/v1/registrations/x", admin, 403, denied},
        {"GET", "/api/v1/registrations/", "", 401, unauthorized},
        {"GET", "/api/v1/registrations/", reader, 404, notFound},
        {"GET", "/api/v1/registrations/abc/def", reader, 404, notFound},
        {"GET", "/api/v1/registrations/abc%2Fdef", reader, 404, notFound},
        {"GET", "/api/v1/registrations/nope", reader, 404,
         "{\"message\":\"Registration not found.\"}\n"},
        {"GET", "/api/v1/categories/", "", 404, notFound},
        {"GET", "/api/", "", 404, notFound},
        {"GET", "/api/v2/anything", "", 404, notFound},
        {"GET", "/api", "", 404, std::string(rootText)},
        {"GET", "/nothing", "", 404, std::string(rootText)},
        {"POST", "/", "", 404, std::string(rootText)},
        {"GET", "/health/", "", 404, std::string(rootText)},
        {"GET", "/login/", "", 404, std::string(rootText)},
        {"GET", "/demo/registrations/", "", 404, std::string(rootText)},
        {"GET", "/login", "", 405, notAllowed},
        {"POST", "/health", "", 405, notAllowed},
        {"HEAD", "/health", "", 405, ""},
        {"POST", "/demo/registrations", "", 405, notAllowed},
    };
    for (const auto& row : rows) {
        // Twelve characters are enough to tell the header forms apart: "Bearer " and the first
        // five of the token.
        SCOPED_TRACE(row.method + " " + row.target + " [" + row.token.substr(0, 12) + "]");
        // The reader's POST carries the valid body too, so its 403 cannot be due to the content.
        const auto got =
            Do(row.method, row.target, row.token,
               row.method == "POST" && row.target == "/api/v1/registrations" ? valid : "");
        EXPECT_EQ(got.Status, row.status) << got.Body;
        if (!row.body.empty()) {
            EXPECT_EQ(got.Body, row.body);
        }
        // The HEAD rows leave body empty, which skips the comparison above, so the missing body is
        // checked here.
        if (row.method == "HEAD") {
            EXPECT_EQ(got.Body, "");
        }
        expectCORS(got);
    }
}

// None of the four requests carries a token. With another method they would end differently, such
// as 401 for the listing or 404 for "/nothing"; here all must give the same empty 204.
TEST_P(API, OptionsIsAnsweredBeforeRoutingAndAuthentication) {
    for (const char* target : {"/api/v1/registrations", "/api/v1/x", "/nothing", "/health"}) {
        SCOPED_TRACE(target);
        const auto got = Do("OPTIONS", target);
        EXPECT_EQ(got.Status, 204);
        EXPECT_EQ(got.Body, "");
        expectCORS(got);
    }
}

TEST_P(API, UncleanPathsAreRedirected) {
    struct Row {
        std::string target;
        std::string location;
    };

    // The first row climbs two levels: "/api/v1/../../health" loses v1 and api and becomes
    // "/health". The query is not part of the cleaning and must arrive unchanged.
    const Row rows[] = {
        {"/api/v1/../../health?x=1", "/health?x=1"},
        {"//health", "/health"},
        {"/demo/./registrations", "/demo/registrations"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const auto got = Do("GET", row.target);
        EXPECT_EQ(got.Status, 301);
        EXPECT_EQ(got.Header.Get("Location"), row.location);
        expectCORS(got);
    }
}

TEST_P(API, HealthReportsTheDatasetState) {
    const auto got = Do("GET", "/health");
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/json; charset=utf-8");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        got.Body, m,
        std::regex("\\{\"dataset_count\":546,\"last_reset\":\"(" + timePattern +
                   ")\",\"next_reset\":\"(" + timePattern +
                   ")\",\"reset_interval\":\"10m0s\",\"service\":\"quorvel\",\"status\":\"ok\","
                   "\"version\":\"version \\[test-\\\\u003c\\\\u0026\\\\u003e\\]\\. git is "
                   "\\[clean\\]\\.\"\\}\n")))
        << got.Body;
    const auto last = base::ParseRFC3339(m[1].str());
    const auto next = base::ParseRFC3339(m[2].str());
    ASSERT_TRUE(last && next);
    // Exact even though both times are cut to whole seconds: they lie a whole number of seconds
    // apart, so they lose the same fraction. 12:00:03.7 and 12:10:03.7 print as :03 and are still
    // ten minutes apart.
    EXPECT_EQ(*next - *last, 10min);
}

TEST_P(API, LoginAnswers) {
    struct Row {
        std::string body;
        int status;
        std::string answer;
    };

    const std::string unreadable = "{\"message\":\"Could not parse request data.\"}\n";
    const std::string refused = "{\"message\":\"Could not authenticate user.\"}\n";
    // 400 is for bodies that do not fit the expected shape: nothing at all, the unknown field
    // "username", a number as name, a string as id. "{}" and "null" can be read but name no
    // account, so they get 401. Names are case-sensitive and passwords are not trimmed. The last
    // row leaves answer empty, since a success returns a token and not a fixed text.
    const Row rows[] = {
        {"", 400, unreadable},
        {R"({"username":"reader","password":"reader-pw"})", 400, unreadable},
        {R"({"user_name":1})", 400, unreadable},
        {R"({"user_name":"reader","password":"reader-pw","id":"2"})", 400, unreadable},
        {"{}", 401, refused},
        {"null", 401, refused},
        {R"({"user_name":"Reader","password":"reader-pw"})", 401, refused},
        {R"({"user_name":"reader","password":"reader-pw "})", 401, refused},
        {R"({"user_name":"reader","password":"reader-pw","role":"Admin","id":2})", 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const auto got = Do("POST", "/login", "", row.body);
        EXPECT_EQ(got.Status, row.status);
        if (!row.answer.empty()) {
            EXPECT_EQ(got.Body, row.answer);
        }
    }
}

TEST_P(API, TokensCarryTheAccountNotWhatTheClientClaims) {
    // The body logs in as the reader while claiming the admin's role and id. The token must still
    // hold id 1 and Reader, so both come from the stored account.
    const auto got = Do("POST", "/login", "",
                        R"({"user_name":"reader","password":"reader-pw","role":"Admin","id":2})");
    ASSERT_EQ(got.Status, 200);
    const auto claims = utils::VerifyToken(support::TokenOf(got));
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims, (utils::Claims{.UserID = 1, .Role = "Reader"}));
    const auto admin = utils::VerifyToken(Login("admin", "admin-pw"));
    ASSERT_TRUE(admin);
    EXPECT_EQ(*admin, (utils::Claims{.UserID = 2, .Role = "Admin"}));
}

TEST_P(API, ListingsAgreeAndFilter) {
    const std::string reader = Login("reader", "reader-pw");
    // %C3%B3 is "ó" in UTF-8, percent-encoded.
    const std::string query = "?location=T%C3%B3rshavn&limit=5";
    const auto demo = Do("GET", "/demo/registrations" + query);
    const auto api = Do("GET", "/api/v1/registrations" + query, reader);
    EXPECT_EQ(demo.Status, 200);
    EXPECT_EQ(demo.Header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(demo.Body, api.Body);
    EXPECT_THAT(demo.Body, HasSubstr("\"location\":\"Tórshavn\""));

    struct Row {
        std::string query;
        std::size_t rows;
    };

    // The sample has 546 rows, so offset 540 leaves 6 and offset 546 leaves none. A limit that is
    // zero, negative or not a number means no limit. "%2B3" decodes to "+3", which is read as 3;
    // in "+3+" each plus decodes to a space, and the spaces around the 3 are ignored.
    const Row rows[] = {
        {"", 546},
        {"?limit=0", 546},
        {"?limit=-3", 546},
        {"?limit=abc", 546},
        {"?limit=", 546},
        {"?limit=%2B3", 3},
        {"?limit=+3+", 3},
        {"?offset=546", 0},
        {"?offset=540", 6},
        {"?from=yesterday", 546},
        // A pair that cannot be decoded is skipped; the first of repeated keys counts.
        {"?limit=%zz&offset=540", 6},
        {"?%zz=1&limit=4", 4},
        {"?limit=2&limit=5", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        const auto got = Do("GET", "/demo/registrations" + row.query);
        EXPECT_EQ(got.Status, 200);
        std::size_t count = 0;
        // Counts rows by their "id" key instead of parsing the JSON.
        for (std::size_t at = got.Body.find("\"id\":"); at != std::string::npos;
             at = got.Body.find("\"id\":", at + 1))
            ++count;
        EXPECT_EQ(count, row.rows);
        // An empty result must be an empty array, not null.
        if (row.rows == 0) {
            EXPECT_EQ(got.Body, "[]\n");
        }
    }
}

TEST_P(API, ListingsTellTheTotalAndLinkThePages) {
    const std::string reader = Login("reader", "reader-pw");
    const auto count = [](const std::string& body) {
        std::size_t n = 0;
        for (auto at = body.find("\"id\":"); at != std::string::npos;
             at = body.find("\"id\":", at + 1))
            ++n;
        return n;
    };
    // How many rows are female depends on the generated sample, so the expected total is taken
    // from an unpaged listing first.
    const auto allFemale = Do("GET", "/demo/registrations?gender=female");
    const std::string females = std::to_string(count(allFemale.Body));

    struct Case {
        std::string query;
        std::string total;
        std::string_view link;  // "" when no Link is sent
    };

    // With 546 rows and a limit of 100, the last page starts at 500 and holds 46 rows. Asking for
    // offset 500 therefore gives first, prev (400) and last, but no next. An empty result still
    // has a first and a last page, both at offset 0, and neither prev nor next.
    const Case cases[] = {
        {"", "546", ""},
        {"?gender=female", females, ""},
        {"?gender=x&limit=5", "0",
         R"(</api/v1/registrations?gender=x&limit=5&offset=0>; rel="first", )"
         R"(</api/v1/registrations?gender=x&limit=5&offset=0>; rel="last")"},
        {"?limit=100&offset=500", "546",
         R"(</api/v1/registrations?limit=100&offset=0>; rel="first", )"
         R"(</api/v1/registrations?limit=100&offset=400>; rel="prev", )"
         R"(</api/v1/registrations?limit=100&offset=500>; rel="last")"},
        {"?gender=female&limit=3", females, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto got = Do("GET", "/api/v1/registrations" + c.query, reader);
        ASSERT_EQ(got.Status, 200);
        EXPECT_EQ(got.Header.Get("X-Total-Count"), c.total);
        // Three cases: a given link must match exactly; a query without a limit must send no Link
        // at all; a limited query whose last offset depends on the sample is only checked for a
        // next page.
        if (!c.link.empty()) {
            EXPECT_EQ(got.Header.Get("Link"), c.link);
        } else if (c.query.find("limit") == std::string::npos) {
            EXPECT_FALSE(got.Header.Has("Link"));
        } else {
            EXPECT_THAT(got.Header.Get("Link"), HasSubstr("rel=\"next\""));
        }
    }
    // The public listing names its own path in its links.
    EXPECT_THAT(Do("GET", "/demo/registrations?limit=50").Header.Get("Link"),
                HasSubstr("</demo/registrations?limit=50&offset=50>; rel=\"next\""));
}

TEST_P(API, UndecodableQueryPairsAreSkippedNotRefused) {
    const std::string reader = Login("reader", "reader-pw");
    const auto female = Do("GET", "/demo/registrations?gender=female");
    ASSERT_EQ(female.Status, 200);
    ASSERT_THAT(female.Body, HasSubstr("\"gender\":\"female\""));
    for (const std::string route : {"/demo/registrations", "/api/v1/registrations"}) {
        SCOPED_TRACE(route);
        // "%zz" makes the location pair undecodable, so only the gender filter remains and the
        // body must equal the one for gender alone. The token is needed by the second route and
        // makes no difference to the first.
        const auto got = Do("GET", route + "?location=%zz&gender=female", reader);
        EXPECT_EQ(got.Status, 200);
        EXPECT_EQ(got.Body, female.Body);
    }
    // The path alone decides whether a target is malformed.
    EXPECT_EQ(Do("GET", "/demo/registrations%zz?gender=female").Status, 400);
}

TEST_P(API, VocabulariesAreListedInOrder) {
    const std::string reader = Login("reader", "reader-pw");
    EXPECT_EQ(Do("GET", "/api/v1/categories", reader).Body,
              "[\"physical\",\"psychological\",\"sexual\",\"economic\",\"material\",\"digital\","
              "\"stalking\",\"threats\",\"honor_related\"]\n");
    // "Á" starts with byte 0xC3, so a plain byte sort would put Ánirnar behind every name that
    // begins with an ASCII letter. It is expected third, so the list follows alphabetical order
    // and not byte order.
    const auto places = Do("GET", "/api/v1/locations", reader).Body;
    EXPECT_THAT(places, testing::StartsWith("[\"Akrar\",\"Argir\",\"Ánirnar\","));
    EXPECT_THAT(places, testing::EndsWith(",\"Øravíkarlíð\"]\n"));
}

TEST_P(API, CreateReplaceDeleteAndReset) {
    const std::string admin = Login("admin", "admin-pw");

    // The id "mine" must be ignored in favour of a generated one. "tórshavn" and "PSYCHOLOGICAL"
    // match without regard to case and come back in the spelling of the vocabulary.
    auto created = Do("POST", "/api/v1/registrations", admin,
                      R"({"id":"mine","gender":"unknown","location":"tórshavn",)"
                      R"("abuse_type":"PSYCHOLOGICAL","status":"new"})");
    ASSERT_EQ(created.Status, 201) << created.Body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        created.Body, m,
        std::regex("\\{\"id\":\"(" + uuidPattern + ")\",\"registered_at\":\"" + timePattern +
                   "\",\"gender\":\"unknown\",\"location\":\"Tórshavn\",\"abuse_type\":"
                   "\"psychological\",\"status\":\"new\"\\}\n")))
        << created.Body;
    const std::string id = m[1];
    // The 546 sample rows and the new one. 21 characters reach just past the comma, so 5470 would
    // not pass for 547.
    EXPECT_EQ(Do("GET", "/health").Body.substr(0, 21), "{\"dataset_count\":547,");

    struct Bad {
        std::string body;
        std::string message;
    };

    // Gender is checked before location, as the row with both wrong shows, and a missing gender
    // passes: "{}" fails on the location. Case may differ but accents may not, so "Torshavn" is
    // refused.
    const Bad bad[] = {
        {"{}", "location must be one of the allowed Faroese towns/villages"},
        {"null", "location must be one of the allowed Faroese towns/villages"},
        {"", "Could not parse request data."},
        {R"({"colour":"red"})", "Could not parse request data."},
        {R"({"gender":"x","location":"nowhere"})",
         "gender must be one of: female, male, non_binary, unknown"},
        {R"({"location":"Torshavn","abuse_type":"physical"})",
         "location must be one of the allowed Faroese towns/villages"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body);
        const auto got = Do("POST", "/api/v1/registrations", admin, b.body);
        EXPECT_EQ(got.Status, 400);
        EXPECT_EQ(got.Body, "{\"message\":\"" + b.message + "\"}\n");
        // Replace validates before it looks the row up.
        EXPECT_EQ(Do("PUT", "/api/v1/registrations/no-such-id", admin, b.body).Status, 400);
    }

    // 10:15:30.999 at +02:00 is 08:15:30.999 in UTC and must come back as 08:15:30Z: the fraction
    // is cut off, not rounded up. The id in the body is ignored here too; the one in the path
    // stays.
    const std::string replacement =
        R"({"id":"other","gender":"female","location":"Skopun","abuse_type":"digital",)"
        R"("status":"referred","registered_at":"1990-02-03T10:15:30.999+02:00"})";
    // The body is valid now, so the missing row is what decides and the answer is 404 instead of
    // 400.
    EXPECT_EQ(Do("PUT", "/api/v1/registrations/no-such-id", admin, replacement).Status, 404);
    const auto replaced = Do("PUT", "/api/v1/registrations/" + id, admin, replacement);
    EXPECT_EQ(replaced.Status, 200);
    EXPECT_EQ(replaced.Body, "{\"id\":\"" + id +
                                 "\",\"registered_at\":\"1990-02-03T08:15:30Z\",\"gender\":"
                                 "\"female\",\"location\":\"Skopun\",\"abuse_type\":\"digital\","
                                 "\"status\":\"referred\"}\n");
    EXPECT_EQ(Do("GET", "/api/v1/registrations/" + id, admin).Body, replaced.Body);

    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Unlike the vocabulary words, ids are matched with exact case.
    EXPECT_EQ(Do("GET", "/api/v1/registrations/" + upper, admin).Status, 404);

    const auto deleted = Do("DELETE", "/api/v1/registrations/" + id, admin);
    EXPECT_EQ(deleted.Status, 200);
    EXPECT_EQ(deleted.Body,
              "{\"id\":\"" + id + "\",\"message\":\"Registration deleted successfully.\"}\n");
    EXPECT_EQ(Do("DELETE", "/api/v1/registrations/" + id, admin).Status, 404);

    // The created row is already deleted, which brings the count back to 546. Removing a sample
    // row makes it 545, so the 546 in the reset answer can only come from a real reset.
    Do("DELETE", "/api/v1/registrations/" + firstID(admin), admin);
    const auto reset = Do("POST", "/api/v1/reset", admin);
    EXPECT_EQ(reset.Status, 200);
    EXPECT_TRUE(std::regex_match(
        reset.Body, std::regex("\\{\"dataset_count\":546,\"message\":\"Dataset reset to base "
                               "sample data\\.\",\"next_reset\":\"" +
                               timePattern + "\"\\}\n")))
        << reset.Body;
}

TEST_P(API, TheFirstRequestPastTheDeadlineSeesTheNewSample) {
    // A service of its own with a short interval; the waits are the interval under test. In
    // memory the first request past the deadline sees the new sample.
    auto started = support::StartService({.Where = GetParam(), .Interval = 2s});
    ASSERT_TRUE(started) << started.error().Message();
    // The requests below go to this port through support::Do, because the fixture's Do would reach
    // the other service with its longer interval.
    const auto port = started->Server->Port();
    const auto idsOfPage = [&] {
        const auto got = support::Do(port, {.Method = "GET", .Target = "/demo/registrations"});
        EXPECT_EQ(got.Status, 200);
        std::set<std::string> ids;
        // Named rather than passed as a temporary, because the iterator keeps a pointer to the
        // regex while the loop runs.
        const std::regex id("\"id\":\"(" + uuidPattern + ")\"");
        for (auto it = std::sregex_iterator(got.Body.begin(), got.Body.end(), id);
             it != std::sregex_iterator(); ++it)
            ids.insert((*it)[1].str());
        return ids;
    };
    const auto before = idsOfPage();
    // A set drops duplicates, so 546 entries also prove that the ids differ. It must hold before
    // the loop below dereferences before.begin().
    ASSERT_EQ(before.size(), 546u);
    // Read from the store itself, since the times in the HTTP answers are cut to whole seconds and
    // would be too coarse for the sleeps below.
    const base::Time deadline = started->Store->Peek().NextReset();

    // A request shortly before the deadline, when the next sample is made ahead.
    std::this_thread::sleep_until(deadline - 500ms);
    EXPECT_EQ(support::Do(port, {.Method = "GET", .Target = "/health"}).Status, 200);
    std::this_thread::sleep_until(deadline + 100ms);
    auto after = idsOfPage();
    // Shared rows reset in the database while readers answer from the rows at hand.
    for (int i = 0;
         GetParam() == Rows::SharedThroughPostgres && i < 400 && after.count(*before.begin()) != 0;
         ++i) {
        // At most 400 rounds of 10 ms, so about four seconds of sleeping. The loop ends as soon as
        // one id of the old sample is gone; in memory it does not run at all, so the first listing
        // has to be the new one.
        std::this_thread::sleep_for(10ms);
        after = idsOfPage();
    }
    EXPECT_EQ(after.size(), 546u);
    // Not a single id may survive; a mix of old and new rows fails here.
    for (const auto& id : after)
        EXPECT_EQ(before.count(id), 0u) << id;
    const auto now = started->Store->Peek();
    EXPECT_GT(now.LastReset(), deadline);
    // The next deadline counts from the moment of the reset, not from the old deadline. With a
    // deadline at 2.0 s and a reset at 2.1 s, the next is due at 4.1 s and not at 4.0 s.
    EXPECT_EQ(now.NextReset(), now.LastReset() + 2s);
    // However many requests came after the deadline, they share one reset.
    EXPECT_EQ(started->Store->ResetsDone(), 1u);
}

TEST_P(API, WithoutASigningKeyLoginsFailAndTheAPIIsClosed) {
    config::SetAPIKey("");
    // A wrong password is still 401 while the right one below gives 500, so the password is
    // checked before a token is made. The 500 repeats the message of a refused login and does not
    // tell the client the cause.
    EXPECT_EQ(Do("POST", "/login", "", R"({"user_name":"reader","password":"wrong"})").Status, 401);
    const auto login = Do("POST", "/login", "", R"({"user_name":"reader","password":"reader-pw"})");
    EXPECT_EQ(login.Status, 500);
    EXPECT_EQ(login.Body, "{\"message\":\"Could not authenticate user.\"}\n");
    EXPECT_EQ(Do("GET", "/api/v1/categories", "anything").Status, 401);
    // Public routes need no token and keep working.
    EXPECT_EQ(Do("GET", "/health").Status, 200);
}

// Runs each test twice, once for each kind of rows.
INSTANTIATE_TEST_SUITE_P(Rows, API, testing::Values(Rows::InMemory, Rows::SharedThroughPostgres),
                         [](const testing::TestParamInfo<Rows>& info) {
                             // The returned name becomes part of the test's name, so GoogleTest
                             // needs it to be unique and free of spaces and punctuation.
                             return support::RowsName(info.param);
                         });

}  // namespace
}  // namespace quorvel
