#pragma once

// How the endpoints answer and read bodies. The writers are the service's one way of answering,
// shared with the middleware, and are reached here under the handlers' own names; reading a
// body strictly is the endpoints' alone.
//
//   handlers::WriteJSON(w, 404, handlers::Message("Not found."));
//   models::Registration input;
//   if (!handlers::DecodeJSON(r, input)) return handlers::WriteJSON(w, 400, ...);

#include "base/error.hpp"
#include "http/request.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "respond/respond.hpp"

#include <string>

namespace quorvel::handlers {

using respond::Message;
using respond::WriteJSON;
using respond::WriteText;

// Reads the request body strictly into target: the first JSON value counts, unknown keys fail.
// A failed decode may leave target partly filled.
template <json::Record T>
base::Result<void> DecodeJSON(const http::Request& r, T& target) {
    return json::DecodeFirst(r.Body, target);
}

}  // namespace quorvel::handlers
