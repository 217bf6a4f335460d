/*
 * Prepares the next sample on a background thread before its deadline. Start hands run a deadline,
 * and make tries to claim it in the database: the process that wins writes its sample to
 * quorvel_next and keeps it in made, while the others wait in readAhead for those rows and keep
 * them in loaded. The Take methods give each out once. mu guards what is passed between threads;
 * conn is used by the background thread alone.
 */
#include "postgres/next_rows.hpp"

#include "postgres/statements.hpp"
#include "store/next_sample.hpp"

#include <algorithm>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace quorvel::postgres {

namespace {

// As low as the store's own maker of samples: request threads keep the
// cores they need.
constexpr int makerNiceness = 10;

}  // namespace

NextRows::NextRows(std::weak_ptr<store::Replica> shared, const Options& settings)
    : replica(std::move(shared))
    , options(settings)
    , askedUpTo(base::Time::min().time_since_epoch().count()) {}

// The thread works on members of this object, so it has to end before they go. The stop request
// wakes it from its wait for a deadline, but a sample being written is finished first.
NextRows::~NextRows() {
    if (!thread.joinable())
        return;
    thread.request_stop();
    thread.join();
}

base::Duration NextRows::Lead(base::Duration interval) const {
    const auto last = std::chrono::duration_cast<base::Duration>(
        std::chrono::steady_clock::duration(lastBulk.load(std::memory_order_relaxed)));
    return store::LeadBefore(last, interval);
}

void NextRows::NoteBulk(std::chrono::steady_clock::duration took) {
    // Relaxed is enough: the number stands alone and no other data is published with it.
    lastBulk.store(took.count(), std::memory_order_relaxed);
}

void NextRows::Start(base::Time deadline) {
    const auto key = deadline.time_since_epoch().count();
    // Makes repeated calls cheap: a deadline no later than the last one asked for returns without
    // the lock. The check is repeated under the lock, since two callers may pass this one
    // together.
    if (key <= askedUpTo.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(mu);
    if (key <= askedUpTo.load(std::memory_order_relaxed))
        return;
    askedUpTo.store(key, std::memory_order_release);
    // Replaces a deadline the thread has not picked up yet; only the newest is worked on.
    asked = deadline;
    if (!thread.joinable())
        thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    changed.notify_all();
}

std::optional<store::Sample> NextRows::Take() {
    std::lock_guard lock(mu);
    return std::exchange(made, std::nullopt);
}

void NextRows::PutBack(store::Sample sample) {
    std::lock_guard lock(mu);
    // A sample made in the meantime is kept, and the one handed back is dropped.
    if (!made)
        made = std::move(sample);
}

std::optional<store::Sample> NextRows::TakeSampleOf(const std::string& firstID) {
    std::lock_guard lock(mu);
    // Taken out before it is compared, so a sample whose first row has another ID is discarded
    // rather than kept for a later call.
    auto sample = std::exchange(made, std::nullopt);
    if (!sample || firstID.empty() || sample->Rows().Size() == 0 ||
        sample->Rows()[0].IDText() != firstID)
        return std::nullopt;
    return sample;
}

std::optional<store::LoadedRows> NextRows::TakeLoaded(const std::string& firstID) {
    std::lock_guard lock(mu);
    auto rows = std::exchange(loaded, std::nullopt);
    if (!rows || firstID.empty() || firstID != loadedFirstID)
        return std::nullopt;
    return rows;
}

void NextRows::Drop() {
    // Declared before the lock and so destroyed after it is released: freeing many rows does not
    // keep other threads waiting.
    std::optional<store::Sample> gone;
    std::optional<store::LoadedRows> read;
    std::lock_guard lock(mu);
    gone.swap(made);
    read.swap(loaded);
}

void NextRows::run(std::stop_token stop) {
    // Linux sets the niceness of the one thread named.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), makerNiceness);
    for (;;) {
        base::Time deadline;
        {
            std::unique_lock lock(mu);
            if (!changed.wait(lock, stop, [&] { return asked.has_value(); }))
                return;
            deadline = *asked;
            // Cleared so that a deadline set by Start during make is seen as a new one in the next
            // round.
            asked.reset();
        }
        auto got = make(deadline, stop);
        if (!got) {
            // Nothing is lost: the reset then copies a sample in as it is due.
            if (conn && !conn->Healthy())
                conn.reset();
            continue;
        }
        // Empty when another process had the claim; readAhead has then stored whatever it read.
        if (*got) {
            std::lock_guard lock(mu);
            made = std::move(**got);
        }
    }
}

base::Result<std::optional<store::Sample>> NextRows::make(base::Time due,
                                                          const std::stop_token& stop) {
    const auto target = replica.lock();
    if (!target)
        return base::NewError("the store is gone");
    const auto statementDeadline =
        Clock::now() + options.StatementTimeout + std::chrono::seconds(2);
    if (!conn) {
        auto opened = Connection::Open(options.URL, options.ConnectTimeout);
        if (!opened)
            return opened.error();
        conn.emplace(std::move(*opened));
        if (auto set =
                SetStatementTimeout(*conn, options.StatementTimeout, false, statementDeadline);
            !set)
            return set.error();
    }
    // Of the processes finding the deadline near, the first to claim it
    // makes the sample.
    auto claimed = conn->Exec(
        "UPDATE quorvel_state SET next_claimed_us = next_reset_us "
        "WHERE NOT next_ready AND next_claimed_us <> next_reset_us AND next_reset_us = $1 "
        "RETURNING 1",
        {Text(MicrosOf(due))}, statementDeadline);
    if (!claimed)
        return claimed.error();
    // No row matches when the sample is ready, the deadline is already claimed or the reset has
    // moved. Of two processes updating at once, the second waits for the first, checks the WHERE
    // again and finds it claimed. The claim commits before the BEGIN below, so rolling back the
    // copy does not undo it.
    if (claimed->Rows() == 0) {
        if (auto read = readAhead(due, stop); !read)
            return read.error();
        return std::optional<store::Sample>();
    }

    const auto started = std::chrono::steady_clock::now();
    // Made before the transaction begins, so the lock that TRUNCATE takes on quorvel_next is not
    // held meanwhile.
    store::Sample sample = target->MakeSample();
    const auto deadline = Clock::now() + options.BulkTimeout;
    const auto fail = [&](const base::Error& error) -> base::Result<std::optional<store::Sample>> {
        if (conn->Healthy())
            (void)conn->Run("ROLLBACK", statementDeadline);
        return error;
    };
    if (auto begun = BeginBulk(*conn, "BEGIN", options.BulkTimeout, deadline); !begun)
        return fail(begun.error());
    if (auto emptied = conn->Run("TRUNCATE quorvel_next", deadline); !emptied)
        return fail(emptied.error());
    if (auto copied = CopySample(*conn, "quorvel_next", sample, deadline); !copied)
        return fail(copied.error());
    const auto size = static_cast<std::int64_t>(sample.Rows().Size());
    // Set in the same transaction as the rows: whoever sees next_ready true also finds the full
    // table. next_rows tells readers how much room to reserve.
    if (auto ready = conn->Exec("UPDATE quorvel_state SET next_ready = true, next_rows = $1",
                                {Text(size)}, deadline);
        !ready)
        return fail(ready.error());
    if (auto committed = conn->Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    NoteBulk(std::chrono::steady_clock::now() - started);
    return std::optional<store::Sample>(std::move(sample));
}

}  // namespace quorvel::postgres

namespace quorvel::postgres {

base::Result<void> NextRows::readAhead(base::Time due, const std::stop_token& stop) {
    using namespace std::chrono_literals;
    // Reading holds quorvel_next, which the reset swaps: a read begun this
    // near the deadline could hold the reset up.
    constexpr base::Duration nearest = 250ms;
    constexpr auto pollEvery = 100ms;
    const auto statementDeadline = [&] {
        return Clock::now() + options.StatementTimeout + std::chrono::seconds(2);
    };
    for (;;) {
        // With a reset due at 10.000 s the waiting ends at 9.750 s. Giving up is no error; loaded
        // just stays as it was.
        if (stop.stop_requested() || options.Now() >= due - nearest)
            return {};
        auto ready = conn->Run("SELECT next_ready FROM quorvel_state", statementDeadline());
        if (!ready)
            return ready.error();
        if (ready->Get(0, 0) == "t")
            break;
        std::this_thread::sleep_for(pollEvery);
    }
    const auto deadline = Clock::now() + options.BulkTimeout;
    // Ends the transaction, and with it the lock on quorvel_next, so that conn can serve the next
    // deadline. An unhealthy connection is left for run to drop.
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        if (conn->Healthy())
            (void)conn->Run("ROLLBACK", statementDeadline());
        return error;
    };
    // As for every row read: the lock before the snapshot, so that a swap
    // committing meanwhile is seen whole.
    if (auto begun = BeginBulk(*conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                               options.BulkTimeout, deadline);
        !begun)
        return fail(begun.error());
    // LOCK TABLE takes no snapshot; the SELECT after it does. A snapshot older than a TRUNCATE
    // that has since committed would show the table empty.
    if (auto locked = conn->Run("LOCK TABLE quorvel_next IN ACCESS SHARE MODE", deadline); !locked)
        return fail(locked.error());
    auto state = conn->Run("SELECT next_ready, next_rows FROM quorvel_state", deadline);
    if (!state)
        return fail(state.error());
    const auto count = state->Int(0, 1);
    // Checked again because the reset may have used the sample between the last poll and the lock.
    if (state->Get(0, 0) != "t" || !count)
        return fail(base::NewError("the next sample went before it was read"));
    store::LoadedRows rows;
    constexpr std::int64_t reserveAtMost = std::int64_t{1} << 24;
    // Bounds only the room set aside in advance: a count of 20,000,000 reserves 16,777,216, a
    // negative one 0.
    rows.Reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(*count, 0, reserveAtMost)));
    auto read = ReadRows(*conn, "quorvel_next", rows, deadline);
    if (!read)
        return fail(read.error());
    if (auto committed = conn->Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    // Rows left out would not be the sample: those are read back as usual.
    if (read->Skipped > 0)
        return {};
    // Locked only to store the outcome, not during the read. The rows and their first ID change
    // together, as TakeLoaded matches one by the other.
    std::lock_guard lock(mu);
    loaded = std::move(rows);
    loadedFirstID = read->FirstID;
    return {};
}

}  // namespace quorvel::postgres
