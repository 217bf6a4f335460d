#pragma once

// Request targets split into path and query, and form-encoded query strings
// ("a=1&b=two+words&b=%C3%B8") decoded.
//
//   const auto parts = http::SplitTarget("/demo/registrations?location=%zz&gender=female");
//   if (!parts) return badRequest();                // only a bad path gets here
//   const http::Values q = http::ParseQuery(parts->RawQuery);
//   if (q.Has("gender")) use(q.Get("gender"));      // "location" was skipped
//
// The pairs can also be had as sent, one at a time (NextQueryPair), to rewrite
// a query without decoding and encoding it again.

#include <optional>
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

// The parts of a request target that a handler sees.
struct TargetParts {
    std::string Path;      // the path, fully percent-decoded
    std::string RawPath;   // the path as sent, still encoded
    std::string RawQuery;  // everything after the first "?", as sent; "" when there is none
    std::string Host;      // the authority of an absolute-form target; "" for origin form

    bool operator==(const TargetParts&) const = default;
};

// Splits target at its first "?" and checks only what comes before it: a path
// in origin form ("/a%2Fb"), or a whole URI without its query in absolute form
// ("http://host:8080/a"). nullopt when that part does not parse, such as a
// broken escape in the path. The query is handed back untouched, whatever it
// holds, for ParseQuery to skip what it cannot decode. The targets "*" and a
// CONNECT's authority are not split here.
std::optional<TargetParts> SplitTarget(std::string_view target);

// SplitTarget into parts that are reused from call to call, so that their
// buffers are kept; false when the target is malformed (parts then unspecified).
bool SplitTarget(std::string_view target, TargetParts& into);

// Decodes rawQuery (the text after "?"): pairs split at "&", key from value at
// the first "=", "+" read as a space and %XX escapes decoded. Pairs that cannot
// be decoded (a broken escape, or a ";" which some servers treat as "&") are
// left out rather than failing the whole query, so there is no error case.
Values ParseQuery(std::string_view rawQuery);

// Takes the next pair off the front of rawQuery and returns it as sent, still
// encoded: the text up to the next "&", empty pieces skipped; "" once rawQuery
// is used up. ParseQuery splits the query this way, so a caller that rewrites
// a query pair by pair sees the pairs ParseQuery decodes.
//
//   for (std::string_view pair; !(pair = http::NextQueryPair(rest)).empty();) ...
std::string_view NextQueryPair(std::string_view& rawQuery);

// Whether ParseQuery reads pair, one piece from NextQueryPair, as a pair of
// key: "%6Fffset=1" is one of "offset"; a pair ParseQuery leaves out is none.
bool QueryPairHasKey(std::string_view pair, std::string_view key);

}  // namespace quorvel::http
