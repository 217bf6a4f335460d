/*
 * Checks the OpenAPI text that OpenAPIDocument builds from a route table, and that the handler
 * from NewHandler serves the same text at /openapi.json. The expected paths, methods and roles are
 * read from the route and permission tables at run time, while vocabularies, messages and refusals
 * are compared with literals. The helpers parse the text and map routes, roles and statuses to
 * their places in it; the tests then walk the tree with at(), which throws on a missing key and so
 * fails the test. Rows selects between two forms of the document, one for a service with rows of
 * its own and one for shared rows.
 */
#include "ops/openapi.hpp"

#include "ops/ops.hpp"
#include "routes/table.hpp"
#include "support/recorder.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::ops {
namespace {

namespace bj = boost::json;

// Reads in binary, so the bytes compare unchanged with the generated text. A file that can't be
// opened gives an empty string, which then fails the comparison instead of throwing here.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses EXPECT and not ASSERT, because a fatal assertion can't return from a function with a
// result. After a failure the caller gets an empty object, and its first at() throws.
bj::object document() {
    const auto made = OpenAPIDocument(routes::Table);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? bj::parse(*made).as_object() : bj::object{};
}

// The description's path of a route.
std::string pathOf(const routes::Route& route) {
    // The table writes the parameter as :id and the description as {id}. This is the one label
    // translated; a route whose Pattern is not itself its key under "paths" needs its own case
    // here.
    if (route.Label == "/api/v1/registrations/:id")
        return "/api/v1/registrations/{id}";
    return std::string(route.Pattern);
}

// The roles the permission table lists for method on the route labelled label.
std::vector<std::string> permitted(std::string_view method, std::string_view label) {
    // Compares exactly, so method must be in upper case as in the table. Without an entry the
    // result is empty, which the caller reads as "no role may do this"; the order of the roles is
    // the table's.
    std::vector<std::string> roles;
    for (const auto& entry : routes::routePermissions) {
        if (entry.Method == method && entry.Label == label)
            roles.assign(entry.Roles.begin(), entry.Roles.end());
    }
    return roles;
}

// Whether route names method itself, or takes every method.
bool serves(const routes::Route& route, std::string_view method) {
    const auto methods = routes::MethodsOf(route);
    return std::any_of(methods.begin(), methods.end(), [&](const routes::Method& m) {
        return m.Name == method || m.Name == routes::AnyMethod;
    });
}

// Ties three copies together: the text generated now, the body served over the handler, and the
// file in the repository. A change to the routes or their descriptions fails here until that file
// is made again.
TEST(OpenAPIDocument, TheCommittedFileIsWhatTheListenerServes) {
    const auto made = OpenAPIDocument(routes::Table);
    ASSERT_TRUE(made);
    const auto handler = NewHandler({});
    ASSERT_TRUE(handler);
    support::Recorder w;
    (*handler)(w, {.Method = "GET", .Path = "/openapi.json"});
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.Body, *made);
    // EXPECT_TRUE over == prints just the hint on failure; EXPECT_EQ would print both documents
    // whole.
    EXPECT_TRUE(readFile(QUORVEL_COMMITTED_OPENAPI) == *made)
        << "docs/openapi.json is out of date: run make openapi";
}

// "post /api/v1/reset" for each operation of doc that lists status.
std::set<std::string> answering(const bj::object& doc, std::string_view status) {
    std::set<std::string> out;
    for (const auto& [path, item] : doc.at("paths").as_object()) {
        for (const auto& [method, op] : item.as_object()) {
            // A path item may hold members that are not operations, such as an array of
            // parameters, and those have no responses to look up.
            if (op.is_object() && op.at("responses").as_object().contains(status))
                out.insert(std::string(method) + " " + std::string(path));
        }
    }
    return out;
}

// Builds the document for both kinds of rows, then removes from it what sharing should add.
// Whatever remains must equal the document of own rows, so an unintended difference anywhere else
// also fails.
TEST(OpenAPIDocument, ListsTheDatabasesRefusalsOfWritesOnlyForSharedRows) {
    struct Case {
        std::string_view name;
        Rows rows;
        std::set<std::string> want;
    };

    const Case cases[] = {
        {"own rows", Rows::Own, {}},
        {"shared rows",
         Rows::Shared,
         {"delete /api/v1/registrations/{id}", "post /api/v1/registrations", "post /api/v1/reset",
          "put /api/v1/registrations/{id}"}},
    };
    // Built without naming the rows. The first case compares it with Rows::Own and so also pins
    // the default.
    const auto own = OpenAPIDocument(routes::Table);
    ASSERT_TRUE(own);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = OpenAPIDocument(routes::Table, c.rows);
        ASSERT_TRUE(made) << made.error().Message();
        // Not const: the 503 responses and the description are erased from it below, once they
        // have been checked.
        bj::object doc = bj::parse(*made).as_object();
        EXPECT_EQ(answering(doc, "503"), c.want);
        // Each 503 carries the one message, and takes nothing else from the description: without
        // them, and without the overview's words on sharing, it is the document of own rows.
        for (const std::string& op : c.want) {
            // Splits at the first space: "put /api/v1/registrations/{id}" has it at 3, giving the
            // method "put" and the path from index 4 on.
            const auto space = op.find(' ');
            auto& responses = doc.at("paths")
                                  .at(op.substr(space + 1))
                                  .at(op.substr(0, space))
                                  .at("responses")
                                  .as_object();
            // Compares the whole schema, so an extra property or a looser type fails too.
            // Boost.JSON ignores the order of keys in an object but not the order of elements in
            // an array.
            EXPECT_EQ(responses.at("503").at("content").at("application/json").at("schema"),
                      bj::parse(R"({"type":"object","properties":{"message":)"
                                R"({"const":"Service unavailable."}},"required":["message"],)"
                                R"("additionalProperties":false})"));
            responses.erase("503");
        }
        // Parsed again for each case, since its description is erased below.
        bj::object want = bj::parse(*own).as_object();
        // Both descriptions are copied out before the erasures. The shared text must begin with
        // the whole of the own text, so words on sharing may only be appended.
        const std::string ownAbout(want.at("info").at("description").as_string());
        const std::string about(doc.at("info").at("description").as_string());
        EXPECT_TRUE(about.starts_with(ownAbout)) << about;
        // Checks both directions: the variable is named for shared rows and is absent for own
        // rows.
        EXPECT_EQ(about.find("DATABASE_URL") != std::string::npos, c.rows == Rows::Shared);
        doc.at("info").as_object().erase("description");
        want.at("info").as_object().erase("description");
        EXPECT_EQ(doc, want);
    }
}

// The handler has no option for the kind of rows; it must infer it from whether Sharing is set.
// The null function in the first case stands for a service without a shared store.
TEST(OpenAPIDocument, TheListenerDescribesSharedRowsWhenItReportsOnThem) {
    struct Case {
        std::string_view name;
        std::function<store::SharingStatus()> sharing;
        Rows rows;
    };

    const Case cases[] = {
        {"own rows", nullptr, Rows::Own},
        {"shared rows", [] { return store::SharingStatus{.Connected = true}; }, Rows::Shared},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = OpenAPIDocument(routes::Table, c.rows);
        ASSERT_TRUE(made);
        const auto handler = NewHandler({.Sharing = c.sharing});
        ASSERT_TRUE(handler);
        support::Recorder w;
        (*handler)(w, {.Method = "GET", .Path = "/openapi.json"});
        EXPECT_EQ(w.Status, 200);
        EXPECT_EQ(w.Body, *made);
        EXPECT_EQ(answering(bj::parse(w.Body).as_object(), "503").empty(), c.rows == Rows::Own);
    }
}

// Goes from the table to the description: every route must have a path there, and every path all
// seven methods, including those the route refuses.
TEST(OpenAPIDocument, DescribesEveryRouteAndMethodWithTheRolesOfThePermissionTable) {
    const bj::object doc = document();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    const auto& paths = doc.at("paths").as_object();
    // Kept across all routes, because an operationId must be unique in the whole document; insert
    // reports a repeat through second.
    std::set<std::string> ids;
    for (const routes::Route& route : routes::Table) {
        SCOPED_TRACE(std::string(route.Label));
        const std::string path = pathOf(route);
        ASSERT_TRUE(paths.contains(path)) << path;
        const auto& item = paths.at(path).as_object();
        for (const char* method : {"get", "put", "post", "delete", "options", "head", "patch"}) {
            SCOPED_TRACE(method);
            ASSERT_TRUE(item.contains(method));
            const auto& op = item.at(method).as_object();
            EXPECT_TRUE(ids.insert(std::string(op.at("operationId").as_string())).second);
            const auto& responses = op.at("responses").as_object();
            // The description's keys are in lower case, the route and permission tables use upper
            // case.
            std::string upper = method;
            for (auto& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // OPTIONS needs just its 204, on protected routes as well, so the checks of roles and
            // of 405 are skipped.
            if (upper == "OPTIONS") {
                EXPECT_TRUE(responses.contains("204"));
                continue;
            }
            if (route.Access == routes::Visibility::Protected) {
                const std::vector<std::string> want = permitted(upper, route.Label);
                std::vector<std::string> got;
                for (const auto& role : op.at("x-roles").as_array())
                    got.emplace_back(role.as_string());
                // Order counts here: x-roles must list the roles as the permission table does.
                EXPECT_EQ(got, want);
                EXPECT_TRUE(responses.contains("401"));
                EXPECT_TRUE(responses.contains("403"));
                // Two entries in the array mean that either scheme suffices; both in one object
                // would demand the two together.
                EXPECT_EQ(op.at("security"), bj::parse(R"([{"bearer":[]},{"token":[]}])"));
                // 401 and 403 are already known to be there. A method open to some role must list
                // at least a third response, and one open to no role must list nothing beyond
                // those two.
                EXPECT_EQ(responses.size() > 2, !want.empty());
            } else if (!serves(route, upper)) {
                // On an unprotected route, a method the route doesn't take answers 405 and nothing
                // else.
                EXPECT_EQ(responses.size(), 1u);
                EXPECT_TRUE(responses.contains("405"));
            }
        }
    }
}

// Pins literal values that clients rely on. Changing a vocabulary, a validation message or a
// filter means changing the numbers and strings here as well.
TEST(OpenAPIDocument, NamesTheVocabulariesAndMessagesTheServerUses) {
    const bj::object doc = document();
    const auto& schemas = doc.at("components").at("schemas").as_object();
    const auto& fields = schemas.at("Registration").at("properties").as_object();
    EXPECT_EQ(fields.at("gender").at("enum"),
              bj::parse(R"(["female","male","non_binary","unknown"])"));
    EXPECT_EQ(fields.at("location").at("enum").as_array().size(), 119u);
    const auto& create = doc.at("paths").at("/api/v1/registrations").at("post").as_object();
    const auto& bad = create.at("responses").at("400").at("content").at("application/json");
    const auto& messages = bad.at("schema").at("properties").at("message").at("enum").as_array();
    EXPECT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages.front(), "Could not parse request data.");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        bj::value("location must be one of the allowed Faroese towns/villages")),
              messages.end());
    // Expects a reference to the named schema, not a copy of it written in place.
    const auto& health = doc.at("paths").at("/health").at("get").at("responses").at("200");
    EXPECT_EQ(health.at("content").at("application/json").at("schema"),
              bj::parse(R"({"$ref":"#/components/schemas/Health"})"));
    EXPECT_EQ(doc.at("components").at("securitySchemes").at("bearer").at("scheme"), "bearer");
    const auto& params = doc.at("paths").at("/demo/registrations").at("get").at("parameters");
    std::vector<std::string> names;
    for (const auto& p : params.as_array())
        names.emplace_back(p.at("name").as_string());
    // Compares as a vector, so the order of the parameters is fixed along with their names.
    EXPECT_EQ(names, (std::vector<std::string>{"location", "abuse_type", "gender", "status",
                                               "search", "from", "to", "limit", "offset"}));
}

// A route added without a description must make the whole build fail, with an error that names the
// route's label and the method.
TEST(OpenAPIDocument, FailsForARouteWithoutADescription) {
    struct Case {
        routes::Route extra;
        std::string want;
    };

    const Case cases[] = {
        {{.Pattern = "/extra",
          .Label = "/extra",
          .Methods = {{{.Name = "GET", .Serve = &handlers::Handler::Health}}}},
         "route /extra: GET has no description"},
        {{.Pattern = "/any",
          .Label = "/any",
          .Methods = {{{.Name = routes::AnyMethod, .Serve = &handlers::Handler::Health}}}},
         "route /any: * has no description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extra.Label));
        // Works on a copy, leaving routes::Table as it is. The real routes come first and are all
        // described, as the other tests require, so the error can only come from the one appended.
        std::vector<routes::Route> table(routes::Table.begin(), routes::Table.end());
        table.push_back(c.extra);
        const auto made = OpenAPIDocument(table);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace quorvel::ops
