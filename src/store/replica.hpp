#pragma once

// What a layer that shares a store's rows with other processes uses of the
// store: the hook the store calls for every write and reset (Coordinator),
// and the ways that layer puts rows decided elsewhere into the store (a
// fresh Sample it committed, the LoadedRows it read back, single changes).
//
// A shared store serves reads from its own memory, as a store on its own
// does; only writes and resets go through the coordinator, which commits
// them where every process sees them and then applies them here, in the
// order of their shared version.
//
//   auto rows = store::NewSharedMemoryStore(546, std::chrono::minutes(10));
//   rows->Share(coordinator);          // before serving
//   rows->Install(std::move(loaded), state);  // on the coordinator's thread

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "store/row.hpp"
#include "store/row_sequence.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Dataset;
class LoadedRows;

std::shared_ptr<Dataset> buildLoaded(LoadedRows loaded);

// The error of a write or reset that the shared rows could not take because
// they are out of reach; callers answer it with 503.
base::Error Unavailable();

// Where the shared rows stand.
struct SharedState {
    std::uint64_t Version = 0;  // the shared version: every committed change adds one
    base::Time LastReset{};
    base::Time NextReset{};
    std::int64_t NextOrder = 0;  // Order of the next created row
};

// Decides a shared store's writes and resets. Called on request threads;
// each call returns once its change is committed and applied to the store,
// or with Unavailable when it could not be committed.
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
};

// A fresh sample, made but not yet a store's rows.
class Sample {
public:
    // The rows in row order; sample row i has Order i.
    const RowSequence& Rows() const;

private:
    friend class MemoryStore;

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
    friend std::shared_ptr<Dataset> buildLoaded(LoadedRows loaded);

    struct built;
    std::unique_ptr<built> rows;
};

}  // namespace quorvel::store
