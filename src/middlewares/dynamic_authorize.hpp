#pragma once

// Role checks: which roles may use which method on which route. The permission table is data
// handed in by whoever builds the routes (routes::routePermissions, derived from the route table);
// this module knows no route. A route is named by the fixed label the table gives it, such as
// "/api/v1/registrations/:id", never by the request's path.
//
//   constexpr std::array<std::string_view, 1> admins{"Admin"};
//   constexpr std::array<middlewares::Permission, 1> table{{{"POST", "/api/v1/reset", admins}}};
//   mux.Handle("/api/v1/reset", middlewares::Protected("/api/v1/reset", table, reset));

#include "http/handler.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::middlewares {

// One entry of a permission table: the roles that may use Method on the route labelled Label, in
// order. A method or label without an entry is refused to everyone. Labels are plain keys
// compared exactly, never patterns: ":id" is just text.
struct Permission {
    std::string_view Method;
    std::string_view Label;
    std::span<const std::string_view> Roles;
};

// Authenticate in front of DynamicAuthorize in front of next: 401 without a
// valid token, then 403 without the right role. routePattern holds the route's
// label, not a pattern.
http::HandlerFunc Protected(std::string routePattern, std::span<const Permission> permissions,
                            http::HandlerFunc next);

// Admits only requests whose authenticated role permissions lists for their method and
// routePattern, which holds the route's label (its key in permissions), not a pattern.
// permissions must outlive the handler. No role in the context: 403 "Access denied.";
// a role not allowed: 403 "Access denied to this resource.".
http::HandlerFunc DynamicAuthorize(std::string routePattern,
                                   std::span<const Permission> permissions, http::HandlerFunc next);

// Whether permissions lets role use method on the route labelled routePattern (a label, not a
// pattern): all three compared exactly, so "get", HEAD and unknown roles are refused. Private to
// the module; declared here for its tests.
bool hasPermission(std::string_view role, std::string_view method, std::string_view routePattern,
                   std::span<const Permission> permissions);

}  // namespace quorvel::middlewares
