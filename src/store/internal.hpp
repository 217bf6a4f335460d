#pragma once

// The store's own types and helpers, shared by its sources and its tests; not
// part of its interface.
//
// A dataset is one immutable version of the rows. It holds them twice, in row
// order and in listing order, as chunked sequences of pointers that later
// versions share. The rows themselves are compact: vocabulary texts are kept
// as positions in their lists and the record is rebuilt on demand, while each
// row's JSON, made once, is what listings and single-row reads send.

#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"
#include "store/memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::store {

// One stored row, immutable once shared. Its JSON lives in memory the row
// does not own: the arena of its sample, or the block of a row made by a write.
struct Row {
    std::array<char, 36> ID{};       // every stored identifier has 36 characters
    std::uint8_t Gender = 0;         // position in models::Genders
    std::uint8_t Location = 0;       // position in models::FaroeLocations
    std::uint8_t AbuseType = 0;      // position in models::AbuseCategories
    std::uint8_t Status = 0;         // position in models::Statuses
    std::uint32_t JSONSize = 0;      // bytes at JSONData
    std::int64_t Seconds = 0;        // RegisteredAt as whole seconds since the epoch
    std::int64_t Order = 0;          // rank in row order; a replaced row keeps it
    const char* JSONData = nullptr;  // the record as the JSON writer writes it

    std::string_view IDText() const { return {ID.data(), ID.size()}; }

    std::string_view JSON() const { return {JSONData, JSONSize}; }

    // RegisteredAt as an instant; nullopt for the one stored second that
    // starts before the earliest instant base::Time holds (its text does not
    // parse either).
    std::optional<base::Time> At() const;

    // The record the row stores.
    models::Registration Record() const;

    // Sets out to Record(), reusing the storage of its texts.
    void CopyTo(models::Registration& out) const;
};

// A row in the row order. A row made by a write owns itself through it; a
// sample row's pointer owns nothing, its dataset holding the whole sample,
// so that copying and dropping chunks of sample rows touches no counts.
using RowPtr = std::shared_ptr<const Row>;

// The hash kept beside each row of a sequence, so that lookups compare words.
std::uint32_t hashID(std::string_view id);

// A row for a normalised record with its ID set: its JSON made, its Order
// left for the caller to set before sharing it.
std::shared_ptr<Row> makeRow(const models::Registration& record);

// Rows in a fixed order, held in chunks that copies of the sequence share:
// copying a sequence copies its chunk directory, and a change copies only the
// chunks it touches. Positional access costs a binary search over chunks.
// Entry is RowPtr for the row order, which keeps the rows made by writes
// alive, const Row* for the time order, which borrows them.
template <class Entry>
class RowSequence {
private:
    struct Chunk {
        std::vector<Entry> Rows;
        std::vector<std::uint32_t> IDHashes;  // hashID of each row, packed for scans
    };

    using Chunks = std::vector<std::shared_ptr<const Chunk>>;

public:
    // Walks the rows in order; valid while the sequence lives unchanged.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = const Row*;
        using reference = const Row&;

        Iterator() = default;

        const Row& operator*() const { return *rowOf((*chunks)[chunk]->Rows[slot]); }

        const Row* operator->() const { return &**this; }

        Iterator& operator++() {
            if (++slot == (*chunks)[chunk]->Rows.size()) {
                ++chunk;
                slot = 0;
            }
            return *this;
        }

        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }

        bool operator==(const Iterator&) const = default;

    private:
        friend class RowSequence;

        Iterator(const Chunks* all, std::size_t chunkIndex, std::size_t slotIndex)
            : chunks(all)
            , chunk(chunkIndex)
            , slot(slotIndex) {}

        const Chunks* chunks = nullptr;
        std::size_t chunk = 0;
        std::size_t slot = 0;
    };

    RowSequence() = default;

    // A sequence of rows in their given order; hashes[i] is hashID of rows[i].
    RowSequence(std::span<const Entry> rows, std::span<const std::uint32_t> hashes);

    // The rows of parts, one sequence after the other; parts are left empty.
    static RowSequence Joined(std::span<RowSequence> parts);

    std::size_t Size() const { return count; }

    Iterator begin() const { return Iterator(&chunks, 0, 0); }

    Iterator end() const { return Iterator(&chunks, chunks.size(), 0); }

    // The iterator at index; end() when index >= Size().
    Iterator At(std::size_t index) const;

    // The row at index, which must be below Size().
    const Row& operator[](std::size_t index) const { return *At(index); }

    // Index of the first row whose ID is id, compared byte for byte.
    std::optional<std::size_t> FindID(std::string_view id) const;

    // Index of the first row not ordered before row by (Seconds, Order), in a
    // sequence sorted that way: where row is, or belongs.
    std::size_t TimePosition(const Row& row) const;

    // Puts row before index (index == Size() appends).
    void Insert(std::size_t index, Entry row);

    // Removes the row at index.
    void Erase(std::size_t index);

    // Puts row in place of the row at index.
    void Set(std::size_t index, Entry row);

private:
    static const Row* rowOf(const RowPtr& entry) { return entry.get(); }

    static const Row* rowOf(const Row* entry) { return entry; }

    // Chunk and slot of index < Size().
    std::pair<std::size_t, std::size_t> locate(std::size_t index) const;

    // Recomputes starts and count from chunk index from on.
    void renumber(std::size_t from);

    Chunks chunks;                    // never holds an empty chunk
    std::vector<std::size_t> starts;  // index of the first row of each chunk
    std::size_t count = 0;
};

extern template class RowSequence<RowPtr>;
extern template class RowSequence<const Row*>;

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
    const std::string* Get(const RowSequence<const Row*>& rows) const;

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
    RowSequence<RowPtr> Rows;            // row order: generation order, then created rows
    RowSequence<const Row*> ByTime;      // by (Seconds, Order): the listing order
    std::shared_ptr<const void> Sample;  // the sample rows, for every version until the next reset
    std::int64_t NextOrder = 0;          // Order of the next created row
    base::Time LastReset{};              // when the reset that brought the sample took effect
    base::Time NextReset{};              // after this instant the next access resets
    std::uint64_t Version = 0;           // set when the dataset is published
    WholeListing Listing;
};

// A dataset holding the rows of data, ready for one change, with the same
// reset times; its version and listing are left unset.
std::shared_ptr<Dataset> successor(const Dataset& data);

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
struct Selection {
    std::vector<const Row*> Rows;  // empty when Whole
    bool Whole = false;            // every row of data.ByTime, in its order
    std::size_t Total = 0;         // rows the filter keeps, before offset and limit
};

Selection applyFilter(const Dataset& data, const models::RegistrationFilter& filter);

// The dataset behind a snapshot, for the store's tests.
const Dataset& datasetOf(const DatasetSnapshot& snapshot);

// A weak hold on the rows behind a snapshot, for tests of what keeps them alive.
std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot);

}  // namespace quorvel::store
