#include "handlers/listing.hpp"

#include "base/numbers.hpp"
#include "base/text.hpp"
#include "http/query.hpp"
#include "models/registration.hpp"

#include <algorithm>
#include <array>

namespace quorvel::handlers {

namespace {

// The query without its offset pairs, as sent, ready for "offset=" to follow.
std::string queryWithoutOffset(std::string_view rawQuery) {
    std::string kept;
    for (std::string_view pair; !(pair = http::NextQueryPair(rawQuery)).empty();) {
        // Read as the listing reads it, so "%6Fffset=" is an offset too.
        if (http::QueryPairHasKey(pair, "offset"))
            continue;
        kept += pair;
        kept += '&';
    }
    return kept;
}

void appendLink(std::string& out, std::string_view path, std::string_view query,
                std::int64_t offset, std::string_view rel) {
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

// Paged listings are read again and again with the same few queries (a page, the next page)
// until a write; a thread keeps its last few answers so that a repeated one is not filtered,
// assembled and linked again. Bounded in count and size, and only for one version of the rows.
constexpr std::size_t answersKept = 8;
// Kept bodies stay below the size from which the server sends a shared body from a file of its
// own, so that keeping an answer never costs a file per page, nor a page more than 10 KB.
constexpr std::size_t keptBodyAtMost = 10000;
constexpr std::size_t keptTargetAtMost = 512;

struct keptAnswer {
    std::string Path;
    std::string RawQuery;
    ListingAnswer Answer;
};

struct keptAnswers {
    std::uint64_t version = 0;  // of every kept answer's rows
    std::array<keptAnswer, answersKept> answers;
    std::size_t next = 0;  // the slot the next answer takes

    void forgetAll(std::uint64_t newVersion) {
        answers = {};
        next = 0;
        version = newVersion;
    }
};

thread_local keptAnswers kept;

}  // namespace

const ListingAnswer* FindListingAnswer(std::uint64_t version, std::string_view path,
                                       std::string_view rawQuery) {
    if (version != kept.version)
        return nullptr;
    for (const keptAnswer& k : kept.answers) {
        if (k.Answer.Body && k.Path == path && k.RawQuery == rawQuery)
            return &k.Answer;
    }
    return nullptr;
}

void KeepListingAnswer(std::uint64_t version, std::string_view path, std::string_view rawQuery,
                       ListingAnswer answer) {
    if (!answer.Body || answer.Body->size() > keptBodyAtMost ||
        path.size() + rawQuery.size() > keptTargetAtMost)
        return;
    if (version != kept.version)
        kept.forgetAll(version);
    keptAnswer& slot = kept.answers[kept.next];
    slot.Path.assign(path);
    slot.RawQuery.assign(rawQuery);
    slot.Answer = std::move(answer);
    kept.next = (kept.next + 1) % kept.answers.size();
}

std::size_t listingAnswersKept() {
    return static_cast<std::size_t>(
        std::count_if(kept.answers.begin(), kept.answers.end(),
                      [](const keptAnswer& k) { return k.Answer.Body; }));
}

std::int64_t queryInt(std::string_view value, std::int64_t fallback) {
    value = base::TrimSpace(value);
    const auto parsed = base::ParseInt64(value);
    if (!parsed || *parsed < 0)
        return fallback;
    return *parsed;
}

std::optional<base::Time> queryTime(std::string_view value) {
    auto parsed = models::ParseInputTime(value);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

models::RegistrationFilter filterFromQuery(const http::Request& r) {
    const http::Values query = http::ParseQuery(r.RawQuery);
    models::RegistrationFilter filter{
        .Location = std::string(query.Get("location")),
        .AbuseType = std::string(query.Get("abuse_type")),
        .Gender = std::string(query.Get("gender")),
        .Status = std::string(query.Get("status")),
        .Search = std::string(query.Get("search")),
        .Limit = queryInt(query.Get("limit"), 0),
        .Offset = queryInt(query.Get("offset"), 0),
    };
    if (const auto from = queryTime(query.Get("from"))) {
        filter.From = *from;
        filter.HasFrom = true;
    }
    if (const auto to = queryTime(query.Get("to"))) {
        filter.To = *to;
        filter.HasTo = true;
    }
    return filter;
}

std::string PagingLinks(std::string_view path, std::string_view rawQuery, std::int64_t offset,
                        std::int64_t limit, std::size_t total) {
    const std::string query = queryWithoutOffset(rawQuery);
    const auto rows = static_cast<std::int64_t>(total);
    const std::int64_t last = rows == 0 ? 0 : (rows - 1) / limit * limit;
    std::string links;
    links.reserve(4 * (path.size() + query.size() + 48));
    appendLink(links, path, query, 0, "first");
    if (offset > 0)
        appendLink(links, path, query, std::max<std::int64_t>(0, std::min(offset, rows) - limit),
                   "prev");
    if (offset + limit < rows)
        appendLink(links, path, query, offset + limit, "next");
    appendLink(links, path, query, last, "last");
    return links;
}

}  // namespace quorvel::handlers
