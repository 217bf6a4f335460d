/*
 * Runs the Authenticate middleware over hand-built requests and records both the answer and
 * whether the wrapped handler was reached. A valid token lets the request through with the role
 * and user ID added to its context; otherwise the answer is a 401 with a fixed JSON body. The
 * signing key is shared configuration, so a token counts as valid only under the key that was set
 * when it was made. The fixture sets that key before each of its tests and empties it afterwards.
 */
#include "middlewares/authenticate.hpp"

#include "config/config.hpp"
#include "support/recorder.hpp"
#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::middlewares {
namespace {

// The newline at the end is part of the body and of the comparison.
constexpr std::string_view notAuthorized = "{\"message\":\"Not authorized.\"}\n";

// Passing an earlier issue time is how a test gets an expired token. A failure to generate is
// recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and the empty
// string lets the test run on.
std::string token(std::string_view role, std::int64_t id,
                  base::Time issued = std::chrono::system_clock::now()) {
    auto t = utils::GenerateToken("someone", id, role, issued);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
}

// The fixture has the same name as the function under test, which is why calls to the function are
// written middlewares::Authenticate.
class Authenticate : public testing::Test {
protected:
    void SetUp() override { config::SetAPIKey("middleware-test-key"); }

    // The key would otherwise outlive the test and reach whatever runs next in the same process.
    void TearDown() override { config::SetAPIKey(""); }

    // Runs Authenticate over a request with the given Authorization fields and
    // keeps what reached next, if anything.
    support::Recorder run(const std::vector<std::string>& authorization) {
        http::Request r{.Method = "GET", .Path = "/api/v1/categories"};
        for (const auto& value : authorization)
            r.Header.Add("Authorization", value);
        support::Recorder w;
        // The table test calls this once per row, so a request kept from the row before must not
        // pass for a new one.
        reached.reset();
        middlewares::Authenticate([this](http::ResponseWriter& w, const http::Request& r) {
            // Copied, because the reference need not be valid once the call has returned.
            reached = r;
            w.WriteHeader(200);
        })(w, r);
        return w;
    }

    // Empty when the handler was not called in the latest run.
    std::optional<http::Request> reached;
};

TEST_F(Authenticate, AdmitsOnlyAValidTokenBareOrAfterOneBearerPrefix) {
    const std::string good = token("Reader", 1);
    // Three hours back is longer than a token lives.
    const std::string expired =
        token("Reader", 1, std::chrono::system_clock::now() - std::chrono::hours(3));
    // The key is swapped just long enough to sign one token and restored before any request runs.
    // Without the second call the good token would be refused and the foreign one admitted.
    config::SetAPIKey("another-key");
    const std::string foreign = token("Admin", 2);
    config::SetAPIKey("middleware-test-key");

    struct Case {
        std::string_view name;
        std::vector<std::string> authorization;
        bool admitted;
    };

    // White space around the whole value is ignored. Before the token there may be one "Bearer "
    // in exactly this case and with a single space. When the field is sent twice only the first
    // value counts, so a valid second one does not help.
    const Case cases[] = {
        {"no header", {}, false},
        {"empty header", {""}, false},
        {"only white space", {" \t "}, false},
        {"Bearer alone", {"Bearer"}, false},
        {"Bearer and a space", {"Bearer "}, false},
        {"bare token", {good}, true},
        {"with prefix", {"Bearer " + good}, true},
        {"surrounding white space", {"  Bearer " + good + " \t"}, true},
        {"lower-case prefix", {"bearer " + good}, false},
        {"prefix with two spaces", {"Bearer  " + good}, false},
        {"prefix twice", {"Bearer Bearer " + good}, false},
        {"expired", {"Bearer " + expired}, false},
        {"truncated", {"Bearer " + good.substr(0, good.size() - 5)}, false},
        {"signed with another key", {"Bearer " + foreign}, false},
        {"first of two headers valid", {"Bearer " + good, "garbage"}, true},
        {"first of two headers invalid", {"garbage", "Bearer " + good}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = run(c.authorization);
        // Checked along with the status, because a middleware that answers 401 and still calls the
        // handler would otherwise pass.
        EXPECT_EQ(reached.has_value(), c.admitted);
        if (c.admitted) {
            EXPECT_EQ(w.Status, 200);
            EXPECT_EQ(w.Body, "");
        } else {
            EXPECT_EQ(w.Status, 401);
            EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(w.Body, notAuthorized);
        }
    }
}

TEST_F(Authenticate, HeaderNameIgnoresLetterCase) {
    http::Request r{.Method = "GET"};
    r.Header.Add("authorization", "Bearer " + token("Admin", 2));
    bool called = false;
    support::Recorder w;
    middlewares::Authenticate([&](http::ResponseWriter&, const http::Request&) { called = true; })(
        w, r);
    EXPECT_TRUE(called);
}

// The token is made while the key is still set, so it is well formed and current; emptying the key
// afterwards is the only reason for the 401.
TEST_F(Authenticate, NothingWorksWithoutAKey) {
    const std::string good = token("Admin", 2);
    config::SetAPIKey("");
    const auto w = run({"Bearer " + good});
    EXPECT_FALSE(reached);
    EXPECT_EQ(w.Status, 401);
    EXPECT_EQ(w.Body, notAuthorized);
}

TEST_F(Authenticate, PassesRoleAndUserIDOnAndLeavesTheCallersRequestAsItWas) {
    // A key type known only to this test, to show that entries already in the context survive when
    // the role and user ID are added.
    enum class otherKey { trace };
    http::Request original{.Method = "PUT",
                           .Path = "/api/v1/registrations/abc",
                           .RawQuery = "x=1",
                           .Body = "{}",
                           .Context = http::Context().With(otherKey::trace, std::string("t-1"))};
    original.Header.Add("Authorization", "Bearer " + token("Admin", 42));
    original.Header.Add("X-Other", "kept");
    // Taken before the call, so the later comparisons would also notice a change made to the
    // original itself.
    const http::Request sent = original;

    std::optional<http::Request> seen;
    support::Recorder w;
    middlewares::Authenticate([&](http::ResponseWriter&, const http::Request& r) { seen = r; })(
        w, original);

    // Stops the test here, since the lines below dereference seen.
    ASSERT_TRUE(seen);
    EXPECT_EQ(RoleFromContext(seen->Context), "Admin");
    EXPECT_EQ(UserIDFromContext(seen->Context), 42);
    const std::string* trace = seen->Context.Value<std::string>(otherKey::trace);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(*trace, "t-1");
    EXPECT_EQ(seen->Method, sent.Method);
    EXPECT_EQ(seen->Path, sent.Path);
    EXPECT_EQ(seen->RawQuery, sent.RawQuery);
    EXPECT_EQ(seen->Body, sent.Body);
    EXPECT_EQ(seen->Header, sent.Header);

    // The caller's request gained nothing.
    EXPECT_EQ(RoleFromContext(original.Context), std::nullopt);
    EXPECT_EQ(UserIDFromContext(original.Context), std::nullopt);
}

TEST(RoleFromContext, IgnoresEntriesUnderOtherKeyTypes) {
    // The same text under a key type of another module is not the role.
    const http::Context context = http::Context()
                                      .With(std::string("role"), std::string("Admin"))
                                      .With(std::string_view("userId"), std::int64_t{2});
    EXPECT_EQ(RoleFromContext(context), std::nullopt);
    EXPECT_EQ(UserIDFromContext(context), std::nullopt);
    EXPECT_EQ(RoleFromContext(http::Context()), std::nullopt);
}

}  // namespace
}  // namespace quorvel::middlewares
