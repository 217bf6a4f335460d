#include "routes/routes.hpp"

#include "handlers/response.hpp"
#include "http/router.hpp"
#include "middlewares/cors.hpp"

#include <utility>

namespace quorvel::routes {

namespace {

constexpr std::string_view rootNotFoundText =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";

}  // namespace

void methodNotAllowed(http::ResponseWriter& w) {
    handlers::WriteJSON(w, 405, handlers::Message("Method not allowed."));
}

http::HandlerFunc method(std::string expected, http::HandlerFunc handler) {
    return [expected = std::move(expected), handler = std::move(handler)](
               http::ResponseWriter& w, const http::Request& r) {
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
            return handlers::WriteJSON(w, 404, handlers::Message("Not found."));
        handlers::WriteText(w, 404, rootNotFoundText);
    };
}

http::HandlerFunc RegisterRoutes(std::shared_ptr<const handlers::Handler> h) {
    (void)h;
    http::ServeMux mux;
    mux.Handle("/", rootHandler(nullptr));
    return middlewares::CORS(std::move(mux));
}

}  // namespace quorvel::routes
