/*
 * Checks DecodeJSON by passing request bodies to it and comparing the success flag and the filled
 * struct with each row. Login and its Fields function supply the target type and its JSON key
 * names.
 */
#include "handlers/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel::handlers {
namespace {

struct Login {
    std::string UserName;
    std::string Password;
    std::int64_t ID = 0;
};

// The argument is unnamed because only its type matters: it selects this overload, which ties each
// key to a member pointer.
constexpr auto Fields(const Login&) {
    return std::tuple{json::Field{"user_name", &Login::UserName},
                      json::Field{"password", &Login::Password}, json::Field{"id", &Login::ID}};
}

TEST(DecodeJSON, ReadsBodiesStrictly) {
    struct Case {
        std::string name;
        std::string body;
        bool ok;
        Login want;
    };

    // A null body succeeds and leaves the defaults, whereas an empty body fails. Text after the
    // first value is ignored.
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
