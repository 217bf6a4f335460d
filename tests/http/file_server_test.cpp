/*
 * Checks a file server that answers from a table of files in memory. The fixture takes the public
 * branch of the table as the served tree, mounts it under /static/ with StripPrefix and calls the
 * resulting handler directly, with a Recorder in place of a connection. The tests go through
 * files, folder listings, redirects, single and multiple byte ranges, refused ranges and missing
 * paths, and compare bodies byte for byte. Later ones try paths that climb above the root and
 * check that headers set before the handler ran are still sent.
 */
#include "http/file_server.hpp"

#include "http/router.hpp"
#include "support/recorder.hpp"
#include "support/request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {
namespace {

// The served tree is "public" of a larger one, so a way out would reach
// secret.txt.
constexpr std::array<base::FileEntry, 17> files{{
    {"secret.txt", "top secret"},
    {"public/css/style.css", "body { color: red; }"},
    {"public/js/app.js", "console.log(1);"},
    {"public/digits.txt", "0123456789"},
    {"public/empty.txt", ""},
    {"public/page.html", "<p>hi</p>"},
    {"public/icon.ico", std::string_view("\0\0\1\0", 4)},
    {"public/logo.png", "\x89PNG"},
    {"public/pic.svg", "<svg/>"},
    {"public/data.json", "{}"},
    {"public/blob.bin", "\x01\x02"},
    {"public/SHOUT.CSS", "b{}"},
    {"public/odd/a&b <c>.txt", "1"},
    {"public/odd/q?x#y%z.txt", "2"},
    {"public/odd/c:d.txt", "3"},
    {"public/odd/it's \"q\".txt", "4"},
    {"public/odd/sub/x.txt", "5"},
}};

// Common start of the folder listings; the tests add the expected links and the closing pre tag.
constexpr std::string_view listingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

using support::MakeRequest;

// The file server mounted as the route table mounts it.
class FileServerTest : public testing::Test {
protected:
    // The header stands for one set by an outer handler before the file server runs;
    // HeadersSetEarlierSurviveEveryAnswer looks for it in the answers.
    support::Recorder serve(const Request& r) {
        support::Recorder w;
        w.Header().Set("Access-Control-Allow-Origin", "*");
        handler(w, r);
        return w;
    }

    // An empty range means that no Range header is sent. A header that is present but empty has to
    // be built by hand, as SendsTheWholeFileWhenRangesDoNotApply does.
    support::Recorder get(std::string rawPath, std::string range = "") {
        Request r = MakeRequest("GET", std::move(rawPath));
        if (!range.empty())
            r.Header.Set("Range", range);
        return serve(r);
    }

    // Makes public the root, so served paths begin at css/ or js/, and secret.txt lies outside.
    // The returned tree is used after the local one is gone, while the entries themselves stay in
    // the static array.
    static base::FileTree publicTree() {
        const base::FileTree all(files);
        return *all.Sub("public");
    }

    // gtest builds a new fixture object for each test, so no handler is shared between them.
    HandlerFunc handler = StripPrefix("/static/", FileServer(publicTree()));
};

TEST_F(FileServerTest, ServesFilesWithTheirTypeAndNoTime) {
    struct Case {
        std::string_view path;
        std::string_view type;
        std::string_view body;
    };

    // SHOUT.CSS gets the stylesheet type, so the case of the extension does not matter, and .bin
    // falls back to application/octet-stream. The icon's body is given with its length of 4
    // because it starts with a null byte, where a plain literal would be cut off.
    const Case cases[] = {
        {"/static/css/style.css", "text/css; charset=utf-8", "body { color: red; }"},
        {"/static/js/app.js", "text/javascript; charset=utf-8", "console.log(1);"},
        {"/static/page.html", "text/html; charset=utf-8", "<p>hi</p>"},
        {"/static/icon.ico", "image/x-icon", std::string_view("\0\0\1\0", 4)},
        {"/static/logo.png", "image/png", "\x89PNG"},
        {"/static/pic.svg", "image/svg+xml", "<svg/>"},
        {"/static/data.json", "application/json", "{}"},
        {"/static/digits.txt", "text/plain; charset=utf-8", "0123456789"},
        {"/static/empty.txt", "text/plain; charset=utf-8", ""},
        {"/static/blob.bin", "application/octet-stream", "\x01\x02"},
        {"/static/SHOUT.CSS", "text/css; charset=utf-8", "b{}"},
        {"/static/odd/c:d.txt", "text/plain; charset=utf-8", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto w = get(std::string(c.path));
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), c.type);
        EXPECT_EQ(w.SentHeader.Get("Accept-Ranges"), "bytes");
        // The table's entries hold a path and content but no time, so there is nothing to put in
        // Last-Modified.
        EXPECT_FALSE(w.SentHeader.Has("Last-Modified"));
        EXPECT_FALSE(w.SentHeader.Has("Content-Range"));
        EXPECT_EQ(w.Body, c.body);
    }
}

TEST_F(FileServerTest, ListsAFolderByteForByte) {
    struct Case {
        std::string_view path;
        std::string entries;
    };

    // Folders exist only as parts of file paths: css/ is listed because of css/style.css. Names
    // are sorted by byte value, folders among files, which puts the capitals of SHOUT.CSS before
    // blob.bin. The "./" before c:d.txt is needed because a browser would otherwise read "c:" as a
    // URL scheme.
    const Case cases[] = {
        {"/static/",
         "<a href=\"SHOUT.CSS\">SHOUT.CSS</a>\n"
         "<a href=\"blob.bin\">blob.bin</a>\n"
         "<a href=\"css/\">css/</a>\n"
         "<a href=\"data.json\">data.json</a>\n"
         "<a href=\"digits.txt\">digits.txt</a>\n"
         "<a href=\"empty.txt\">empty.txt</a>\n"
         "<a href=\"icon.ico\">icon.ico</a>\n"
         "<a href=\"js/\">js/</a>\n"
         "<a href=\"logo.png\">logo.png</a>\n"
         "<a href=\"odd/\">odd/</a>\n"
         "<a href=\"page.html\">page.html</a>\n"
         "<a href=\"pic.svg\">pic.svg</a>\n"},
        // Names are HTML-escaped; links are percent-escaped too, and one
        // whose first segment holds a colon starts with "./".
        {"/static/odd/",
         "<a href=\"a&amp;b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
         "<a href=\"./c:d.txt\">c:d.txt</a>\n"
         "<a href=\"it%27s%20%22q%22.txt\">it&#39;s &#34;q&#34;.txt</a>\n"
         "<a href=\"q%3Fx%23y%25z.txt\">q?x#y%z.txt</a>\n"
         "<a href=\"sub/\">sub/</a>\n"},
        {"/static/js/", "<a href=\"app.js\">app.js</a>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto w = get(std::string(c.path));
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(w.SentHeader.Has("Last-Modified"));
        EXPECT_EQ(w.Body, std::string(listingHead) + c.entries + "</pre>\n");
    }
}

TEST_F(FileServerTest, MissingPathsGetThePlainNotFound) {
    // Names must match whole and in case, hence the misses for app.js.map and Css. The last path
    // asks for a file that exists one level above the served root.
    for (const std::string path : {"/static/nope.css", "/static/css/nope/", "/static/js/app.js.map",
                                   "/static/Css/style.css", "/static/secret.txt"}) {
        SCOPED_TRACE(path);
        const auto w = get(path);
        EXPECT_EQ(w.Status, 404);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.Body, "404 page not found\n");
    }
}

TEST_F(FileServerTest, RedirectsToTheCanonicalFormRelatively) {
    struct Case {
        std::string_view name;
        std::string method;
        std::string rawPath;
        std::string rawQuery;
        std::string_view location;
    };

    // The targets are relative because the file server sees paths with the mount prefix already
    // removed. From /static/js, "js/" leads to /static/js/; from /static/css/style.css/,
    // "../style.css" leads to /static/css/style.css. An index.html is redirected to its folder
    // without checking that the folder exists, as the last case shows, and a query is carried
    // along.
    const Case cases[] = {
        {"folder without slash", "GET", "/static/js", "", "js/"},
        {"nested folder without slash", "GET", "/static/odd/sub", "", "sub/"},
        {"folder keeps the query", "GET", "/static/css", "v=2&x=%20", "css/?v=2&x=%20"},
        {"file with slash", "GET", "/static/css/style.css/", "", "../style.css"},
        {"file with slash keeps the query", "POST", "/static/digits.txt/", "a=1",
         "../digits.txt?a=1"},
        {"index page", "GET", "/static/index.html", "", "./"},
        {"nested index page", "GET", "/static/css/index.html", "q", "./?q"},
        {"index page of a missing folder", "GET", "/static/nope/index.html", "", "./"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = serve(MakeRequest(c.method, c.rawPath, c.rawQuery));
        EXPECT_EQ(w.Status, 301);
        EXPECT_EQ(w.SentHeader.Get("Location"), c.location);
        EXPECT_EQ(w.Body, "");
    }
}

TEST_F(FileServerTest, EveryMethodIsServedAlike) {
    // The method does not affect the answer: even HEAD writes the full body here, and the
    // lower-case "get" is accepted.
    for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "get"}) {
        SCOPED_TRACE(method);
        const auto file = serve(MakeRequest(method, "/static/js/app.js"));
        EXPECT_EQ(file.Status, 200);
        EXPECT_EQ(file.SentHeader.Get("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(file.Body, "console.log(1);");

        const auto listing = serve(MakeRequest(method, "/static/js/"));
        EXPECT_EQ(listing.Status, 200);
        EXPECT_EQ(listing.Body,
                  std::string(listingHead) + "<a href=\"app.js\">app.js</a>\n</pre>\n");
    }
}

TEST_F(FileServerTest, ServesSatisfiableSingleRanges) {
    struct Case {
        std::string range;
        std::string_view contentRange;
        std::string_view body;
    };

    // The file has 10 bytes, at offsets 0 to 9. An end past the last byte is cut, so 8-100 becomes
    // 8-9; -3 means the last three bytes, 7-9; -20 asks for more than there is and starts at 0,
    // still with status 206. In "20-, 3-4" the first range lies past the end and is dropped, and
    // the one left is sent as a single range, not as multipart.
    const Case cases[] = {
        {"bytes=2-4", "bytes 2-4/10", "234"},    {"bytes=0-0", "bytes 0-0/10", "0"},
        {"bytes=7-", "bytes 7-9/10", "789"},     {"bytes=8-100", "bytes 8-9/10", "89"},
        {"bytes=-3", "bytes 7-9/10", "789"},     {"bytes=-20", "bytes 0-9/10", "0123456789"},
        {"bytes= 1 - 2 ", "bytes 1-2/10", "12"}, {"bytes=20-, 3-4", "bytes 3-4/10", "34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto w = get("/static/digits.txt", c.range);
        EXPECT_EQ(w.Status, 206);
        EXPECT_EQ(w.SentHeader.Get("Content-Range"), c.contentRange);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.SentHeader.Get("Accept-Ranges"), "bytes");
        EXPECT_EQ(w.Body, c.body);
    }
}

TEST_F(FileServerTest, ServesSeveralRangesAsMultipart) {
    const auto w = get("/static/digits.txt", "bytes=0-1, 5-6,-1");
    ASSERT_EQ(w.Status, 206);
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    // A view into w's header, so it is valid only while w is; boundary is made a copy.
    const std::string_view type = w.SentHeader.Get("Content-Type");
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary(type.substr(prefix.size()));
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_FALSE(w.SentHeader.Has("Content-Range"));
    // Each part carries its own Content-Range, which is why the answer's header has none. The line
    // break before a boundary belongs to the separator and not to the part's data, and the final
    // boundary ends in two more dashes. The range -1 is the last byte, 9-9.
    EXPECT_EQ(w.Body, "--" + boundary +
                          "\r\nContent-Range: bytes 0-1/10\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n01"
                          "\r\n--" +
                          boundary +
                          "\r\nContent-Range: bytes 5-6/10\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n56"
                          "\r\n--" +
                          boundary +
                          "\r\nContent-Range: bytes 9-9/10\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\n9"
                          "\r\n--" +
                          boundary + "--\r\n");

    // A fixed boundary could turn up inside a file; each answer draws its own.
    std::set<std::string> boundaries;
    // The Recorder returned by get lives until the end of the statement, so the boundary is copied
    // into a string within it. Three entries remain in the set only if the three boundaries
    // differ.
    for (int i = 0; i < 3; ++i)
        boundaries.insert(std::string(get("/static/digits.txt", "bytes=0-1,3-4")
                                          .SentHeader.Get("Content-Type")
                                          .substr(prefix.size())));
    EXPECT_EQ(boundaries.size(), 3u);
}

TEST_F(FileServerTest, RefusesRangesThatCannotBeServed) {
    struct Case {
        std::string range;
        std::string_view body;
        std::string_view contentRange;  // "" when none is sent
    };

    // Two kinds of refusal. A well-formed range that covers no byte, such as 10- in a file whose
    // last offset is 9, or -0, gets Content-Range with the file's size. A malformed one gets no
    // such header: 5-2 runs backwards, and the long number does not fit a signed 64-bit integer.
    // One malformed member spoils the list, as in "0-1,x", whereas one past the end would merely
    // be dropped.
    const Case cases[] = {
        {"bytes=10-", "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=20-30", "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=20-30, 40-", "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=-0", "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=5-2", "invalid range\n", ""},
        {"bytes=a-b", "invalid range\n", ""},
        {"bytes=1", "invalid range\n", ""},
        {"bytes=-", "invalid range\n", ""},
        {"bytes=--1", "invalid range\n", ""},
        {"bytes=+1-2", "invalid range\n", ""},
        {"bytes=0-1,x", "invalid range\n", ""},
        {"bytes=99999999999999999999-", "invalid range\n", ""},
        {"items=0-1", "invalid range\n", ""},
        {"0-1", "invalid range\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto w = get("/static/digits.txt", c.range);
        EXPECT_EQ(w.Status, 416);
        EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
        // Get gives an empty text for an absent header, so "" in the table checks that none was
        // sent.
        EXPECT_EQ(w.SentHeader.Get("Content-Range"), c.contentRange);
        EXPECT_EQ(w.Body, c.body);
    }
}

TEST_F(FileServerTest, SendsTheWholeFileWhenRangesDoNotApply) {
    struct Case {
        std::string_view name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> header;
        std::string_view body;
    };

    // Ranges are ignored when their lengths add up to more than the file: 0-5 and 3-9 ask for 6 +
    // 7 = 13 of 10 bytes. An empty file is sent whole with 200, though 5- lies past its end. With
    // no ETag or time to compare, If-Range makes the server ignore Range, and the other conditions
    // lead to neither 304 nor 412.
    const Case cases[] = {
        {"ranges adding up past the size",
         "/static/digits.txt",
         {{"Range", "bytes=0-9,0-9"}},
         "0123456789"},
        {"overlapping ranges past the size",
         "/static/digits.txt",
         {{"Range", "bytes=0-5,3-9"}},
         "0123456789"},
        {"no range in the header", "/static/digits.txt", {{"Range", "bytes="}}, "0123456789"},
        {"empty header", "/static/digits.txt", {{"Range", ""}}, "0123456789"},
        {"an empty file", "/static/empty.txt", {{"Range", "bytes=5-"}}, ""},
        {"If-Range with an ETag",
         "/static/digits.txt",
         {{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}},
         "0123456789"},
        {"If-Range with a date",
         "/static/digits.txt",
         {{"Range", "bytes=2-4"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
         "0123456789"},
        {"conditions without a time or ETag",
         "/static/digits.txt",
         {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"},
          {"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"},
          {"If-None-Match", "*"},
          {"If-Match", "\"abc\""}},
         "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = MakeRequest("GET", c.path);
        for (const auto& [name, value] : c.header)
            r.Header.Add(name, value);
        const auto w = serve(r);
        EXPECT_EQ(w.Status, 200);
        EXPECT_FALSE(w.SentHeader.Has("Content-Range"));
        EXPECT_EQ(w.SentHeader.Get("Accept-Ranges"), "bytes");
        EXPECT_EQ(w.Body, c.body);
    }
}

TEST_F(FileServerTest, NoPathLeavesTheTree) {
    const auto rootListing = get("/static/").Body;

    struct Case {
        std::string rawPath;
        int status;
        std::string_view location;  // for a 301
    };

    // A ".." at the root stays at the root, so /static/../secret.txt is looked up as secret.txt
    // inside public, where there is none. Percent-encoded dots and slashes fare like plain ones.
    // For /static/js/%2e%2e the target "../" resolves against /static/js/ to /static/, the root
    // itself.
    const Case cases[] = {
        {"/static/../secret.txt", 404, ""},
        {"/static/%2e%2e/secret.txt", 404, ""},
        {"/static/..%2fsecret.txt", 404, ""},
        {"/static/%2E%2E%2Fsecret.txt", 404, ""},
        {"/static/..\\secret.txt", 404, ""},
        {"/static/..%5csecret.txt", 404, ""},
        {"/static/css/../../secret.txt", 404, ""},
        {"/static/css/%2e%2e/%2e%2e/%2e%2e/secret.txt", 404, ""},
        {"/static//secret.txt", 404, ""},
        // Cleaning stops at the tree's root, so these land on the root
        // listing or on a redirect that resolves below the mount.
        {"/static/%2e%2e/", 200, ""},
        {"/static/..%2f..%2f", 200, ""},
        {"/static/js/%2e%2e", 301, "../"},
        {"/static/css/..%2fjs", 301, "js/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rawPath);
        const auto w = get(c.rawPath);
        EXPECT_EQ(w.Status, c.status);
        // Checked whatever the status, since a 200 or a redirect could carry the outside file's
        // text as well.
        EXPECT_EQ(w.Body.find("top secret"), std::string::npos);
        if (c.status == 404) {
            EXPECT_EQ(w.Body, "404 page not found\n");
        }
        if (c.status == 200) {
            EXPECT_EQ(w.Body, rootListing);
        }
        EXPECT_EQ(w.SentHeader.Get("Location"), c.location);
    }
}

TEST_F(FileServerTest, HeadersSetEarlierSurviveEveryAnswer) {
    struct Case {
        std::string rawPath;
        std::string range;
        int status;
    };

    // One case for each kind of answer, with two for 416: a range past the end and a malformed
    // one. Error answers matter most here, because a writer that cleared the headers before
    // reporting an error would drop the one set earlier.
    const Case cases[] = {
        {"/static/digits.txt", "", 200},
        {"/static/", "", 200},
        {"/static/js", "", 301},
        {"/static/nope", "", 404},
        {"/static/digits.txt", "bytes=1-2", 206},
        {"/static/digits.txt", "bytes=0-1,4-5", 206},
        {"/static/digits.txt", "bytes=50-", 416},
        {"/static/digits.txt", "bytes=x", 416},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rawPath + " " + c.range);
        const auto w = get(c.rawPath, c.range);
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*");
    }
}

TEST(FileServer, ServesTheTreeRootWithoutAPrefix) {
    // Skips secret.txt and takes the two entries after it, the stylesheet and the script, so the
    // root lists just css/ and js/.
    const base::FileTree tree(std::span<const base::FileEntry>(files).subspan(1, 2));
    const HandlerFunc handler = FileServer(*tree.Sub("public"));
    // Both forms name the root and give the listing directly, without a redirect to add the slash.
    for (const std::string path : {"", "/"}) {
        SCOPED_TRACE(path);
        support::Recorder w;
        handler(w, MakeRequest("GET", path));
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.Body, std::string(listingHead) +
                              "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n</pre>\n");
    }
    support::Recorder w;
    // A path with no leading slash is served too; it is the form that remains when "/static/" is
    // cut from the front.
    handler(w, MakeRequest("GET", "css/style.css"));
    EXPECT_EQ(w.Body, "body { color: red; }");
}

}  // namespace
}  // namespace quorvel::http
