/*
 * Builds the Link header value that lets a client walk a paged listing. PagingLinks strips the old
 * offset from the query once, then appendLink adds each link with its own offset to one string.
 */
#include "handlers/paging.hpp"

#include "http/query.hpp"

#include <algorithm>

namespace quorvel::handlers {

namespace {

// The query without its offset pairs, as sent, ready for "offset=" to follow.
std::string queryWithoutOffset(std::string_view rawQuery) {
    std::string kept;
    while (!rawQuery.empty()) {
        const auto amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        // Without the npos case, amp + 1 would wrap to 0 on the last pair and the loop would never
        // end.
        rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
        if (pair.empty())
            continue;
        // Decoded as the listing decodes it, so "%6Fffset=" is an offset too;
        // a key without escapes is compared as it stands.
        const std::string_view key = pair.substr(0, pair.find('='));
        const bool escaped = key.find_first_of("%+") != std::string_view::npos;
        if (escaped ? http::ParseQuery(pair).Has("offset") : key == "offset")
            continue;
        kept += pair;
        kept += '&';
    }
    return kept;
}

void appendLink(std::string& out, std::string_view path, std::string_view query,
                std::int64_t offset, std::string_view rel) {
    // Links are separated by what out already holds, so it must start empty.
    if (!out.empty())
        out += ", ";
    out += '<';
    out += path;
    out += '?';
    out += query;
    out += "offset=";
    out += std::to_string(offset);
    out += ">; rel=\"";
    out += rel;
    out += '"';
}

}  // namespace

std::string PagingLinks(std::string_view path, std::string_view rawQuery, std::int64_t offset,
                        std::int64_t limit, std::size_t total) {
    const std::string query = queryWithoutOffset(rawQuery);
    const auto rows = static_cast<std::int64_t>(total);
    // Integer division rounds down to a page start, so limit must not be zero: 546 rows by 50 give
    // 500, and 500 rows give 450, not an empty page at 500.
    const std::int64_t last = rows == 0 ? 0 : (rows - 1) / limit * limit;
    std::string links;
    links.reserve(4 * (path.size() + query.size() + 48));
    appendLink(links, path, query, 0, "first");
    // An offset past the end steps back from the row count: 600 over 546 rows by 50 gives 496.
    // Offset 20 gives 0, not -30.
    if (offset > 0)
        appendLink(links, path, query, std::max<std::int64_t>(0, std::min(offset, rows) - limit),
                   "prev");
    if (offset + limit < rows)
        appendLink(links, path, query, offset + limit, "next");
    appendLink(links, path, query, last, "last");
    return links;
}

}  // namespace quorvel::handlers
