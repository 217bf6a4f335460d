#pragma once

// Which request the calling thread's connection is serving, so that http::ServeWithContext and
// ServeWithoutPrefix may change that one in place instead of copying it.

#include "http/request.hpp"

namespace quorvel::http::internal {

// Marks request as the one the calling thread serves while the object lives; the connection
// makes one around each call of its handler.
class Serving {
public:
    explicit Serving(Request& request);
    ~Serving();

    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

private:
    Request* previous;
};

// The request the calling thread's connection is serving; nullptr outside a Serving.
Request* Served();

}  // namespace quorvel::http::internal
