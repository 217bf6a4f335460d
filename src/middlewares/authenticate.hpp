#pragma once

// Bearer-token authentication in front of the API, and what it leaves in the
// request's context for the wrappers and handlers behind it.
//
//   http::HandlerFunc guarded = middlewares::Authenticate(next);
//   // behind it: middlewares::RoleFromContext(r.Context) == "Reader"

#include "http/context.hpp"
#include "http/handler.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::middlewares {

// Admits only requests whose first Authorization header, trimmed, holds a valid
// token, bare or after one "Bearer " prefix; every other request gets 401
// "Not authorized." whatever the reason. next receives the request with a
// context that adds the token's role and user id; the caller's is left as it was.
http::HandlerFunc Authenticate(http::HandlerFunc next);

// The role that Authenticate recorded; nullopt when there is none.
std::optional<std::string> RoleFromContext(const http::Context& context);

// The user id that Authenticate recorded; nullopt when there is none. No endpoint reads it; it is
// how the id in a request's context can be seen from outside the module.
std::optional<std::int64_t> UserIDFromContext(const http::Context& context);

}  // namespace quorvel::middlewares
