/*
 * Checks the reply helpers by letting each one write into a fresh recorder, then reading back the
 * status, the headers as sent and the exact body bytes. The two JSON helpers end the body with one
 * line feed of their own, while WriteText adds nothing to its text.
 */
#include "respond/respond.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel::respond {
namespace {

TEST(WriteJSON, SendsTypeStatusAndBodyWithOneLineFeed) {
    support::Recorder w;
    w.Header().Set("Access-Control-Allow-Origin", "*");
    // A type set beforehand must be replaced, not joined by a second value, which is why the count
    // of values is checked below; the unrelated header has to survive.
    w.Header().Set("Content-Type", "text/html");
    WriteJSON(w, 404, Message("Not found."));
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.SentHeader.Values("Content-Type").size(), 1u);
    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.Body, "{\"message\":\"Not found.\"}\n");
    EXPECT_EQ(w.Body.size(), 25u);
}

TEST(WriteJSON, SortsMapKeysAndEscapesHTML) {
    struct Case {
        std::map<std::string, std::string> payload;
        std::string want;
    };

    const Case cases[] = {
        {{{"token", "t"}, {"message", "m"}}, "{\"message\":\"m\",\"token\":\"t\"}\n"},
        {{{"message", "m"}, {"id", "x"}}, "{\"id\":\"x\",\"message\":\"m\"}\n"},
        {{{"message", "<a & b>"}}, "{\"message\":\"\\u003ca \\u0026 b\\u003e\"}\n"},
    };
    for (const auto& c : cases) {
        support::Recorder w;
        WriteJSON(w, 200, c.payload);
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.Body, c.want);
    }
}

TEST(WriteEncodedJSON, SendsTheBytesAsGivenWithOneLineFeed) {
    support::Recorder w;
    // The keys are out of order and the < is bare, so parsing and encoding the body again would
    // show up as a difference.
    std::string body = R"([{"b":1,"a":"<"}])";
    WriteEncodedJSON(w, 201, body);
    EXPECT_EQ(w.Status, 201);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body, "[{\"b\":1,\"a\":\"<\"}]\n");
}

TEST(WriteText, SendsTheMessageUnchanged) {
    support::Recorder w;
    WriteText(w, 404, "Not found.\n");
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body, "Not found.\n");
}

}  // namespace
}  // namespace quorvel::respond
