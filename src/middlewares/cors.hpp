#pragma once

#include "http/handler.hpp"

namespace quorvel::middlewares {

// Adds the cross-origin headers to every answer and answers OPTIONS itself with 204,
// before routing and authentication; every other request goes on to next.
http::HandlerFunc CORS(http::HandlerFunc next);

}  // namespace quorvel::middlewares
