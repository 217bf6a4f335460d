#pragma once

// Form-encoded query strings ("a=1&b=two+words&b=%C3%B8"), decoded.
//
//   const http::Values q = http::ParseQuery(r.RawQuery);
//   if (q.Has("limit")) use(q.Get("limit"));

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

// The decoded key/value pairs of a query string, in order.
class Values {
public:
    // The first value of key, "" when absent.
    std::string_view Get(std::string_view key) const;

    // Whether any pair has key, even with an empty value.
    bool Has(std::string_view key) const;

    // Every pair in query order; repeated keys keep all their pairs.
    const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs; }

    friend Values ParseQuery(std::string_view rawQuery);

private:
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Decodes rawQuery (the text after "?"): pairs split at "&", key from value at
// the first "=", "+" read as a space and %XX escapes decoded. Pairs that cannot
// be decoded (a broken escape, or a ";" which some servers treat as "&") are
// left out rather than failing the whole query, so there is no error case.
Values ParseQuery(std::string_view rawQuery);

}  // namespace quorvel::http
