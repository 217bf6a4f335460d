#pragma once

// Filtering, ordering and paging of a listing.
//
// The dataset keeps its rows sorted by (RegisteredAt, Order), which is the
// stable time sort of the rows in row order, and indexed (listing_index.hpp),
// so a listing resolves its criteria against the vocabularies once and lets
// the index pick the page.

#include "models/filter.hpp"
#include "store/listing_select.hpp"

namespace quorvel::store {

struct Dataset;

// The rows of data that filter keeps, in listing order, paged.
Selection applyFilter(const Dataset& data, const models::RegistrationFilter& filter);

}  // namespace quorvel::store
