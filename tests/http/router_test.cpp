/*
 * Exercises the routing of requests by path, from the whole ServeMux down to StripPrefix and
 * Redirect. A request built by MakeRequest goes through the mux into a Recorder, which keeps the
 * status, the header as sent and the body. The mux runs the handler of one pattern, answers a 301
 * to a cleaned path or to a subtree's slash form, or answers 404 when nothing matches. The
 * fixture's handlers note which pattern ran and what request arrived, and the table of cases is
 * checked against those notes.
 */
#include "http/router.hpp"

#include "support/recorder.hpp"
#include "support/request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http {
namespace {

using support::MakeRequest;

// The service's route table in miniature; every handler notes its pattern and the request it got.
class ServeMuxTable : public testing::Test {
protected:
    ServeMuxTable() {
        // Because / is registered, any path without a closer pattern lands there; the 404 answer
        // needs a mux without it, as in WithoutRootAnswersPlainNotFound.
        for (const std::string pattern :
             {"/", "/health", "/login", "/demo/registrations", "/static/", "/favicon.ico",
              "/api/v1/categories", "/api/v1/registrations", "/api/v1/registrations/"}) {
            // The handler keeps its own copy of pattern and a pointer to the fixture, whose
            // matched and seen it overwrites; an empty matched afterwards therefore means that no
            // handler ran.
            mux.Handle(pattern, [this, pattern](ResponseWriter& w, const Request& r) {
                matched = pattern;
                seen = r;
                w.WriteHeader(200);
            });
        }
    }

    ServeMux mux;
    std::string matched;
    Request seen;
};

// One row: a request and either the pattern that must serve it or the Location it must be sent to.
// Exactly one of wantPattern and wantLocation is set, and the test branches on wantPattern.
struct muxCase {
    std::string name;
    std::string method;
    std::string rawPath;
    std::string rawQuery;
    std::string wantPattern;   // empty when a redirect is expected
    std::string wantLocation;  // set when a 301 is expected
};

// Matching goes segment by segment on the escaped path, with each segment decoded by itself. So
// /stat%69c/app.js reaches /static/, while in /api/v1%2Fregistrations/x the escaped slash stays
// inside one segment and the request falls to /. A path that needs cleaning is redirected even
// where no closer pattern than / fits the result: /api/v1/../health goes to /api/health.
const std::vector<muxCase> muxCases = {
    {"Root", "GET", "/", "", "/", ""},
    {"ExactHealth", "GET", "/health", "", "/health", ""},
    {"MethodNeverDecides", "DELETE", "/health", "", "/health", ""},
    {"LowerCaseMethodAsSent", "get", "/login", "", "/login", ""},
    {"QueryNeverDecides", "GET", "/health", "x=/static/", "/health", ""},
    {"EncodedLetterMatchesExact", "GET", "/heal%74h", "", "/health", ""},
    {"ExactWithSlashFallsToRoot", "GET", "/health/", "", "/", ""},
    {"ExactIsNotAPrefix", "GET", "/login/x", "", "/", ""},
    {"ExactIsWholeSegment", "GET", "/healthz", "", "/", ""},
    {"UnknownTopLevel", "GET", "/api", "", "/", ""},
    {"UnknownSubtree", "GET", "/api/", "", "/", ""},
    {"ParentOfExactIsNotMatched", "GET", "/demo", "", "/", ""},
    {"DeepExact", "POST", "/demo/registrations", "", "/demo/registrations", ""},
    {"Favicon", "GET", "/favicon.ico", "", "/favicon.ico", ""},
    {"SubtreeRoot", "GET", "/static/", "", "/static/", ""},
    {"SubtreeFile", "GET", "/static/css/style.css", "", "/static/", ""},
    {"EncodedSubtreeName", "GET", "/stat%69c/app.js", "", "/static/", ""},
    {"SubtreeWithoutSlashRedirects", "GET", "/static", "", "", "/static/"},
    {"SubtreeRedirectKeepsQuery", "HEAD", "/static", "v=2", "", "/static/?v=2"},
    {"SubtreeRedirectForAnyMethod", "POST", "/static", "", "", "/static/"},
    {"Categories", "GET", "/api/v1/categories", "", "/api/v1/categories", ""},
    {"CategoriesHasNoSubtree", "GET", "/api/v1/categories/1", "", "/", ""},
    {"ExactBesideSubtreeIsServed", "GET", "/api/v1/registrations", "", "/api/v1/registrations", ""},
    {"SubtreeBesideExact", "GET", "/api/v1/registrations/", "", "/api/v1/registrations/", ""},
    {"Item", "PUT", "/api/v1/registrations/abc", "", "/api/v1/registrations/", ""},
    {"EncodedSlashStaysInItsSegment", "GET", "/api/v1/registrations/abc%2Fdef", "",
     "/api/v1/registrations/", ""},
    {"EncodedSlashDoesNotSplitPattern", "GET", "/api/v1%2Fregistrations/x", "", "/", ""},
    {"EncodedTrailingSlashIsNotASubtree", "GET", "/api/v1/registrations%2F", "", "/", ""},
    {"BrokenEscapeComparedAsSent", "GET", "/heal%zzth", "", "/", ""},
    {"DotDotDropsOneSegment", "GET", "/api/v1/../health", "x=1", "", "/api/health?x=1"},
    {"DotDotTwiceReachesTop", "GET", "/api/v1/../../health", "x=1", "", "/health?x=1"},
    {"DotDotNeverAboveRoot", "GET", "/../../health", "", "", "/health"},
    {"DotDotToRoot", "GET", "/a/..", "", "", "/"},
    {"DotDotSlashToRootGetsOneSlash", "GET", "/a/../", "", "", "/"},
    {"LeadingDoubleSlash", "GET", "//health", "", "", "/health"},
    {"InnerDoubleSlash", "GET", "/a//b", "", "", "/a/b"},
    {"DotKeepsTrailingSlash", "GET", "/static/./css/", "", "", "/static/css/"},
    {"TrailingDot", "GET", "/static/.", "", "", "/static"},
    {"CleaningKeepsOtherEscapes", "GET", "/x/../a%20b/c%2Fd", "q=%20", "", "/a%20b/c%2Fd?q=%20"},
};

// A row reads as its name in test output.
void PrintTo(const muxCase& c, std::ostream* os) {
    *os << c.name;
}

class ServeMuxRoutes : public ServeMuxTable, public testing::WithParamInterface<muxCase> {};

TEST_P(ServeMuxRoutes, PicksPatternOrRedirects) {
    const muxCase& c = GetParam();
    const Request r = MakeRequest(c.method, c.rawPath, c.rawQuery);
    support::Recorder w;
    // A wrapper in front of the router sets cross-origin headers first.
    w.Header().Set("Access-Control-Allow-Origin", "*");

    mux(w, r);

    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*");
    if (!c.wantPattern.empty()) {
        EXPECT_EQ(matched, c.wantPattern);
        EXPECT_EQ(w.Status, 200);
        // The handler sees the request unchanged.
        EXPECT_EQ(seen.Path, r.Path);
        EXPECT_EQ(seen.RawPath, r.RawPath);
        EXPECT_EQ(seen.RawQuery, r.RawQuery);
        EXPECT_EQ(seen.Method, r.Method);
        return;
    }
    EXPECT_EQ(matched, "") << "no handler runs on a redirect";
    EXPECT_EQ(w.Status, 301);
    EXPECT_EQ(w.SentHeader.Get("Location"), c.wantLocation);
}

INSTANTIATE_TEST_SUITE_P(ServeMux, ServeMuxRoutes, testing::ValuesIn(muxCases),
                         [](const testing::TestParamInfo<muxCase>& info) {
                             // The row's name becomes part of the test's name, so names must be
                             // unique and made of letters, digits and underscores.
                             return info.param.name;
                         });

// The escaped slash picks the pattern as part of one segment, but the handler gets both spellings:
// Path with abc/def and RawPath with abc%2Fdef. A handler that wants the item's name as one
// segment has to read RawPath.
TEST_F(ServeMuxTable, HandlerSeesDecodedPathOfEncodedSlash) {
    support::Recorder w;
    mux(w, MakeRequest("GET", "/api/v1/registrations/abc%2Fdef"));
    EXPECT_EQ(matched, "/api/v1/registrations/");
    EXPECT_EQ(seen.Path, "/api/v1/registrations/abc/def");
    EXPECT_EQ(seen.RawPath, "/api/v1/registrations/abc%2Fdef");
}

TEST(ServeMux, LongestSubtreeWinsWhateverTheOrderOfRegistration) {
    ServeMux mux;
    std::string matched;
    // Makes a handler that writes its own name into matched; name is copied into it because the
    // parameter is gone by the time the mux calls it.
    const auto note = [&](std::string name) {
        return [&matched, name](ResponseWriter&, const Request&) { matched = name; };
    };
    // Registered with the longest in the middle, so neither the first nor the last match would
    // pass: /a/b/c/x/y fits all three patterns and must go to /a/b/c/. The path /a/b/cd shares
    // letters with /a/b/c/ but not the whole segment, so it goes to /a/b/.
    mux.Handle("/a/", note("/a/"));
    mux.Handle("/a/b/c/", note("/a/b/c/"));
    mux.Handle("/a/b/", note("/a/b/"));

    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a/x", "/a/"},
        {"/a/b/x", "/a/b/"},
        {"/a/b/c/x/y", "/a/b/c/"},
        {"/a/b/cd", "/a/b/"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        // Cleared so that a path that reaches no handler cannot pass on the name left by the one
        // before.
        matched.clear();
        support::Recorder w;
        mux(w, MakeRequest("GET", std::string(path)));
        EXPECT_EQ(matched, want);
    }
}

TEST(ServeMux, WithoutRootAnswersPlainNotFound) {
    ServeMux mux;
    bool called = false;
    mux.Handle("/health", [&](ResponseWriter&, const Request&) { called = true; });
    mux.Handle("/static/", [&](ResponseWriter&, const Request&) { called = true; });

    // /healthz merely starts with a pattern, /stat is merely the start of one, and /health/ asks
    // for a subtree that was not registered; none of them may reach a handler.
    for (const std::string path : {"/", "/nope", "/health/", "/healthz", "/stat"}) {
        SCOPED_TRACE(path);
        support::Recorder w;
        mux(w, MakeRequest("GET", path));
        EXPECT_EQ(w.Status, 404);
        EXPECT_EQ(w.Body, "404 page not found\n");
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_FALSE(called);

    // Redirects do not depend on a root pattern.
    support::Recorder w;
    mux(w, MakeRequest("GET", "/static"));
    EXPECT_EQ(w.Status, 301);
    EXPECT_EQ(w.SentHeader.Get("Location"), "/static/");
}

TEST(ServeMux, ConvertsToHandlerFunc) {
    ServeMux mux;
    mux.Handle("/health", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
    const HandlerFunc h = mux;
    support::Recorder w;
    h(w, MakeRequest("GET", "/health"));
    EXPECT_EQ(w.Body, "ok");
}

TEST(ServeMuxDeathTest, RejectsEmptyAndRepeatedPatterns) {
    // Both mistakes end the process at registration, with the message matched against standard
    // error. Each mux is built inside the statement because EXPECT_DEATH runs it in a child
    // process.
    const HandlerFunc noop = [](ResponseWriter&, const Request&) {};
    EXPECT_DEATH(
        {
            ServeMux mux;
            mux.Handle("", noop);
        },
        "invalid pattern");
    EXPECT_DEATH(
        {
            ServeMux mux;
            mux.Handle("/static/", noop);
            mux.Handle("/static/", noop);
        },
        "registered twice");
}

TEST(StripPrefix, ShortensPathAndRawPath) {
    struct Case {
        std::string_view name;
        std::string prefix;
        std::string path;
        std::string rawPath;
        std::string wantPath;
        std::string wantRawPath;
    };

    const Case cases[] = {
        {"subtree prefix", "/static/", "/static/css/a.css", "/static/css/a.css", "css/a.css",
         "css/a.css"},
        {"prefix without slash", "/static", "/static/x", "/static/x", "/x", "/x"},
        {"encoded rest stays encoded", "/static/", "/static/a b.css", "/static/a%20b.css",
         "a b.css", "a%20b.css"},
        {"raw path spelled otherwise is kept", "/static/", "/static/x", "/stat%69c/x", "x",
         "/stat%69c/x"},
        {"whole path", "/static/", "/static/", "/static/", "", ""},
        {"empty prefix", "", "/x", "/x", "/x", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request seen;
        bool called = false;
        const HandlerFunc h = StripPrefix(c.prefix, [&](ResponseWriter&, const Request& r) {
            called = true;
            seen = r;
        });
        Request r;
        r.Method = "GET";
        r.Path = c.path;
        r.RawPath = c.rawPath;
        r.RawQuery = "a=1";
        support::Recorder w;
        h(w, r);
        ASSERT_TRUE(called);
        EXPECT_EQ(seen.Path, c.wantPath);
        EXPECT_EQ(seen.RawPath, c.wantRawPath);
        EXPECT_EQ(seen.RawQuery, "a=1");
        EXPECT_EQ(seen.Method, "GET");
        EXPECT_EQ(r.Path, c.path) << "the caller's request is not changed";
    }
}

TEST(StripPrefix, PathWithoutPrefixIsNotFound) {
    // /static lacks the prefix's closing slash and /Static/x differs in case, so neither counts as
    // carrying the prefix.
    for (const std::string path : {"/other/x", "/static", "/Static/x", ""}) {
        SCOPED_TRACE(path);
        bool called = false;
        const HandlerFunc h =
            StripPrefix("/static/", [&](ResponseWriter&, const Request&) { called = true; });
        Request r;
        r.Method = "GET";
        r.Path = path;
        r.RawPath = path;
        support::Recorder w;
        h(w, r);
        EXPECT_FALSE(called);
        EXPECT_EQ(w.Status, 404);
        EXPECT_EQ(w.Body, "404 page not found\n");
    }
}

TEST(Redirect, HeadersAndBodyDependOnMethod) {
    struct Case {
        std::string_view name;
        std::string method;
        std::string presetContentType;  // empty: none set before the call
        std::string url;
        int code;
        std::string wantContentType;
        std::string wantBody;
    };

    // The body is escaped for HTML but the Location is not: in the first row Location keeps <"x'>
    // as given. GET and HEAD get a type, only GET gets a body, and a Content-Type set beforehand
    // turns the body off.
    const Case cases[] = {
        {"GET gets an HTML link with the URL escaped", "GET", "", "/static/?a=1&b=<\"x'>", 301,
         "text/html; charset=utf-8",
         "<a href=\"/static/?a=1&amp;b=&lt;&#34;x&#39;&gt;\">Moved Permanently</a>.\n\n"},
        {"status text follows the code", "GET", "", "/login", 302, "text/html; charset=utf-8",
         "<a href=\"/login\">Found</a>.\n\n"},
        {"HEAD gets the type but no body", "HEAD", "", "/static/", 301, "text/html; charset=utf-8",
         ""},
        {"POST gets neither", "POST", "", "/static/", 301, "", ""},
        {"method is compared as sent", "get", "", "/static/", 301, "", ""},
        {"a chosen type is kept and no body written", "GET", "application/json", "/x", 308,
         "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.Method = c.method;
        support::Recorder w;
        w.Header().Set("Access-Control-Allow-Origin", "*");
        if (!c.presetContentType.empty())
            w.Header().Set("Content-Type", c.presetContentType);

        Redirect(w, r, c.url, c.code);

        EXPECT_EQ(w.Status, c.code);
        EXPECT_EQ(w.SentHeader.Get("Location"), c.url);
        // Get gives empty text for a missing field too, so Has is needed to show that POST sets no
        // Content-Type at all.
        EXPECT_EQ(w.SentHeader.Has("Content-Type"), !c.wantContentType.empty());
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), c.wantContentType);
        EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(w.Body, c.wantBody);
    }
}

}  // namespace
}  // namespace quorvel::http
