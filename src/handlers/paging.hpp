#pragma once

// The paging headers of the listings: how many rows matched, and links to the
// first, previous, next and last page of the same query.
//
//   X-Total-Count: 546
//   Link: </demo/registrations?limit=50&offset=0>; rel="first", ...

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::handlers {

// The Link field value for a listing at path with rawQuery, paged by limit
// (> 0) from offset over total matching rows: first, prev (when offset > 0),
// next (when rows follow the page) and last. Every query pair but offset is
// kept as sent; offset is set anew at the end.
std::string PagingLinks(std::string_view path, std::string_view rawQuery, std::int64_t offset,
                        std::int64_t limit, std::size_t total);

}  // namespace quorvel::handlers
