#pragma once

// The registration store: every row in memory, replaced by a fresh sample
// once the reset interval has run out. The reset is lazy: each operation but
// Reset and ResetInterval first checks the deadline, so there is no timer.
//
// Readers never copy the dataset: a write or reset publishes a new immutable
// Dataset, and Snapshot and ListView hand out the one that was current.
//
//   auto store = store::NewMemoryStore(546, std::chrono::minutes(10));
//   store::Page page = store->ListView({.Location = "tórshavn", .Limit = 50});
//   std::string body;
//   page.AppendJSON(body);

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

// One stored row. It never changes once made, so versions of the dataset
// share it.
struct Row {
    models::Registration Record;
    std::string JSON;              // Record as the JSON writer writes it
    std::optional<base::Time> At;  // Record.RegisteredAt read as an instant
    std::int64_t Order = 0;        // rank in row order; a replaced row keeps it
    std::uint64_t IDHash = 0;      // hash of Record.ID, so lookups compare words
};

using RowPtr = std::shared_ptr<const Row>;

// Rows in a fixed order, held in chunks that copies of the sequence share:
// copying a sequence copies its chunk directory, and a change copies only the
// chunks it touches. Positional access costs a binary search over chunks.
class RowSequence {
private:
    struct Chunk {
        std::vector<RowPtr> Rows;
        std::vector<std::uint64_t> IDHashes;  // Rows[i]->IDHash, packed for scans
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

        const Row& operator*() const { return *(*chunks)[chunk]->Rows[slot]; }

        const Row* operator->() const { return (*chunks)[chunk]->Rows[slot].get(); }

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

    // A sequence holding rows in their given order.
    explicit RowSequence(std::vector<RowPtr> rows);

    std::size_t Size() const { return count; }

    Iterator begin() const { return Iterator(&chunks, 0, 0); }

    Iterator end() const { return Iterator(&chunks, chunks.size(), 0); }

    // The iterator at index; end() when index >= Size().
    Iterator At(std::size_t index) const;

    // The row at index, which must be below Size().
    const Row& operator[](std::size_t index) const { return *At(index); }

    // Index of the first row whose ID is id, compared byte for byte.
    std::optional<std::size_t> FindID(std::string_view id) const;

    // Index of the first row not ordered before row by (RegisteredAt, Order),
    // in a sequence sorted that way: where row is, or belongs.
    std::size_t TimePosition(const Row& row) const;

    // Puts row before index (index == Size() appends).
    void Insert(std::size_t index, RowPtr row);

    // Removes the row at index.
    void Erase(std::size_t index);

    // Puts row in place of the row at index.
    void Set(std::size_t index, RowPtr row);

private:
    // Chunk and slot of index < Size().
    std::pair<std::size_t, std::size_t> locate(std::size_t index) const;

    // Recomputes starts and count from chunk index from on.
    void renumber(std::size_t from);

    Chunks chunks;                    // never holds an empty chunk
    std::vector<std::size_t> starts;  // index of the first row of each chunk
    std::size_t count = 0;
};

// One version of the rows, immutable once published.
struct Dataset {
    RowSequence Rows;            // row order: generation order, then created rows
    RowSequence ByTime;          // by (RegisteredAt, Order): the listing order
    std::int64_t NextOrder = 0;  // Order of the next created row
};

// All rows at one moment and the reset times around it.
struct DatasetSnapshot {
    std::shared_ptr<const Dataset> Data;
    base::Time LastReset{};
    base::Time NextReset{};

    std::size_t Count() const { return Data->Rows.Size(); }

    // Copies of the rows in row order.
    std::vector<models::Registration> Registrations() const;
};

// The rows a listing selected, in listing order. Holding the dataset keeps
// the rows alive; nothing is copied until asked for.
struct Page {
    std::shared_ptr<const Dataset> Data;
    std::vector<const Row*> Rows;

    std::size_t Size() const { return Rows.size(); }

    // Copies of the rows.
    std::vector<models::Registration> Registrations() const;

    // Appends the rows as a compact JSON array from their cached encodings;
    // "[]" when there are none.
    void AppendJSON(std::string& out) const;
};

// Where the store reads the wall clock.
using Clock = std::function<base::Time()>;

// The rows of the service, shared by every request thread.
class MemoryStore {
public:
    // A store holding its first sample; see NewMemoryStore for the floors.
    MemoryStore(std::int64_t size, base::Duration interval, Clock now);

    MemoryStore(const MemoryStore&) = delete;

    MemoryStore& operator=(const MemoryStore&) = delete;

    // Replaces every row with a fresh sample and starts a new interval now.
    void Reset();

    // The current rows and reset times, after a due reset.
    DatasetSnapshot Snapshot();

    // The rows the filter keeps, ordered by registration time (ties in row
    // order), then paged; copies.
    std::vector<models::Registration> List(models::RegistrationFilter filter);

    // List without copying the rows.
    Page ListView(models::RegistrationFilter filter);

    // The first row, in row order, whose ID is id (letter case counts).
    std::optional<models::Registration> Get(std::string_view id);

    // Normalises input and appends it under a new identifier; the stored row,
    // or the validation error (nothing stored).
    base::Result<models::Registration> Create(models::Registration input);

    // Overwrites the row with id, keeping its place and id. nullopt: no such
    // row; error: invalid input (checked before looking for the row).
    base::Result<std::optional<models::Registration>> Replace(std::string_view id,
                                                              models::Registration input);

    // Removes the row with id, keeping the others in order; false if none.
    bool Delete(std::string_view id);

    // The time from one reset to the next deadline.
    base::Duration ResetInterval() const { return resetInterval; }

private:
    // Resets when the clock is strictly past nextReset; several threads
    // finding it due together reset once.
    void resetIfNeeded();

    // Regenerates the rows; mu must be held for writing. Returns the
    // replaced dataset so that it is freed after the lock is released.
    std::shared_ptr<const Dataset> regenerate();

    // The published dataset.
    std::shared_ptr<const Dataset> current();

    std::shared_mutex mu;
    std::shared_ptr<const Dataset> rows;
    const base::Duration resetInterval;
    base::Time lastReset{};
    base::Time nextReset{};
    const std::int64_t baseSize;
    const Clock clock;
};

// A store holding its first sample of size rows (546 when size < 1), reset
// every interval (10 minutes when under a second). now defaults to the
// system clock.
std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval,
                                            Clock now = {});

}  // namespace quorvel::store
