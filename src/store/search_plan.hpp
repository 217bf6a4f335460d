#pragma once

// A search compiled against the shape of a row's search text: the id, the
// place, the abuse type, the gender and the status, lower-cased and joined by
// single spaces. Past the id, each field takes one of a few vocabulary
// values, so wherever the search text lies in that line it pins each field it
// touches to a set of values: the search becomes a few patterns, each a set
// of values per field and at most one test of the id, and rows are matched by
// the index's per-value bitsets instead of being spelled out one by one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

// The coded fields in the order of the search text.
enum class Field : std::uint8_t { Location, AbuseType, Gender, Status };

inline constexpr std::size_t fieldCount = 4;

// How many values each field has, in Field order.
inline constexpr std::array<std::size_t, fieldCount> fieldSizes{119, 9, 4, 4};

// The row's field must take one of Values, or, when Invert is set, none of them.
struct FieldTest {
    Field Of = Field::Location;
    bool Invert = false;
    std::vector<std::uint8_t> Values;  // positions in the field's vocabulary
};

// The test a pattern makes of the row's id.
enum class IDTest : std::uint8_t { None, EndsWith, Contains };

// Rows that pass every field test and the id test.
struct SearchPattern {
    std::vector<FieldTest> Fields;
    IDTest ID = IDTest::None;
    std::string IDText;  // the id's end or part that ID looks for
};

// A row matches the search when it matches any of Patterns (none: no row).
struct SearchPlan {
    std::vector<SearchPattern> Patterns;
};

// The plan of a non-empty, lower-cased search text.
SearchPlan planSearch(std::string_view search);

// The folded values of field, in vocabulary order, as they stand in the search text.
const std::vector<std::string>& searchValues(Field field);

}  // namespace quorvel::store
