#pragma once

// How the listing index picks a listing's rows. A time range is a range of
// positions found by binary search; the field criteria and a search (see
// search_plan.hpp) are bitset operations a word at a time; a page's total is
// counted with popcount and its offset reached by counting whole chunks.
// Only identifiers are ever compared text by text, and only when the search
// could lie in one (id_trigrams.hpp).

#include "base/timefmt.hpp"
#include "store/listing_index.hpp"
#include "store/row.hpp"
#include "store/search_plan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::store {

// The rows a listing selected, in listing order, paged.
struct Selection {
    std::vector<const Row*> Rows;  // empty when Whole
    bool Whole = false;            // every row of the index, in its order
    std::size_t Total = 0;         // rows the criteria keep, before offset and limit
};

// What a listing keeps, resolved against the vocabularies.
struct ListingCriteria {
    std::array<std::optional<std::uint8_t>, fieldCount> Values;  // by Field; nullopt: any
    const SearchPlan* Search = nullptr;                          // nullptr: no search
    std::optional<base::Time> From;                              // inclusive bounds
    std::optional<base::Time> To;
    std::size_t Offset = 0;
    std::size_t Limit = 0;  // 0: no limit
};

// The rows of index that criteria keep, in listing order, paged.
Selection selectRows(const ListingIndex& index, const ListingCriteria& criteria);

}  // namespace quorvel::store
