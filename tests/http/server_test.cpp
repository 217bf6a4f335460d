/*
 * Runs a real server in the test's own process and talks to it over loopback sockets. Handlers run
 * on the server's threads while the checks run on the test's thread, so shared state such as
 * Journal and SharedBodies takes a lock, and state a handler refers to is declared before its
 * server so as to outlive it. The first half covers requests, limits, timeouts and listening. The
 * second covers large bodies, sent from a file, from memory or from a source, and what becomes of
 * them when their data are replaced or the client leaves.
 */
#include "http/server.hpp"

#include "base/ascii.hpp"
#include "http/internal/body_file.hpp"
#include "support/client.hpp"
#include "support/slow_reader.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using support::Connection;
using support::RequestSpec;
using support::SlowReader;

// The requests a handler saw, shared with the serving threads.
class Journal {
public:
    // Called on a serving thread; keeps a full copy, so it stays readable after the handler has
    // returned.
    void Add(const Request& r) {
        std::lock_guard lock(mu);
        requests.push_back(r);
    }

    // Returns a copy taken under the lock, so the caller can index it while further requests come
    // in.
    std::vector<Request> Requests() {
        std::lock_guard lock(mu);
        return requests;
    }

private:
    std::mutex mu;
    std::vector<Request> requests;
};

// A server whose handler notes each request and answers with its body, or
// its path when the body is empty.
class ServerTest : public testing::Test {
protected:
    // Declared before server, whose handler writes to it: members are destroyed in reverse order,
    // so the journal outlives the server.
    Journal journal;
    support::TestServer server{[this](ResponseWriter& w, const Request& r) {
        journal.Add(r);
        if (r.Path == "/close-after")
            w.Header().Set("Connection", "close");
        w.Write(r.Body.empty() ? r.Path : r.Body);
    }};
};

// An answer as raw bytes split into its parts.
struct Reply {
    std::string StatusLine;
    Header Fields;
    std::string Body;
};

// Splits at the first blank line and leaves everything after it in Body, whatever Content-Length
// says. A second answer on the same connection would therefore show up as extra body text. Gives
// nothing when the header has no end or a line lacks a colon followed by a space.
std::optional<Reply> parseReply(std::string_view raw) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    Reply reply;
    reply.Body = std::string(raw.substr(end + 4));
    std::string_view head = raw.substr(0, end);
    const auto firstEnd = head.find("\r\n");
    reply.StatusLine = std::string(head.substr(0, firstEnd));
    head = firstEnd == std::string_view::npos ? std::string_view() : head.substr(firstEnd + 2);
    while (!head.empty()) {
        const auto lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            return std::nullopt;
        reply.Fields.Add(line.substr(0, colon), line.substr(colon + 2));
        head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    }
    return reply;
}

// Whether date reads like "Sun, 06 Nov 1994 08:49:37 GMT".
bool isIMFFixdate(std::string_view date) {
    // Digits must stand exactly where shape has a d, and characters other than a and d must match
    // as they are. Letters are left to the name lookup below.
    constexpr std::string_view shape = "aaa, dd aaa dddd dd:dd:dd GMT";  // a: a name's letter
    constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
    constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    if (date.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = date[i] >= '0' && date[i] <= '9';
        if ((shape[i] == 'd') != digit)
            return false;
        if (shape[i] != 'a' && shape[i] != 'd' && date[i] != shape[i])
            return false;
    }
    // Names in the lists begin every fourth character, so a find counts only at a multiple of 4:
    // Nov is at 40 and passes, while a piece such as "an " is found at 1 and fails.
    const auto named = [](std::string_view list, std::string_view name) {
        const auto at = list.find(name);
        return at != std::string_view::npos && at % 4 == 0;
    };
    return named(days, date.substr(0, 3)) && named(months, date.substr(8, 3));
}

TEST_F(ServerTest, PassesTheRequestAsSent) {
    struct Case {
        std::string_view name;
        RequestSpec request;
        std::string_view path;
        std::string_view rawPath;
        std::string_view rawQuery;
        std::string_view host;  // "" for the client's default
    };

    // In absolute form the host comes from the target, example.com:81, and Target still holds the
    // full URL while Path is just /x.
    const Case cases[] = {
        {"path and query",
         {.Target = "/users/7?sort=name&q=a%20b"},
         "/users/7",
         "/users/7",
         "sort=name&q=a%20b",
         ""},
        {"lower-case method", {.Method = "get", .Target = "/a"}, "/a", "/a", "", ""},
        {"unknown method", {.Method = "PURGE", .Target = "/cache"}, "/cache", "/cache", "", ""},
        {"encoded slash", {.Target = "/a%2Fb/c%20d"}, "/a/b/c d", "/a%2Fb/c%20d", "", ""},
        {"empty query", {.Target = "/q?"}, "/q", "/q", "", ""},
        {"undecodable query kept as sent",
         {.Target = "/r?location=%zz&gender=female"},
         "/r",
         "/r",
         "location=%zz&gender=female",
         ""},
        {"body", {.Method = "POST", .Target = "/in", .Body = "hello"}, "/in", "/in", "", ""},
        {"absolute form",
         {.Target = "http://example.com:81/x?y=1"},
         "/x",
         "/x",
         "y=1",
         "example.com:81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and its journal last for the whole table, so each case checks that exactly
        // one request was added and looks at the last one.
        const auto before = journal.Requests().size();
        const auto response = support::Do(server.Port(), c.request);
        ASSERT_EQ(response.Status, 200) << response.Error;
        const auto seen = journal.Requests();
        ASSERT_EQ(seen.size(), before + 1);
        const Request& got = seen.back();
        EXPECT_EQ(got.Method, c.request.Method);
        EXPECT_EQ(got.Target, c.request.Target);
        EXPECT_EQ(got.Path, c.path);
        EXPECT_EQ(got.RawPath, c.rawPath);
        EXPECT_EQ(got.RawQuery, c.rawQuery);
        EXPECT_EQ(got.Body, c.request.Body);
        const std::string defaultHost = "127.0.0.1:" + std::to_string(server.Port());
        EXPECT_EQ(got.Host, c.host.empty() ? std::string_view(defaultHost) : c.host);
        EXPECT_TRUE(got.RemoteAddr.starts_with("127.0.0.1:")) << got.RemoteAddr;
    }
}

TEST_F(ServerTest, ForgetsTheLastRequestOnAKeptConnection) {
    Connection connection(server.Port());
    const auto first = connection.Do({.Method = "POST",
                                      .Target = "/first?a=1",
                                      .Header = {{"X-Only-First", "1"}},
                                      .Body = "first body"});
    ASSERT_EQ(first.Status, 200) << first.Error;
    // The second request has no query, body or extra field, so anything of the kind seen by the
    // handler would be left over from the first one on the same connection.
    const auto second = connection.Do({.Target = "/second"});
    ASSERT_EQ(second.Status, 200) << second.Error;
    EXPECT_EQ(second.Body, "/second");
    const auto seen = journal.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Method, "GET");
    EXPECT_EQ(seen[1].RawQuery, "");
    EXPECT_EQ(seen[1].Body, "");
    EXPECT_FALSE(seen[1].Header.Has("X-Only-First"));
    EXPECT_FALSE(seen[1].Header.Has("Content-Length"));
}

TEST_F(ServerTest, KeepsRequestFieldsInArrivalOrder) {
    // Longer than Beast's own field store allows, still within the header limit.
    const std::string longValue(100 * 1024, 'v');
    Connection c(server.Port());
    // Written raw so that order, letter case and repeats reach the server untouched. X-B on both
    // sides of x-a shows that repeats are neither merged nor moved together, and the last field's
    // 100 KiB value must arrive whole.
    c.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\nX-Long: " + longValue +
               "\r\n\r\n");
    ASSERT_EQ(c.Read().Status, 200);
    const auto seen = journal.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const Header::Field want[] = {
        {"Host", "x"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"X-Long", longValue}};
    EXPECT_EQ(seen[0].Header.Fields(),
              std::vector<Header::Field>(std::begin(want), std::end(want)));
}

TEST_F(ServerTest, ServesSeveralRequestsOnOneConnection) {
    Connection c(server.Port());
    const auto first = c.Do({.Target = "/one"});
    const auto second = c.Do({.Target = "/two"});
    EXPECT_EQ(first.Status, 200) << first.Error;
    EXPECT_EQ(first.Body, "/one");
    EXPECT_EQ(second.Status, 200) << second.Error;
    EXPECT_EQ(second.Body, "/two");
    const auto seen = journal.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].RemoteAddr, seen[1].RemoteAddr);
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
    Connection c(server.Port());
    // Three requests in one write. The one in the middle has a body, so the server must take
    // exactly 4 bytes of it before it looks for the next request line.
    c.WriteRaw(
        "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
        "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const std::string_view want : {"/first", "body", "/third"}) {
        SCOPED_TRACE(want);
        const auto response = c.Read();
        EXPECT_EQ(response.Status, 200) << response.Error;
        EXPECT_EQ(response.Body, want);
    }
}

TEST_F(ServerTest, AnswersHeadWithTheLengthButNoBody) {
    Connection c(server.Port());
    const auto head = c.Do({.Method = "HEAD", .Target = "/hello"});
    EXPECT_EQ(head.Status, 200) << head.Error;
    EXPECT_EQ(head.Header.Get("Content-Length"), "6");
    EXPECT_EQ(head.Body, "");
    // Body bytes sent after all would be read as the next answer.
    const auto next = c.Do({.Target = "/next"});
    EXPECT_EQ(next.Status, 200) << next.Error;
    EXPECT_EQ(next.Body, "/next");
}

TEST_F(ServerTest, ClosesWhenTheRequestAsks) {
    struct Case {
        std::string_view name;
        std::string_view request;
        bool closes;
        std::string_view connection;  // the answer's Connection field
    };

    // HTTP/1.0 closes unless asked to stay, and the answer then has to say keep-alive; HTTP/1.1
    // stays by default and says nothing. In the last row the request asks for nothing and the
    // handler's own Connection field decides.
    const Case cases[] = {
        {"HTTP/1.0 by default", "GET /a HTTP/1.0\r\n\r\n", true, "close"},
        {"HTTP/1.0 asking keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
         "keep-alive"},
        {"HTTP/1.1 by default", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
        {"HTTP/1.1 asking close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true,
         "close"},
        {"handler asking close", "GET /close-after HTTP/1.1\r\nHost: x\r\n\r\n", true, "close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.Port());
        connection.WriteRaw(c.request);
        const auto response = connection.Read();
        ASSERT_EQ(response.Status, 200) << response.Error;
        EXPECT_EQ(response.Header.Get("Connection"), c.connection);
        // Closing is proved by the end of the stream with no stray bytes, staying open by a second
        // request that is answered on the same connection.
        if (c.closes) {
            const auto rest = connection.ReadUntilClosed(support::ClientTimeout);
            EXPECT_TRUE(rest.Closed);
            EXPECT_EQ(rest.Bytes, "");
        } else {
            const auto again = connection.Do({.Target = "/again"});
            EXPECT_EQ(again.Status, 200) << again.Error;
        }
    }
}

TEST_F(ServerTest, AnswersOptionsStarItself) {
    Connection c(server.Port());
    const auto response = c.Do({.Method = "OPTIONS", .Target = "*"});
    EXPECT_EQ(response.Status, 200) << response.Error;
    EXPECT_EQ(response.Header.Values("Content-Length"), std::vector<std::string_view>{"0"});
    EXPECT_EQ(response.Body, "");
    // The handler never hears of the request, so the empty body is the server's own: the fixture's
    // handler would have answered with the path.
    EXPECT_TRUE(journal.Requests().empty());
    EXPECT_EQ(c.Do({.Target = "/after"}).Body, "/after");
}

TEST_F(ServerTest, SendsContinueBeforeReadingTheBody) {
    Connection c(server.Port());
    c.WriteRaw("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The body goes out only after the interim answer, as a real client does.
    const auto interim = c.Read();
    // A server that waited for the body first would never get it: it is written only after this
    // check.
    ASSERT_EQ(interim.Status, 100) << interim.Error;
    c.WriteRaw("hello");
    const auto response = c.Read();
    EXPECT_EQ(response.Status, 200) << response.Error;
    EXPECT_EQ(response.Body, "hello");
}

TEST_F(ServerTest, RefusesMalformedRequests) {
    struct Case {
        std::string_view name;
        std::string_view request;
        std::string_view statusLine;
        std::string_view message;
    };

    constexpr std::string_view bad = "HTTP/1.1 400 Bad Request";
    // Rows with /smuggled put a second request behind unclear framing. With both Content-Length: 4
    // and chunked, one reader would end the body after 4 bytes and another at the 0 chunk, so the
    // server must refuse and close rather than choose. The last row sends no body at all: 1048577
    // is one byte over 1 MiB, and the declared length is enough for a 413.
    const Case cases[] = {
        {"garbled request line", "NOT A REQUEST\r\n\r\n", bad, "400 Bad Request"},
        {"request line without version", "GET /\r\nHost: x\r\n\r\n", bad, "400 Bad Request"},
        {"space in a field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n", bad,
         "400 Bad Request"},
        {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", bad,
         "400 Bad Request"},
        {"bad chunk size",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         bad, "400 Bad Request"},
        {"length before chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
         bad, "400 Bad Request"},
        {"chunked before length",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
         bad, "400 Bad Request"},
        {"two differing lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad,
         "400 Bad Request"},
        {"coding other than chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
         "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
         bad, "400 Bad Request"},
        {"chunked after another coding",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", bad,
         "400 Bad Request"},
        {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", bad, "400 Bad Request"},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", bad,
         "400 Bad Request: missing required Host header"},
        {"space inside the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", bad, "400 Bad Request"},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bad,
         "400 Bad Request: too many Host headers"},
        {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"slash in Host", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"quote in Host", "GET / HTTP/1.1\r\nHost: \"x\"\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"angle bracket in Host", "GET / HTTP/1.1\r\nHost: <x>\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"backslash in Host", "GET / HTTP/1.1\r\nHost: x\\y\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"control byte in Host", "GET / HTTP/1.1\r\nHost: x\x01y\r\n\r\n", bad, "400 Bad Request"},
        {"user part in Host", "GET / HTTP/1.1\r\nHost: u@x\r\n\r\n", bad,
         "400 Bad Request: malformed Host header"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
         "505 HTTP Version Not Supported"},
        {"declared body over the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.Port());
        connection.WriteRaw(c.request);
        // Reading to the end catches a second answer too, since parseReply would leave it in Body
        // and the comparison with the message would fail.
        const auto got = connection.ReadUntilClosed(support::ClientTimeout);
        EXPECT_TRUE(got.Closed);
        const auto reply = parseReply(got.Bytes);
        ASSERT_TRUE(reply) << got.Bytes;
        EXPECT_EQ(reply->StatusLine, c.statusLine);
        EXPECT_EQ(reply->Fields.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply->Fields.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply->Fields.Get("Connection"), "close");
        EXPECT_EQ(reply->Body, std::string(c.message) + "\n");
    }
    // Covers the requests placed behind the refused ones as well: neither kind may reach the
    // handler.
    EXPECT_TRUE(journal.Requests().empty());
}

TEST_F(ServerTest, HoldsHeaderAndBodyToTheirLimits) {
    constexpr std::size_t mebibyte = 1 << 20;
    // Sends whole chunks of 64 KiB, 10000 in hex, until at least size bytes are out. 1 MiB makes
    // 16 chunks and lands on the limit; 1 MiB + 1 makes 17, so that body is really 64 KiB over.
    const auto chunked = [](std::size_t size) {
        const std::string chunk(64 * 1024, 'c');
        std::string out = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t sent = 0; sent < size; sent += chunk.size())
            out += "10000\r\n" + chunk + "\r\n";
        return out + "0\r\n\r\n";
    };

    // A header section of exactly size bytes made of short fields, as a client
    // might send many small ones: each "X-A: 1" takes 8 bytes with its line end.
    const auto shortFields = [](std::size_t size) {
        const std::string_view top = "GET / HTTP/1.1\r\nHost: x\r\n";
        std::string out(top);
        out.reserve(size);
        // Of the bytes left, 2 are kept for the blank line, and the loop stops while there is
        // still room for a last X-B line, which takes 7 bytes without its value. For 1 MiB the
        // loop ends with 13 bytes to fill, so X-B gets a value of 6.
        while (size - out.size() - 2 >= 8 + 7)
            out += "X-A: 1\r\n";
        out += "X-B: " + std::string(size - out.size() - 2 - 7, 'b') + "\r\n";
        return out + "\r\n";
    };

    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::size_t echoed;  // the length of the answer's body, for accepted requests
    };

    // Accepted rows without a body echo the path /, hence a length of 1; accepted bodies come back
    // whole. The exact limit passes and one byte more does not, for header and body alike.
    const Case cases[] = {
        {"150,000 short fields", shortFields(150'000 * 8), 431, 0},
        {"short fields to exactly 1 MiB", shortFields(mebibyte), 200, 1},
        {"short fields to 1 MiB + 1", shortFields(mebibyte + 1), 431, 0},
        {"header of 1 MiB + 1",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(mebibyte + 1, 'h') + "\r\n\r\n", 431,
         0},
        {"header just under 1 MiB",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(mebibyte - 1024, 'h') + "\r\n\r\n",
         200, 1},
        {"body of exactly 1 MiB",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
             std::string(mebibyte, 'b'),
         200, mebibyte},
        {"body of 1 MiB + 1",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n" +
             std::string(mebibyte + 1, 'b'),
         413, 0},
        {"chunked body of exactly 1 MiB", chunked(mebibyte), 200, mebibyte},
        {"chunked body growing past 1 MiB", chunked(mebibyte + 1), 413, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.Port());
        connection.WriteRaw(c.request);
        if (c.status == 200) {
            const auto response = connection.Read();
            EXPECT_EQ(response.Status, 200) << response.Error;
            EXPECT_EQ(response.Body.size(), c.echoed);
            continue;
        }
        const auto got = connection.ReadUntilClosed(support::ClientTimeout);
        EXPECT_TRUE(got.Closed);
        const auto reply = parseReply(got.Bytes);
        ASSERT_TRUE(reply) << got.Bytes.substr(0, 200);
        EXPECT_EQ(reply->StatusLine,
                  "HTTP/1.1 " + std::to_string(c.status) + " " + std::string(StatusText(c.status)));
    }
}

TEST(ServerAnswer, FollowsWhatTheHandlerWrote) {
    struct Case {
        std::string_view name;
        std::function<void(ResponseWriter&)> write;
        std::string method;
        int status;
        std::string_view body;
        std::vector<Header::Field> fields;     // present, in this order among themselves
        std::vector<std::string_view> absent;  // field names not sent
    };

    const std::vector<Case> cases = {
        {"nothing written", [](ResponseWriter&) {}, "GET", 200, "", {{"Content-Length", "0"}}, {}},
        {"status then body",
         [](ResponseWriter& w) {
             w.WriteHeader(201);
             w.Write("made");
         },
         "GET",
         201,
         "made",
         {{"Content-Length", "4"}},
         {}},
        {"body without status",
         [](ResponseWriter& w) {
             w.Write("a");
             w.Write("b");
         },
         "GET",
         200,
         "ab",
         {{"Content-Length", "2"}},
         {}},
        {"second status ignored",
         [](ResponseWriter& w) {
             w.WriteHeader(202);
             w.WriteHeader(500);
         },
         "GET",
         202,
         "",
         {},
         {}},
        {"fields after the status are not sent",
         [](ResponseWriter& w) {
             // The first WriteHeader settles the header, so X-Before goes out and X-After comes
             // too late.
             w.Header().Set("X-Before", "1");
             w.WriteHeader(200);
             w.Header().Set("X-After", "1");
         },
         "GET",
         200,
         "",
         {{"X-Before", "1"}},
         {"X-After"}},
        {"repeated fields keep their order",
         [](ResponseWriter& w) {
             w.Header().Add("Set-Cookie", "a=1");
             w.Header().Add("X-Other", "x");
             w.Header().Add("Set-Cookie", "b=2");
         },
         "GET",
         200,
         "",
         {{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"Set-Cookie", "b=2"}},
         {}},
        {"no content has no body",
         [](ResponseWriter& w) {
             // 204 and 304 have no body by the rules of HTTP; the text written is dropped and no
             // Content-Length is sent.
             w.WriteHeader(204);
             w.Write("dropped");
         },
         "GET",
         204,
         "",
         {},
         {"Content-Length"}},
        {"not modified has no body",
         [](ResponseWriter& w) {
             w.WriteHeader(304);
             w.Write("dropped");
         },
         "GET",
         304,
         "",
         {},
         {"Content-Length"}},
        {"handler's date kept",
         [](ResponseWriter& w) { w.Header().Set("Date", "Mon, 01 Jan 2001 00:00:00 GMT"); },
         "GET",
         200,
         "",
         {{"Date", "Mon, 01 Jan 2001 00:00:00 GMT"}},
         {}},
        {"head keeps a stated length",
         [](ResponseWriter& w) { w.Header().Set("Content-Length", "42"); },
         "HEAD",
         200,
         "",
         {{"Content-Length", "42"}},
         {}},
        {"server frames the body",
         [](ResponseWriter& w) {
             // The server counts the body itself: abc gives Content-Length 3 whatever the handler
             // claims, and the handler's Transfer-Encoding is taken out. Two conflicting framings
             // would leave the client unsure where the answer ends. In the HEAD row above there is
             // no body to count, so the stated 42 stands.
             w.Header().Set("Content-Length", "99");
             w.Header().Set("Transfer-Encoding", "chunked");
             w.Write("abc");
         },
         "GET",
         200,
         "abc",
         {{"Content-Length", "3"}},
         {"Transfer-Encoding"}},
        {"line breaks in a value cannot add fields",
         [](ResponseWriter& w) { w.Header().Set("X-Note", "a\r\nInjected: 1"); },
         "GET",
         200,
         "",
         {{"X-Note", "a  Injected: 1"}},
         {"Injected"}},
        {"status without a name",
         [](ResponseWriter& w) { w.WriteHeader(299); },
         "GET",
         299,
         "",
         {},
         {}},
    };
    // The handler refers to cases and picks its row by index: /3 runs the row at index 3. The
    // vector must therefore stay as it is while the server runs.
    support::TestServer server([&](ResponseWriter& w, const Request& r) {
        cases.at(std::stoul(r.Path.substr(1))).write(w);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string target(1, '/');
        target += std::to_string(i);
        const auto got = support::Do(server.Port(), {.Method = c.method, .Target = target});
        ASSERT_EQ(got.Status, c.status) << got.Error;
        EXPECT_EQ(got.Body, c.body);
        std::vector<Header::Field> named;
        for (const auto& field : got.Header.Fields()) {
            // Keeps the answer's fields that the row names, in the order they came, so other
            // fields the server adds are ignored. The break matters where a row lists a name
            // twice: each Set-Cookie would otherwise be added two times.
            for (const auto& [name, value] : c.fields) {
                if (base::EqualFoldASCII(field.first, name)) {
                    named.push_back(field);
                    break;
                }
            }
        }
        EXPECT_EQ(named, c.fields);
        for (const auto name : c.absent)
            EXPECT_FALSE(got.Header.Has(name)) << name;
        const auto dates = got.Header.Values("Date");
        // One Date and no more, also where the handler set its own.
        ASSERT_EQ(dates.size(), 1u);
        EXPECT_TRUE(isIMFFixdate(dates[0])) << dates[0];
    }
}

TEST(ServerHandler, AFailingHandlerEndsOnlyItsConnectionOnTheLoopOrOnAWorker) {
    struct Failure {
        std::string_view name;
        std::string_view target;
        std::string_view logged;
    };

    const Failure failures[] = {
        {"standard exception", "/throw", "boom"},
        {"anything else", "/throw-int", "unknown exception"},
        {"status out of range", "/bad-status", "invalid WriteHeader code 42"},
    };

    struct Path {
        std::string_view name;
        std::function<bool(const Request&)> blocking;
    };

    // Where Blocking gives true, the request runs on a worker. /fine stays on the loop in both
    // rows, so the second row also covers a loop's answer followed by a worker's failure on the
    // same connection.
    const Path paths[] = {
        {"on the loop", nullptr},
        {"on a worker", [](const Request& r) { return r.Path != "/fine"; }},
    };
    const HandlerFunc failing = [](ResponseWriter& w, const Request& r) {
        if (r.Path == "/throw")
            throw std::runtime_error("boom");
        if (r.Path == "/throw-int")
            throw 42;
        if (r.Path == "/bad-status")
            w.WriteHeader(42);
        w.Write("ok");
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        // With a single loop, the request to /other further down is served through the very loop
        // that saw the failure.
        support::TestServer server({.Handler = failing, .Blocking = path.blocking, .Loops = 1});
        for (const auto& c : failures) {
            SCOPED_TRACE(c.name);
            testing::internal::CaptureStderr();
            Connection connection(server.Port());
            // The answer served on the loop before it still goes out.
            connection.WriteRaw("GET /fine HTTP/1.1\r\nHost: x\r\n\r\nGET " +
                                std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto fine = connection.Read();
            const auto got = connection.ReadUntilClosed(support::ClientTimeout);
            const std::string logged = testing::internal::GetCapturedStderr();
            EXPECT_EQ(fine.Status, 200) << fine.Error;
            EXPECT_EQ(fine.Body, "ok");
            EXPECT_TRUE(got.Closed);
            // The failed request gets no bytes at all, not even an error answer; the client just
            // sees the close after the first answer.
            EXPECT_EQ(got.Bytes, "");
            EXPECT_NE(logged.find("http: panic serving 127.0.0.1:"), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
            const auto after = support::Do(server.Port(), {.Target = "/other"});
            EXPECT_EQ(after.Status, 200) << after.Error;
            EXPECT_EQ(after.Body, "ok");
        }
    }
}

TEST(ServerTimeout, ClosesAConnectionWhoseHeaderIsTooSlow) {
    constexpr auto timeout = 500ms;

    struct Case {
        std::string_view name;
        std::string_view first;  // sent at once
        std::string_view more;   // then sent every 100 ms while the connection lasts
    };

    const Case cases[] = {
        {"header stops halfway", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
        {"header trickles in", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n"},
    };
    support::TestServer server([](ResponseWriter& w, const Request&) { w.Write("ok"); }, timeout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.Port());
        const auto start = std::chrono::steady_clock::now();
        connection.WriteRaw(c.first);
        support::RawRead got;
        if (c.more.empty()) {
            got = connection.ReadUntilClosed(support::ClientTimeout);
        } else {
            // Each round adds a field and then listens for 100ms, up to 5 seconds in all. If every
            // arriving field started the clock afresh, the connection would outlast the loop; the
            // limit has to cover the header as a whole.
            for (int i = 0; i < 50 && !got.Closed; ++i) {
                connection.WriteRaw(c.more);
                got = connection.ReadUntilClosed(100ms);
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(got.Closed);
        EXPECT_EQ(got.Bytes, "");
        // The server's clock starts after the first write, so it cannot close sooner.
        EXPECT_GE(elapsed, timeout);
        EXPECT_LT(elapsed, support::ClientTimeout);
    }
}

TEST(ServerTimeout, LeavesAnIdleConnectionOpen) {
    constexpr auto timeout = 300ms;

    struct Case {
        std::string_view name;
        bool requestFirst;
    };

    const Case cases[] = {{"fresh connection", false}, {"between requests", true}};
    support::TestServer server([](ResponseWriter& w, const Request&) { w.Write("ok"); }, timeout);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.Port());
        if (c.requestFirst) {
            ASSERT_EQ(connection.Do({}).Status, 200);
        }
        // Quiet for 900ms, three times the header timeout. The timeout covers a header under way,
        // so neither a connection that has sent nothing nor one between requests may be cut.
        const auto idle = connection.ReadUntilClosed(3 * timeout);
        EXPECT_FALSE(idle.Closed);
        EXPECT_EQ(idle.Bytes, "");
        const auto later = connection.Do({});
        EXPECT_EQ(later.Status, 200) << later.Error;
    }
}

TEST(ServerListen, ReportsBadAddresses) {
    struct Case {
        std::string_view address;
        std::string_view want;
    };

    // Brackets are what allow colons in a host: [::1] is whole but has no port, [::1 is not
    // closed, and 1:2:3 has more than one colon without any brackets. The last two rows have a
    // good shape and fail on the port itself, once as a number above 65535 and once as a service
    // name.
    const Case cases[] = {
        {"9090", "listen tcp: address 9090: missing port in address"},
        {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
        {"[::1", "listen tcp: address [::1: missing ']' in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {":99999", "listen tcp: address :99999: invalid port"},
        {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Server server({.Address = std::string(c.address)});
        const auto listened = server.Listen();
        ASSERT_FALSE(listened);
        EXPECT_EQ(listened.error().Message(), c.want);
    }
}

TEST(ServerListen, RefusesAPortAlreadyInUse) {
    struct Case {
        std::string_view name;
        std::string host;
    };

    const Case cases[] = {{"one interface", "127.0.0.1"}, {"all interfaces", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 lets the system choose a free port, which Port then reports; the second server
        // asks for that very number. The first never serves: being bound is enough to hold the
        // port.
        Server first({.Address = c.host + ":0"});
        ASSERT_TRUE(first.Listen());
        ASSERT_NE(first.Port(), 0);
        const std::string address = c.host + ":" + std::to_string(first.Port());
        Server second({.Address = address});
        const auto listened = second.Listen();
        ASSERT_FALSE(listened);
        EXPECT_EQ(listened.error().Message(),
                  "listen tcp " + address + ": bind: address already in use");
    }
}

TEST(ServerLifecycle, StopEndsServe) {
    Server server({.Address = "127.0.0.1:0",
                   .Handler = [](ResponseWriter& w, const Request&) { w.Write("up"); }});
    ASSERT_TRUE(server.Listen());
    std::optional<base::Result<void>> served;
    // Serve blocks, so it runs on a thread of its own and hands its result over through served,
    // which is read only after the join. Stop alone has to end it; without that the join would
    // hang.
    std::thread serving([&] { served = server.Serve(); });
    const auto response = support::Do(server.Port(), {});
    server.Stop();
    serving.join();
    EXPECT_EQ(response.Body, "up");
    ASSERT_TRUE(served);
    EXPECT_TRUE(*served);
}

TEST(ServerLifecycle, CallsTheIdleHookOnEveryLoopThread) {
    std::mutex mu;
    std::condition_variable changed;
    std::set<std::thread::id> threads;
    Server server({.Address = "127.0.0.1:0",
                   .Handler = [](ResponseWriter& w, const Request&) { w.Write("up"); },
                   .ReadHeaderTimeout = 100ms,
                   .Loops = 3,
                   .OnLoopIdle =
                       [&] {
                           std::lock_guard lock(mu);
                           // A set, because a loop may go idle many times; three different ids
                           // prove three threads. The lock is needed as the loops may call the
                           // hook at the same time.
                           threads.insert(std::this_thread::get_id());
                           changed.notify_all();
                       }});
    ASSERT_TRUE(server.Listen());
    std::thread serving([&] { (void)server.Serve(); });
    bool all = false;
    {
        std::unique_lock lock(mu);
        // No request is sent: going idle after the start has to be enough. The predicate is
        // checked under the lock, so a hook that ran before the wait is not missed.
        all = changed.wait_for(lock, support::ClientTimeout, [&] { return threads.size() == 3; });
    }
    server.Stop();
    // Serve has returned after this join, and threads is then read without the lock.
    serving.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ServerLifecycle, ServeNeedsListenAndEndsAtOnceAfterStop) {
    Server unbound({.Address = "127.0.0.1:0"});
    const auto notListening = unbound.Serve();
    ASSERT_FALSE(notListening);
    EXPECT_EQ(notListening.error().Message(), "http: server is not listening");

    Server stopped({.Address = "127.0.0.1:0"});
    ASSERT_TRUE(stopped.Listen());
    stopped.Stop();
    // Stop came before Serve, and it must not be forgotten: Serve would otherwise block here for
    // ever, on the test's own thread.
    EXPECT_TRUE(stopped.Serve());
}

// Descriptors the test takes from the process table, given back on exit
// whatever happens.
class DescriptorSqueeze {
public:
    DescriptorSqueeze() { getrlimit(RLIMIT_NOFILE, &saved); }

    // Order matters. The descriptors are given back first, then standard error is pointed at its
    // old target, and the pipe is closed last: with standard error still on a pipe that has no
    // reader, the next message would raise SIGPIPE.
    ~DescriptorSqueeze() {
        Release();
        if (savedStderr >= 0) {
            dup2(savedStderr, STDERR_FILENO);
            close(savedStderr);
        }
        for (const int fd : {logRead, logWrite, client}) {
            if (fd >= 0)
                close(fd);
        }
    }

    // Sends standard error into a pipe the test reads.
    bool CaptureLog() {
        // Has to come before Fill: it needs three free descriptors, and Fill duplicates the pipe's
        // reading end. The old standard error is kept in savedStderr for the destructor.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        logRead = ends[0];
        logWrite = ends[1];
        savedStderr = dup(STDERR_FILENO);
        return savedStderr >= 0 && dup2(logWrite, STDERR_FILENO) >= 0;
    }

    // Lowers the soft limit a little above what is open and takes every free
    // descriptor; true when the table is full.
    bool Fill() {
        // Starts from saved so that the hard limit stays as it was, which lets Release raise the
        // soft limit again. The limit is the process's, so the server in the same process runs out
        // too.
        rlimit low = saved;
        low.rlim_cur = openCount() + 16;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            return false;
        // dup takes the lowest free number until none is left below the limit. With descriptors 0
        // to 19 open the count comes to 23, the limit to 39, and 19 duplicates fill the table; the
        // 20th call fails with EMFILE, the one error that counts as full.
        for (int i = 0; i < 64; ++i) {
            const int fd = dup(logRead);
            if (fd < 0)
                return errno == EMFILE;
            spares.push_back(fd);
        }
        return false;
    }

    // Frees one descriptor and connects through it, so the server has none
    // left for accepting this connection.
    bool ConnectWithTheLastDescriptor(std::uint16_t port) {
        if (spares.empty())
            return false;
        close(spares.back());
        spares.pop_back();
        // Another thread of the process (a server thread still starting up, or
        // the C library reading a system file for it) may hold the freed
        // descriptor for a moment; it gives it back at once.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client >= 0 || errno != EMFILE)
                break;
            std::this_thread::sleep_for(1ms);
        }
        if (client < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection from the listening socket's queue, so connect
        // succeeds although the server has no descriptor to accept it with yet.
        return connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    // Reads the captured log until it holds text or timeout passes.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
        // A fixed deadline, with the time left worked out anew for each read, keeps many small
        // reads from adding up to more than timeout. Text is gathered in log, so a message split
        // over two reads is still found.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !readSome(logRead, log, left))
                return false;
        }
        return true;
    }

    // Reads the client's socket until it holds text or timeout passes.
    bool WaitForAnswer(std::string_view text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (answer.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !readSome(client, answer, left))
                return false;
        }
        return true;
    }

    // Gives the descriptors back and restores the limit.
    void Release() {
        for (const int fd : spares)
            close(fd);
        // Cleared because Release runs twice, once from the test and once from the destructor; by
        // then the numbers may belong to other files.
        spares.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }

    int Client() const { return client; }

    const std::string& Log() const { return log; }

private:
    // Comes out three above the true number, for the entries . and .. and for the descriptor of
    // the directory itself. Fill needs no exact figure, just a limit somewhat above what is open.
    static std::size_t openCount() {
        std::size_t count = 0;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return 1024;
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
        return count;
    }

    // Waits for data first, so the read does not block past timeout. Timeout, error and end of
    // stream give the same false; to the callers each means that no further text is coming in
    // time.
    static bool readSome(int fd, std::string& out, std::chrono::milliseconds timeout) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        out.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    rlimit saved{};
    std::vector<int> spares;
    int logRead = -1;
    int logWrite = -1;
    int savedStderr = -1;
    int client = -1;
    std::string log;
    std::string answer;
};

TEST(ServerAccept, SurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe, so with the table full they report false
    // errors of their own; the release build runs this test.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    support::TestServer server([](ResponseWriter& w, const Request&) { w.Write("served"); });
    DescriptorSqueeze squeeze;
    // The order is fixed: the log pipe needs free descriptors, the table has to be full before the
    // client connects, and the connection must use up the one descriptor that was freed, or the
    // server could accept it at once.
    ASSERT_TRUE(squeeze.CaptureLog());
    ASSERT_TRUE(squeeze.Fill());
    ASSERT_TRUE(squeeze.ConnectWithTheLastDescriptor(server.Port()));
    constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The bytes wait in the kernel until the server accepts, so the request can be written while
    // the server has no descriptor for it.
    ASSERT_EQ(write(squeeze.Client(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    // The server keeps trying while the table is full, then gets through.
    const bool backedOff = squeeze.WaitForLog("too many open files; retrying in 5ms", 5000ms);
    squeeze.Release();
    EXPECT_TRUE(backedOff) << squeeze.Log();
    EXPECT_TRUE(squeeze.WaitForAnswer("served", 5000ms));
}

// Bodies shared the way cached answers are, by path, replaceable while the
// server sends them. "/tail" and "/long-tail" write text after the body,
// "/framed" text around it, as handlers of JSON and of pages do.
class SharedBodies {
public:
    // Takes effect for later calls of Get; an answer under way holds the pointer it was given and
    // is not touched. Setting a null body lets go of the map's hold on the old one.
    void Set(const std::string& path, std::shared_ptr<const std::string> body) {
        std::lock_guard lock(mu);
        bodies[path] = std::move(body);
    }

    // Hands out a shared pointer, so the caller's body lives on when Set replaces it right after.
    // Null for a path never set.
    std::shared_ptr<const std::string> Get(const std::string& path) {
        std::lock_guard lock(mu);
        const auto found = bodies.find(path);
        return found == bodies.end() ? nullptr : found->second;
    }

    // The handler refers to this object, which therefore has to outlive the server; the tests
    // declare it first.
    HandlerFunc Handler() {
        return [this](ResponseWriter& w, const Request& r) {
            const std::string tail(100, 't');
            const bool framed = r.Path == "/framed";
            auto body =
                Get(framed || r.Path == "/tail" || r.Path == "/long-tail" ? "/big" : r.Path);
            if (framed)
                w.Write("<");
            w.WriteShared(std::move(body));
            if (r.Path == "/tail")
                w.Write("\n");
            if (r.Path == "/long-tail")
                w.Write(tail);
            if (framed)
                w.Write(">");
        };
    }

private:
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const std::string>> bodies;
};

// size bytes that differ from those of another seed at nearly every place.
std::string patterned(std::size_t size, int seed) {
    // Steps of 7 through 26 letters repeat only after 26 bytes, so a lost or misplaced piece shows
    // unless it is off by a multiple of 26. The seed shifts the start by 11: seed 1 begins l, s, z
    // and seed 2 begins w, d, k.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed) * 11) % 26);
    return bytes;
}

// Sizes that take each way out: a body file, and memory for a body too
// large to be held twice. Both exceed what the socket buffers hold.
struct LargeCase {
    std::string_view name;
    std::size_t size;
    bool fromFile;
};

// Sized from the server's own bound, so the rows keep to their two ways out when FileAtMost
// changes: the first is never above it, the second always 1 MiB above.
const LargeCase largeCases[] = {
    {"from its file", std::min<std::size_t>(8 << 20, internal::FileAtMost), true},
    {"from memory", internal::FileAtMost + (1 << 20), false},
};

constexpr std::string_view getBig = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";

// A body with a control block of its own, as one inside a larger owner (a
// dataset) has: once freed, a new body may take its address.
std::shared_ptr<const std::string> ownedApart(std::string bytes) {
    // Going through unique_ptr gives the string and its control block separate memory. With
    // make_shared both share one block, which stays taken while a weak pointer such as oldWatch
    // exists, and the string's address could then not come back for a new body.
    return std::shared_ptr<const std::string>(
        std::make_unique<const std::string>(std::move(bytes)));
}

TEST(ServerLargeAnswer, SendsABodyReplacedWhileItIsOnItsWay) {
    for (const auto& c : largeCases) {
        SCOPED_TRACE(c.name);
        SharedBodies bodies;
        support::TestServer server(bodies.Handler());
        auto old = ownedApart(patterned(c.size, 1));
        const std::weak_ptr<const std::string> oldWatch = old;
        // Moved, so the test keeps nothing but the weak pointer: from here on oldWatch tells
        // whether the map or the server still holds the body.
        bodies.Set("/big", std::move(old));

        SlowReader slow(server.Port());
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(slow.Send(getBig));
        // The header is out, so the answer has left the handler and is on its way.
        ASSERT_EQ(slow.ReadHeader(c.size), "");
        // The version is replaced; only the answer on its way may still need it.
        bodies.Set("/big", nullptr);
        // A body file is a copy: a slow client holds the file, never the body's owner.
        EXPECT_EQ(oldWatch.expired(), c.fromFile);
        bodies.Set("/big", ownedApart(patterned(c.size, 2)));

        const auto fresh = support::Do(server.Port(), {.Target = "/big"});
        EXPECT_EQ(fresh.Status, 200) << fresh.Error;
        EXPECT_TRUE(fresh.Body == patterned(c.size, 2)) << "the new version differs";

        // Whatever the client had not yet read must still be the first version, byte for byte.
        // Comparing inside EXPECT_TRUE keeps megabytes of text out of a failure message.
        EXPECT_TRUE(slow.Read(c.size) == patterned(c.size, 1)) << "the answer on its way changed";
        // Once its send is done, the old version is let go.
        ASSERT_TRUE(slow.Send(getBig));
        ASSERT_EQ(slow.ReadHeader(c.size), "");
        EXPECT_TRUE(slow.Read(c.size) == patterned(c.size, 2));
        EXPECT_TRUE(oldWatch.expired());
    }
}

// Sends one request per case at once, pipelined, and expects each answer in turn to be a 200
// with the case's body; a HEAD answer has no body but the Content-Length headLength.
struct PipelinedCase {
    std::string_view method;
    std::string_view target;
    std::string want;
};

// All requests are written before the first answer is read, so answers queue up behind each other
// and any mix-up in order or framing shows. One byte too many or too few would put the following
// Read off.
void expectPipelinedAnswers(std::uint16_t port, std::span<const PipelinedCase> cases,
                            std::size_t headLength) {
    std::string pipelined;
    for (const auto& c : cases)
        pipelined +=
            std::string(c.method) + " " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    Connection connection(port);
    connection.WriteRaw(pipelined);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        const bool head = c.method == "HEAD";
        // The client has to be told that a HEAD answer ends with its header; it would otherwise
        // wait for the body that Content-Length states.
        const auto got = connection.Read(head);
        EXPECT_EQ(got.Status, 200) << got.Error;
        EXPECT_EQ(got.Header.Get("Content-Length"),
                  std::to_string(head ? headLength : c.want.size()));
        EXPECT_TRUE(got.Body == c.want) << got.Body.size() << " bytes, want " << c.want.size();
    }
}

TEST(ServerLargeAnswer, AnswersPipelinedLargeAnswersInOrder) {
    SharedBodies bodies;
    support::TestServer server(bodies.Handler());
    const std::string big = patterned(std::max<std::size_t>(internal::FileAbove, 1 << 20), 3);
    const std::string medium = patterned(6000, 4);  // sent by reference, not from a file
    const std::string small = patterned(100, 5);    // copied next to its header
    bodies.Set("/big", std::make_shared<const std::string>(big));
    bodies.Set("/medium", std::make_shared<const std::string>(medium));
    bodies.Set("/small", std::make_shared<const std::string>(small));

    const PipelinedCase cases[] = {
        {"GET", "/big", big},
        {"GET", "/small", small},
        {"GET", "/tail", big + "\n"},
        {"HEAD", "/big", ""},
        {"GET", "/long-tail", big + std::string(100, 't')},
        {"GET", "/medium", medium},
        {"GET", "/framed", "<" + big + ">"},
        {"GET", "/big", big},
    };
    expectPipelinedAnswers(server.Port(), cases, big.size());
}

TEST(ServerLargeAnswer, LetsGoOfAClientThatClosesHalfway) {
    for (const auto& c : largeCases) {
        SCOPED_TRACE(c.name);
        SharedBodies bodies;
        support::TestServer server(bodies.Handler());
        auto body = std::make_shared<const std::string>(patterned(c.size, 6));
        const std::weak_ptr<const std::string> watch = body;
        bodies.Set("/big", std::move(body));
        bodies.Set("/small", std::make_shared<const std::string>("still here"));

        testing::internal::CaptureStderr();
        SlowReader slow(server.Port());
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(slow.Send(getBig));
        ASSERT_EQ(slow.ReadHeader(c.size), "");
        // Taking 20000 bytes shows that the answer is truly under way and, being far less than its
        // size, leaves the server with more to send when the client closes.
        EXPECT_EQ(slow.Read(20000).size(), 20000u);
        slow.Close();
        bodies.Set("/big", nullptr);
        // The server finds out on its next send and drops the connection with its answer.
        const auto deadline = std::chrono::steady_clock::now() + support::ClientTimeout;
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(watch.expired());

        const auto after = support::Do(server.Port(), {.Target = "/small"});
        EXPECT_EQ(after.Status, 200) << after.Error;
        EXPECT_EQ(after.Body, "still here");
        // A client going away is routine, not worth a log line.
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, "");
    }
}

// How many of this process's open body files hold exactly size bytes.
int bodyFilesOfSize(std::size_t size) {
    // Looks through the process's open descriptors by their links in /proc/self/fd. Memory files
    // show up there with memfd: in the link's target, and stat follows the link to the file's
    // size. It counts descriptors, so one file open twice would count twice.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    // Gives a count that no caller expects, so an unreadable directory fails the checks instead of
    // passing as no files.
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir)) {
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[256] = {};
        // readlink writes no closing zero; the array starts zeroed and its last byte is left out,
        // so target stays a proper string.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string_view(target).find("memfd:") == std::string_view::npos)
            continue;

        struct stat info {};

        if (stat(link.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) == size)
            ++count;
    }
    closedir(dir);
    return count;
}

TEST(ServerLargeAnswer, MakesOneFileForAKeptBodyAndNoneForABodyMadePerRequest) {
    // Sizes no other test uses, to tell these files from any others.
    const std::size_t keptSize = internal::FileAbove + 12345;
    const std::size_t madeSize = internal::FileAbove + 23456;
    const auto kept = std::make_shared<const std::string>(patterned(keptSize, 7));
    support::TestServer server([&](ResponseWriter& w, const Request& r) {
        if (r.Path == "/kept")
            return w.WriteShared(kept);
        w.WriteShared(std::make_shared<const std::string>(patterned(madeSize, 8)));
    });
    // Several connections, so that both loops send the kept body.
    for (int i = 0; i < 8; ++i) {
        Connection connection(server.Port());
        for (const std::string_view target : {"/kept", "/made"}) {
            SCOPED_TRACE(target);
            const auto got = connection.Do({.Target = std::string(target)});
            EXPECT_EQ(got.Status, 200) << got.Error;
            EXPECT_EQ(got.Body.size(), target == "/kept" ? keptSize : madeSize);
        }
    }
    // Eight requests for the kept body, over separate connections, must have left one open file
    // between them; the eight bodies made for one request each must have left none.
    EXPECT_EQ(bodyFilesOfSize(keptSize), 1);
    EXPECT_EQ(bodyFilesOfSize(madeSize), 0);
}

// patterned(size, seed) made piece by piece: pieces of at most step bytes (0: as asked), and
// none at all after giveUp bytes, as a source that cannot keep its promise.
class PatternSource : public BodySource {
public:
    PatternSource(std::size_t size, int seed, std::size_t step = 0,
                  std::size_t giveUp = std::string::npos)
        : bytes(patterned(size, seed))
        , step(step)
        , giveUp(giveUp) {}

    std::size_t Size() const override { return bytes.size(); }

    void Next(std::string& out, std::size_t want) override {
        // The amount is what is asked for, cut to what is left, then to step, then to giveUp. With
        // giveUp 524288, a call for 65536 bytes at 500000 would pass it, so 24288 are given, and
        // later calls append nothing.
        std::size_t n = std::min(want, bytes.size() - next);
        if (step > 0)
            n = std::min(n, step);
        if (next + n > giveUp)
            n = giveUp > next ? giveUp - next : 0;
        out.append(bytes, next, n);
        next += n;
    }

private:
    std::string bytes;
    std::size_t step;
    std::size_t giveUp;
    std::size_t next = 0;
};

TEST(ServerStreamedAnswer, SendsWhatTheSourceMakesInOrder) {
    static constexpr std::size_t big = 3 << 20;  // more than the socket buffers hold
    support::TestServer server([](ResponseWriter& w, const Request& r) {
        if (r.Path == "/small")
            return w.Write("small");
        if (r.Path == "/pieces")  // pieces far smaller than asked for
            return w.WriteSource(std::make_shared<PatternSource>(big, 1, 1000));
        if (r.Path == "/empty")
            return w.WriteSource(std::make_shared<PatternSource>(0, 1));
        if (r.Path == "/framed")
            w.Write("<");
        w.WriteSource(std::make_shared<PatternSource>(big, 1));
        // In /two a text and a second source follow the first one, so Content-Length has to be the
        // sum of the parts: 3145728 + 1 + 5000 = 3150729.
        if (r.Path == "/framed" || r.Path == "/two")
            w.Write(">");
        if (r.Path == "/two")
            w.WriteSource(std::make_shared<PatternSource>(5000, 2));
    });
    const std::string body = patterned(big, 1);

    // The HEAD row has to state the full size of the source and send none of it, and /empty has to
    // give a proper answer of length 0 rather than hold up those behind it.
    const PipelinedCase cases[] = {
        {"GET", "/source", body},
        {"GET", "/small", "small"},
        {"HEAD", "/source", ""},
        {"GET", "/pieces", body},
        {"GET", "/framed", "<" + body + ">"},
        {"GET", "/empty", ""},
        {"GET", "/two", body + ">" + patterned(5000, 2)},
        {"GET", "/source", body},
    };
    expectPipelinedAnswers(server.Port(), cases, body.size());
}

TEST(ServerStreamedAnswer, ClosesWhenTheSourceFallsShort) {
    static constexpr std::size_t big = 1 << 20;
    support::TestServer server([](ResponseWriter& w, const Request& r) {
        // Promises 1 MiB and stops after half. The header with the length has gone out by then, so
        // closing the connection is the one way left to tell the client that the answer is
        // incomplete.
        if (r.Path == "/short")
            return w.WriteSource(std::make_shared<PatternSource>(big, 3, 0, big / 2));
        w.Write("fine");
    });
    testing::internal::CaptureStderr();
    Connection connection(server.Port());
    connection.WriteRaw("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = connection.ReadUntilClosed(support::ClientTimeout);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.Closed);
    // The promised length went out, then only the bytes the source gave.
    EXPECT_NE(got.Bytes.find("Content-Length: " + std::to_string(big) + "\r\n"), std::string::npos);
    EXPECT_TRUE(got.Bytes.ends_with(patterned(big, 3).substr(0, big / 2)));
    EXPECT_EQ(support::Do(server.Port(), {.Target = "/other"}).Body, "fine");
}

// Generations of some data, of which the latest is current.
class Generations : public Currency {
public:
    // Asked from the server's threads while the test calls Replace, hence the atomic. Generations
    // start at 1 and only grow, so a generation once replaced does not become current again.
    bool Current(std::uint64_t generation) const override { return generation == latest.load(); }

    std::uint64_t Latest() const { return latest.load(); }

    void Replace() { latest.fetch_add(1); }

private:
    std::atomic<std::uint64_t> latest{1};
};

// How an answer of replaceable data goes out: a body file of a shared body, or a source.
struct ReplacedCase {
    std::string_view name;
    bool fromSource;
};

const ReplacedCase replacedCases[] = {{"from its file", false}, {"from a source", true}};

// A server whose answer to /big is size bytes made from the current generation, paced at
// rate bytes a second after a grace of 200ms. The body's owner or source is watched.
class ReplacedAnswers {
public:
    ReplacedAnswers(const ReplacedCase& c, std::size_t bodySize, std::uint64_t rate)
        : size(bodySize)
        , server(ServerConfig{
              .Handler =
                  [this, fromSource = c.fromSource](ResponseWriter& w, const Request&) {
                      // The generation is noted and passed on with MadeFrom ahead of the body,
                      // which ties the answer to the data it was made from; Replace later makes
                      // Current false for it.
                      const std::uint64_t generation = currency->Latest();
                      w.MadeFrom(currency, generation);
                      if (!fromSource)
                          return w.WriteShared(shared);
                      auto source = std::make_shared<PatternSource>(size, 0);
                      // Watched weakly and then moved away, so after the handler returns no one
                      // but the server keeps the source alive.
                      watch = source;
                      w.WriteSource(std::move(source));
                  },
              .ReadHeaderTimeout = 5s,
              .ReplacedAnswerRate = rate,
              .ReplacedAnswerGrace = 200ms,
              .Loops = 2,
          }) {
        if (!c.fromSource)
            watch = shared;
    }

    // The order of the members counts. shared is built from size, and server comes last because
    // its handler uses the others; it is thus also the first to be destroyed.
    const std::size_t size;
    const std::shared_ptr<Generations> currency = std::make_shared<Generations>();
    std::shared_ptr<const std::string> shared =
        std::make_shared<const std::string>(patterned(size, 0));
    std::weak_ptr<const void> watch;
    support::TestServer server;
};

TEST(ServerReplacedAnswer, ClosesASlowClientOnceTheDataAreReplaced) {
    for (const auto& c : replacedCases) {
        SCOPED_TRACE(c.name);
        ReplacedAnswers answers(c, 8 << 20, 1 << 20);
        SlowReader slow(answers.server.Port());
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(slow.Send(getBig));
        ASSERT_EQ(slow.ReadHeader(answers.size), "");
        // A client slower than the pace keeps its answer while the data are current.
        std::this_thread::sleep_for(800ms);
        // Some 10000 bytes in 800ms is far below the pace of 1 MiB a second, and the answer must
        // survive it because nothing has been replaced yet.
        std::string got = slow.Read(10000);
        answers.currency->Replace();
        // The test lets go of its own hold on the body, so that watch can expire once the server
        // has dropped the answer.
        answers.shared.reset();
        // Within the grace and two ticks it is cut short.
        std::this_thread::sleep_for(1200ms);
        // Collects what was still in the socket buffers when the server closed. More than the
        // first 10000 bytes and less than the whole must come, and it must be the true beginning
        // of the body: cut short, not garbled.
        got += slow.Read(answers.size);
        EXPECT_GT(got.size(), 10000u);
        EXPECT_LT(got.size(), answers.size);
        EXPECT_TRUE(patterned(answers.size, 0).starts_with(got));
        // Nothing of the replaced answer stays: neither its source nor its body's file.
        EXPECT_TRUE(answers.watch.expired());
        const auto deadline = std::chrono::steady_clock::now() + support::ClientTimeout;
        while (bodyFilesOfSize(answers.size) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(bodyFilesOfSize(answers.size), 0);
    }
}

TEST(ServerReplacedAnswer, AClientThatKeepsThePaceGetsTheWholeAnswer) {
    for (const auto& c : replacedCases) {
        SCOPED_TRACE(c.name);
        // Read at up to 2 MB a second against a pace of 128 KB a second, which a client with a
        // tiny receive buffer keeps with ease on a busy machine.
        ReplacedAnswers answers(c, 3 << 20, 128 << 10);
        SlowReader reader(answers.server.Port());
        ASSERT_TRUE(reader.Connected());
        ASSERT_TRUE(reader.Send(getBig));
        ASSERT_EQ(reader.ReadHeader(answers.size), "");
        answers.currency->Replace();
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (got.size() < answers.size) {
            const std::string piece =
                reader.Read(std::min<std::size_t>(64 << 10, answers.size - got.size()));
            // An empty piece means that nothing more comes; stopping leaves got short, and the
            // comparison below reports how far it got.
            if (piece.empty())
                break;
            got += piece;
            // Waits until the time at which this many bytes are due at 2 bytes a microsecond, or 2
            // MB a second: after a piece of 64 KiB that is 32768 microseconds from the start.
            // Measuring from start lets a late round catch up. The whole 3 MiB take about 1.6
            // seconds, well past the grace.
            std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() / 2));
        }
        EXPECT_TRUE(got == patterned(answers.size, 0))
            << got.size() << " bytes of " << answers.size;
    }
}

}  // namespace
}  // namespace quorvel::http

namespace quorvel::http {
namespace {

// Serves server on a thread of its own until the object goes away.
class Serving {
public:
    // Serve runs as soon as the object exists, so Listen must have succeeded before; the object in
    // turn has to go before the server it refers to.
    explicit Serving(Server& s)
        : server(s)
        , thread([this] { (void)server.Serve(); }) {}

    // Stop first: Serve blocks until then and the join would never return. As a destructor this
    // also runs when an ASSERT leaves the test early.
    ~Serving() {
        server.Stop();
        thread.join();
    }

private:
    Server& server;
    std::thread thread;
};

TEST(ServerExtra, ServesEachAddressWithItsOwnHandler) {
    const auto answer = [](std::string text) {
        return [text](ResponseWriter& w, const Request&) { w.Write(text); };
    };
    Server server({.Address = "127.0.0.1:0",
                   .Handler = answer("main"),
                   .Loops = 2,
                   .Extra = {{.Address = "127.0.0.1:0", .Handler = answer("extra")}}});
    ASSERT_TRUE(server.Listen());
    ASSERT_NE(server.ExtraPort(0), 0);
    EXPECT_NE(server.ExtraPort(0), server.Port());
    EXPECT_EQ(server.ExtraPort(1), 0);
    Serving serving(server);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(support::Do(server.Port(), {.Target = "/x"}).Body, "main");
        EXPECT_EQ(support::Do(server.ExtraPort(0), {.Target = "/x"}).Body, "extra");
    }
}

TEST(ServerExtra, AnExtraAddressThatCannotBeBoundFailsListen) {
    Server taken({.Address = "127.0.0.1:0"});
    ASSERT_TRUE(taken.Listen());
    const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());

    struct Case {
        std::string address;
        std::string name;
        std::string want;
    };

    // With a name, the error begins with it, so the reader learns which setting is at fault;
    // without one, the text is the same as for a main address.
    const Case cases[] = {
        {busy, "", "listen tcp " + busy + ": bind: address already in use"},
        {"9091", "", "listen tcp: address 9091: missing port in address"},
        {busy, "OPS_ADDR", "OPS_ADDR: listen tcp " + busy + ": bind: address already in use"},
        {"9091", "OPS_ADDR", "OPS_ADDR: listen tcp: address 9091: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " " + c.name);
        Server server(
            {.Address = "127.0.0.1:0", .Extra = {{.Address = c.address, .Name = c.name}}});
        const auto listened = server.Listen();
        ASSERT_FALSE(listened);
        EXPECT_EQ(listened.error().Message(), c.want);
        // The main address could be bound on its own, yet after the failure no port is reported
        // for it.
        EXPECT_EQ(server.Port(), 0);
    }
}

TEST(ServerExtra, ListenAndServeTellsNothingWhenAnAddressCannotBeBound) {
    Server taken({.Address = "127.0.0.1:0"});
    ASSERT_TRUE(taken.Listen());
    const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
    bool told = false;
    // The callback must not run when just some of the addresses can be bound, and the call has to
    // return the error instead of going on to serve the main address.
    const auto served =
        ListenAndServe({.Address = "127.0.0.1:0", .Extra = {{.Address = busy, .Name = "OPS_ADDR"}}},
                       [&] { told = true; });
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().Message(),
              "OPS_ADDR: listen tcp " + busy + ": bind: address already in use");
    EXPECT_FALSE(told);
}

TEST(ServerExtra, CountsOpenConnectionsOfTheMainAddressOnly) {
    auto open = std::make_shared<base::ThreadCounters>(1);
    Server server({.Address = "127.0.0.1:0",
                   .Handler = [](ResponseWriter& w, const Request&) { w.Write("up"); },
                   .Loops = 2,
                   .Extra = {{.Address = "127.0.0.1:0",
                              .Handler = [](ResponseWriter& w, const Request&) { w.Write("x"); }}},
                   .Connections = open});
    ASSERT_TRUE(server.Listen());
    Serving serving(server);
    // Polls for up to a second, 200 rounds of 5ms, and returns the last value seen, so a failed
    // check shows the actual count.
    const auto openNow = [&](std::int64_t want) {
        // A connection is counted once its loop has started it, and uncounted once it closed.
        for (int i = 0; i < 200 && open->Sum()[0] != want; ++i)
            std::this_thread::sleep_for(5ms);
        return open->Sum()[0];
    };
    {
        Connection first(server.Port());
        Connection second(server.Port());
        // Open and answering like the others, but on the extra address, so the count has to stop
        // at 2 and not reach 3.
        Connection other(server.ExtraPort(0));
        EXPECT_EQ(first.Do({.Target = "/"}).Body, "up");
        EXPECT_EQ(second.Do({.Target = "/"}).Body, "up");
        EXPECT_EQ(other.Do({.Target = "/"}).Body, "x");
        EXPECT_EQ(openNow(2), 2);
    }
    // The three connections went out of scope with the block; the count has to come back to 0, not
    // below it through the one that was never counted.
    EXPECT_EQ(openNow(0), 0);
}

}  // namespace
}  // namespace quorvel::http
