#include "store/filter.hpp"

#include "base/text.hpp"
#include "models/vocabularies.hpp"
#include "store/dataset.hpp"
#include "store/listing_select.hpp"
#include "store/search_plan.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvel::store {

namespace {

std::string fold(std::string_view text) {
    return base::ToLower(base::TrimSpace(text));
}

// The position of text in list, compared byte for byte.
template <class List>
std::optional<std::uint8_t> entryIn(const List& list, std::string_view text) {
    const auto at = std::find(list.begin(), list.end(), text);
    if (at == list.end())
        return std::nullopt;
    return static_cast<std::uint8_t>(at - list.begin());
}

// Resolves a criterion to the entry of list it names, leaving position empty
// for a blank one (any entry); false when it names none (no row). The lists'
// entries are lower-case, so a folded text that equals one in any letter
// case equals it byte for byte.
template <class List>
bool resolve(std::string_view text, const List& list, std::optional<std::uint8_t>& position) {
    const std::string folded = fold(text);
    if (folded.empty())
        return true;
    position = entryIn(list, folded);
    return position.has_value();
}

bool resolveLocation(std::string_view text, std::optional<std::uint8_t>& position) {
    if (fold(text).empty())
        return true;
    if (const auto entry = models::CanonicalLocation(text))
        position = entryIn(models::FaroeLocations, *entry);
    return position.has_value();
}

std::size_t clampCount(std::int64_t n) {
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

Selection applyFilter(const Dataset& data, const models::RegistrationFilter& filter) {
    ListingCriteria criteria;
    auto& values = criteria.Values;
    const auto slot = [&](Field f) -> std::optional<std::uint8_t>& {
        return values[static_cast<std::size_t>(f)];
    };
    // A criterion that names no entry of its list keeps no row.
    if (!resolveLocation(filter.Location, slot(Field::Location)) ||
        !resolve(filter.AbuseType, models::AbuseCategories, slot(Field::AbuseType)) ||
        !resolve(filter.Gender, models::Genders, slot(Field::Gender)) ||
        !resolve(filter.Status, models::Statuses, slot(Field::Status)))
        return {};

    SearchPlan plan;
    if (const std::string search = fold(filter.Search); !search.empty()) {
        plan = planSearch(search);
        if (plan.Patterns.empty())
            return {};
        criteria.Search = &plan;
    }
    if (filter.HasFrom)
        criteria.From = filter.From;
    if (filter.HasTo)
        criteria.To = filter.To;
    criteria.Offset = clampCount(filter.Offset);
    criteria.Limit = clampCount(filter.Limit);
    return selectRows(data.ByTime, criteria);
}

}  // namespace quorvel::store
