/*
 * Turns the route table into the one handler that serves every request. RegisterRoutes picks an
 * endpoint for each entry by its label, wraps it from the inside out in method guard, role check
 * and counter, mounts it on the router, then puts CORS, request metrics and the access log around
 * the whole. Dispatchers choose by method where one path serves several. Counters go by table
 * position, so MetricLabels and RegisterRoutes must keep the same order.
 */
#include "routes/routes.hpp"

#include "http/file_server.hpp"
#include "http/router.hpp"
#include "middlewares/cors.hpp"
#include "middlewares/dynamic_authorize.hpp"
#include "respond/respond.hpp"
#include "web/web.hpp"

#include <functional>
#include <utility>

namespace quorvel::routes {

namespace {

using handlers::Handler;

constexpr std::string_view rootNotFoundText =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";

// The subtree of single registrations; what follows it in a path is the identifier.
constexpr std::string_view itemPrefix = "/api/v1/registrations/";

void notFoundJSON(http::ResponseWriter& w) {
    respond::WriteJSON(w, 404, respond::Message("Not found."));
}

// Binds an endpoint of the handler set to a plain handler.
http::HandlerFunc bind(std::shared_ptr<const Handler> h,
                       void (Handler::*endpoint)(http::ResponseWriter&, const http::Request&)
                           const) {
    // The closure shares ownership of the handler set, which therefore lives as long as a route
    // still uses it.
    return [h = std::move(h), endpoint](http::ResponseWriter& w, const http::Request& r) {
        ((*h).*endpoint)(w, r);
    };
}

void favicon(http::ResponseWriter& w, const http::Request&) {
    const auto icon = web::Favicon();
    if (!icon)
        return respond::WriteText(w, 404, "Not found.\n");
    w.Header().Set("Content-Type", "image/x-icon");
    w.Write(*icon);
}

http::HandlerFunc collectionDispatcher(std::shared_ptr<const Handler> h) {
    return [h = std::move(h)](http::ResponseWriter& w, const http::Request& r) {
        if (r.Method == "GET")
            return h->ListRegistrations(w, r);
        if (r.Method == "POST")
            return h->CreateRegistration(w, r);
        methodNotAllowed(w);
    };
}

http::HandlerFunc itemDispatcher(std::shared_ptr<const Handler> h) {
    return [h = std::move(h)](http::ResponseWriter& w, const http::Request& r) {
        // The router only sends paths below the prefix; the decoded path may hold an encoded
        // slash, which makes the identifier invalid too.
        const std::string_view path = r.Path;
        // "/api/v1/registrations/42" gives "42", a view into r.Path that is valid only as long as
        // the request. itemPrefix must equal the route's pattern in Table: with a different prefix
        // the identifier comes out empty and the answer is 404.
        const std::string_view id =
            path.starts_with(itemPrefix) ? path.substr(itemPrefix.size()) : std::string_view();
        // Tested before the method, so a bad identifier gets 404 even with a method that would
        // otherwise get 405.
        if (id.empty() || id.find('/') != std::string_view::npos)
            return notFoundJSON(w);
        if (r.Method == "GET")
            return h->GetRegistration(w, r, id);
        if (r.Method == "PUT")
            return h->UpdateRegistration(w, r, id);
        if (r.Method == "DELETE")
            return h->DeleteRegistration(w, r, id);
        methodNotAllowed(w);
    };
}

}  // namespace

void methodNotAllowed(http::ResponseWriter& w) {
    respond::WriteJSON(w, 405, respond::Message("Method not allowed."));
}

http::HandlerFunc method(std::string expected, http::HandlerFunc handler) {
    return [expected = std::move(expected), handler = std::move(handler)](http::ResponseWriter& w,
                                                                          const http::Request& r) {
        // The match is exact: a HEAD request does not pass a guard for GET and gets 405.
        if (r.Method != expected)
            return methodNotAllowed(w);
        handler(w, r);
    };
}

bool isIndexRequest(const http::Request& r) {
    return (r.Method == "GET" || r.Method == "HEAD") && r.Path == "/";
}

http::HandlerFunc rootHandler(http::HandlerFunc index) {
    return [index = std::move(index)](http::ResponseWriter& w, const http::Request& r) {
        // An empty index turns the landing page off, so "/" gets the plain-text 404 too;
        // RegisterRoutes uses this form for its fallback.
        if (index && isIndexRequest(r))
            return index(w, r);
        if (r.Path.starts_with("/api/"))
            return notFoundJSON(w);
        respond::WriteText(w, 404, rootNotFoundText);
    };
}

std::vector<std::string> MetricLabels() {
    std::vector<std::string> labels;
    // Positions matter: the 11 routes take 0 to 10 and the catch-all takes 11, the indexes
    // RegisterRoutes counts under.
    for (const Route& route : Table)
        labels.emplace_back(route.Label);
    labels.emplace_back(CatchAllLabel);
    return labels;
}

base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h,
                                               Options options) {
    std::shared_ptr<http::RouteMetrics> metrics = std::move(options.Metrics);
    auto assets = web::StaticFS();
    if (!assets)
        return assets.error();

    // What serves each route, before its guard and role check.
    const auto endpoint = [&](std::string_view label) -> http::HandlerFunc {
        if (label == "/")
            return bind(h, &Handler::Index);
        if (label == "/health")
            return bind(h, &Handler::Health);
        if (label == "/login")
            return bind(h, &Handler::Login);
        if (label == "/demo/registrations")
            return bind(h, &Handler::DemoRegistrations);
        // Moves the opened tree out of assets, so this branch can serve only one table entry; a
        // second would get a moved-from tree.
        if (label == "/static/")
            return http::StripPrefix("/static/", http::FileServer(std::move(*assets)));
        if (label == "/favicon.ico")
            return favicon;
        if (label == middlewares::CategoriesLabel)
            return bind(h, &Handler::Categories);
        if (label == middlewares::LocationsLabel)
            return bind(h, &Handler::Locations);
        if (label == middlewares::ResetLabel)
            return bind(h, &Handler::ResetRegistrations);
        if (label == middlewares::RegistrationsLabel)
            return collectionDispatcher(h);
        if (label == middlewares::RegistrationItemLabel)
            return itemDispatcher(h);
        return nullptr;
    };

    http::ServeMux mux;
    for (std::size_t i = 0; i < Table.size(); ++i) {
        const Route& route = Table[i];
        http::HandlerFunc next = endpoint(route.Label);
        // A table entry whose label has no branch above stops the setup here instead of leaving a
        // route without a handler.
        if (!next)
            return base::NewError("no handler for the route " + std::string(route.Label));
        if (!route.Method.empty())
            next = method(std::string(route.Method), std::move(next));
        // Outside the method guard, so a caller without the needed role is refused before a wrong
        // method can get its 405.
        if (route.Access == Visibility::Protected)
            next = middlewares::Protected(std::string(route.Label), std::move(next));
        // Outside both checks, so their refusals count under this route as well.
        if (metrics)
            next = http::CountAs(metrics, i, std::move(next));
        // Wrapped outside the counter, so POST on "/" or an unknown path gets a 404 without
        // reaching the counter of route 0.
        if (route.Pattern == "/") {
            // Only the landing page counts as the root route; its 404s fall to the catch-all.
            next = [index = std::move(next), notFound = rootHandler(nullptr)](
                       http::ResponseWriter& w, const http::Request& r) {
                (isIndexRequest(r) ? index : notFound)(w, r);
            };
        }
        mux.Handle(std::string(route.Pattern), std::move(next));
    }

    http::HandlerFunc served = middlewares::CORS(std::move(mux));
    // Goes around CORS to see the requests that CORS answers itself; Table.size() is the
    // catch-all's index.
    if (metrics)
        served = http::ObserveRequests(std::move(metrics), Table.size(), std::move(served));
    if (options.AccessLog)
        served = http::AccessLog(std::move(served), std::move(options.AccessLog));
    return served;
}

}  // namespace quorvel::routes
