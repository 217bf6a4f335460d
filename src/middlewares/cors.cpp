/*
 * Puts the cross-origin headers on the response before the request goes any further, so refusals
 * by the handlers behind it carry them too.
 */
#include "middlewares/cors.hpp"

#include <utility>

namespace quorvel::middlewares {

http::HandlerFunc CORS(http::HandlerFunc next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        auto& header = w.Header();
        header.Set("Access-Control-Allow-Origin", "*");
        header.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        header.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        // Preflight requests carry no token, so authentication would refuse them.
        if (r.Method == "OPTIONS")
            return w.WriteHeader(204);
        next(w, r);
    };
}

}  // namespace quorvel::middlewares
