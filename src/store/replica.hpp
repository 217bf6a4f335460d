#pragma once

// What a layer that shares a store's rows with other processes uses of the
// store: the interface the store sends every write and reset to
// (Coordinator), and the store's Replica, the one way that layer puts rows
// decided elsewhere into the store (a fresh Sample it committed, the
// LoadedRows it read back, single changes). The store the handlers call has
// none of these.
//
// A shared store serves reads from its own memory, as a store on its own
// does; only writes and resets go through the coordinator, which commits
// them where every process sees them and then applies them here, in the
// order of their shared version.
//
//   auto registrations = store::NewSharedMemoryStore(546, std::chrono::minutes(10));
//   std::shared_ptr<store::Replica> replica = store::ReplicaOf(registrations);
//   replica->Install(std::move(loaded), state);  // on the coordinator's thread
//   replica->Share(coordinator);                 // before serving

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "store/memory.hpp"
#include "store/row.hpp"
#include "store/row_sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Dataset;

// Where the shared rows stand.
struct SharedState {
    std::uint64_t Version = 0;  // the shared version: every committed change adds one
    base::Time LastReset{};
    base::Time NextReset{};
    std::int64_t NextOrder = 0;  // Order of the next created row
    base::Duration Took{};       // making or reading the rows installed with it took this long
};

// Decides a store's writes and resets: a store on its own applies them at
// once (own_rows.hpp), a shared store's sharing layer commits them first.
// Called on request threads, with the input checked; each call returns once
// its change is committed and applied to the store, or with Unavailable when
// it could not be committed. Reset is called with the store's reset lock
// held, so that threads finding a reset due together ask once.
class Coordinator {
public:
    virtual ~Coordinator() = default;

    // Commits record, normalised and with its new ID, as the last row.
    virtual base::Result<void> Create(const models::Registration& record) = 0;

    // Commits record in place of the row with its ID; false when there is none.
    virtual base::Result<bool> Replace(const models::Registration& record) = 0;

    // Commits the removal of the row with id; false when there is none.
    virtual base::Result<bool> Delete(std::string_view id) = 0;

    // Replaces the shared rows with a fresh sample; when dueOnly, only if the
    // shared deadline has passed by now, so that processes finding a reset
    // due together reset once.
    virtual base::Result<void> Reset(bool dueOnly, base::Time now) = 0;

    // Reset(true, now) without waiting for it, for a reader that answers from
    // the rows at hand meanwhile; asking again while one is pending adds
    // nothing. A coordinator that resets at once, on the caller's thread,
    // has no use for it.
    virtual void ResetWhenDue(base::Time) {}
};

// A fresh sample, made but not yet a store's rows.
class Sample {
public:
    // The rows in row order; sample row i has Order i.
    const RowSequence& Rows() const;

private:
    friend class Replica;

    explicit Sample(std::shared_ptr<Dataset> data);

    std::shared_ptr<Dataset> data;
};

// Rows read back from where they are shared, gathered to become a store's
// rows in one step.
class LoadedRows {
public:
    LoadedRows();
    ~LoadedRows();
    LoadedRows(LoadedRows&&) noexcept;
    LoadedRows& operator=(LoadedRows&&) noexcept;

    // Adds the row of record, which must be in stored form (as a store's
    // rows give it), with its Order; rows come in ascending Order. An error
    // names what is wrong with a record no store could hold.
    base::Result<void> Add(std::int64_t order, const models::Registration& record);

    // Makes room for count rows, when about that many will come.
    void Reserve(std::size_t count);

    std::size_t Size() const;

private:
    friend class Replica;

    // The dataset of the rows gathered; reset times, version and NextOrder
    // are left unset. Leaves this empty.
    std::shared_ptr<Dataset> build();

    struct built;
    std::unique_ptr<built> gathered;
};

// One committed change, for Replica::Apply.
struct Change {
    const models::Registration* Record = nullptr;  // in stored form; for a removal its ID counts
    std::int64_t Order = 0;                        // where a created row goes
    std::uint64_t Version = 0;                     // the shared version it brought
    bool Removal = false;
};

// The sharing layer's hold on a store made by NewSharedMemoryStore: the
// store's rows change only through it. Every call but Share is made on the
// sharing layer's one thread.
class Replica {
public:
    explicit Replica(MemoryStore& store);

    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;

    // Sends every write and reset of the store to coordinator from now on;
    // call it before serving. The store does not keep coordinator alive.
    void Share(std::weak_ptr<Coordinator> coordinator);

    // A fresh sample of the store's size, for the coordinator to commit.
    Sample MakeSample() const;

    // Makes the sample, or the rows read back, the current rows, standing at
    // state; replaces whatever rows there were.
    void Install(Sample sample, const SharedState& state);
    void Install(LoadedRows loaded, const SharedState& state);

    // Applies a committed change, which brought the shared rows to version:
    // record, in stored form, in place of the row with its ID, or appended
    // with order when there is none. An error (nothing applied) names what
    // is wrong with a record no store could hold. Apply with one change.
    base::Result<void> ApplyPut(std::int64_t order, const models::Registration& record,
                                std::uint64_t version);

    // Applies a committed removal, which brought the shared rows to version;
    // Apply with one change.
    void ApplyDelete(std::string_view id, std::uint64_t version);

    // Applies changes, in their order, as ApplyPut and ApplyDelete would one
    // by one, but as one new version of the rows, so that many changes cost
    // readers and writers one swap. An error (nothing applied) names what is
    // wrong with a record no store could hold, or with an Order.
    base::Result<void> Apply(std::span<const Change> changes);

    // The shared version of the current rows; 0 before anything was installed.
    std::uint64_t SharedVersion() const;

    // The store's time from one reset to the next deadline.
    base::Duration ResetInterval() const { return store.ResetInterval(); }

    // The rows of the store's samples.
    std::int64_t DatasetSize() const { return store.DatasetSize(); }

    // Makes the fleet's dataset size and reset interval the store's, for the
    // samples it makes and the interval it shows from now on.
    void Follow(std::int64_t size, base::Duration interval);

    // The deadline of the current rows; the latest instant before anything
    // was installed.
    base::Time NextReset() const;

private:
    MemoryStore& store;
};

// The replica of a store made by NewSharedMemoryStore, sharing the store's
// ownership; nullptr for a store of its own, whose rows nobody else changes.
std::shared_ptr<Replica> ReplicaOf(const std::shared_ptr<MemoryStore>& store);

}  // namespace quorvel::store
