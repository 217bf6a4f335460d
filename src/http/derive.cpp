#include "http/derive.hpp"

#include "http/internal/serving.hpp"

#include <utility>

namespace quorvel::http {

namespace {

// r when it is the request this thread's connection is handing to its handler: only the
// connection's own object, never one a caller made const, may be changed in place.
Request* changeable(const Request& r) {
    Request* served = internal::Served();
    return served == &r ? served : nullptr;
}

}  // namespace

void ServeWithContext(const HandlerFunc& next, ResponseWriter& w, const Request& r,
                      Context context) {
    Request* own = changeable(r);
    if (own == nullptr) {
        Request copy = r;
        copy.Context = std::move(context);
        return next(w, copy);
    }

    struct restore {
        Request& request;
        Context saved;

        ~restore() { request.Context = std::move(saved); }
    } const putBack{*own, std::exchange(own->Context, std::move(context))};

    next(w, *own);
}

void ServeWithoutPrefix(const HandlerFunc& next, ResponseWriter& w, const Request& r,
                        std::string_view prefix) {
    const bool raw = r.RawPath.starts_with(prefix);
    Request* own = changeable(r);
    if (own == nullptr) {
        Request copy = r;
        copy.Path.erase(0, prefix.size());
        if (raw)
            copy.RawPath.erase(0, prefix.size());
        return next(w, copy);
    }
    // Erasing and inserting the same bytes stays within each string's buffer.
    own->Path.erase(0, prefix.size());
    if (raw)
        own->RawPath.erase(0, prefix.size());

    struct restore {
        Request& request;
        std::string_view prefix;
        bool raw;

        ~restore() {
            request.Path.insert(0, prefix);
            if (raw)
                request.RawPath.insert(0, prefix);
        }
    } const putBack{*own, prefix, raw};

    next(w, *own);
}

}  // namespace quorvel::http
