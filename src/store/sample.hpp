#pragma once

// The sample a store starts from and resets to: the same values in every
// process for a given size, each row with a new identifier, built on several
// threads when it is large.

#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "store/listing_index.hpp"
#include "store/row.hpp"

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Dataset;

// The dataset of a fresh sample of count rows: rows, both orders and every
// row's JSON. Reset times and version are left unset.
std::shared_ptr<Dataset> buildSample(std::int64_t count);

// The listing order of rows, ties in row order (rows stand in Order), built
// in parallel slices like a sample's.
ListingIndex listingOf(std::span<const Row> rows);

// Appends the JSON of a stored row with identifier id, as json::Append writes
// its record: its fields in order, compactly, from the vocabularies' encodings.
// id must need no escaping, and registeredAt, when given, be the stored text
// of row.Seconds (else it is written from them).
void appendStoredJSON(std::string& out, const Row& row, std::string_view id,
                      std::string_view registeredAt);

// A draw below n (n >= 1), exactly uniform; see sample.cpp for the method,
// which with the seed fixes the sample.
std::uint64_t drawBelow(std::mt19937_64& gen, std::uint64_t n);

// An instant in [1988-01-01T00:00:00Z, 1991-12-31T23:59:59Z), whole seconds.
base::Time randomRegistrationTime(std::mt19937_64& gen);

// The base sample of count rows: the same values on every call, new ids.
std::vector<models::Registration> generateBaseDataset(std::int64_t count);

}  // namespace quorvel::store
