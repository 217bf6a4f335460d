#pragma once

// How the endpoints read a request body: strictly, into a record. Answers are written with
// respond::WriteJSON and respond::WriteText, the service's one way of answering.
//
//   models::Registration input;
//   if (!handlers::DecodeJSON(r, input))
//       return respond::WriteJSON(w, 400, respond::Message(respond::Unreadable));

#include "base/error.hpp"
#include "http/request.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"

namespace quorvel::handlers {

// Reads the request body strictly into target: the first JSON value counts, unknown keys fail.
// A failed decode may leave target partly filled.
template <json::Record T>
base::Result<void> DecodeJSON(const http::Request& r, T& target) {
    return json::DecodeFirst(r.Body, target);
}

}  // namespace quorvel::handlers
