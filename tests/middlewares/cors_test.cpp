/*
 * Checks that CORS sets its three headers on every response tried, answers OPTIONS itself with an
 * empty 204, and passes other methods on to the wrapped handler.
 */
#include "middlewares/cors.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

namespace quorvel::middlewares {
namespace {

void expectCORSHeaders(const http::Header& h) {
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST(CORS, AnswersOptionsItselfWithNoContent) {
    bool reached = false;
    auto h = CORS([&](http::ResponseWriter&, const http::Request&) { reached = true; });
    support::Recorder w;
    h(w, http::Request{.Method = "OPTIONS", .Path = "/api/v1/registrations"});
    EXPECT_FALSE(reached);
    EXPECT_EQ(w.Status, 204);
    EXPECT_EQ(w.Body, "");
    expectCORSHeaders(w.SentHeader);
    // Exactly three fields, so the 204 carries nothing besides the CORS headers.
    EXPECT_EQ(w.SentHeader.Fields().size(), 3u);
}

TEST(CORS, SetsHeadersBeforeEveryOtherAnswer) {
    // Lower-case "options" is in the list because methods are compared by exact case, so it goes
    // to the handler.
    for (const char* m : {"GET", "POST", "options", "PATCH"}) {
        SCOPED_TRACE(m);
        auto h = CORS([](http::ResponseWriter& w, const http::Request&) {
            w.Header().Set("Content-Type", "text/plain");
            w.WriteHeader(418);
        });
        support::Recorder w;
        // Set beforehand to show that the value is replaced and not joined by a second one.
        w.Header().Set("Access-Control-Allow-Origin", "https://old.example");
        h(w, http::Request{.Method = m, .Path = "/"});
        EXPECT_EQ(w.Status, 418);
        expectCORSHeaders(w.SentHeader);
        EXPECT_EQ(w.SentHeader.Values("Access-Control-Allow-Origin").size(), 1u);
    }
}

}  // namespace
}  // namespace quorvel::middlewares
