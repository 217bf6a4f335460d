#pragma once

// Role checks per route: which roles may use which method on which route of
// the API. Routes are named by a fixed label given by the route table, such as
// "/api/v1/registrations/:id", never by the request's path.
//
//   mux.Handle("/api/v1/reset", middlewares::Protected(middlewares::ResetLabel, reset));

#include "http/handler.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::middlewares {

// The labels of the protected routes: what the route table gives Protected and the keys of the
// permission table. They are plain keys compared exactly, never patterns: ":id" is just text.
inline constexpr std::string_view CategoriesLabel = "/api/v1/categories";
inline constexpr std::string_view LocationsLabel = "/api/v1/locations";
inline constexpr std::string_view ResetLabel = "/api/v1/reset";
inline constexpr std::string_view RegistrationsLabel = "/api/v1/registrations";
inline constexpr std::string_view RegistrationItemLabel = "/api/v1/registrations/:id";

// Authenticate in front of DynamicAuthorize in front of next: 401 without a
// valid token, then 403 without the right role.
http::HandlerFunc Protected(std::string routePattern, http::HandlerFunc next);

// Admits only requests whose authenticated role may use their method on the
// route labelled routePattern. No role in the context: 403 "Access denied.";
// a role not allowed: 403 "Access denied to this resource.".
http::HandlerFunc DynamicAuthorize(std::string routePattern, http::HandlerFunc next);

// The roles the permission table lists for method on the route labelled routePattern, in order;
// empty when nobody may. Both are compared exactly.
std::span<const std::string_view> PermittedRoles(std::string_view method,
                                                 std::string_view routePattern);

// Whether role may use method on the route labelled routePattern: all three
// compared exactly, so "get", HEAD and unknown roles are refused. Private to
// the module; declared here for its tests.
bool hasPermission(std::string_view role, std::string_view method, std::string_view routePattern);

}  // namespace quorvel::middlewares
