// Where a search text can lie in a row's search text
//
//     <id> <place> <abuse type> <gender> <status>
//
// A match starts in one segment (or on the space after it) and either ends
// in that segment or runs on over the following space into the next ones,
// taking each middle segment whole. The id has no spaces, so a match that
// starts in the id leaves it at the search's first space. Each such reading
// of the search fixes a set of values for the fields it touches.

#include "store/search_plan.hpp"

#include "base/text.hpp"
#include "models/vocabularies.hpp"

#include <bitset>
#include <optional>

namespace quorvel::store {

namespace {

constexpr std::size_t idSize = 36;

using ValueSet = std::bitset<128>;

static_assert(fieldSizes[0] <= 128);

// The part of a pattern built so far: a value set per field (nullopt: any).
struct partial {
    std::array<std::optional<ValueSet>, fieldCount> fields;
    IDTest id = IDTest::None;
    std::string idText;
};

template <class List>
std::vector<std::string> folded(const List& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const std::string_view entry : list)
        out.push_back(base::ToLower(entry));
    return out;
}

bool isIDChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
}

// Whether text can be part of a stored id, which is lower-case hexadecimal
// digits and dashes.
bool couldBeInID(std::string_view text) {
    if (text.size() > idSize)
        return false;
    for (const char c : text) {
        if (!isIDChar(c))
            return false;
    }
    return true;
}

template <class Keep>
ValueSet valuesWhere(Field field, const Keep& keep) {
    ValueSet set;
    const auto& values = searchValues(field);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (keep(std::string_view(values[i])))
            set.set(i);
    }
    return set;
}

SearchPattern finish(const partial& p) {
    SearchPattern pattern{.ID = p.id, .IDText = p.idText};
    for (std::size_t f = 0; f < fieldCount; ++f) {
        if (!p.fields[f])
            continue;
        const ValueSet& set = *p.fields[f];
        const std::size_t size = fieldSizes[f];
        if (set.count() == size)
            continue;  // every value: no test
        // The shorter list of the two: the values, or the values left out.
        FieldTest test{.Of = static_cast<Field>(f), .Invert = set.count() * 2 > size};
        for (std::size_t i = 0; i < size; ++i) {
            if (set.test(i) != test.Invert)
                test.Values.push_back(static_cast<std::uint8_t>(i));
        }
        pattern.Fields.push_back(std::move(test));
    }
    return pattern;
}

// Adds the patterns in which rest, the remainder of the search, starts at the
// beginning of field f and runs to its end.
void continueAt(std::size_t f, std::string_view rest, const partial& before,
                std::vector<SearchPattern>& out) {
    if (f == fieldCount)
        return;
    const Field field = static_cast<Field>(f);
    // The match ends inside this field.
    const ValueSet ends =
        valuesWhere(field, [&](std::string_view v) { return v.starts_with(rest); });
    if (ends.any()) {
        partial p = before;
        p.fields[f] = ends;
        out.push_back(finish(p));
    }
    // The match takes this field whole and crosses the space after it.
    const auto& values = searchValues(field);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string_view v = values[i];
        if (rest.size() > v.size() && rest.starts_with(v) && rest[v.size()] == ' ') {
            partial p = before;
            p.fields[f] = ValueSet().set(i);
            continueAt(f + 1, rest.substr(v.size() + 1), p, out);
        }
    }
}

}  // namespace

const std::vector<std::string>& searchValues(Field field) {
    static const std::array<std::vector<std::string>, fieldCount> values{
        folded(models::FaroeLocations),
        folded(models::AbuseCategories),
        folded(models::Genders),
        folded(models::Statuses),
    };
    return values[static_cast<std::size_t>(field)];
}

SearchPlan planSearch(std::string_view search) {
    SearchPlan plan;
    std::vector<SearchPattern>& out = plan.Patterns;

    // Starting in the id: all of it inside the id, or the id's end up to the
    // first space and the rest from the place on.
    if (couldBeInID(search))
        out.push_back({.ID = IDTest::Contains, .IDText = std::string(search)});
    const std::size_t space = search.find(' ');
    if (space != std::string_view::npos && couldBeInID(search.substr(0, space))) {
        partial p;
        if (space > 0) {
            p.id = IDTest::EndsWith;
            p.idText = std::string(search.substr(0, space));
        }
        continueAt(0, search.substr(space + 1), p, out);
    }

    // Starting in a field: all of it inside the field, or the field's end up
    // to a space of the search and the rest from the next field on.
    for (std::size_t f = 0; f < fieldCount; ++f) {
        const Field field = static_cast<Field>(f);
        const ValueSet within = valuesWhere(
            field, [&](std::string_view v) { return v.find(search) != std::string_view::npos; });
        if (within.any()) {
            partial p;
            p.fields[f] = within;
            out.push_back(finish(p));
        }
        for (std::size_t k = 0; k < search.size(); ++k) {
            if (search[k] != ' ')
                continue;
            const std::string_view head = search.substr(0, k);
            const ValueSet ends =
                valuesWhere(field, [&](std::string_view v) { return v.ends_with(head); });
            if (ends.none())
                continue;
            partial p;
            p.fields[f] = ends;
            continueAt(f + 1, search.substr(k + 1), p, out);
        }
    }
    return plan;
}

}  // namespace quorvel::store
