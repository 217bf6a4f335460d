#pragma once

// Path routing for the service: a mux that picks a handler by path, the
// prefix-stripping wrapper and the redirect answer the mux itself sends.
//
//   http::ServeMux mux;
//   mux.Handle("/health", health);                          // that path only
//   mux.Handle("/static/", StripPrefix("/static/", files));  // the whole subtree
//   http::HandlerFunc root = mux;

#include "http/handler.hpp"
#include "http/request.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http {

// A path router. A pattern is exact ("/health": that path only) or a subtree
// (ending in "/": that path and everything below it). Paths are compared
// segment by segment after percent-decoding each segment, so "%2F" never
// separates segments. The longest matching pattern wins and "/" catches
// whatever nothing else matches. Unclean paths ("//", "." or "..") and a
// subtree's root without its slash are answered with a 301.
class ServeMux {
public:
    // Registers handler for pattern; all calls come before serving. An empty,
    // unrooted or repeated pattern, or an empty handler, is a programming
    // error and aborts.
    void Handle(std::string pattern, HandlerFunc handler);

    // Routes one request; lets a ServeMux stand wherever a HandlerFunc does.
    void operator()(ResponseWriter& w, const Request& r) const;

private:
    struct route {
        std::string pattern;
        std::vector<std::string> segments;  // for a subtree, without its final empty segment
        HandlerFunc handler;
    };

    std::vector<route> exact;
    std::vector<route> subtrees;  // longest first
};

// Serves h with prefix removed from Path, and from RawPath when that starts
// with it as well. A Path without the prefix gets a plain 404.
HandlerFunc StripPrefix(std::string prefix, HandlerFunc h);

// Answers with a redirect to url: Location, then for GET and HEAD without a
// Content-Type already set an HTML Content-Type, the status and, for GET, a
// short HTML link. Headers set before the call are kept.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace quorvel::http
