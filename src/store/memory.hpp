#pragma once

// The registration store: every row in memory, replaced by a fresh sample
// once the reset interval has run out. The reset is lazy: each operation but
// Reset and ResetInterval first checks the deadline, so there is no timer.
//
// Readers never copy the dataset: a write or reset publishes a new immutable
// version of it, and Snapshot and ListView hand out the one that was current.
// A reset builds its sample while readers go on answering from the old one;
// a store of its own makes that sample ahead of the deadline, off the
// request threads (next_sample.hpp), so that the due reset only swaps it in.
//
//   auto store = store::NewMemoryStore(546, std::chrono::minutes(10));
//   store::Page page = store->ListView({.Location = "tórshavn", .Limit = 50});
//   std::shared_ptr<const std::string> body = page.JSON();

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/filter.hpp"
#include "models/registration.hpp"
#include "store/views.hpp"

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

class Coordinator;
struct Dataset;
class NextSample;
class Replica;
struct Row;

// The error of a write or reset that shared rows could not take because
// they are out of reach; callers answer it with 503.
base::Error Unavailable();

// Where the store reads the wall clock.
using Clock = std::function<base::Time()>;

// The rows of the service, shared by every request thread.
class MemoryStore {
public:
    // A store holding its first sample; see NewMemoryStore for the floors.
    MemoryStore(std::int64_t size, base::Duration interval, Clock now);

    // A store for shared rows: holding none, and never due to reset, until
    // its sharing layer installs some (replica.hpp).
    struct Empty {};

    MemoryStore(Empty, std::int64_t size, base::Duration interval, Clock now);

    ~MemoryStore();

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

    // What the last reset (or the first rows) cost this process: building the
    // sample or swapping in the one made ahead; for shared rows, committing
    // the reset, or reading the rows when another process reset.
    base::Duration LastResetTook() const {
        return base::Duration(lastResetTook.load(std::memory_order_relaxed));
    }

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

    // The time from one reset to the next deadline. Shared rows follow the
    // fleet's, which may not be the one the store was made with.
    base::Duration ResetInterval() const {
        return base::Duration(resetInterval.load(std::memory_order_relaxed));
    }

    // The rows of a fresh sample; for shared rows, the fleet's.
    std::int64_t DatasetSize() const { return baseSize.load(std::memory_order_relaxed); }

    // Whether a request with method may wait on another process, so that the
    // server runs it off its event loops: for shared rows every write (a read
    // that finds a reset due hands it to the sharing layer and answers from
    // the rows at hand); never for a store of its own.
    bool MayWait(std::string_view method);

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
    // it due together reset once. For shared rows a reader only hands the
    // reset to the sharing layer and answers from the rows as they are.
    // Fails only when shared rows could not be reset.
    base::Result<void> resetIfNeeded(Caller caller);

    // Publishes fresh, a dataset of fresh rows, in place of the current one,
    // letting every cached view of older rows go; isReset counts it as a
    // reset.
    void replaceAll(std::shared_ptr<Dataset> fresh, bool isReset);

    // Keeps took as what LastResetTook reports.
    void noteResetTook(base::Duration took) {
        lastResetTook.store(took.count(), std::memory_order_relaxed);
    }

    // Publishes a fresh sample, the one made ahead when there is one, its
    // interval starting then; resetMu must be held.
    void regenerate();

    // Starts making the next sample ahead when now is within its lead of
    // data's deadline; for a store of its own.
    void prepareIfNear(const Dataset& data, base::Time now);

    // Finds the row with id and, under the write lock, publishes a successor
    // of the rows that change(next, index, old) made from it, the row already
    // gone from next's listing order; false when there is no such row.
    template <class Change>
    bool changeRow(std::string_view id, const Change& change);

    // The writes of a store of its own, each published as one new version
    // (shared rows change through Replica::Apply).

    // Puts made in place of the row with its ID, keeping that row's Order;
    // false when there is none.
    bool putRow(std::shared_ptr<Row> made);

    // Appends made with the next Order.
    void appendRow(std::shared_ptr<Row> made);

    // Removes the row with id; false when there is none.
    bool eraseRow(std::string_view id);

    // Makes next the current rows under a new version; mu must be held for
    // writing. Returns the replaced rows.
    std::shared_ptr<const Dataset> publish(std::shared_ptr<Dataset> next);

    // The current rows, from this thread's cache unless they have changed
    // since this thread last looked.
    std::shared_ptr<const Dataset> current();

    // Where writes and resets go, or nullptr when it is gone (the sharing
    // layer stopped) or not there yet (shared rows before Replica::Share).
    std::shared_ptr<Coordinator> writer() const { return coordinator.lock(); }

    // The write path of a store on its own (own_rows.hpp) and the sharing
    // layer's hold on shared rows (replica.hpp) change the rows through the
    // calls above.
    friend class OwnRows;
    friend class Replica;
    friend std::shared_ptr<Replica> ReplicaOf(const std::shared_ptr<MemoryStore>& store);
    friend NextSample* nextSampleOf(MemoryStore& store);

    std::shared_mutex mu;  // guards rows
    std::shared_ptr<const Dataset> rows;
    std::atomic<std::uint64_t> published{0};            // the Version of rows
    std::atomic<std::uint64_t> resets{0};               // see ResetsDone
    std::atomic<base::Duration::rep> lastResetTook{0};  // see LastResetTook
    std::mutex resetMu;                                 // held by the one thread resetting
    // Set once for a store of its own; for shared rows, to the fleet's
    // settings whenever the sharing layer learns them (Replica::Follow).
    std::atomic<base::Duration::rep> resetInterval;
    std::atomic<std::int64_t> baseSize;
    const Clock clock;
    // The one write path: every write and reset, once checked, goes to
    // coordinator, which is own for a store on its own and the sharing
    // layer's for shared rows (set by Replica::Share, before serving, and not
    // kept alive by the store: once it is gone, writes answer Unavailable).
    std::shared_ptr<Coordinator> own;
    std::weak_ptr<Coordinator> coordinator;
    std::unique_ptr<Replica> replica;  // for shared rows only
    std::unique_ptr<NextSample> next;  // for a store of its own only
};

// A store holding its first sample of size rows (546 when size < 1), reset
// every interval (10 minutes when under a second). now defaults to the
// system clock.
std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval,
                                            Clock now = {});

// A store for rows shared with other processes: empty, and answering its
// writes with Unavailable, until the sharing layer takes it over through
// ReplicaOf (replica.hpp); the floors are NewMemoryStore's.
std::shared_ptr<MemoryStore> NewSharedMemoryStore(std::int64_t size, base::Duration interval,
                                                  Clock now = {});

}  // namespace quorvel::store
