/*
 * Rebuilds a path segment by segment, writing a slash before each one kept, so "/a/./b/../c/"
 * grows as "/a", "/a/b", "/a", "/a/c".
 */
#include "http/internal/path.hpp"

#include <algorithm>

namespace quorvel::http::internal {

std::string cleanPath(std::string_view path) {
    std::string cleaned;
    cleaned.reserve(path.size() + 1);
    while (!path.empty()) {
        const std::size_t slash = std::min(path.find('/'), path.size());
        const std::string_view segment = path.substr(0, slash);
        // The last segment may have no slash after it; the min keeps the removal within the view
        // and ends the loop.
        path.remove_prefix(std::min(slash + 1, path.size()));
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            // Back to the slash before the last segment kept; nothing above the root.
            cleaned.erase(std::min(cleaned.rfind('/'), cleaned.size()));
            continue;
        }
        cleaned += '/';
        cleaned += segment;
    }
    if (cleaned.empty())
        return "/";
    return cleaned;
}

}  // namespace quorvel::http::internal
