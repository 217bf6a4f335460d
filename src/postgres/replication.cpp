#include "postgres/replication.hpp"

#include "base/log.hpp"
#include "postgres/copy_text.hpp"
#include "postgres/schema.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvel::postgres {

namespace {

// Changes read per statement while catching up.
constexpr int catchUpBatch = 5000;

// A change that no store can hold, and why; logged once for each reason
// while such changes keep coming.
constexpr std::string_view unappliedLine =
    "shared store: change %d cannot be applied (%v); reading every row";

}  // namespace

Replication::Replication(std::weak_ptr<store::Replica> replica, const Options& settings)
    : store(replica)
    , options(settings)
    , ahead(replica, settings) {
    if (const auto target = replica.lock()) {
        ownSize = target->DatasetSize();
        ownInterval = target->ResetInterval();
    }
}

base::Result<void> Replication::Join(Connection& conn) {
    const auto deadline = statementDeadline();
    if (auto set = SetStatementTimeout(conn, options.StatementTimeout, false, deadline); !set)
        return set.error();
    auto migrated = Migrate(conn, deadline);
    if (!migrated)
        return migrated.error();
    if (migrated->ReadOnly && !readOnly)
        base::Printf(
            "shared store: the database is read-only; writes answer 503 until it accepts them");
    readOnly = migrated->ReadOnly;
    // A replica on a standby serves the rows it reads now until it connects
    // to a server that takes writes.
    if (!migrated->Standby) {
        if (auto listening = Listen(conn, deadline); !listening)
            return listening.error();
    }
    if (!migrated->ReadOnly) {
        // The first process to find the fleet's settings unset gives its own.
        if (auto set =
                conn.Exec("UPDATE quorvel_state SET dataset_size = coalesce(dataset_size, $1), "
                          "reset_interval_us = coalesce(reset_interval_us, $2) "
                          "WHERE dataset_size IS NULL OR reset_interval_us IS NULL",
                          {Text(ownSize), Text(std::int64_t{ownIntervalUs()})}, deadline);
            !set)
            return set.error();
    }
    auto state =
        conn.Run("SELECT version, dataset_size, reset_interval_us FROM quorvel_state", deadline);
    if (!state)
        return state.error();
    const auto version = state->Int(0, 0);
    if (!version)
        return base::NewError("reading the shared state: " + version.error().Message());
    follow(*state, 0, 1);
    const auto reached = static_cast<std::uint64_t>(*version);
    if (reached < applied.load()) {
        // A standby promoted before it had all the primary acknowledged, or
        // a database restored from a backup: what this process applied
        // beyond is gone, and the versions after will be others.
        base::Printf(
            "shared store: the database is at version %d, behind the %d applied here; reading "
            "every row",
            static_cast<std::int64_t>(reached), static_cast<std::int64_t>(applied.load()));
        newest = reached;
        return loadAll(conn);
    }
    Heard(reached);
    if (*version == 0) {
        // Nobody has made a sample yet; of several processes starting
        // together, the first to take the state's lock makes it.
        if (auto made = Reset(conn, true, options.Now()); !made)
            return made.error();
    }
    return CatchUp(conn);
}

std::int64_t Replication::ownIntervalUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(ownInterval).count();
}

void Replication::follow(const Result& row, int i, int at) {
    const auto size = row.Int(i, at);
    const auto us = row.Int(i, at + 1);
    const auto target = store.lock();
    // Unset (a read-only database no process has set them in): its own.
    if (!size || !us || *size < 1 || *us < 1 || !target)
        return;
    const auto interval =
        std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(std::min<std::int64_t>(
            *us,
            std::chrono::duration_cast<std::chrono::microseconds>(base::Duration::max()).count())));
    if (target->DatasetSize() == *size && target->ResetInterval() == interval)
        return;
    if (*size != ownSize || interval != ownInterval)
        base::Printf(
            "shared store: following the fleet's dataset size %d and reset interval %s, not this "
            "process's %d and %s",
            *size, base::FormatDuration(interval), ownSize, base::FormatDuration(ownInterval));
    target->Follow(*size, interval);
}

void Replication::Heard(std::uint64_t version) {
    std::uint64_t known = newest.load();
    while (known < version && !newest.compare_exchange_weak(known, version)) {
    }
}

namespace {

// Calls each(change, version) for the changes of outcome above applied, in
// version order; false as soon as one does not follow the one before, or is
// a reset, whose rows the outcome does not bring.
template <class Each>
bool eachChange(std::uint64_t applied, const std::vector<GroupWrite>& writes,
                const GroupOutcome& outcome, const Each& each) {
    std::uint64_t expected = applied + 1;
    for (const LoggedChange& change : outcome.Before) {
        if (change.Version < expected)
            continue;
        if (change.Version != expected || change.Kind == "reset")
            return false;
        each(store::Change{.Record = &change.Record,
                           .Order = change.Order,
                           .Version = expected,
                           .Removal = change.Kind == "delete"});
        ++expected;
    }
    for (std::size_t i = 0; i < writes.size() && i < outcome.Answers.size(); ++i) {
        const auto& answer = outcome.Answers[i];
        if (!answer || answer->Version < expected)
            continue;
        if (answer->Version != expected)
            return false;
        each(store::Change{.Record = writes[i].Record,
                           .Order = answer->Order,
                           .Version = expected,
                           .Removal = writes[i].Kind == Write::Delete});
        ++expected;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> Replication::VersionAfter(const std::vector<GroupWrite>& writes,
                                                       const GroupOutcome& outcome) const {
    std::uint64_t last = applied.load();
    if (!eachChange(last, writes, outcome,
                    [&](const store::Change& change) { last = change.Version; }))
        return std::nullopt;
    return last;
}

bool Replication::Apply(const std::vector<GroupWrite>& writes, const GroupOutcome& outcome) {
    auto target = store.lock();
    if (!target)
        return false;
    std::vector<store::Change> changes;
    changes.reserve(outcome.Before.size() + writes.size());
    if (!eachChange(applied.load(), writes, outcome,
                    [&](const store::Change& change) { changes.push_back(change); }))
        return false;
    if (changes.empty())
        return true;
    // The common case: the changes are applied from what was sent and
    // answered, without reading them back.
    if (!target->Apply(changes))
        return false;
    applied = changes.back().Version;
    return true;
}

void Replication::rollback(Connection& conn) {
    if (conn.Healthy())
        (void)conn.Run("ROLLBACK", statementDeadline());
}

base::Result<void> Replication::Reset(Connection& conn, bool dueOnly, base::Time now) {
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    // The sample this process made ahead, whose rows wait in quorvel_next.
    std::optional<store::Sample> held = ahead.Take();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = bulkDeadline();
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        rollback(conn);
        return base::NewError("reset: " + error.Message());
    };
    if (auto begun = BeginBulk(conn, "BEGIN", options.BulkTimeout, deadline); !begun)
        return fail(begun.error());
    auto state = conn.Run(
        "SELECT next_reset_us, next_ready, next_rows, dataset_size, reset_interval_us "
        "FROM quorvel_state FOR UPDATE",
        deadline);
    if (!state)
        return fail(state.error());
    // The fleet's settings make the sample and the next deadline, whoever resets.
    follow(*state, 0, 3);
    const auto nextReset = state->Int(0, 0);
    const auto nextRows = state->Int(0, 2);
    if (!nextReset || !nextRows)
        return fail(!nextReset ? nextReset.error() : nextRows.error());
    if (dueOnly && now <= TimeOfMicros(*nextReset)) {
        // Another process has reset since this one looked: take its rows.
        rollback(conn);
        if (held)
            ahead.PutBack(std::move(*held));
        return CatchUp(conn);
    }

    // The rows this process installs without reading them back: the sample
    // it made ahead when those are the rows swapped in, or one made now.
    std::optional<store::Sample> sample;
    std::int64_t size = 0;
    std::string firstID;
    // A sample made ahead at another size (the fleet's changed since) is not
    // swapped in.
    const bool swapped = state->Get(0, 1) == "t" && *nextRows == target->DatasetSize();
    if (swapped) {
        // The next sample is in quorvel_next: the tables trade names, and
        // their constraints with them, so the reset copies nothing.
        if (auto traded = conn.Run(
                "ALTER TABLE quorvel_registrations RENAME CONSTRAINT quorvel_registrations_ord "
                "TO quorvel_swap_ord; "
                "ALTER TABLE quorvel_registrations RENAME CONSTRAINT quorvel_registrations_id "
                "TO quorvel_swap_id; "
                "ALTER TABLE quorvel_next RENAME CONSTRAINT quorvel_next_ord "
                "TO quorvel_registrations_ord; "
                "ALTER TABLE quorvel_next RENAME CONSTRAINT quorvel_next_id "
                "TO quorvel_registrations_id; "
                "ALTER TABLE quorvel_registrations RENAME CONSTRAINT quorvel_swap_ord "
                "TO quorvel_next_ord; "
                "ALTER TABLE quorvel_registrations RENAME CONSTRAINT quorvel_swap_id "
                "TO quorvel_next_id; "
                "ALTER TABLE quorvel_registrations RENAME TO quorvel_swap; "
                "ALTER TABLE quorvel_next RENAME TO quorvel_registrations; "
                "ALTER TABLE quorvel_swap RENAME TO quorvel_next; "
                "TRUNCATE quorvel_next",
                deadline);
            !traded)
            return fail(traded.error());
        auto first = conn.Run("SELECT id FROM quorvel_registrations WHERE ord = 0", deadline);
        if (!first)
            return fail(first.error());
        if (first->Rows() == 1)
            firstID = std::string(first->Get(0, 0).value_or(""));
        // Rows another process made, or made again over this one's, are read back.
        if (held && held->Rows().Size() > 0 && firstID == held->Rows()[0].IDText())
            sample = std::move(held);
        held.reset();
        size = *nextRows;
    } else {
        // What this process held is no longer what quorvel_next holds.
        held.reset();
        sample = target->MakeSample();
        if (auto emptied = conn.Run("TRUNCATE quorvel_registrations", deadline); !emptied)
            return fail(emptied.error());
        if (auto copied = CopySample(conn, "quorvel_registrations", *sample, deadline); !copied)
            return fail(copied.error());
        size = static_cast<std::int64_t>(sample->Rows().Size());
        if (size > 0)
            firstID = std::string(sample->Rows()[0].IDText());
    }

    // The new interval starts when the fresh rows take over.
    const base::Time last = TimeOfMicros(MicrosOf(options.Now()));
    const base::Time nextDue =
        TimeOfMicros(MicrosOf(base::AddSaturating(last, target->ResetInterval())));
    auto updated = conn.Exec(
        "UPDATE quorvel_state SET version = version + 1, resets = resets + 1, "
        "last_reset_us = $1, next_reset_us = $2, next_ord = $3, next_ready = false "
        "RETURNING version",
        {Text(MicrosOf(last)), Text(MicrosOf(nextDue)), Text(size)}, deadline);
    if (!updated)
        return fail(updated.error());
    const auto version = updated->Int(0, 0);
    if (!version)
        return fail(version.error());
    const std::string v = Text(*version);
    // The log starts again with the reset: a process behind it reads all rows.
    const std::string channel(changesChannel);

    const struct {
        const char* sql;
        std::vector<std::optional<std::string>> params;
    } steps[] = {
        // The groups' answers are kept for one interval more than the log,
        // for a sender that asks after the reset what became of its writes.
        {"DELETE FROM quorvel_groups WHERE version < "
         "(SELECT coalesce(min(version), 0) FROM quorvel_changes)",
         {}},
        {"DELETE FROM quorvel_changes WHERE version < $1", {v}},
        {"INSERT INTO quorvel_changes (version, kind, ord, id, last_reset_us, next_reset_us, "
         "dataset_size, reset_interval_us) "
         "VALUES ($1, 'reset', $2, $3, $4, $5, $6, $7)",
         {v, Text(size), firstID, Text(MicrosOf(last)), Text(MicrosOf(nextDue)),
          Text(target->DatasetSize()),
          Text(std::int64_t{
              std::chrono::duration_cast<std::chrono::microseconds>(target->ResetInterval())
                  .count()})}},
        {"SELECT pg_notify($2, $1)", {v, channel}},
    };

    for (const auto& step : steps) {
        if (auto done = conn.Exec(step.sql, step.params, deadline); !done)
            return fail(done.error());
    }
    if (auto committed = conn.Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    const store::SharedState reached{.Version = static_cast<std::uint64_t>(*version),
                                     .LastReset = last,
                                     .NextReset = nextDue,
                                     .NextOrder = size,
                                     .Took = std::chrono::steady_clock::now() - started};
    if (sample) {
        // A swap copied nothing: only a copy tells how long making one takes.
        if (!swapped)
            ahead.NoteBulk(std::chrono::steady_clock::now() - started);
        target->Install(std::move(*sample), reached);
    } else if (auto rows = ahead.TakeLoaded(firstID)) {
        // Another process made the rows swapped in, and this one read them ahead.
        target->Install(std::move(*rows), reached);
    } else {
        return loadAll(conn);
    }
    applied = reached.Version;
    return {};
}

void Replication::PrepareIfNear() {
    const auto target = store.lock();
    if (!target || applied.load() == 0)
        return;
    const base::Time due = target->NextReset();
    if (due == base::Time::max() || options.Now() < due - ahead.Lead(target->ResetInterval()))
        return;
    ahead.Start(due);
}

base::Result<void> Replication::CatchUp(Connection& conn) {
    if (applied.load() == 0)
        return loadAll(conn);
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    std::vector<models::Registration> records;
    std::vector<store::Change> changes;
    // The changes read so far, as one new version of the rows; when that
    // fails, one by one, to learn which change no store can hold.
    const auto applyRead = [&]() -> bool {
        if (changes.empty())
            return true;
        if (!target->Apply(changes)) {
            for (const store::Change& change : changes) {
                if (auto one = target->Apply(std::span(&change, 1)); !one) {
                    unapplied.Fail(one.error(), unappliedLine,
                                   static_cast<std::int64_t>(change.Version), one.error());
                    return false;
                }
                applied = change.Version;
            }
        }
        unapplied.End("shared store: changes apply again; %d could not be applied in %s");
        applied = changes.back().Version;
        changes.clear();
        records.clear();
        return true;
    };
    for (;;) {
        auto read = conn.Exec(
            "SELECT version, kind, ord, id, registered_at, gender, location, abuse_type, status, "
            "last_reset_us, next_reset_us, dataset_size, reset_interval_us "
            "FROM quorvel_changes WHERE version > $1 ORDER BY version LIMIT " +
                Text(std::int64_t{catchUpBatch}),
            {Text(applied.load())}, statementDeadline());
        if (!read)
            return read.error();
        // The changes keep pointers into records, which must not move.
        records.reserve(static_cast<std::size_t>(read->Rows()));
        for (int i = 0; i < read->Rows(); ++i) {
            const auto version = read->Int(i, 0);
            const auto kind = read->Get(i, 1);
            const std::uint64_t expected = applied.load() + changes.size() + 1;
            // A gap means the log no longer holds what this process missed.
            if (!version || static_cast<std::uint64_t>(*version) != expected)
                return loadAll(conn);
            const auto order = read->Int(i, 2);
            if (kind == "reset") {
                if (!applyRead())
                    return loadAll(conn);
                // The rows of a reset are read back, unless this process
                // made them or read them ahead from quorvel_next.
                const models::Registration first = RecordAt(*read, i, 3);
                const auto last = read->Int(i, 9);
                const auto next = read->Int(i, 10);
                if (!order || !last || !next)
                    return loadAll(conn);
                follow(*read, i, 11);
                const store::SharedState reached{.Version = static_cast<std::uint64_t>(*version),
                                                 .LastReset = TimeOfMicros(*last),
                                                 .NextReset = TimeOfMicros(*next),
                                                 .NextOrder = *order};
                if (auto own = ahead.TakeSampleOf(first.ID))
                    target->Install(std::move(*own), reached);
                else if (auto rows = ahead.TakeLoaded(first.ID))
                    target->Install(std::move(*rows), reached);
                else
                    return loadAll(conn);
                applied = static_cast<std::uint64_t>(*version);
                continue;
            }
            const bool removal = kind == "delete";
            if (!removal && !order) {
                unapplied.Fail(order.error(), unappliedLine, *version, order.error());
                return loadAll(conn);
            }
            records.push_back(RecordAt(*read, i, 3));
            changes.push_back({.Record = &records.back(),
                               .Order = order ? *order : 0,
                               .Version = static_cast<std::uint64_t>(*version),
                               .Removal = removal});
        }
        if (!applyRead())
            return loadAll(conn);
        if (read->Rows() < catchUpBatch) {
            catchUps.fetch_add(1);
            return {};
        }
    }
}

base::Result<void> Replication::loadAll(Connection& conn) {
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    // The rows read replace whatever sample this process made ahead, so
    // that no more than two sets of rows stand in memory.
    ahead.Drop();
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = bulkDeadline();
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        rollback(conn);
        return base::NewError("reading the rows: " + error.Message());
    };
    // The lock comes before the snapshot is taken, so that a reset that is
    // committing is seen whole rather than as an empty table.
    if (auto begun = BeginBulk(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                               options.BulkTimeout, deadline);
        !begun)
        return fail(begun.error());
    if (auto locked = conn.Run("LOCK TABLE quorvel_registrations IN ACCESS SHARE MODE", deadline);
        !locked)
        return fail(locked.error());
    auto state = conn.Run(
        "SELECT version, last_reset_us, next_reset_us, next_ord FROM quorvel_state", deadline);
    if (!state)
        return fail(state.error());
    const auto version = state->Int(0, 0);
    const auto last = state->Int(0, 1);
    const auto next = state->Int(0, 2);
    const auto nextOrder = state->Int(0, 3);
    if (!version || !last || !next || !nextOrder)
        return fail(base::NewError("the shared state is unreadable"));

    store::LoadedRows loaded;
    // The rows are at most the Orders handed out, and nearly all of them
    // unless many were deleted; a bound keeps a strange count from costing.
    constexpr std::int64_t reserveAtMost = std::int64_t{1} << 24;
    loaded.Reserve(
        static_cast<std::size_t>(std::clamp<std::int64_t>(*nextOrder, 0, reserveAtMost)));
    auto read = ReadRows(conn, "quorvel_registrations", loaded, deadline);
    if (!read)
        return fail(read.error());
    if (auto committed = conn.Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    if (read->Skipped > 0) {
        std::string reasons;
        for (const auto& [why, rows] : read->Problems)
            reasons += (reasons.empty() ? "" : "; ") + why + ": " + std::to_string(rows);
        leftOut.Fail(base::NewError(reasons),
                     "shared store: %d rows could not be read and are left out (%s)",
                     static_cast<std::int64_t>(read->Skipped), reasons);
    } else {
        leftOut.End("shared store: every row can be read again; %d full reads left rows out in %s");
    }
    target->Install(std::move(loaded), {.Version = static_cast<std::uint64_t>(*version),
                                        .LastReset = TimeOfMicros(*last),
                                        .NextReset = TimeOfMicros(*next),
                                        .NextOrder = *nextOrder,
                                        .Took = std::chrono::steady_clock::now() - started});
    applied = static_cast<std::uint64_t>(*version);
    fullLoads.fetch_add(1);
    ahead.NoteBulk(std::chrono::steady_clock::now() - started);
    return {};
}

}  // namespace quorvel::postgres
