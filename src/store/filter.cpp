// Filtering, ordering and paging of a listing.
//
// The dataset keeps its rows sorted by (RegisteredAt, Order), which is the
// stable time sort of the rows in row order, so a listing is one pass in that
// order that stops as soon as the page is full.

#include "base/text.hpp"
#include "models/vocabularies.hpp"
#include "store/internal.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace quorvel::store {

namespace {

// Criteria prepared once per listing. Stored genders, abuse types and
// statuses are list entries, which are lower-case ASCII, and a stored
// location is a list entry too; so each criterion is resolved to the one
// entry it can equal, and rows are compared byte for byte without folding.
struct criteria {
    std::string location;  // the entry as the list spells it
    std::string abuseType;
    std::string gender;
    std::string status;
    std::string search;           // lower-cased
    bool matchesNothing = false;  // a criterion names no entry of its list
    bool any = false;             // whether any row can be dropped
};

std::string fold(std::string_view text) {
    return base::ToLower(base::TrimSpace(text));
}

// The folded criterion, or nullopt when it names no entry of list (and so
// keeps no row).
template <class List>
std::optional<std::string> resolve(std::string_view text, const List& list) {
    std::string folded = fold(text);
    if (!folded.empty() && !models::ContainsFold(list, folded))
        return std::nullopt;
    return folded;
}

criteria prepare(const models::RegistrationFilter& filter) {
    criteria c;
    const std::string location = fold(filter.Location);
    if (!location.empty()) {
        const auto entry = models::CanonicalLocation(location);
        if (!entry)
            c.matchesNothing = true;
        else
            c.location = *entry;
    }
    auto abuseType = resolve(filter.AbuseType, models::AbuseCategories);
    auto gender = resolve(filter.Gender, models::Genders);
    auto status = resolve(filter.Status, models::Statuses);
    if (!abuseType || !gender || !status) {
        c.matchesNothing = true;
        return c;
    }
    c.abuseType = std::move(*abuseType);
    c.gender = std::move(*gender);
    c.status = std::move(*status);
    c.search = fold(filter.Search);
    c.any = !c.location.empty() || !c.abuseType.empty() || !c.gender.empty() || !c.status.empty() ||
            !c.search.empty() || filter.HasFrom || filter.HasTo;
    return c;
}

// Whether row passes every test, in the order location, abuse type, gender,
// status, time range, search. text is scratch space for the search text.
bool keeps(const Row& row, const criteria& c, const models::RegistrationFilter& filter,
           std::string& text) {
    const models::Registration& r = row.Record;
    if (!c.location.empty() && r.Location != c.location)
        return false;
    if (!c.abuseType.empty() && r.AbuseType != c.abuseType)
        return false;
    if (!c.gender.empty() && r.Gender != c.gender)
        return false;
    if (!c.status.empty() && r.Status != c.status)
        return false;
    if (filter.HasFrom || filter.HasTo) {
        if (!row.At)
            return false;
        if (filter.HasFrom && *row.At < filter.From)
            return false;
        if (filter.HasTo && *row.At > filter.To)
            return false;
    }
    if (!c.search.empty()) {
        // Ids and the coded fields are lower-case ASCII already; only the
        // place name needs folding.
        text.clear();
        text += r.ID;
        text += ' ';
        base::AppendLower(text, r.Location);
        text += ' ';
        text += r.AbuseType;
        text += ' ';
        text += r.Gender;
        text += ' ';
        text += r.Status;
        if (text.find(c.search) == std::string::npos)
            return false;
    }
    return true;
}

std::size_t clampCount(std::int64_t n) {
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::vector<const Row*> applyFilter(const Dataset& data, const models::RegistrationFilter& filter) {
    const criteria c = prepare(filter);
    std::vector<const Row*> kept;
    if (c.matchesNothing)
        return kept;

    const std::size_t offset = clampCount(filter.Offset);
    const std::size_t limit =
        filter.Limit > 0 ? clampCount(filter.Limit) : std::numeric_limits<std::size_t>::max();
    const RowSequence& rows = data.ByTime;

    if (!c.any) {
        // Every row is kept, so the page is a plain slice of the time order.
        if (offset >= rows.Size())
            return kept;
        const std::size_t take = std::min(limit, rows.Size() - offset);
        kept.reserve(take);
        auto it = rows.At(offset);
        for (std::size_t i = 0; i < take; ++i, ++it)
            kept.push_back(&*it);
        return kept;
    }

    // A full listing grows as rows are kept rather than reserving for rows
    // that may all be dropped.
    if (limit != std::numeric_limits<std::size_t>::max())
        kept.reserve(std::min(limit, rows.Size()));
    std::string text;
    std::size_t skipped = 0;
    for (const Row& row : rows) {
        if (!keeps(row, c, filter, text))
            continue;
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        kept.push_back(&row);
        if (kept.size() == limit)
            break;
    }
    return kept;
}

}  // namespace quorvel::store
