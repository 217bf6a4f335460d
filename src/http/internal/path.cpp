#include "http/internal/path.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::http::internal {

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        const std::size_t slash = std::min(path.find('/'), path.size());
        const std::string_view segment = path.substr(0, slash);
        path.remove_prefix(std::min(slash + 1, path.size()));
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    if (kept.empty())
        return "/";
    std::string cleaned;
    for (const auto& segment : kept) {
        cleaned += '/';
        cleaned += segment;
    }
    return cleaned;
}

}  // namespace quorvel::http::internal
