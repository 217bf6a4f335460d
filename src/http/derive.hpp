#pragma once

// Passing a request on to the next handler with a few of its fields changed, as wrappers do:
// authentication adds values to the context, a prefix strip shortens the path.
//
//   return http::ServeWithContext(next, w, r, r.Context.With(roleKey, role));
//   return http::ServeWithoutPrefix(next, w, r, "/static/");
//
// The request is not copied when it is the one the server is serving on this thread, which is
// every request a wrapper sees in service: the fields are changed in place for the call and put
// back when next returns (or throws), so the caller finds its request as it was. A request built
// elsewhere, as in a test, is copied first, with the same result for next and the caller.

#include "http/context.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"

#include <string_view>

namespace quorvel::http {

// Calls next with r as it is but for its Context, which next sees as context.
void ServeWithContext(const HandlerFunc& next, ResponseWriter& w, const Request& r,
                      Context context);

// Calls next with prefix removed from r's Path, and from its RawPath when that starts with
// prefix too. r.Path must start with prefix.
void ServeWithoutPrefix(const HandlerFunc& next, ResponseWriter& w, const Request& r,
                        std::string_view prefix);

}  // namespace quorvel::http
