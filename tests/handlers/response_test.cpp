/*
 * Checks how answers are written and how JSON request bodies are read. WriteJSON and WriteText are
 * given a support::Recorder, which keeps the status, the headers as sent and the body, so exact
 * bytes can be compared without a connection. DecodeJSON runs the other way, from a request body
 * into a Login, whose keys are named by the Fields function beside it.
 */
#include "handlers/response.hpp"

#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace quorvel::handlers {
namespace {

struct Login {
    std::string UserName;
    std::string Password;
    std::int64_t ID = 0;
};

// Pairs JSON keys with members. It sits in the same namespace as Login, where argument-dependent
// lookup can find it.
constexpr auto Fields(const Login&) {
    return std::tuple{json::Field{"user_name", &Login::UserName},
                      json::Field{"password", &Login::Password}, json::Field{"id", &Login::ID}};
}

TEST(WriteJSON, SendsTypeStatusAndBodyWithOneLineFeed) {
    support::Recorder w;
    w.Header().Set("Access-Control-Allow-Origin", "*");
    // Set first to show that WriteJSON replaces an earlier Content-Type, leaving a single value,
    // and does not touch the other header.
    w.Header().Set("Content-Type", "text/html");
    WriteJSON(w, 404, Message("Not found."));
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.SentHeader.Values("Content-Type").size(), 1u);
    EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.Body, "{\"message\":\"Not found.\"}\n");
    // 24 bytes of JSON and the line feed.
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

TEST(WriteText, SendsTheMessageUnchanged) {
    support::Recorder w;
    WriteText(w, 404, "Not found.\n");
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Body, "Not found.\n");
}

TEST(DecodeJSON, ReadsBodiesStrictly) {
    struct Case {
        std::string name;
        std::string body;
        bool ok;
        Login want;
    };

    // Decoding ends after the first JSON value, so the second object is ignored. Keys match
    // whatever their case, but an unknown key is an error, and null succeeds with the texts left
    // empty.
    const Case cases[] = {
        {"object", R"({"user_name":"reader","password":"pw"})", true, {"reader", "pw", 0}},
        {"first value only", R"({"user_name":"a"} {"user_name":"b"})", true, {"a", "", 0}},
        {"key in other case", R"({"USER_NAME":"a"})", true, {"a", "", 0}},
        {"null", "null", true, {}},
        {"unknown key", R"({"username":"a"})", false, {}},
        {"empty body", "", false, {}},
        {"array", "[]", false, {}},
        {"number for text", R"({"user_name":1})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r;
        r.Body = c.body;
        Login got;
        const auto result = DecodeJSON(r, got);
        EXPECT_EQ(static_cast<bool>(result), c.ok);
        if (c.ok) {
            EXPECT_EQ(got.UserName, c.want.UserName);
            EXPECT_EQ(got.Password, c.want.Password);
        }
    }
}

}  // namespace
}  // namespace quorvel::handlers
