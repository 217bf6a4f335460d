#include "http/internal/serving.hpp"

namespace quorvel::http::internal {

namespace {

// The request this thread's connection is handing to its handler.
thread_local Request* served = nullptr;

}  // namespace

Serving::Serving(Request& request)
    : previous(served) {
    served = &request;
}

Serving::~Serving() {
    served = previous;
}

Request* Served() {
    return served;
}

}  // namespace quorvel::http::internal
