#pragma once

// Helpers shared by the store's sources; not part of its interface.

#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"
#include "store/memory.hpp"

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace quorvel::store {

// A draw below n (n >= 1), exactly uniform; see sample.cpp for the method,
// which with the seed fixes the sample.
std::uint64_t drawBelow(std::mt19937_64& gen, std::uint64_t n);

// An instant in [1988-01-01T00:00:00Z, 1991-12-31T23:59:59Z), whole seconds.
base::Time randomRegistrationTime(std::mt19937_64& gen);

// The base sample of count rows: the same values on every call, new ids.
std::vector<models::Registration> generateBaseDataset(std::int64_t count);

// The hash kept in Row::IDHash.
std::uint64_t hashID(std::string_view id);

// A row for record with the given rank, its JSON and instant made once.
Row makeRow(models::Registration record, std::int64_t order);

// The rows of data that filter keeps, in listing order, paged.
std::vector<const Row*> applyFilter(const Dataset& data, const models::RegistrationFilter& filter);

}  // namespace quorvel::store
