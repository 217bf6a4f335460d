// Reads arbitrary raw query strings. The pairs decoded must survive a round
// trip (encoded again and decoded, they come back the same), and the listing
// criteria must be the first value of each key, with page numbers that are
// never negative and date bounds at the dates given.

#include "base/timefmt.hpp"
#include "handlers/listing.hpp"
#include "http/query.hpp"
#include "http/request.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::fuzz {
namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

std::string encode(std::string_view text) {
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The value of text when it is a plain run of digits short enough for int64.
bool plainNumber(std::string_view text, std::int64_t& value) {
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

void checkPage(const http::Values& query, std::string_view key, std::int64_t got) {
    require(got >= 0);
    std::int64_t want = 0;
    if (plainNumber(query.Get(key), want))
        require(got == want);
}

// A bound is set only when its value reads as a time; a plain date is midnight UTC.
void checkTime(const http::Values& query, std::string_view key, bool has, base::Time got) {
    require(has || got == base::Time{});
    if (const auto date = base::ParseDate(query.Get(key)))
        require(has && got == *date);
}

void readQuery(std::string_view raw) {
    const http::Values query = http::ParseQuery(raw);
    const auto& pairs = query.Pairs();
    require(pairs.size() <= static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1);

    std::string again;
    for (const auto& [key, value] : pairs) {
        if (!again.empty())
            again += '&';
        again += encode(key);
        again += '=';
        again += encode(value);
    }
    // An empty key and value encode to "=", which is kept, so every pair returns.
    require(http::ParseQuery(again).Pairs() == pairs);

    http::Request r;
    r.RawQuery = std::string(raw);
    const models::RegistrationFilter filter = handlers::filterFromQuery(r);
    require(filter.Location == query.Get("location"));
    require(filter.AbuseType == query.Get("abuse_type"));
    require(filter.Gender == query.Get("gender"));
    require(filter.Status == query.Get("status"));
    require(filter.Search == query.Get("search"));
    checkPage(query, "limit", filter.Limit);
    checkPage(query, "offset", filter.Offset);
    checkTime(query, "from", filter.HasFrom, filter.From);
    checkTime(query, "to", filter.HasTo, filter.To);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::readQuery(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
