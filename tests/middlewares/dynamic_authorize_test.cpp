/*
 * Checks role permissions in three layers: the bare table lookup, the middleware around it, and
 * that middleware with token authentication in front. A request passes authentication, which puts
 * the user into its context, then the role check on method and route label, and only then reaches
 * the next handler. The lookup gets its table as an argument, while the key behind the tokens is
 * set through config before each test that needs it.
 */
#include "middlewares/dynamic_authorize.hpp"

#include "config/config.hpp"
#include "middlewares/authenticate.hpp"
#include "support/recorder.hpp"
#include "utils/jwt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::middlewares {
namespace {

// The bodies tell the refusals apart: the first is for a context without a role, the second for a
// role the table does not admit, the third for a request that fails authentication. The final
// newline is part of the comparison.
constexpr std::string_view accessDenied = "{\"message\":\"Access denied.\"}\n";
constexpr std::string_view deniedHere = "{\"message\":\"Access denied to this resource.\"}\n";
constexpr std::string_view notAuthorized = "{\"message\":\"Not authorized.\"}\n";

constexpr std::array<std::string_view, 2> readerAndAdmin{"Reader", "Admin"};
constexpr std::array<std::string_view, 1> adminOnly{"Admin"};

// A permission table as the route table hands one in: the role check knows no route of its own.
constexpr std::array<Permission, 8> permissions{{
    {"GET", "/api/v1/categories", readerAndAdmin},
    {"GET", "/api/v1/locations", readerAndAdmin},
    {"GET", "/api/v1/registrations", readerAndAdmin},
    {"GET", "/api/v1/registrations/:id", readerAndAdmin},
    {"POST", "/api/v1/registrations", adminOnly},
    {"POST", "/api/v1/reset", adminOnly},
    {"PUT", "/api/v1/registrations/:id", adminOnly},
    {"DELETE", "/api/v1/registrations/:id", adminOnly},
}};

// Restates the rule as a plain scan with exact comparison, as a yardstick for hasPermission. No
// role includes another: an admin may read only because the GET rows list Admin too.
bool expected(std::string_view role, std::string_view method, std::string_view label) {
    return std::any_of(permissions.begin(), permissions.end(), [&](const Permission& p) {
        return p.Method == method && p.Label == label &&
               std::find(p.Roles.begin(), p.Roles.end(), role) != p.Roles.end();
    });
}

// Tries 10 methods, 10 labels and 7 roles, 700 combinations, many of them near misses in case or a
// trailing space. `/api/v1/registrations/abc` must be refused: the lookup takes the route's label
// with `:id`, not a concrete path.
TEST(HasPermission, MatchesTheTableExactly) {
    const std::string_view methods[] = {"GET",   "POST",    "PUT", "DELETE", "HEAD",
                                        "PATCH", "OPTIONS", "get", "Post",   ""};
    const std::string_view labels[] = {
        "/api/v1/categories",     "/api/v1/locations",
        "/api/v1/registrations",  "/api/v1/registrations/:id",
        "/api/v1/reset",          "/api/v1/registrations/abc",
        "/api/v1/registrations/", "/api/v1/categories/",
        "/api/v1/reset ",         "",
    };
    const std::string_view roles[] = {"Reader", "Admin", "reader", "ADMIN", "Admin ", "Guest", ""};
    int allowed = 0;
    for (const auto method : methods) {
        for (const auto label : labels) {
            for (const auto role : roles) {
                SCOPED_TRACE(std::string(method) + " " + std::string(label) + " as " +
                             std::string(role));
                const bool want = expected(role, method, label);
                EXPECT_EQ(hasPermission(role, method, label, permissions), want);
                // Adds 1 for each expected permission: four GET rows with two roles and four other
                // rows with one make 12. A new row or role in the table changes that total.
                allowed += want;
            }
        }
    }
    // Every (method, label, role) of the table was among the combinations tried.
    EXPECT_EQ(allowed, 12);
}

TEST(HasPermission, ReadsOnlyTheTableItIsGiven) {
    static constexpr std::array<std::string_view, 1> guests{"Guest"};
    static constexpr std::array<Permission, 1> other{{{"GET", "/api/v1/categories", guests}}};

    struct Case {
        std::string_view name;
        // Only a view, so the tables must outlive the loop. Left empty, it admits nobody.
        std::span<const Permission> table;
        std::string_view role;
        bool want;
    };

    const Case cases[] = {
        {"no table refuses a reader", {}, "Reader", false},
        {"no table refuses an admin", {}, "Admin", false},
        {"another table admits its role", other, "Guest", true},
        {"another table refuses the usual roles", other, "Reader", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasPermission(c.role, "GET", "/api/v1/categories", c.table), c.want);
    }
}

TEST(DynamicAuthorize, WithoutARoleDeniesAccess) {
    bool called = false;
    // The handler is called directly, without authentication before it, so nothing has put a role
    // into the context.
    auto h = DynamicAuthorize("/api/v1/categories", permissions,
                              [&](http::ResponseWriter&, const http::Request&) { called = true; });
    // A role stored under another key type does not count.
    const http::Request r{
        .Method = "GET",
        .Path = "/api/v1/categories",
        .Context = http::Context().With(std::string("role"), std::string("Admin"))};
    support::Recorder w;
    h(w, r);
    EXPECT_FALSE(called);
    EXPECT_EQ(w.Status, 403);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body, accessDenied);
}

class Protected : public testing::Test {
protected:
    void SetUp() override { config::SetAPIKey("authorize-test-key"); }

    // Runs after a failed assertion too, so the key does not stay set for later tests in the same
    // process.
    void TearDown() override { config::SetAPIKey(""); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The fallback
    // to an empty token then avoids dereferencing a failed result.
    static std::string bearer(std::string_view role) {
        auto t = utils::GenerateToken("someone", 7, role);
        EXPECT_TRUE(t);
        return "Bearer " + (t ? *t : std::string());
    }
};

TEST_F(Protected, AuthenticatesFirstThenChecksTheRole) {
    struct Case {
        std::string_view name;
        std::string authorization;  // empty: none sent
        std::string_view method;
        std::string_view label;
        int status;
        std::string_view body;  // empty: next answered
    };

    // Built inside the test body, so SetUp has set the key before any token is made. A PATCH
    // without a token must give 401, not 403, which shows that authentication comes before the
    // role check.
    const Case cases[] = {
        {"reader lists categories", bearer("Reader"), "GET", "/api/v1/categories", 200, ""},
        {"reader reads an item", bearer("Reader"), "GET", "/api/v1/registrations/:id", 200, ""},
        {"reader may not create", bearer("Reader"), "POST", "/api/v1/registrations", 403,
         deniedHere},
        {"reader may not reset", bearer("Reader"), "POST", "/api/v1/reset", 403, deniedHere},
        {"reader may not replace", bearer("Reader"), "PUT", "/api/v1/registrations/:id", 403,
         deniedHere},
        {"reader may not delete", bearer("Reader"), "DELETE", "/api/v1/registrations/:id", 403,
         deniedHere},
        {"admin creates", bearer("Admin"), "POST", "/api/v1/registrations", 200, ""},
        {"admin deletes", bearer("Admin"), "DELETE", "/api/v1/registrations/:id", 200, ""},
        {"admin resets", bearer("Admin"), "POST", "/api/v1/reset", 200, ""},
        {"HEAD is not GET", bearer("Admin"), "HEAD", "/api/v1/registrations", 403, deniedHere},
        {"lower-case method", bearer("Admin"), "get", "/api/v1/registrations", 403, deniedHere},
        {"nobody reads reset", bearer("Admin"), "GET", "/api/v1/reset", 403, deniedHere},
        {"unknown role", bearer("Guest"), "GET", "/api/v1/categories", 403, deniedHere},
        {"no token", "", "GET", "/api/v1/categories", 401, notAuthorized},
        {"no token on a method nobody may use", "", "PATCH", "/api/v1/registrations", 401,
         notAuthorized},
        {"bad token", "Bearer x.y.z", "GET", "/api/v1/categories", 401, notAuthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds a copy of the request as the next handler saw it, to be read after the call has
        // returned. Declared in the loop, it starts empty for each case.
        std::optional<http::Request> reached;
        // Without the qualifier, `Protected` would name the fixture class this test derives from,
        // not the function.
        auto h = middlewares::Protected(std::string(c.label), permissions,
                                        [&](http::ResponseWriter& w, const http::Request& r) {
                                            reached = r;
                                            w.WriteHeader(200);
                                        });
        // The path matches no label in the table, so a case that gets 200 shows that the label
        // given above decides, not the path.
        http::Request r{.Method = std::string(c.method), .Path = "/api/v1/whatever"};
        if (!c.authorization.empty())
            r.Header.Add("Authorization", c.authorization);
        support::Recorder w;
        h(w, r);
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.Body, c.body);
        EXPECT_EQ(reached.has_value(), c.body.empty());
        if (reached) {
            EXPECT_EQ(reached->Method, c.method);
            EXPECT_EQ(reached->Path, "/api/v1/whatever");
            // The 7 is the user ID that bearer puts into the token.
            EXPECT_EQ(UserIDFromContext(reached->Context), 7);
        }
    }
}

}  // namespace
}  // namespace quorvel::middlewares
