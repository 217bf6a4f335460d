#pragma once

// The store's own types and helpers, shared by its sources and its tests; not
// part of its interface.
//
// A dataset is one immutable version of the rows. It holds them twice, in row
// order (row_sequence.hpp) and in listing order with the index that filters
// them (listing_index.hpp), as chunked sequences that later versions share.
// The rows themselves are compact (row.hpp); each row's JSON, made once, is
// what listings and single-row reads send.

#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"
#include "store/listing_index.hpp"
#include "store/memory.hpp"
#include "store/replica.hpp"
#include "store/row.hpp"
#include "store/row_sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quorvel::store {

// The whole listing of a dataset as one JSON array, encoded by the first
// reader that asks and then shared by all. A listing too large to be worth
// keeping is assembled for each reader instead.
class WholeListing {
public:
    WholeListing() = default;

    WholeListing(const WholeListing&) = delete;

    WholeListing& operator=(const WholeListing&) = delete;

    // The kept encoding of rows, made on the first call; nullptr when it is
    // too large to keep. rows must be the same on every call.
    const std::string* Get(const ListingIndex& rows) const;

private:
    mutable std::once_flag once;
    mutable std::string json;
    mutable bool kept = false;
};

// Above this many bytes the whole listing is not kept: at a million rows it
// would double the dataset's memory for an answer few ask for.
inline constexpr std::size_t maxKeptListing = std::size_t{16} << 20;

// The rows LoadedRows gathers: the rows in Order with their JSON side by
// side in one arena, as a sample part keeps them. JSONData is set once the
// arena has stopped growing, when the rows become a dataset.
struct LoadedRows::built {
    std::vector<Row> rows;
    std::string arena;
    std::vector<std::size_t> starts;  // where each row's JSON begins in arena
    std::vector<std::uint32_t> hashes;
    std::vector<std::int64_t> orders;
};

// One version of the rows, immutable once published.
struct Dataset {
    RowSequence ByOrder;  // by Order, the row order: generation order, then created rows
    ListingIndex ByTime;  // by (Seconds, Order): the listing order
    // Owns the rows of the sample (or of the rows read back) and their JSON,
    // which ByOrder's entries point to without owning; shared by every
    // version until the next reset.
    std::shared_ptr<const void> SampleStorage;
    std::int64_t NextOrder = 0;       // Order of the next created row
    base::Time LastReset{};           // when the reset that brought the sample took effect
    base::Time NextReset{};           // after this instant the next access resets
    std::uint64_t Version = 0;        // set when the dataset is published
    std::uint64_t SharedVersion = 0;  // for shared rows, the version they share; else 0
    WholeListing Listing;
};

// A dataset holding the rows of data, ready for one change, with the same
// reset times; its version and listing are left unset.
std::shared_ptr<Dataset> successor(const Dataset& data);

// Appends the JSON of a stored row with identifier id, as json::Append writes
// its record: its fields in order, compactly, from the vocabularies' encodings.
// id must need no escaping, and registeredAt, when given, be the stored text
// of row.Seconds (else it is written from them).
void appendStoredJSON(std::string& out, const Row& row, std::string_view id,
                      std::string_view registeredAt);

// The listing order of rows, ties in row order (rows stand in Order), built
// in parallel slices like a sample's.
ListingIndex listingOf(std::span<const Row> rows);

// The dataset of a fresh sample of count rows: rows, both orders and every
// row's JSON, built on several threads when count is large. Reset times and
// version are left unset.
std::shared_ptr<Dataset> buildSample(std::int64_t count);

// A draw below n (n >= 1), exactly uniform; see sample.cpp for the method,
// which with the seed fixes the sample.
std::uint64_t drawBelow(std::mt19937_64& gen, std::uint64_t n);

// An instant in [1988-01-01T00:00:00Z, 1991-12-31T23:59:59Z), whole seconds.
base::Time randomRegistrationTime(std::mt19937_64& gen);

// The base sample of count rows: the same values on every call, new ids.
std::vector<models::Registration> generateBaseDataset(std::int64_t count);

// The rows of data that filter keeps, in listing order, paged.
Selection applyFilter(const Dataset& data, const models::RegistrationFilter& filter);

// The dataset behind a snapshot, for the store's tests.
const Dataset& datasetOf(const DatasetSnapshot& snapshot);

// A weak hold on the rows behind a snapshot, for tests of what keeps them alive.
std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot);

}  // namespace quorvel::store
