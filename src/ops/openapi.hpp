#pragma once

// The OpenAPI 3.1 description of the service's main listener, made by walking
// the rows of the route table (each method's roles, summary, answers and the
// texts they carry) and the vocabularies the server itself uses: every route
// and method, the query parameters, the bodies as JSON Schemas, each status
// with its message, the bearer scheme and the roles.
//
//   auto document = ops::OpenAPIDocument(routes::Table, ops::Rows::Shared);
//   if (!document) base::Fatalf("...: %v", document.error());

#include "base/error.hpp"
#include "routes/route.hpp"

#include <span>
#include <string>

namespace quorvel::ops {

// Whose rows the described service serves: its own, or rows shared through
// a database (DATABASE_URL), which adds the answers marked SharedRowsOnly.
enum class Rows { Own, Shared };

// The document as indented JSON with a final line feed, the same bytes for
// the same table and rows. Error: the table fails routes::CheckTable (its
// message).
base::Result<std::string> OpenAPIDocument(std::span<const routes::Route> table,
                                          Rows rows = Rows::Own);

}  // namespace quorvel::ops
