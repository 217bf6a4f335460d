/*
 * Decides whether an authenticated role may use a method on a labelled route, by walking a
 * constant table from method to route label to allowed roles. Protected builds the chain:
 * Authenticate runs first and stores the role in the request's context, DynamicAuthorize reads it
 * from there, and hasPermission looks it up through PermittedRoles. Whatever the table does not
 * list is refused.
 */
#include "middlewares/dynamic_authorize.hpp"

#include "middlewares/authenticate.hpp"
#include "models/roles.hpp"
#include "respond/respond.hpp"

#include <array>
#include <span>
#include <utility>

namespace quorvel::middlewares {

namespace {

// Holds views only, so the label and the role array must have static storage, as the constants
// below do.
struct routeRoles {
    std::string_view Route;
    std::span<const std::string_view> Roles;
};

struct methodRoutes {
    std::string_view Method;
    std::span<const routeRoles> Routes;
};

constexpr std::array<std::string_view, 2> readerAndAdmin{models::ReaderRole, models::AdminRole};
constexpr std::array<std::string_view, 1> adminOnly{models::AdminRole};

constexpr std::array<routeRoles, 4> getRoutes{{
    {CategoriesLabel, readerAndAdmin},
    {LocationsLabel, readerAndAdmin},
    {RegistrationsLabel, readerAndAdmin},
    {RegistrationItemLabel, readerAndAdmin},
}};

constexpr std::array<routeRoles, 2> postRoutes{{
    {RegistrationsLabel, adminOnly},
    {ResetLabel, adminOnly},
}};

constexpr std::array<routeRoles, 1> putRoutes{{
    {RegistrationItemLabel, adminOnly},
}};

constexpr std::array<routeRoles, 1> deleteRoutes{{
    {RegistrationItemLabel, adminOnly},
}};

// Method, then route label, then the roles allowed, in order. Each label lists
// exactly the methods its route serves, so any other method is refused here
// before the route's own method check. Constant data: nothing runs at start.
constexpr std::array<methodRoutes, 4> routePermissions{{
    {"GET", getRoutes},
    {"POST", postRoutes},
    {"PUT", putRoutes},
    {"DELETE", deleteRoutes},
}};

}  // namespace

std::span<const std::string_view> PermittedRoles(std::string_view method,
                                                 std::string_view routePattern) {
    for (const auto& byMethod : routePermissions) {
        if (byMethod.Method != method)
            continue;
        for (const auto& byRoute : byMethod.Routes) {
            if (byRoute.Route == routePattern)
                return byRoute.Roles;
        }
        // Each method has one entry, so no later one can match. For GET on "/api/v1/reset" none of
        // the four GET routes fits, and the empty span refuses every role.
        return {};
    }
    return {};
}

bool hasPermission(std::string_view role, std::string_view method, std::string_view routePattern) {
    for (const auto& allowed : PermittedRoles(method, routePattern)) {
        if (allowed == role)
            return true;
    }
    return false;
}

http::HandlerFunc DynamicAuthorize(std::string routePattern, http::HandlerFunc next) {
    // The handler outlives this call, so it owns its label and the next handler.
    return [routePattern = std::move(routePattern), next = std::move(next)](
               http::ResponseWriter& w, const http::Request& r) {
        // A role is missing only when Authenticate did not run in front of this handler.
        const auto role = RoleFromContext(r.Context);
        if (!role)
            return respond::WriteJSON(w, 403, respond::Message("Access denied."));
        if (!hasPermission(*role, r.Method, routePattern))
            return respond::WriteJSON(w, 403, respond::Message("Access denied to this resource."));
        next(w, r);
    };
}

http::HandlerFunc Protected(std::string routePattern, http::HandlerFunc next) {
    return Authenticate(DynamicAuthorize(std::move(routePattern), std::move(next)));
}

}  // namespace quorvel::middlewares
