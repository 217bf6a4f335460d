#include "http/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <optional>

namespace quorvel::http {

namespace urls = boost::urls;

namespace {

// The form-decoded text, or nullopt when an escape is broken ("%zz", "%4").
std::optional<std::string> formDecode(std::string_view text) {
    const auto encoded = urls::make_pct_string_view(text);
    if (!encoded)
        return std::nullopt;
    return encoded->decode(urls::encoding_opts(/*space_as_plus=*/true));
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

Values ParseQuery(std::string_view rawQuery) {
    Values values;
    while (!rawQuery.empty()) {
        const std::size_t amp = rawQuery.find('&');
        const std::string_view piece = rawQuery.substr(0, amp);
        rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
        // ";" once separated pairs too; taking it either way lets a proxy and
        // this service read different parameters, so such a pair is dropped.
        if (piece.empty() || piece.find(';') != std::string_view::npos)
            continue;
        const std::size_t eq = piece.find('=');
        auto key = formDecode(piece.substr(0, eq));
        auto value =
            formDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        if (!key || !value)
            continue;
        values.pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return values;
}

}  // namespace quorvel::http
