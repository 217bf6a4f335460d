#pragma once

// An incoming request as handlers see it: a plain value. A wrapper that passes
// it on with a field changed uses http/derive.hpp (ServeWithContext), which
// spares the server's request a copy.

#include "http/context.hpp"
#include "http/header.hpp"

#include <string>

namespace quorvel::http {

struct Request {
    std::string Method;      // exactly as sent: "get" is not "GET"
    std::string Target;      // the request target as sent, e.g. "/a%2Fb?x=1"
    std::string Proto;       // "HTTP/1.1" or "HTTP/1.0"
    std::string Path;        // the path, fully percent-decoded
    std::string RawPath;     // the path as sent, still encoded
    std::string RawQuery;    // the text after "?", undecoded, without the "?"
    std::string Host;        // the Host header (or the target's authority)
    http::Header Header;     // request fields in arrival order
    std::string Body;        // the whole body (the server caps its size)
    std::string RemoteAddr;  // peer address as "ip:port"
    http::Context Context;
};

}  // namespace quorvel::http
