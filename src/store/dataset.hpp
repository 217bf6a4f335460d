#pragma once

// One immutable version of a store's rows. It holds them twice, in row order
// (row_sequence.hpp) and in listing order with the index that filters them
// (listing_index.hpp), as chunked sequences that later versions share. The
// rows themselves are compact (row.hpp); each row's JSON, made once, is what
// listings and single-row reads send.

#include "base/timefmt.hpp"
#include "store/listing_index.hpp"
#include "store/row.hpp"
#include "store/row_sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace quorvel::store {

// The whole listing of a dataset as one JSON array, encoded by the first
// reader that asks and then shared by all. A listing too large to be worth
// keeping is assembled for each reader instead.
class WholeListing {
public:
    WholeListing() = default;

    WholeListing(const WholeListing&) = delete;

    WholeListing& operator=(const WholeListing&) = delete;

    // The kept encoding of listing, made on the first call; nullptr when it
    // is too large to keep. listing must be the same on every call.
    const std::string* Get(const ListingIndex& listing) const;

private:
    mutable std::once_flag once;
    mutable std::string json;
    mutable bool kept = false;
};

// Above this many bytes the whole listing is not kept: at a million rows it
// would double the dataset's memory for an answer few ask for.
inline constexpr std::size_t maxKeptListing = std::size_t{16} << 20;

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

// Appends the rows as a JSON array, "[]" when there are none, from their
// encodings.
void appendRowsJSON(std::string& out, const ListingIndex& listing);
void appendRowsJSON(std::string& out, std::span<const Row* const> rows);

// The length of what appendRowsJSON appends, without making it.
std::size_t rowsJSONSize(const ListingIndex& listing);
std::size_t rowsJSONSize(std::span<const Row* const> rows);

}  // namespace quorvel::store
