// Filtering, ordering and paging of a listing.
//
// The dataset keeps its rows sorted by (RegisteredAt, Order), which is the
// stable time sort of the rows in row order, so a listing is one pass in that
// order that stops as soon as the page is full.

#include "base/text.hpp"
#include "models/vocabularies.hpp"
#include "store/internal.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

namespace quorvel::store {

namespace {

// Criteria prepared once per listing. Stored genders, abuse types, statuses
// and places are entries of their lists, kept as positions in them; so each
// criterion is resolved to the one entry it can equal, and rows are compared
// by position without folding.
struct criteria {
    std::optional<std::uint8_t> location;
    std::optional<std::uint8_t> abuseType;
    std::optional<std::uint8_t> gender;
    std::optional<std::uint8_t> status;
    std::string search;           // lower-cased
    bool matchesNothing = false;  // a criterion names no entry of its list
    bool any = false;             // whether any row can be dropped
};

std::string fold(std::string_view text) {
    return base::ToLower(base::TrimSpace(text));
}

// The position of text in list, compared byte for byte.
template <class List>
std::optional<std::uint8_t> positionIn(const List& list, std::string_view text) {
    const auto at = std::find(list.begin(), list.end(), text);
    if (at == list.end())
        return std::nullopt;
    return static_cast<std::uint8_t>(at - list.begin());
}

// Resolves a folded criterion to the entry of list it names, leaving
// position empty for a blank one (any entry); false when it names none (no
// row). The lists' entries are lower-case, so a folded text that equals one
// in any letter case equals it byte for byte.
template <class List>
bool resolve(std::string_view text, const List& list, std::optional<std::uint8_t>& position) {
    const std::string folded = fold(text);
    if (folded.empty())
        return true;
    position = positionIn(list, folded);
    return position.has_value();
}

criteria prepare(const models::RegistrationFilter& filter) {
    criteria c;
    const std::string location = fold(filter.Location);
    if (!location.empty()) {
        const auto entry = models::CanonicalLocation(location);
        if (entry)
            c.location = positionIn(models::FaroeLocations, *entry);
        if (!c.location) {
            c.matchesNothing = true;
            return c;
        }
    }
    if (!resolve(filter.AbuseType, models::AbuseCategories, c.abuseType) ||
        !resolve(filter.Gender, models::Genders, c.gender) ||
        !resolve(filter.Status, models::Statuses, c.status)) {
        c.matchesNothing = true;
        return c;
    }
    c.search = fold(filter.Search);
    c.any = c.location || c.abuseType || c.gender || c.status || !c.search.empty() ||
            filter.HasFrom || filter.HasTo;
    return c;
}

// The place names lower-cased, made once: the search text needs them folded.
const std::array<std::string, models::FaroeLocations.size()>& foldedLocations() {
    static const auto folded = [] {
        std::array<std::string, models::FaroeLocations.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = base::ToLower(models::FaroeLocations[i]);
        return out;
    }();
    return folded;
}

// Whether row passes every test, in the order location, abuse type, gender,
// status, time range, search. text is scratch space for the search text.
bool keeps(const Row& row, const criteria& c, const models::RegistrationFilter& filter,
           std::string& text) {
    if (c.location && row.Location != *c.location)
        return false;
    if (c.abuseType && row.AbuseType != *c.abuseType)
        return false;
    if (c.gender && row.Gender != *c.gender)
        return false;
    if (c.status && row.Status != *c.status)
        return false;
    if (filter.HasFrom || filter.HasTo) {
        const auto at = row.At();
        if (!at)
            return false;
        if (filter.HasFrom && *at < filter.From)
            return false;
        if (filter.HasTo && *at > filter.To)
            return false;
    }
    if (!c.search.empty()) {
        // Ids and the coded fields are lower-case ASCII already; only the
        // place name needs folding.
        text.clear();
        text += row.IDText();
        text += ' ';
        text += foldedLocations()[row.Location];
        text += ' ';
        text += models::AbuseCategories[row.AbuseType];
        text += ' ';
        text += models::Genders[row.Gender];
        text += ' ';
        text += models::Statuses[row.Status];
        if (text.find(c.search) == std::string::npos)
            return false;
    }
    return true;
}

std::size_t clampCount(std::int64_t n) {
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

Selection applyFilter(const Dataset& data, const models::RegistrationFilter& filter) {
    const criteria c = prepare(filter);
    Selection selected;
    std::vector<const Row*>& kept = selected.Rows;
    if (c.matchesNothing)
        return selected;

    const std::size_t offset = clampCount(filter.Offset);
    const std::size_t limit =
        filter.Limit > 0 ? clampCount(filter.Limit) : std::numeric_limits<std::size_t>::max();
    const RowSequence<const Row*>& rows = data.ByTime;

    if (!c.any) {
        // Every row is kept, so the page is a plain slice of the time order.
        selected.Total = rows.Size();
        if (offset >= rows.Size())
            return selected;
        const std::size_t take = std::min(limit, rows.Size() - offset);
        if (offset == 0 && take == rows.Size()) {
            selected.Whole = true;
            return selected;
        }
        kept.reserve(take);
        auto it = rows.At(offset);
        for (std::size_t i = 0; i < take; ++i, ++it)
            kept.push_back(&*it);
        return selected;
    }

    // A full listing grows as rows are kept rather than reserving for rows
    // that may all be dropped.
    if (limit != std::numeric_limits<std::size_t>::max())
        kept.reserve(std::min(limit, rows.Size()));
    std::string text;
    std::size_t skipped = 0;
    // The pass goes on past a full page, counting what the filter keeps, so
    // that the total needs no second walk over the rows.
    for (const Row& row : rows) {
        if (!keeps(row, c, filter, text))
            continue;
        ++selected.Total;
        if (skipped < offset) {
            ++skipped;
            continue;
        }
        if (kept.size() < limit)
            kept.push_back(&row);
    }
    return selected;
}

}  // namespace quorvel::store
