#pragma once

// The OpenAPI 3.1 description of the service's main listener, made from the
// route table, the permission table and the vocabularies the server itself
// uses: every route and method, the query parameters, the bodies as JSON
// Schemas, each status with its message, the bearer scheme and the roles.
//
//   auto document = ops::OpenAPIDocument(routes::Table);
//   if (!document) base::Fatalf("...: %v", document.error());

#include "base/error.hpp"
#include "routes/routes.hpp"

#include <span>
#include <string>

namespace quorvel::ops {

// The document as indented JSON with a final line feed, the same bytes for
// the same table. Error when a route, or a method a route serves, has no
// description, naming it: "no description for GET /health".
base::Result<std::string> OpenAPIDocument(std::span<const routes::Route> table);

}  // namespace quorvel::ops
