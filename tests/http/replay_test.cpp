#include "http/internal/replay.hpp"

#include "http/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http::internal {
namespace {

// Answers with method, target and body size, and a fixed date, so that
// answers compare byte for byte.
void echo(ResponseWriter& w, const Request& r) {
    w.Header().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    w.Write(r.Method + " " + r.Target + " " + std::to_string(r.Body.size()));
}

// stream cut into reads of size bytes (the last may be shorter).
std::vector<std::string_view> readsOf(std::string_view stream, std::size_t size) {
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < stream.size(); at += size)
        reads.push_back(stream.substr(at, size));
    return reads;
}

// stream cut one byte after each line feed: each read but the first
// completes a line and begins the next.
std::vector<std::string_view> linesOf(std::string_view stream) {
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t line = stream.find('\n', at + 1);
        const std::size_t end =
            line == std::string_view::npos ? stream.size() : std::min(line + 2, stream.size());
        reads.push_back(stream.substr(at, end - at));
        at = end;
    }
    return reads;
}

// The status lines of the answers in sent, in order.
std::vector<std::string> statusLines(std::string_view sent) {
    std::vector<std::string> lines;
    for (std::size_t at = sent.find("HTTP/1.1 "); at != std::string_view::npos;
         at = sent.find("HTTP/1.1 ", at + 1))
        lines.emplace_back(sent.substr(at, sent.find("\r\n", at) - at));
    return lines;
}

std::string shortFields(std::size_t count) {
    std::string out = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; i < count; ++i)
        out += "X-A: 1\r\n";
    return out + "\r\n";
}

TEST(Replay, CutsDoNotChangeTheAnswers) {
    struct Case {
        std::string_view name;
        std::string stream;
        std::vector<std::string> want;  // status lines
        bool closes;                    // before the stream ends
    };

    const std::string ok = "HTTP/1.1 200 OK";
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const Case cases[] = {
        {"pipelined",
         "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
         "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n",
         {ok, ok, ok},
         false},
        {"garbled request line", "NOT A REQUEST\r\n\r\n", {bad}, true},
        {"HTTP/2.0",
         "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
         {"HTTP/1.1 505 HTTP Version Not Supported"},
         true},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {bad}, true},
        // Sent a line at a time, Beast took each short field as it came and
        // counted only the bytes of one read against the limit.
        {"150,000 short fields",
         shortFields(150'000),
         {"HTTP/1.1 431 Request Header Fields Too Large"},
         true},
        {"short fields just under the limit", shortFields(131'000), {ok}, false},
        // Given a line cut short, Beast waited for the header's end before it
        // looked again, so a header that never ends was refused only when it
        // came in one read, and so were line feeds without carriage returns.
        {"request line without version, header never ends", "GET /\r\nHost: x\r\n", {}, false},
        {"field without colon, header never ends", "GET / HTTP/1.1\r\nNoColon\r\n", {}, false},
        {"line feeds alone", "GET / HTTP/1.1\nHost: x\n\n", {bad}, true},
        // Past the limit the first bytes still count.
        {"request line without version, header past the limit",
         "GET /\r\n" + std::string(1 << 20, 'h'),
         {bad},
         true},
        // A version judged by a line end that lies past the limit.
        {"request line ending just past the limit",
         "GET /" + std::string((1 << 20) - 15, 'a') + " HTTP/0.1\r\nHost: x\r\n\r\n",
         {bad},
         true},
        // The header has ended, but Beast wants bytes past its end to judge the version.
        {"version cut short by the header's end",
         "GET / H\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         {bad},
         true},
        // A body error that came with the header went before the header's own refusal.
        {"no Host, chunked body malformed",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
         {bad},
         true},
        // Beast charged a chunk's size against the body limit each time its
        // quoted extension, which it reads past the line's end, was not yet whole...
        {"chunk extension that never ends",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000;a=\"\r\n"
         "abc\r\ndef\r\n",
         {},
         false},
        // ... and kept every byte after it.
        {"chunk extension past the limit",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"" +
             std::string(1 << 20, 'x'),
         {bad},
         true},
        // What cannot begin a request is refused before the header ends.
        {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), {bad}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view whole[] = {c.stream};
        const auto once = Replay({.Handler = echo}, whole);
        ASSERT_TRUE(once) << once.error().Message();
        EXPECT_EQ(statusLines(once->Sent), c.want) << once->Sent.substr(0, 300);
        EXPECT_EQ(once->ClosedBeforeEnd, c.closes);
        EXPECT_TRUE(once->Closed);
        EXPECT_FALSE(once->Stalled);
        std::vector<std::vector<std::string_view>> cuts = {linesOf(c.stream),
                                                           readsOf(c.stream, 4096)};
        // A read per byte or seven only for the short streams.
        if (c.stream.size() < 10'000) {
            cuts.push_back(readsOf(c.stream, 1));
            cuts.push_back(readsOf(c.stream, 7));
        }
        for (const auto& reads : cuts) {
            SCOPED_TRACE(reads.size());
            const auto cut = Replay({.Handler = echo}, reads);
            ASSERT_TRUE(cut) << cut.error().Message();
            EXPECT_EQ(cut->Sent, once->Sent);
            EXPECT_EQ(cut->ClosedBeforeEnd, c.closes);
            EXPECT_TRUE(cut->Closed);
        }
    }
}

TEST(Replay, SendsContinueOnlyWhenTheBodyIsYetToCome) {
    constexpr std::string_view header =
        "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    const std::string_view together[] = {
        "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 5\r\n\r\nhello"};
    const std::string_view apart[] = {header, "hello"};
    const auto once = Replay({.Handler = echo}, together);
    const auto twice = Replay({.Handler = echo}, apart);
    ASSERT_TRUE(once && twice);
    const std::vector<std::string> answer = {"HTTP/1.1 200 OK"};
    EXPECT_EQ(statusLines(once->Sent), answer);
    EXPECT_EQ(twice->Sent, "HTTP/1.1 100 Continue\r\n\r\n" + once->Sent);
}

}  // namespace
}  // namespace quorvel::http::internal
