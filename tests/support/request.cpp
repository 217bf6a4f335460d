/*
 * Builds a test request from its parts, deriving the decoded path and the joined target from the
 * raw text.
 */
#include "support/request.hpp"

#include <boost/url/pct_string_view.hpp>

#include <utility>

namespace quorvel::support {

http::Request MakeRequest(std::string method, std::string rawPath, std::string rawQuery) {
    http::Request r;
    r.Method = std::move(method);
    const auto encoded = boost::urls::make_pct_string_view(rawPath);
    r.Path = encoded ? encoded->decode() : rawPath;
    // Moved only now, because the decoding and its fallback above still read rawPath.
    r.RawPath = std::move(rawPath);
    r.RawQuery = std::move(rawQuery);
    r.Target = r.RawPath + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
    return r;
}

}  // namespace quorvel::support
