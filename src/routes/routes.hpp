#pragma once

// The service's route table.

#include "base/error.hpp"
#include "handlers/handlers.hpp"
#include "http/access_log.hpp"
#include "http/handler.hpp"
#include "http/metrics.hpp"
#include "middlewares/dynamic_authorize.hpp"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::routes {

// Who may reach a route: anyone, or callers with a token whose role the permission table lists
// for the method and the route's label.
enum class Visibility { Public, Protected };

// One route of the service, in registration order.
struct Route {
    std::string_view Pattern;  // the router's pattern; ending in "/": the whole subtree
    std::string_view Label;    // its name in the permission table, the metrics and the description
    Visibility Access = Visibility::Public;
    // The one method the route's guard accepts (behind the role check on a protected route);
    // empty: the route serves every method, or its dispatcher picks by method.
    std::string_view Method;
};

// The route table. RegisterRoutes binds each entry to its handler; the operators' description
// of the API is made from the same entries.
inline constexpr std::array<Route, 11> Table{{
    {"/", "/", Visibility::Public, ""},
    {"/health", "/health", Visibility::Public, "GET"},
    {"/login", "/login", Visibility::Public, "POST"},
    {"/demo/registrations", "/demo/registrations", Visibility::Public, "GET"},
    {"/static/", "/static/", Visibility::Public, ""},
    {"/favicon.ico", "/favicon.ico", Visibility::Public, ""},
    {middlewares::CategoriesLabel, middlewares::CategoriesLabel, Visibility::Protected, "GET"},
    {middlewares::LocationsLabel, middlewares::LocationsLabel, Visibility::Protected, "GET"},
    {middlewares::ResetLabel, middlewares::ResetLabel, Visibility::Protected, "POST"},
    {middlewares::RegistrationsLabel, middlewares::RegistrationsLabel, Visibility::Protected, ""},
    {"/api/v1/registrations/", middlewares::RegistrationItemLabel, Visibility::Protected, ""},
}};

// The metrics label of a request that no route's own handler answered: the root handler's 404s,
// and what is answered before routing (preflights, redirects to a clean path).
inline constexpr std::string_view CatchAllLabel = "catch-all";

// The labels RegisterRoutes counts requests under: each route's, then CatchAllLabel.
std::vector<std::string> MetricLabels();

// What the route table adds around the routes on request; nothing by default.
struct Options {
    // Where the access log's lines go, one per request in the combined log format, around
    // everything else; empty: no access log.
    http::LineSink AccessLog;
    // Where every request is counted and timed by route (made with MetricLabels()); the answers
    // stay the same. Empty: nothing is counted.
    std::shared_ptr<http::RouteMetrics> Metrics;
};

// Builds the single request handler of the service: the router with every route, wrapped in CORS
// (and that in the metrics and the access log when options ask for them).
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

// Whether the root handler answers r with the landing page.
bool isIndexRequest(const http::Request& r);

}  // namespace quorvel::routes
