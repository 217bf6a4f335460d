#pragma once

// The service's request handler, built from the route table (routes/table.hpp), and the small
// handlers the table itself holds: the method rule, the root's catch-all and the favicon.
//
//   auto served = routes::RegisterRoutes(h, {.Metrics = requests});
//   if (!served) base::Fatalf("failed to initialize embedded static assets: %v", served.error());

#include "base/error.hpp"
#include "handlers/handlers.hpp"
#include "http/access_log.hpp"
#include "http/handler.hpp"
#include "http/metrics.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::routes {

// The metrics label of a request that no route's own handler answered: the root handler's 404s,
// and what is answered before routing (preflights, redirects to a clean path).
inline constexpr std::string_view CatchAllLabel = "catch-all";

// The labels RegisterRoutes counts requests under: each route's, in the table's order, then
// CatchAllLabel.
std::vector<std::string> MetricLabels();

// What RegisterRoutes adds around the routes on request; nothing by default.
struct Options {
    // Where the access log's lines go, one per request in the combined log format, around
    // everything else; empty: no access log.
    http::LineSink AccessLog;
    // Where every request is counted and timed by route (made with MetricLabels()); the answers
    // stay the same. Empty: nothing is counted.
    std::shared_ptr<http::RouteMetrics> Metrics;
};

// Builds the single request handler of the service: the router with every row of the route
// table, wrapped in CORS (and that in the metrics and the access log when options ask for them).
// Error: the embedded static tree could not be opened (the error of web::StaticFS), the one
// thing that can fail here. A faulty table is a programming error: the routes test reports it
// (CheckTable), and this aborts on it with the same message.
base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h,
                                               Options options = {});

// Runs handler only when the request's method is exactly expected; any other request goes to
// otherwise, and when that is empty gets methodNotAllowed.
http::HandlerFunc method(std::string expected, http::HandlerFunc handler,
                         http::HandlerFunc otherwise = nullptr);

// The 405 answer: JSON {"message":"Method not allowed."}, no Allow header.
void methodNotAllowed(http::ResponseWriter& w);

// The catch-all: the landing page for GET or HEAD on "/" (when index is set), otherwise a JSON 404
// under /api/ and a plain-text 404 elsewhere.
http::HandlerFunc rootHandler(http::HandlerFunc index);

// Whether the root handler answers r with the landing page.
bool isIndexRequest(const http::Request& r);

// The embedded icon, whatever the method; a plain-text 404 when there is none.
void favicon(http::ResponseWriter& w, const http::Request& r);

}  // namespace quorvel::routes
