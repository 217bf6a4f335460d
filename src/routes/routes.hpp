#pragma once

// The service's route table.

#include "base/error.hpp"
#include "handlers/handlers.hpp"
#include "http/handler.hpp"

#include <memory>
#include <string>

namespace quorvel::routes {

// Builds the single request handler of the service: the router with every route, wrapped in CORS.
// Error: the embedded static tree could not be opened (the error of web::StaticFS).
base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h);

// Runs handler only when the request's method is exactly expected; otherwise answers 405.
http::HandlerFunc method(std::string expected, http::HandlerFunc handler);

// The 405 answer: JSON {"message":"Method not allowed."}, no Allow header.
void methodNotAllowed(http::ResponseWriter& w);

// The catch-all: the landing page for GET or HEAD on "/" (when index is set), otherwise a JSON 404
// under /api/ and a plain-text 404 elsewhere.
http::HandlerFunc rootHandler(http::HandlerFunc index);

}  // namespace quorvel::routes
