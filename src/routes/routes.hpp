#pragma once

// The service's route table.

#include "base/error.hpp"
#include "handlers/handlers.hpp"
#include "http/access_log.hpp"
#include "http/handler.hpp"

#include <memory>
#include <string>

namespace quorvel::routes {

// What the route table adds around the routes on request; nothing by default.
struct Options {
    // Where the access log's lines go, one per request in the combined log format, around
    // everything else; empty: no access log.
    http::LineSink AccessLog;
};

// Builds the single request handler of the service: the router with every route, wrapped in CORS
// (and that in the access log when options name a sink for it).
// Error: the embedded static tree could not be opened (the error of web::StaticFS).
base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h,
                                               Options options = {});

// Runs handler only when the request's method is exactly expected; otherwise answers 405.
http::HandlerFunc method(std::string expected, http::HandlerFunc handler);

// The 405 answer: JSON {"message":"Method not allowed."}, no Allow header.
void methodNotAllowed(http::ResponseWriter& w);

// The catch-all: the landing page for GET or HEAD on "/" (when index is set), otherwise a JSON 404
// under /api/ and a plain-text 404 elsewhere.
http::HandlerFunc rootHandler(http::HandlerFunc index);

}  // namespace quorvel::routes
