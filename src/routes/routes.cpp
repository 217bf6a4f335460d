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
        const std::string_view id =
            path.starts_with(itemPrefix) ? path.substr(itemPrefix.size()) : std::string_view();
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
        if (r.Method != expected)
            return methodNotAllowed(w);
        handler(w, r);
    };
}

http::HandlerFunc rootHandler(http::HandlerFunc index) {
    return [index = std::move(index)](http::ResponseWriter& w, const http::Request& r) {
        if (index && (r.Method == "GET" || r.Method == "HEAD") && r.Path == "/")
            return index(w, r);
        if (r.Path.starts_with("/api/"))
            return notFoundJSON(w);
        respond::WriteText(w, 404, rootNotFoundText);
    };
}

base::Result<http::HandlerFunc> RegisterRoutes(std::shared_ptr<const handlers::Handler> h,
                                               Options options) {
    http::ServeMux mux;
    mux.Handle("/", rootHandler(bind(h, &Handler::Index)));
    mux.Handle("/health", method("GET", bind(h, &Handler::Health)));
    mux.Handle("/login", method("POST", bind(h, &Handler::Login)));
    mux.Handle("/demo/registrations", method("GET", bind(h, &Handler::DemoRegistrations)));

    auto assets = web::StaticFS();
    if (!assets)
        return assets.error();
    mux.Handle("/static/", http::StripPrefix("/static/", http::FileServer(std::move(*assets))));
    mux.Handle("/favicon.ico", favicon);

    // Each exact API path is its own label; the subtree of items has a label of its own.
    const auto guarded = [&mux](std::string_view label, http::HandlerFunc next) {
        mux.Handle(std::string(label), middlewares::Protected(std::string(label), std::move(next)));
    };
    guarded(middlewares::CategoriesLabel, method("GET", bind(h, &Handler::Categories)));
    guarded(middlewares::LocationsLabel, method("GET", bind(h, &Handler::Locations)));
    guarded(middlewares::ResetLabel, method("POST", bind(h, &Handler::ResetRegistrations)));
    guarded(middlewares::RegistrationsLabel, collectionDispatcher(h));
    mux.Handle(
        std::string(itemPrefix),
        middlewares::Protected(std::string(middlewares::RegistrationItemLabel), itemDispatcher(h)));
    http::HandlerFunc service = middlewares::CORS(std::move(mux));
    if (options.AccessLog)
        service = http::AccessLog(std::move(service), std::move(options.AccessLog));
    return service;
}

}  // namespace quorvel::routes
