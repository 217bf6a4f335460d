/*
 * Checks access log lines in the combined format. CombinedLogLine is compared as a whole line
 * built from a request, a status, a body size and a fixed time. AccessLog is then wrapped around
 * small handlers, with a lambda collecting its lines and a Recorder in place of a connection, to
 * see what it counts and how often it writes.
 */
#include "http/access_log.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

// A fixed instant, 2026-12-20 15:00:00 UTC, shown in UTC.
std::chrono::system_clock::time_point at() {
    // The expected lines end their time with +0000, so the zone is set for the whole process and a
    // conversion to local time gives UTC on any machine; tzset makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797778800));
}

Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
    Request r{.Method = std::move(method), .Target = std::move(target), .Proto = "HTTP/1.1"};
    // The log line drops the port, and for [::1]:41000 the brackets too, leaving ::1.
    r.RemoteAddr = "127.0.0.1:50000";
    for (const auto& [name, value] : fields)
        r.Header.Add(name, value);
    return r;
}

TEST(CombinedLogLine, NamesPeerRequestStatusSizeRefererAndAgent) {
    struct Case {
        std::string_view name;
        Request r;
        int status;
        std::size_t bytes;
        std::string_view want;
    };

    Request v6 = request("GET", "/health");
    v6.RemoteAddr = "[::1]:41000";
    Request old = request("GET", "/");
    old.Proto = "HTTP/1.0";
    // A body size of 0 and a missing Referer or User-Agent are written as a dash. Quotes and
    // backslashes gain a backslash and the control byte becomes the four characters \x01, so a
    // quote inside a header does not end its field.
    const Case cases[] = {
        {"plain GET", request("GET", "/health", {{"User-Agent", "curl/8.0"}}), 200, 210,
         R"(127.0.0.1 - - [20/Dec/2026:15:00:00 +0000] "GET /health HTTP/1.1" 200 210 "-" "curl/8.0")"},
        {"no body and a referer", request("DELETE", "/api/v1/x?y=1", {{"Referer", "http://a/"}}),
         404, 0,
         R"(127.0.0.1 - - [20/Dec/2026:15:00:00 +0000] "DELETE /api/v1/x?y=1 HTTP/1.1" 404 - "http://a/" "-")"},
        {"quotes and control bytes escaped", request("GET", "/", {{"User-Agent", "a\"b\\c\x01"}}),
         200, 1,
         R"(127.0.0.1 - - [20/Dec/2026:15:00:00 +0000] "GET / HTTP/1.1" 200 1 "-" "a\"b\\c\x01")"},
        {"IPv6 peer", v6, 200, 5,
         R"(::1 - - [20/Dec/2026:15:00:00 +0000] "GET /health HTTP/1.1" 200 5 "-" "-")"},
        {"HTTP/1.0", old, 200, 5,
         R"(127.0.0.1 - - [20/Dec/2026:15:00:00 +0000] "GET / HTTP/1.0" 200 5 "-" "-")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CombinedLogLine(c.r, c.status, c.bytes, at()), c.want);
    }
}

TEST(AccessLog, WritesOneLineAfterTheAnswerWithoutCredentials) {
    std::vector<std::string> lines;
    const HandlerFunc handler = AccessLog(
        [](ResponseWriter& w, const Request&) {
            w.WriteHeader(201);
            w.Write("abc");
            w.Write("de");
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    support::Recorder w;
    handler(w, request("POST", "/api/v1/registrations",
                       {{"Authorization", "Bearer secret-token"}, {"Content-Length", "9"}}));
    EXPECT_EQ(w.Status, 201);
    EXPECT_EQ(w.Body, "abcde");
    ASSERT_EQ(lines.size(), 1u);
    // The size is what the two writes add up to, 3 + 2 = 5, not the request's Content-Length of 9.
    EXPECT_NE(lines[0].find("\"POST /api/v1/registrations HTTP/1.1\" 201 5 "), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
}

TEST(AccessLog, CountsNoBodyForHead) {
    std::vector<std::string> lines;
    const HandlerFunc handler =
        AccessLog([](ResponseWriter& w, const Request&) { w.Write("page"); },
                  [&](std::string_view line) { lines.emplace_back(line); });
    support::Recorder w;
    handler(w, request("HEAD", "/"));
    ASSERT_EQ(lines.size(), 1u);
    // The handler wrote four bytes, but for HEAD the size is a dash; 200 is logged though
    // WriteHeader was not called.
    EXPECT_NE(lines[0].find("\"HEAD / HTTP/1.1\" 200 - "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quorvel::http
