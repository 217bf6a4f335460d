#pragma once

// What keeps a store's replica at the shared rows, on the sharing thread's
// connection: joining them, committing a write and applying it, the reset
// that copies a fresh sample in, and the catch-up that applies what other
// processes committed, reading every row again when the log does not reach
// back far enough.

#include "base/error.hpp"
#include "base/failure_log.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "postgres/connection.hpp"
#include "postgres/next_rows.hpp"
#include "postgres/shared_rows.hpp"
#include "postgres/statements.hpp"
#include "store/replica.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::postgres {

class Replication {
public:
    // options must outlive this; replica is not kept alive by it.
    Replication(std::weak_ptr<store::Replica> replica, const Options& options);

    // The shared version applied to the store; safe from any thread.
    std::uint64_t Applied() const { return applied.load(); }

    // Times every row was read again; safe from any thread.
    std::uint64_t FullLoads() const { return fullLoads.load(); }

    // Times the change log was read to apply what came after the version
    // applied; safe from any thread.
    std::uint64_t CatchUps() const { return catchUps.load(); }

    // The newest shared version heard of, applied or not; safe from any thread.
    std::uint64_t Newest() const { return newest.load(); }

    // Whether the database took no writes when last joined; on the sharing
    // thread only.
    bool ReadOnly() const { return readOnly; }

    // Notes that the shared rows have reached version.
    void Heard(std::uint64_t version);

    // Every call below runs on the one thread that owns conn.

    // Session settings, schema, LISTEN, the first sample if there is none,
    // and the rows brought up to date.
    base::Result<void> Join(Connection& conn);

    // The version the rows stand at once outcome is applied, when Apply can
    // apply it without the log; nullopt when another process's change, or a
    // reset, came between that the outcome does not bring.
    std::optional<std::uint64_t> VersionAfter(const std::vector<GroupWrite>& writes,
                                              const GroupOutcome& outcome) const;

    // Applies the changes before a group and the group's writes, skipping
    // what the store holds already (a catch-up brought it); false, with
    // nothing applied, when that takes the log: then CatchUp brings it all.
    bool Apply(const std::vector<GroupWrite>& writes, const GroupOutcome& outcome);

    // Replaces the shared rows with a fresh sample, unless dueOnly and the
    // shared deadline is not past now; then brings the rows up to date.
    base::Result<void> Reset(Connection& conn, bool dueOnly, base::Time now);

    // Applies the changes committed since the version applied; reads every
    // row again when the log does not reach back that far.
    base::Result<void> CatchUp(Connection& conn);

    // Starts making the next sample in the database when the deadline of
    // the rows applied is within its lead (next_rows.hpp).
    void PrepareIfNear();

private:
    // Makes the fleet's settings, columns at and at+1 of row i (dataset size,
    // reset interval in microseconds), the store's, saying so once when they
    // are not this process's own; unset ones change nothing.
    void follow(const Result& row, int i, int at);

    std::int64_t ownIntervalUs() const;

    // Reads every row and the state they stand at, in one snapshot.
    base::Result<void> loadAll(Connection& conn);

    // Ends a transaction that failed, if the connection still can.
    void rollback(Connection& conn);

    Clock::time_point statementDeadline() const {
        // A little beyond the server's own limit, which answers first.
        return Clock::now() + options.StatementTimeout + std::chrono::seconds(2);
    }

    Clock::time_point bulkDeadline() const { return Clock::now() + options.BulkTimeout; }

    std::weak_ptr<store::Replica> store;  // weak: whoever made the store keeps it
    const Options& options;
    std::atomic<std::uint64_t> applied{0};
    std::atomic<std::uint64_t> fullLoads{0};
    std::atomic<std::uint64_t> catchUps{0};
    std::atomic<std::uint64_t> newest{0};
    NextRows ahead;  // the next sample, made ahead
    // Each logged once while it lasts, and once when it ends.
    base::FailureLog unapplied;  // changes of the log that no store can hold
    base::FailureLog leftOut;    // full reads that left rows out
    // The settings this process was started with.
    std::int64_t ownSize = 0;
    base::Duration ownInterval{};
    bool readOnly = false;  // the database took no writes when last joined (and that was said)
};

}  // namespace quorvel::postgres
