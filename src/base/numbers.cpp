#include "base/numbers.hpp"

#include <charconv>

namespace quorvel::base {

std::optional<std::int64_t> ParseInt64(std::string_view text) {
    // from_chars takes a leading "-" but not "+"; a "+" must be followed by a digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end)
        return std::nullopt;
    return value;
}

}  // namespace quorvel::base
