#include "http/query.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <optional>

namespace quorvel::http {

namespace urls = boost::urls;

namespace {

// The characters of a path that holds no escape: such a path is its own decoding.
constexpr urls::grammar::lut_chars plainPathChars = urls::pchars + "/";

// Whether target, an origin-form path, needs no parsing: the common case, which skips
// Boost.URL. A path starting "//" is left to it.
bool plainPath(std::string_view path) {
    return path.starts_with('/') && !path.starts_with("//") &&
           std::all_of(path.begin(), path.end(), [](char c) { return plainPathChars(c); });
}

// "+" is a space in a form-encoded query.
urls::encoding_opts formEncoding() {
    return urls::encoding_opts(/*space_as_plus=*/true);
}

// One piece of a query split at its first "=", still encoded; nullopt for a
// piece that ParseQuery leaves out.
std::optional<std::pair<urls::pct_string_view, urls::pct_string_view>> readablePair(
    std::string_view piece) {
    // ";" once separated pairs too; taking it either way lets a proxy and this
    // service read different parameters, so such a pair is dropped.
    if (piece.find(';') != std::string_view::npos)
        return std::nullopt;
    const std::size_t eq = piece.find('=');
    const auto key = urls::make_pct_string_view(piece.substr(0, eq));
    const auto value = urls::make_pct_string_view(
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // A broken escape ("%zz", "%4") cannot be decoded.
    if (!key || !value)
        return std::nullopt;
    return std::pair{*key, *value};
}

}  // namespace

bool SplitTarget(std::string_view target, TargetParts& into) {
    const std::size_t question = target.find('?');
    into.RawQuery.clear();
    into.Host.clear();
    if (question != std::string_view::npos)
        into.RawQuery.assign(target.substr(question + 1));
    // The query never reaches Boost.URL, which would refuse the whole target
    // for one bad escape in it.
    const std::string_view beforeQuery = target.substr(0, question);
    const bool originForm = beforeQuery.starts_with('/');
    if (plainPath(beforeQuery)) {
        into.RawPath.assign(beforeQuery);
        into.Path.assign(beforeQuery);
        return true;
    }
    const auto url =
        originForm ? urls::parse_origin_form(beforeQuery) : urls::parse_uri(beforeQuery);
    if (!url)
        return false;
    const urls::pct_string_view encoded = url->encoded_path();
    into.RawPath.assign(encoded.data(), encoded.size());
    if (encoded.find('%') == std::string_view::npos)
        into.Path.assign(encoded.data(), encoded.size());
    else
        encoded.decode({}, urls::string_token::assign_to(into.Path));
    if (!originForm)
        into.Host.assign(url->encoded_host_and_port());
    return true;
}

std::optional<TargetParts> SplitTarget(std::string_view target) {
    TargetParts parts;
    if (!SplitTarget(target, parts))
        return std::nullopt;
    return parts;
}

std::string_view Values::Get(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key)
            return v;
    }
    return {};
}

bool Values::Has(std::string_view key) const {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
}

std::string_view NextQueryPair(std::string_view& rawQuery) {
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view piece = rawQuery.substr(0, amp);
        rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
        if (!piece.empty())
            return piece;
    }
    return {};
}

Values ParseQuery(std::string_view rawQuery) {
    Values values;
    for (std::string_view piece; !(piece = NextQueryPair(rawQuery)).empty();) {
        if (const auto pair = readablePair(piece))
            values.pairs.emplace_back(pair->first.decode(formEncoding()),
                                      pair->second.decode(formEncoding()));
    }
    return values;
}

bool QueryPairHasKey(std::string_view pair, std::string_view key) {
    const auto readable = readablePair(pair);
    return readable && urls::decode_view(readable->first, formEncoding()) == key;
}

}  // namespace quorvel::http
