#pragma once

// What a row of a route table is: a route's pattern and label, and for each method it serves the
// endpoint, the roles that may use it and the description of its answers with the texts they
// carry. The router, the permission table, the metric labels and the API description are all
// made from rows; nothing else lists routes or keys anything by a route's label.
//
//   {.Pattern = "/health", .Label = "/health", .Methods = {{
//        {.Name = "GET", .Serve = &handlers::Handler::Health, .Summary = "The state.",
//         .Answers = {{{200, "The report.", routes::Body::Schema, "Health"}}}},
//    }}}

#include "base/error.hpp"
#include "handlers/handlers.hpp"
#include "http/handler.hpp"
#include "middlewares/dynamic_authorize.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

namespace quorvel::routes {

// An endpoint of the handler set.
using HandlerMethod = void (handlers::Handler::*)(http::ResponseWriter&,
                                                  const http::Request&) const;

// An endpoint of one registration, given its identifier: what follows the route's pattern in the
// path. An empty identifier, or one holding a slash, gets the JSON 404 instead.
using ItemMethod = void (handlers::Handler::*)(http::ResponseWriter&, const http::Request&,
                                               std::string_view id) const;

// A handler of the route table's own, needing nothing of the handler set.
using Function = void (*)(http::ResponseWriter&, const http::Request&);

// The embedded static files, below the route's pattern.
struct StaticFiles {};

// The root handler's 404s, counted under CatchAllLabel. A row holding it serves its other methods
// on its pattern's own path only, and gives every other path it receives to the catch-all.
struct CatchAll {};

// What answers a method of a route.
using Endpoint = std::variant<HandlerMethod, ItemMethod, Function, StaticFiles, CatchAll>;

// What the body of an answer is, as the API description shows it.
enum class Body {
    None,      // nothing worth describing
    Schema,    // JSON: the named schema
    Rows,      // JSON: an array of the named schema, paged (X-Total-Count, Link)
    Messages,  // JSON: {"message": one of Texts}
    Values,    // JSON: the array Texts, exactly
    Text,      // plain text: the one text of Texts, exactly
    AnyText,   // plain text
    Page,      // HTML
    Icon,      // an image/x-icon
};

// One status a method answers with.
struct Answer {
    int Status = 0;  // 0: the end of the list
    std::string_view Description;
    Body Kind = Body::None;
    std::string_view Schema;                  // Schema, Rows: the named schema
    std::span<const std::string_view> Texts;  // Messages, Values, Text: the texts it carries
    bool RetryAfter = false;                  // carries Retry-After: whole seconds to wait
    // Given only where the rows are shared through a database; a store of its own never gives it.
    bool SharedRowsOnly = false;
};

inline constexpr std::size_t MaxAnswers = 6;

// The name of the entry that takes every method no other entry of its row names.
inline constexpr std::string_view AnyMethod = "*";

// One method a route serves, and its description.
struct Method {
    std::string_view Name;  // compared exactly; empty: the end of the list
    // On a protected route, the roles that may use the method, in order; on a public one, none.
    std::span<const std::string_view> Roles;
    Endpoint Serve;
    std::string_view Summary;                // empty: undescribed, which CheckTable refuses
    std::array<Answer, MaxAnswers> Answers;  // in order, each status once
    std::string_view Reads;                  // the named schema of the JSON body it reads
    bool ListingQuery = false;               // takes the listing's query parameters
};

inline constexpr std::size_t MaxMethods = 3;

// Who may reach a route: anyone, or callers with a token whose role its methods list.
enum class Visibility { Public, Protected };

// One route, in registration order. A request whose method no entry names (and no AnyMethod
// entry takes) gets 405 on a public route; on a protected one the role check refuses it first.
struct Route {
    std::string_view Pattern;  // the router's pattern; ending in "/": the whole subtree
    std::string_view Label;    // its name in the permission table, the metrics and the description
    Visibility Access = Visibility::Public;
    std::array<Method, MaxMethods> Methods;
};

// The methods of route, up to the first without a name.
constexpr std::span<const Method> MethodsOf(const Route& route) {
    std::size_t n = 0;
    while (n < route.Methods.size() && !route.Methods[n].Name.empty())
        ++n;
    return std::span(route.Methods).first(n);
}

// The answers of method, up to the first without a status.
constexpr std::span<const Answer> AnswersOf(const Method& method) {
    std::size_t n = 0;
    while (n < method.Answers.size() && method.Answers[n].Status != 0)
        ++n;
    return std::span(method.Answers).first(n);
}

// Texts as an array a row can point to: List<respond::NotFound>.
template <const std::string_view&... Texts>
inline constexpr std::array<std::string_view, sizeof...(Texts)> List{Texts...};

// Error naming the first row of table that cannot be served or described as written, e.g.
// "route /extra: GET has no description" (rows are named by pattern): a row without a rooted
// pattern or a label, or with a pattern or label of an earlier row, or without methods; a method
// named twice, or after the end of its list; a method without endpoint, description or answers; an
// answer given twice, with a status the server has no reason phrase for
// (http::StatusText), or without the schema or texts its body needs; a method whose every answer
// is SharedRowsOnly, so that a store of its own could not answer it; roles on a public route; and
// on a protected one an AnyMethod entry, a method without roles, or a role no account has
// (models::Roles).
base::Result<void> CheckTable(std::span<const Route> table);

// How many entries the permission table of table has: one per method of a protected route.
constexpr std::size_t PermissionCount(std::span<const Route> table) {
    std::size_t n = 0;
    for (const Route& route : table) {
        if (route.Access == Visibility::Protected)
            n += MethodsOf(route).size();
    }
    return n;
}

// The permission table of table, N = PermissionCount(table): for each method of each protected
// route, in order, its label and the roles that may use it.
template <std::size_t N>
constexpr std::array<middlewares::Permission, N> PermissionsOf(std::span<const Route> table) {
    std::array<middlewares::Permission, N> out{};
    std::size_t n = 0;
    for (const Route& route : table) {
        if (route.Access != Visibility::Protected)
            continue;
        for (const Method& method : MethodsOf(route))
            out[n++] = {method.Name, route.Label, method.Roles};
    }
    return out;
}

}  // namespace quorvel::routes
