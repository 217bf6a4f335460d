#pragma once

// The registration store: every row in memory, replaced by a fresh sample
// once the reset interval has run out. The reset is lazy: each operation but
// Reset and ResetInterval first checks the deadline, so there is no timer.
//
// Readers never copy the dataset: a write or reset publishes a new immutable
// version of it, and Snapshot and ListView hand out the one that was current.
// A reset builds its sample while readers go on answering from the old one.
//
//   auto store = store::NewMemoryStore(546, std::chrono::minutes(10));
//   store::Page page = store->ListView({.Location = "tórshavn", .Limit = 50});
//   std::shared_ptr<const std::string> body = page.JSON();

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"
#include "store/replica.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Dataset;
struct Row;

// All rows at one moment and the reset times around them.
class DatasetSnapshot {
public:
    // How many rows there are.
    std::size_t Count() const;

    // When the latest reset took place.
    base::Time LastReset() const;

    // The deadline: the first access strictly after it resets.
    base::Time NextReset() const;

    // Differs between any two versions of the rows in this process: every
    // write and every reset makes a new one, reads never do.
    std::uint64_t Version() const;

    // Copies of the rows in row order.
    std::vector<models::Registration> Registrations() const;

private:
    friend class MemoryStore;
    friend const Dataset& datasetOf(const DatasetSnapshot& snapshot);
    friend std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot);

    explicit DatasetSnapshot(std::shared_ptr<const Dataset> rows);

    std::shared_ptr<const Dataset> data;
};

// The rows a listing selected, in listing order. Holding the page keeps its
// version of the rows alive; nothing is copied until asked for.
class Page {
public:
    // How many rows the page holds.
    std::size_t Size() const;

    // How many rows the filter kept before offset and limit cut the page.
    std::size_t Total() const { return total; }

    // The version of the rows the page was taken from (see DatasetSnapshot).
    std::uint64_t Version() const;

    // Copies of the rows.
    std::vector<models::Registration> Registrations() const;

    // The rows as a compact JSON array, "[]" when there are none, without a
    // final line feed. The unfiltered, unpaged listing is encoded once per
    // version and shared; other pages are assembled from the rows' cached
    // encodings.
    std::shared_ptr<const std::string> JSON() const;

    // The whole listing's kept encoding, as JSON gives it; nullptr when the
    // page is not the whole listing or that is too large to keep.
    std::shared_ptr<const std::string> KeptJSON() const;

    // The length of JSON in bytes, without making it.
    std::size_t JSONSize() const;

    // Appends JSON piece by piece: part from, then the next ones, until out
    // has grown by at least want bytes or the array is complete. Part 0 is
    // "[" and the first row, each next part a comma and a row, the last "]".
    // Returns the part to go on from: Size() + 1 once complete.
    std::size_t AppendJSON(std::string& out, std::size_t from, std::size_t want) const;

private:
    friend class MemoryStore;

    Page() = default;

    std::shared_ptr<const Dataset> data;
    std::vector<const Row*> rows;  // unused when whole
    bool whole = false;            // every row, in listing order
    std::size_t total = 0;
};

// Where the store reads the wall clock.
using Clock = std::function<base::Time()>;

// The rows of the service, shared by every request thread.
class MemoryStore {
public:
    // A store holding its first sample; see NewMemoryStore for the floors.
    MemoryStore(std::int64_t size, base::Duration interval, Clock now);

    // A store holding no rows, and never due to reset, until Install.
    struct Empty {};

    MemoryStore(Empty, std::int64_t size, base::Duration interval, Clock now);

    MemoryStore(const MemoryStore&) = delete;

    MemoryStore& operator=(const MemoryStore&) = delete;

    // Replaces every row with a fresh sample and starts a new interval now.
    // Readers meanwhile answer from the rows as they were. Fails only for
    // shared rows, with Unavailable.
    base::Result<void> Reset();

    // The current rows and reset times, after a due reset.
    DatasetSnapshot Snapshot();

    // The current rows and reset times as they stand, without a due reset:
    // for watching the store without changing when it resets.
    DatasetSnapshot Peek();

    // Resets since the store was built (its first sample is none), due or asked for.
    std::uint64_t ResetsDone() const { return resets.load(std::memory_order_relaxed); }

    // The rows the filter keeps, ordered by registration time (ties in row
    // order), then paged; copies.
    std::vector<models::Registration> List(models::RegistrationFilter filter);

    // List without copying the rows.
    Page ListView(models::RegistrationFilter filter);

    // The first row, in row order, whose ID is id (letter case counts).
    std::optional<models::Registration> Get(std::string_view id);

    // The JSON of the row Get would find, as the JSON writer writes it,
    // without a final line feed.
    std::optional<std::string> GetJSON(std::string_view id);

    // Normalises input and appends it under a new identifier; the stored row,
    // or the validation error (nothing stored).
    base::Result<models::Registration> Create(models::Registration input);

    // Overwrites the row with id, keeping its place and id. nullopt: no such
    // row; error: invalid input (checked before looking for the row).
    base::Result<std::optional<models::Registration>> Replace(std::string_view id,
                                                              models::Registration input);

    // Removes the row with id, keeping the others in order; false if none.
    // Fails only for shared rows, with Unavailable.
    base::Result<bool> Delete(std::string_view id);

    // Whether the next access would reset: the deadline has passed.
    bool ResetDue();

    // The time from one reset to the next deadline.
    base::Duration ResetInterval() const { return resetInterval; }

    // Sharing the rows with other processes (see replica.hpp); set before
    // serving. From then on every write and reset goes through coordinator,
    // which commits it and applies it here with the calls below. The store
    // does not keep it alive: once it is gone, writes answer Unavailable.
    void Share(std::weak_ptr<Coordinator> coordinator);

    // A fresh sample of this store's size, for a coordinator to commit.
    Sample MakeSample() const;

    // Makes the sample, or the rows read back, the current rows, standing at
    // state; replaces whatever rows there were.
    void Install(Sample sample, const SharedState& state);
    void Install(LoadedRows loaded, const SharedState& state);

    // Applies a committed change, which brought the shared rows to version:
    // record, in stored form, in place of the row with its ID, or appended
    // with order when there is none. An error (nothing applied) names what
    // is wrong with a record no store could hold.
    base::Result<void> ApplyPut(std::int64_t order, const models::Registration& record,
                                std::uint64_t version);

    // Applies a committed removal, which brought the shared rows to version.
    void ApplyDelete(std::string_view id, std::uint64_t version);

    // The shared version of the current rows; 0 before anything was installed.
    std::uint64_t SharedVersion();

    // Lets the calling thread's cached view of the rows go when newer rows
    // are current, so that a thread which has stopped reading does not keep
    // replaced rows in memory. Cheap enough to call often; never resets.
    void ForgetOldRows();

private:
    // Who is asking for a due reset: a reader that finds another thread
    // already resetting answers from the current rows; a writer waits for
    // that reset, so that its change lands in the fresh sample.
    enum class Caller { Reader, Writer };

    // Resets when the clock is strictly past the deadline. Threads finding
    // it due together reset once. Fails only when shared rows could not be
    // reset; a reader then answers from the rows as they are.
    base::Result<void> resetIfNeeded(Caller caller);

    // Publishes next, a dataset of fresh rows, in place of the current one,
    // letting every cached view of older rows go; isReset counts it as a
    // reset.
    void replaceAll(std::shared_ptr<Dataset> next, bool isReset);

    // Builds a fresh sample and publishes it, its interval starting then;
    // resetMu must be held.
    void regenerate();

    // Finds the row with id and, under the write lock, publishes a successor
    // of the rows that change(next, index, old) made from it, the row already
    // gone from next's listing order; false when there is no such row.
    template <class Change>
    bool changeRow(std::string_view id, const Change& change);

    // Makes next the current rows under a new version; mu must be held for
    // writing. Returns the replaced rows.
    std::shared_ptr<const Dataset> publish(std::shared_ptr<Dataset> next);

    // The current rows, from this thread's cache unless they have changed
    // since this thread last looked.
    std::shared_ptr<const Dataset> current();

    std::shared_mutex mu;  // guards rows
    std::shared_ptr<const Dataset> rows;
    std::atomic<std::uint64_t> published{0};  // the Version of rows
    std::atomic<std::uint64_t> resets{0};     // see ResetsDone
    std::mutex resetMu;                       // held by the one thread building a sample
    const base::Duration resetInterval;
    const std::int64_t baseSize;
    const Clock clock;
    // Set by Share, before serving.
    std::weak_ptr<Coordinator> coordinator;
    bool shared = false;
};

// A store holding its first sample of size rows (546 when size < 1), reset
// every interval (10 minutes when under a second). now defaults to the
// system clock.
std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval,
                                            Clock now = {});

// A store for rows shared with other processes: empty until its coordinator
// installs the shared rows; the floors are NewMemoryStore's.
std::shared_ptr<MemoryStore> NewSharedMemoryStore(std::int64_t size, base::Duration interval,
                                                  Clock now = {});

}  // namespace quorvel::store
