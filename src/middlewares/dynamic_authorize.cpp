/*
 * Guards a route by nesting handlers: the token check runs first and leaves a role in the
 * request's context, then the check here reads it back and looks it up in the permission table. A
 * request reaches next only when both pass.
 */
#include "middlewares/dynamic_authorize.hpp"

#include "middlewares/authenticate.hpp"
#include "respond/respond.hpp"
#include "respond/texts.hpp"

#include <utility>

namespace quorvel::middlewares {

bool hasPermission(std::string_view role, std::string_view method, std::string_view routePattern,
                   std::span<const Permission> permissions) {
    for (const Permission& entry : permissions) {
        if (entry.Method != method || entry.Label != routePattern)
            continue;
        // A matching entry that lacks the role does not end the search, so two entries for the
        // same method and label grant the union of their roles.
        for (const std::string_view allowed : entry.Roles) {
            if (allowed == role)
                return true;
        }
    }
    return false;
}

http::HandlerFunc DynamicAuthorize(std::string routePattern,
                                   std::span<const Permission> permissions,
                                   http::HandlerFunc next) {
    // The closure owns the label and next, but holds permissions only as a view, so each request
    // reads the caller's table itself.
    return [routePattern = std::move(routePattern), permissions, next = std::move(next)](
               http::ResponseWriter& w, const http::Request& r) {
        const auto role = RoleFromContext(r.Context);
        // An empty role still counts as present and goes on to the table check.
        if (!role)
            return respond::WriteJSON(w, 403, respond::Message(respond::AccessDenied));
        if (!hasPermission(*role, r.Method, routePattern, permissions))
            return respond::WriteJSON(w, 403, respond::Message(respond::AccessDeniedHere));
        next(w, r);
    };
}

http::HandlerFunc Protected(std::string routePattern, std::span<const Permission> permissions,
                            http::HandlerFunc next) {
    // Authenticate must be the outer wrapper, since it records the role; nested the other way, the
    // role check would find none and answer 403 even to a valid token.
    return Authenticate(DynamicAuthorize(std::move(routePattern), permissions, std::move(next)));
}

}  // namespace quorvel::middlewares
