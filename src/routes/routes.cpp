/*
 * Turns the route table into one request handler. RegisterRoutes checks the table and gathers what
 * the rows share in sources; handlerOf then builds each row's chain, with serve picking the
 * endpoint's handler by its type. Handlers are wrapped from the inside out, so the one added last
 * sees a request first: access log, metrics, CORS, router, then the row's own chain of role check,
 * method tests and endpoint.
 */
#include "routes/routes.hpp"

#include "http/file_server.hpp"
#include "http/router.hpp"
#include "middlewares/cors.hpp"
#include "middlewares/dynamic_authorize.hpp"
#include "respond/respond.hpp"
#include "respond/texts.hpp"
#include "routes/route.hpp"
#include "routes/table.hpp"
#include "web/web.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ranges>
#include <utility>

namespace quorvel::routes {

namespace {

using handlers::Handler;

void notFoundJSON(http::ResponseWriter& w) {
    respond::WriteJSON(w, 404, respond::Message(respond::NotFound));
}

// What the endpoints of the rows are made from.
struct sources {
    // Handlers made from an endpoint of the handler set copy this pointer, so the set lives as
    // long as they do.
    std::shared_ptr<const Handler> handler;
    std::optional<base::FileTree> files;  // opened when a row serves them
    http::HandlerFunc catchAll;
};

// The identifier an item endpoint is given: the path after prefix, which the router only sends
// paths below. The decoded path may hold an encoded slash, which makes the identifier invalid too.
http::HandlerFunc item(std::shared_ptr<const Handler> h, ItemMethod endpoint, std::string prefix) {
    return [h = std::move(h), endpoint, prefix = std::move(prefix)](http::ResponseWriter& w,
                                                                    const http::Request& r) {
        const std::string_view path = r.Path;
        // With the prefix /api/v1/registrations/, the path /api/v1/registrations/42 gives 42, and
        // the bare prefix gives an empty identifier and so the 404. The identifier is a view into
        // the request's path and must not outlive it.
        const std::string_view id =
            path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
        if (id.empty() || id.find('/') != std::string_view::npos)
            return notFoundJSON(w);
        ((*h).*endpoint)(w, r, id);
    };
}

// The handler of one method of route.
http::HandlerFunc serve(const Method& method, const Route& route, const sources& from) {
    // The two references last only for the visit below, so the handlers returned copy what they
    // need, such as the pattern, instead of keeping the visitor.
    struct visitor {
        const Route& route;
        const sources& from;

        http::HandlerFunc operator()(HandlerMethod endpoint) const {
            return [h = from.handler, endpoint](http::ResponseWriter& w, const http::Request& r) {
                ((*h).*endpoint)(w, r);
            };
        }

        http::HandlerFunc operator()(ItemMethod endpoint) const {
            return item(from.handler, endpoint, std::string(route.Pattern));
        }

        http::HandlerFunc operator()(Function endpoint) const { return endpoint; }

        http::HandlerFunc operator()(StaticFiles) const {
            // Dereferences the optional unchecked: RegisterRoutes has to open the files before it
            // builds the handler of a row that serves them.
            return http::StripPrefix(std::string(route.Pattern), http::FileServer(*from.files));
        }

        http::HandlerFunc operator()(CatchAll) const { return from.catchAll; }
    };

    return std::visit(visitor{route, from}, method.Serve);
}

bool servesFiles(const Method& method) {
    return std::holds_alternative<StaticFiles>(method.Serve);
}

bool isCatchAll(const Method& method) {
    return std::holds_alternative<CatchAll>(method.Serve);
}

// The handler of route: each named method to its endpoint, the rest to the AnyMethod entry or
// 405, behind the role check on a protected route.
http::HandlerFunc handlerOf(const Route& route, const sources& from) {
    const auto methods = MethodsOf(route);
    // Stays empty when the row has no AnyMethod entry; the innermost method test then falls
    // through to the 405.
    http::HandlerFunc next;
    for (const Method& m : methods) {
        if (m.Name == AnyMethod)
            next = serve(m, route, from);
    }
    // Wraps from the last method to the first, so requests meet the tests in the row's order. For
    // GET, HEAD and *, the * handler is innermost, HEAD goes around it and GET around both.
    for (const Method& m : methods | std::views::reverse) {
        if (m.Name != AnyMethod)
            next = method(std::string(m.Name), serve(m, route, from), std::move(next));
    }
    // The label passed here must be the one PermissionsOf wrote into routePermissions, as it names
    // the route in that table.
    if (route.Access == Visibility::Protected)
        next = middlewares::Protected(std::string(route.Label), routePermissions, std::move(next));
    return next;
}

}  // namespace

void methodNotAllowed(http::ResponseWriter& w) {
    respond::WriteJSON(w, 405, respond::Message(respond::MethodNotAllowed));
}

http::HandlerFunc method(std::string expected, http::HandlerFunc handler,
                         http::HandlerFunc otherwise) {
    return [expected = std::move(expected), handler = std::move(handler),
            otherwise = std::move(otherwise)](http::ResponseWriter& w, const http::Request& r) {
        // The comparison is exact, so a request method of get does not match GET.
        if (r.Method == expected)
            return handler(w, r);
        if (otherwise)
            return otherwise(w, r);
        methodNotAllowed(w);
    };
}

bool isIndexRequest(const http::Request& r) {
    return (r.Method == "GET" || r.Method == "HEAD") && r.Path == "/";
}

http::HandlerFunc rootHandler(http::HandlerFunc index) {
    return [index = std::move(index)](http::ResponseWriter& w, const http::Request& r) {
        if (index && isIndexRequest(r))
            return index(w, r);
        // The final slash counts: /api/x gets the JSON answer, /api alone the plain text.
        if (r.Path.starts_with("/api/"))
            return notFoundJSON(w);
        respond::WriteText(w, 404, respond::RootNotFound);
    };
}

void favicon(http::ResponseWriter& w, const http::Request&) {
    const auto icon = web::Favicon();
    if (!icon)
        return respond::WriteText(w, 404, respond::NotFoundLine);
    w.Header().Set("Content-Type", "image/x-icon");
    w.Write(*icon);
}

std::vector<std::string> MetricLabels() {
    std::vector<std::string> labels;
    for (const Route& route : Table)
        labels.emplace_back(route.Label);
    // Goes last to match the numbers RegisterRoutes counts under: eleven rows take 0 to 10, and
    // this label is 11.
    labels.emplace_back(CatchAllLabel);
    return labels;
}

base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h,
                                               Options options) {
    // Runs before anything is built, since the steps below rely on its rules, such as endpoints
    // that are not null.
    if (const auto checked = CheckTable(Table); !checked) {
        std::fprintf(stderr, "routes: %s\n", checked.error().Message().c_str());
        std::abort();
    }
    std::shared_ptr<http::RouteMetrics> metrics = std::move(options.Metrics);
    // The catch-all's label is the one after the rows'.
    const std::size_t catchAllLabel = Table.size();

    // No index is given, so this root handler only writes 404s; the landing page comes from the
    // GET and HEAD entries of the row for "/".
    sources from{.handler = std::move(h), .files = std::nullopt, .catchAll = rootHandler(nullptr)};
    if (metrics)
        from.catchAll = http::CountAs(metrics, catchAllLabel, std::move(from.catchAll));
    for (const Route& route : Table) {
        // Opens the tree once, at the first row that needs it, and skips the rest. A table without
        // static files never opens it.
        if (from.files || std::ranges::none_of(MethodsOf(route), servesFiles))
            continue;
        auto assets = web::StaticFS();
        if (!assets)
            return assets.error();
        from.files = std::move(*assets);
    }

    http::ServeMux mux;
    for (std::size_t i = 0; i < Table.size(); ++i) {
        const Route& route = Table[i];
        http::HandlerFunc next = handlerOf(route, from);
        // The row's position doubles as its label number, so Table and MetricLabels have to keep
        // the same order.
        if (metrics)
            next = http::CountAs(metrics, i, std::move(next));
        // The pattern "/" covers the whole subtree, so /nope arrives here too. The path test goes
        // outside the row's own count, so /nope is passed to the catch-all and is not counted
        // under the label "/".
        if (std::ranges::any_of(MethodsOf(route), isCatchAll)) {
            // The catch-all's row is the route of its own path alone.
            next = [pattern = std::string(route.Pattern), served = std::move(next),
                    notFound = from.catchAll](http::ResponseWriter& w, const http::Request& r) {
                (r.Path == pattern ? served : notFound)(w, r);
            };
        }
        mux.Handle(std::string(route.Pattern), std::move(next));
    }

    http::HandlerFunc served = middlewares::CORS(std::move(mux));
    // Goes around CORS, so requests answered before the router are observed as well, under the
    // catch-all's number. This is the last use of metrics, hence the move.
    if (metrics)
        served = http::ObserveRequests(std::move(metrics), catchAllLabel, std::move(served));
    // Added last and therefore outermost, so its lines cover what every layer inside answers.
    if (options.AccessLog)
        served = http::AccessLog(std::move(served), std::move(options.AccessLog));
    return served;
}

}  // namespace quorvel::routes
