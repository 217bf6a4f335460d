#pragma once

// What a listing reads from its query string and the paging links it answers with; the two
// halves of one query, kept together. Private to the handlers; declared here for its tests.
//
//   const models::RegistrationFilter filter = filterFromQuery(r);
//   w.Header().Set("Link", PagingLinks(r.RawPath, r.RawQuery, filter.Offset, filter.Limit, total));
//   // </demo/registrations?limit=50&offset=0>; rel="first", ...

#include "base/timefmt.hpp"
#include "http/request.hpp"
#include "models/filter.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::handlers {

// The listing criteria of a request's query string. Bad values are ignored, never reported.
models::RegistrationFilter filterFromQuery(const http::Request& r);

// value as a non-negative decimal integer; fallback when blank, malformed or negative.
std::int64_t queryInt(std::string_view value, std::int64_t fallback);

// value read as an input time (RFC 3339 or a date alone); nullopt when it is neither.
std::optional<base::Time> queryTime(std::string_view value);

// The Link field value for a listing at path with rawQuery, paged by limit
// (> 0) from offset over total matching rows: first, prev (when offset > 0),
// next (when rows follow the page) and last. Every query pair but offset is
// kept as sent; offset is set anew at the end.
std::string PagingLinks(std::string_view path, std::string_view rawQuery, std::int64_t offset,
                        std::int64_t limit, std::size_t total);

// A listing answer as written: the X-Total-Count value, the Link value (empty when the listing
// is not paged) and the body without its final line feed.
struct ListingAnswer {
    std::string TotalCount;
    std::string Link;
    std::shared_ptr<const std::string> Body;
};

// The answer this thread kept for the listing at path with rawQuery over the rows of version;
// nullptr when it kept none. Valid until the thread's next call of either function.
const ListingAnswer* FindListingAnswer(std::uint64_t version, std::string_view path,
                                       std::string_view rawQuery);

// Keeps answer for FindListingAnswer, in place of this thread's oldest one, unless its body or
// request target is too long to keep. Answers for any other version are let go first.
void KeepListingAnswer(std::uint64_t version, std::string_view path, std::string_view rawQuery,
                       ListingAnswer answer);

// How many answers the calling thread keeps.
std::size_t listingAnswersKept();

}  // namespace quorvel::handlers
