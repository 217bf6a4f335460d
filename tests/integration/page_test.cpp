// The landing page, the static files and the icon over real HTTP.

#include "support/client.hpp"
#include "support/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

class Page : public testing::Test {
protected:
    void SetUp() override {
        auto started =
            support::StartService({.Version = "version [abc-<main>&\"x\"]. git is [dirty]."});
        ASSERT_TRUE(started) << started.error().Message();
        service = std::move(*started);
    }

    support::Response Do(std::string method, std::string target,
                         std::vector<std::pair<std::string, std::string>> header = {}) {
        return support::Do(service.Server->Port(), {.Method = std::move(method),
                                                    .Target = std::move(target),
                                                    .Header = std::move(header)});
    }

    support::Service service;
};

// Counts matches by searching again one character after the last hit, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Page, LandingPageCarriesTheDeadlineTheVocabulariesAndTheEscapedVersion) {
    const auto page = Do("GET", "/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(page.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header.Get("Access-Control-Allow-Origin"), "*");

    // The expected deadline is read from the same server's /health answer, so the test needs no
    // clock of its own. Both answers must carry the same text.
    const auto health = Do("GET", "/health");
    std::smatch next;
    ASSERT_TRUE(std::regex_search(health.Body, next, std::regex(R"re("next_reset":"([^"]+)")re")));
    EXPECT_THAT(page.Body, HasSubstr("data-reset-at=\"" + next[1].str() + "\""));

    // The class [\s\S] also matches line breaks, which a plain dot would not, and the lazy *?
    // stops at the first closing tag. The count below therefore covers the options of this one
    // list.
    std::smatch select;
    ASSERT_TRUE(std::regex_search(
        page.Body, select, std::regex(R"(<select[^>]*name="location"[^>]*>([\s\S]*?)</select>)")));
    EXPECT_EQ(count(select[1], "<option"), 120u);
    EXPECT_THAT(select[1].str(),
                HasSubstr("value=\"Skálafjørður (Eysturkommuna)\">Skálafjørður (Eysturkommuna)<"));

    EXPECT_THAT(page.Body,
                HasSubstr("version [abc-&lt;main&gt;&amp;&#34;x&#34;]. git is [dirty]."));
    EXPECT_THAT(page.Body, testing::Not(HasSubstr("<main>&")));
    EXPECT_FALSE(page.Header.Has("Set-Cookie"));
}

TEST_F(Page, HeadGetsTheHeadersWithoutTheBody) {
    const auto got = Do("HEAD", "/");
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.Body, "");
}

TEST_F(Page, StaticFilesAreServedFromTheEmbeddedTree) {
    struct Row {
        std::string method;
        std::string target;
        int status;
        std::string type;
        std::string location;  // for redirects
    };

    // An empty type or location means that header is not checked. Relative redirects resolve
    // against the requested path: "../app.js" from /static/js/app.js/ leads back to
    // /static/js/app.js. Plain dots are redirected to the shortened path, while percent-encoded
    // dots end in a 404.
    const Row rows[] = {
        {"GET", "/static/css/style.css", 200, "text/css; charset=utf-8", ""},
        {"GET", "/static/js/app.js", 200, "text/javascript; charset=utf-8", ""},
        {"POST", "/static/js/theme.js", 200, "text/javascript; charset=utf-8", ""},
        {"GET", "/static/", 200, "text/html; charset=utf-8", ""},
        {"GET", "/static/js/", 200, "text/html; charset=utf-8", ""},
        {"GET", "/static", 301, "", "/static/"},
        {"GET", "/static/js", 301, "", "js/"},
        {"GET", "/static/js/app.js/", 301, "", "../app.js"},
        {"GET", "/static/nothing.css", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/static/../favicon.ico", 301, "", "/favicon.ico"},
        {"GET", "/static/%2e%2e/favicon.ico", 404, "text/plain; charset=utf-8", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        const auto got = Do(row.method, row.target);
        EXPECT_EQ(got.Status, row.status);
        if (!row.type.empty()) {
            EXPECT_EQ(got.Header.Get("Content-Type"), row.type);
        }
        if (!row.location.empty()) {
            EXPECT_EQ(got.Header.Get("Location"), row.location);
        }
        // These two header checks apply to every row, redirects and 404 answers included.
        EXPECT_FALSE(got.Header.Has("Last-Modified"));
        EXPECT_EQ(got.Header.Get("Access-Control-Allow-Origin"), "*");
        if (row.status == 404) {
            EXPECT_EQ(got.Body, "404 page not found\n");
        }
    }
    // The whole listing is compared, so order, line breaks and the slash after directory names all
    // count.
    EXPECT_EQ(Do("GET", "/static/").Body,
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n</pre>\n");
    const auto scripts = Do("GET", "/static/js/").Body;
    EXPECT_THAT(scripts,
                HasSubstr("<a href=\"app.js\">app.js</a>\n<a href=\"theme.js\">theme.js</a>"));
}

TEST_F(Page, StaticFilesHonourByteRanges) {
    const auto whole = Do("GET", "/static/css/style.css");
    // The ranges below must lie inside the file: the largest offset asked for is 9, and the tail
    // needs 5 bytes.
    ASSERT_GT(whole.Body.size(), 20u);
    const std::string size = std::to_string(whole.Body.size());
    EXPECT_EQ(whole.Header.Get("Accept-Ranges"), "bytes");

    const auto part = Do("GET", "/static/css/style.css", {{"Range", "bytes=2-9"}});
    EXPECT_EQ(part.Status, 206);
    EXPECT_EQ(part.Header.Get("Content-Range"), "bytes 2-9/" + size);
    // Both ends of a byte range are inclusive, so 2-9 covers 9 - 2 + 1 = 8 bytes.
    EXPECT_EQ(part.Body, whole.Body.substr(2, 8));

    // Without a first number, the range counts from the end: -5 asks for the last five bytes.
    const auto tail = Do("GET", "/static/css/style.css", {{"Range", "bytes=-5"}});
    EXPECT_EQ(tail.Status, 206);
    EXPECT_EQ(tail.Body, whole.Body.substr(whole.Body.size() - 5));

    const auto several = Do("GET", "/static/css/style.css", {{"Range", "bytes=0-1,4-5"}});
    EXPECT_EQ(several.Status, 206);
    EXPECT_THAT(std::string(several.Header.Get("Content-Type")),
                testing::StartsWith("multipart/byteranges; boundary="));

    const auto beyond = Do("GET", "/static/css/style.css", {{"Range", "bytes=999999-"}});
    EXPECT_EQ(beyond.Status, 416);
    EXPECT_EQ(beyond.Header.Get("Content-Range"), "bytes */" + size);
}

TEST_F(Page, FaviconAnswersEveryMethodButOptions) {
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(m);
        const auto got = Do(m, "/favicon.ico");
        EXPECT_EQ(got.Status, 200);
        EXPECT_EQ(got.Header.Get("Content-Type"), "image/x-icon");
        ASSERT_GE(got.Body.size(), 6u);
        // The explicit length keeps the zero bytes. Without it the string would end at the first
        // one and be empty.
        EXPECT_EQ(got.Body.substr(0, 6), std::string("\0\0\1\0\6\0", 6));  // an icon of 6 pictures
    }
    EXPECT_EQ(Do("OPTIONS", "/favicon.ico").Status, 204);
    EXPECT_EQ(Do("HEAD", "/favicon.ico").Body, "");
}

}  // namespace
}  // namespace quorvel
