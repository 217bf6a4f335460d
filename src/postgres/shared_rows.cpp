#include "postgres/shared_rows.hpp"

#include "base/log.hpp"
#include "postgres/connection.hpp"
#include "postgres/copy_text.hpp"
#include "postgres/schema.hpp"
#include "store/replica.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::postgres {

namespace {

// Changes read per statement while catching up.
constexpr int catchUpBatch = 5000;

// Bytes of COPY text sent per piece of a reset.
constexpr std::size_t copyPiece = std::size_t{1} << 20;

// Samples above this many rows are copied without the table's indexes.
constexpr std::size_t rebuildIndexesAbove = 50000;

// How long the thread sleeps in poll when nothing happens; it wakes sooner
// for every notification and every write.
constexpr int idleWaitMs = 1000;

constexpr std::int64_t minMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::min().time_since_epoch()).count() + 1;
constexpr std::int64_t maxMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::max().time_since_epoch()).count();

// Instants are shared as whole microseconds, which every process reads back
// exactly; the earliest and latest instants stand for any beyond them.
std::int64_t microsOf(base::Time t) {
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

base::Time timeOfMicros(std::int64_t us) {
    if (us < minMicros)
        return base::Time::min();
    if (us > maxMicros)
        return base::Time::max();
    return base::Time(std::chrono::microseconds(us));
}

std::string text(std::int64_t n) {
    return std::to_string(n);
}

std::string text(std::uint64_t n) {
    return std::to_string(n);
}

// The fields of a row in the order of the tables' columns after ord.
std::vector<std::optional<std::string>> fieldsOf(const models::Registration& r) {
    return {r.ID, r.RegisteredAt, r.Gender, r.Location, r.AbuseType, r.Status};
}

// The record in columns first.. first+5 of row i of a result.
models::Registration recordAt(const Result& rows, int i, int first) {
    const auto at = [&](int column) {
        return std::string(rows.Get(i, first + column).value_or(""));
    };
    return {.ID = at(0),
            .RegisteredAt = at(1),
            .Gender = at(2),
            .Location = at(3),
            .AbuseType = at(4),
            .Status = at(5)};
}

}  // namespace

class SharedRows : public store::Coordinator {
public:
    SharedRows(const std::shared_ptr<store::Replica>& replica, Options options);

    ~SharedRows() override;

    SharedRows(const SharedRows&) = delete;
    SharedRows& operator=(const SharedRows&) = delete;

    base::Result<void> Create(const models::Registration& record) override;
    base::Result<bool> Replace(const models::Registration& record) override;
    base::Result<void> Reset(bool dueOnly, base::Time now) override;
    base::Result<bool> Delete(std::string_view id) override;

    // Connects and brings the store to the shared rows, on the caller's
    // thread; then Start runs the thread that keeps them current.
    base::Result<void> Open();
    void Start();

    SharedStatus Status() const {
        return {.Connected = connected.load(),
                .Version = applied.load(),
                .FullLoads = fullLoads.load()};
    }

private:
    // One write or reset a request thread waits for.
    struct job {
        enum class Kind { Create, Replace, Delete, Reset } Kind;
        models::Registration Record;  // the row for Create and Replace; its ID for Delete
        bool DueOnly = false;
        base::Time Now{};
        std::promise<base::Result<bool>> Done;
    };

    base::Result<bool> submit(std::shared_ptr<job> work);

    // The thread: waits for notifications and jobs, reconnects when needed.
    void run(std::stop_token stop);

    // Every step below runs on the thread that owns conn.

    // Session settings, schema, LISTEN, the first sample if there is none,
    // and the rows brought up to date.
    base::Result<void> join();

    // Runs one job; its answer, or Unavailable.
    base::Result<bool> serve(job& work);

    // Commits a write, then applies it and whatever came before it.
    base::Result<bool> write(const job& work);

    // Replaces the shared rows with a fresh sample, unless dueOnly and the
    // shared deadline is not past now; then brings the rows up to date.
    base::Result<void> reset(bool dueOnly, base::Time now);

    // Applies the changes committed since the version applied; reads every
    // row again when the log does not reach back that far.
    base::Result<void> catchUp();

    // Reads every row and the state they stand at, in one snapshot.
    base::Result<void> loadAll();

    // Starts a transaction with the statement begin, its statements allowed
    // the bulk time-out.
    base::Result<void> beginBulk(std::string_view begin, Clock::time_point deadline);

    // Ends a transaction that failed, if the connection still can.
    void rollback();

    // The connection went away or cannot be trusted: drop it.
    void lose(const base::Error& why);

    // Answers every queued job with Unavailable; with closing, also the
    // jobs submitted from now on.
    void failQueued(bool closing);

    Clock::time_point statementDeadline() const {
        // A little beyond the server's own limit, which answers first.
        return Clock::now() + options.StatementTimeout + std::chrono::seconds(2);
    }

    Clock::time_point bulkDeadline() const { return Clock::now() + options.BulkTimeout; }

    std::weak_ptr<store::Replica> store;  // weak: whoever made this keeps the store
    Options options;
    std::optional<Connection> conn;

    std::mutex mu;  // guards queue and closed
    std::deque<std::shared_ptr<job>> queue;
    bool closed = false;
    int wake = -1;  // eventfd: a job is queued, or the thread should stop

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> applied{0};
    std::atomic<std::uint64_t> fullLoads{0};
    bool outageLogged = false;

    std::jthread thread;  // last: stopped and joined before the rest goes
};

SharedRows::SharedRows(const std::shared_ptr<store::Replica>& replica, Options settings)
    : store(replica)
    , options(std::move(settings))
    , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!options.Now)
        options.Now = [] { return std::chrono::system_clock::now(); };
}

SharedRows::~SharedRows() {
    if (thread.joinable()) {
        thread.request_stop();
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
        thread.join();
    }
    failQueued(true);
    if (wake >= 0)
        ::close(wake);
}

base::Result<void> SharedRows::Open() {
    if (wake < 0)
        return base::NewError("eventfd failed");
    auto opened = Connection::Open(options.URL, options.ConnectTimeout);
    if (!opened)
        return opened.error();
    conn.emplace(std::move(*opened));
    if (auto joined = join(); !joined) {
        conn.reset();
        return joined.error();
    }
    connected = true;
    return {};
}

void SharedRows::Start() {
    thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

base::Result<void> SharedRows::join() {
    const auto deadline = statementDeadline();
    const std::string timeout = text(std::int64_t{options.StatementTimeout.count() * 1000});
    if (auto set =
            conn->Exec("SELECT set_config('statement_timeout', $1, false)", {timeout}, deadline);
        !set)
        return set.error();
    if (auto migrated = Migrate(*conn, deadline); !migrated)
        return migrated.error();
    if (auto listening = conn->Run("LISTEN quorvel_changes", deadline); !listening)
        return listening.error();
    auto state = conn->Run("SELECT version FROM quorvel_state", deadline);
    if (!state)
        return state.error();
    const auto version = state->Int(0, 0);
    if (!version)
        return base::NewError("reading the shared state: " + version.error().Message());
    if (*version == 0) {
        // Nobody has made a sample yet; of several processes starting
        // together, the first to take the state's lock makes it.
        if (auto made = reset(true, options.Now()); !made)
            return made.error();
    }
    return catchUp();
}

base::Result<void> SharedRows::Create(const models::Registration& record) {
    auto work = std::make_shared<job>();
    work->Kind = job::Kind::Create;
    work->Record = record;
    auto done = submit(std::move(work));
    if (!done)
        return done.error();
    return {};
}

base::Result<bool> SharedRows::Replace(const models::Registration& record) {
    auto work = std::make_shared<job>();
    work->Kind = job::Kind::Replace;
    work->Record = record;
    return submit(std::move(work));
}

base::Result<bool> SharedRows::Delete(std::string_view id) {
    auto work = std::make_shared<job>();
    work->Kind = job::Kind::Delete;
    work->Record.ID = std::string(id);
    return submit(std::move(work));
}

base::Result<void> SharedRows::Reset(bool dueOnly, base::Time now) {
    auto work = std::make_shared<job>();
    work->Kind = job::Kind::Reset;
    work->DueOnly = dueOnly;
    work->Now = now;
    auto done = submit(std::move(work));
    if (!done)
        return done.error();
    return {};
}

base::Result<bool> SharedRows::submit(std::shared_ptr<job> work) {
    // Without a connection the answer is known at once.
    if (!connected.load())
        return store::Unavailable();
    auto done = work->Done.get_future();
    {
        std::lock_guard lock(mu);
        if (closed)
            return store::Unavailable();
        queue.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    return done.get();
}

void SharedRows::failQueued(bool closing) {
    std::deque<std::shared_ptr<job>> failed;
    {
        std::lock_guard lock(mu);
        failed.swap(queue);
        closed = closed || closing;
    }
    for (auto& work : failed)
        work->Done.set_value(store::Unavailable());
}

void SharedRows::lose(const base::Error& why) {
    if (connected.exchange(false) || !outageLogged)
        base::Printf(
            "shared store: lost the database (%v); reads go on from the rows at hand, "
            "writes answer 503 until it is back",
            why);
    outageLogged = true;
    conn.reset();
}

void SharedRows::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!conn) {
            failQueued(false);
            pollfd woken{.fd = wake, .events = POLLIN};
            ::poll(&woken, 1, static_cast<int>(options.RetryEvery.count()));
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
            if (stop.stop_requested())
                break;
            auto opened = Connection::Open(options.URL, options.ConnectTimeout);
            if (!opened)
                continue;
            conn.emplace(std::move(*opened));
            if (auto joined = join(); !joined) {
                lose(joined.error());
                continue;
            }
            connected = true;
            outageLogged = false;
            base::Printf("shared store: connected again; rows at version %d", applied.load());
            continue;
        }
        pollfd fds[2] = {{.fd = conn->Socket(), .events = POLLIN}, {.fd = wake, .events = POLLIN}};
        ::poll(fds, 2, idleWaitMs);
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        if (stop.stop_requested())
            break;

        auto notes = conn->TakeNotifications();
        if (!notes) {
            lose(notes.error());
            continue;
        }
        bool newer = false;
        for (const std::string& note : *notes)
            newer = newer || std::strtoull(note.c_str(), nullptr, 10) > applied.load();
        if (newer) {
            if (auto caught = catchUp(); !caught) {
                lose(caught.error());
                continue;
            }
        }

        std::deque<std::shared_ptr<job>> work;
        {
            std::lock_guard lock(mu);
            work.swap(queue);
        }
        while (!work.empty()) {
            auto next = std::move(work.front());
            work.pop_front();
            next->Done.set_value(serve(*next));
            if (!conn) {
                // What the connection's loss left unanswered fails at once.
                for (auto& rest : work)
                    rest->Done.set_value(store::Unavailable());
                break;
            }
        }
    }
    failQueued(true);
}

base::Result<bool> SharedRows::serve(job& work) {
    base::Result<bool> done = false;
    if (work.Kind == job::Kind::Reset) {
        auto reset = this->reset(work.DueOnly, work.Now);
        done = reset ? base::Result<bool>(true) : base::Result<bool>(reset.error());
    } else {
        done = write(work);
    }
    if (done)
        return done;
    if (!conn->Healthy()) {
        lose(done.error());
    } else {
        base::Printf("shared store: a write failed: %v", done.error());
    }
    return store::Unavailable();
}

base::Result<bool> SharedRows::write(const job& work) {
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    base::Result<Result> done = base::NewError("no statement");
    switch (work.Kind) {
        case job::Kind::Create:
            done = conn->Exec(
                "SELECT new_version, new_ord FROM quorvel_create($1, $2, $3, $4, "
                "$5, $6)",
                fieldsOf(work.Record), statementDeadline());
            break;
        case job::Kind::Replace:
            done = conn->Exec(
                "SELECT new_version, new_ord FROM quorvel_replace($1, $2, $3, $4, "
                "$5, $6)",
                fieldsOf(work.Record), statementDeadline());
            break;
        case job::Kind::Delete:
            done = conn->Exec("SELECT new_version, new_ord FROM quorvel_delete($1)",
                              {work.Record.ID}, statementDeadline());
            break;
        case job::Kind::Reset:
            return base::NewError("not a write");
    }
    if (!done)
        return done.error();
    if (!done->Get(0, 0))
        return false;  // no row with that id
    const auto version = done->Int(0, 0);
    const auto order = done->Int(0, 1);
    if (!version || !order)
        return base::NewError("the write gave no version");
    const auto committed = static_cast<std::uint64_t>(*version);
    // The common case: nothing came between, so the change is applied from
    // what was sent, without reading it back.
    if (committed == applied.load() + 1) {
        base::Result<void> put = {};
        if (work.Kind == job::Kind::Delete)
            target->ApplyDelete(work.Record.ID, committed);
        else
            put = target->ApplyPut(*order, work.Record, committed);
        if (put) {
            applied = committed;
            return true;
        }
    }
    if (auto caught = catchUp(); !caught)
        return caught.error();
    return true;
}

base::Result<void> SharedRows::beginBulk(std::string_view begin, Clock::time_point deadline) {
    if (auto begun = conn->Run(begin, deadline); !begun)
        return begun.error();
    const std::string bulk = text(std::int64_t{options.BulkTimeout.count() * 1000});
    if (auto set = conn->Exec("SELECT set_config('statement_timeout', $1, true)", {bulk}, deadline);
        !set)
        return set.error();
    return {};
}

void SharedRows::rollback() {
    if (conn && conn->Healthy())
        (void)conn->Run("ROLLBACK", statementDeadline());
}

base::Result<void> SharedRows::reset(bool dueOnly, base::Time now) {
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    // The sample is made before the shared state is locked, so that other
    // processes' writes wait only for the copy.
    store::Sample sample = target->MakeSample();
    const auto deadline = bulkDeadline();
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        rollback();
        return base::NewError("reset: " + error.Message());
    };
    if (auto begun = beginBulk("BEGIN", deadline); !begun)
        return fail(begun.error());
    auto state = conn->Run("SELECT next_reset_us FROM quorvel_state FOR UPDATE", deadline);
    if (!state)
        return fail(state.error());
    const auto nextReset = state->Int(0, 0);
    if (!nextReset)
        return fail(nextReset.error());
    if (dueOnly && now <= timeOfMicros(*nextReset)) {
        // Another process has reset since this one looked: take its rows.
        rollback();
        return catchUp();
    }
    if (auto emptied = conn->Run("TRUNCATE quorvel_registrations", deadline); !emptied)
        return fail(emptied.error());
    // A large sample is copied into the table without its indexes, which are
    // built afterwards in one pass each: several times faster than keeping
    // them up to date row by row.
    const bool rebuildIndexes = sample.Rows().Size() > rebuildIndexesAbove;
    if (rebuildIndexes) {
        if (auto dropped = conn->Run("ALTER TABLE quorvel_registrations "
                                     "DROP CONSTRAINT quorvel_registrations_ord, "
                                     "DROP CONSTRAINT quorvel_registrations_id",
                                     deadline);
            !dropped)
            return fail(dropped.error());
    }

    auto row = sample.Rows().begin();
    const auto end = sample.Rows().end();
    models::Registration record;
    const auto fill = [&](std::string& out) {
        while (row != end && out.size() < copyPiece) {
            row->CopyTo(record);
            out += text(row->Order);
            for (const auto& field : fieldsOf(record)) {
                out += '\t';
                AppendCopyField(out, *field);
            }
            out += '\n';
            ++row;
        }
        return row != end;
    };
    if (auto copied = conn->CopyIn("COPY quorvel_registrations (ord, id, registered_at, gender, "
                                   "location, abuse_type, status) FROM STDIN",
                                   fill, deadline);
        !copied)
        return fail(copied.error());
    if (rebuildIndexes) {
        if (auto built = conn->Run("ALTER TABLE quorvel_registrations "
                                   "ADD CONSTRAINT quorvel_registrations_ord PRIMARY KEY (ord), "
                                   "ADD CONSTRAINT quorvel_registrations_id UNIQUE (id)",
                                   deadline);
            !built)
            return fail(built.error());
    }

    // The new interval starts when the fresh rows take over.
    const base::Time last = timeOfMicros(microsOf(options.Now()));
    const base::Time next =
        timeOfMicros(microsOf(base::AddSaturating(last, target->ResetInterval())));
    const auto size = static_cast<std::int64_t>(sample.Rows().Size());
    auto updated = conn->Exec(
        "UPDATE quorvel_state SET version = version + 1, resets = resets + 1, "
        "last_reset_us = $1, next_reset_us = $2, next_ord = $3 RETURNING version",
        {text(microsOf(last)), text(microsOf(next)), text(size)}, deadline);
    if (!updated)
        return fail(updated.error());
    const auto version = updated->Int(0, 0);
    if (!version)
        return fail(version.error());
    const std::string v = text(*version);
    // The log starts again with the reset: a process behind it reads all rows.
    for (const char* sql : {"DELETE FROM quorvel_changes WHERE version < $1",
                            "INSERT INTO quorvel_changes (version, kind) VALUES ($1, 'reset')",
                            "SELECT pg_notify('quorvel_changes', $1)"}) {
        if (auto done = conn->Exec(sql, {v}, deadline); !done)
            return fail(done.error());
    }
    if (auto committed = conn->Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    target->Install(std::move(sample), {.Version = static_cast<std::uint64_t>(*version),
                                        .LastReset = last,
                                        .NextReset = next,
                                        .NextOrder = size});
    applied = static_cast<std::uint64_t>(*version);
    return {};
}

base::Result<void> SharedRows::catchUp() {
    if (applied.load() == 0)
        return loadAll();
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    for (;;) {
        auto changes = conn->Exec(
            "SELECT version, kind, ord, id, registered_at, gender, location, abuse_type, status "
            "FROM quorvel_changes WHERE version > $1 ORDER BY version LIMIT " +
                text(std::int64_t{catchUpBatch}),
            {text(applied.load())}, statementDeadline());
        if (!changes)
            return changes.error();
        for (int i = 0; i < changes->Rows(); ++i) {
            const auto version = changes->Int(i, 0);
            const auto kind = changes->Get(i, 1);
            // A gap, or a reset, means the log no longer holds what this
            // process missed.
            if (!version || static_cast<std::uint64_t>(*version) != applied.load() + 1 ||
                kind == "reset")
                return loadAll();
            const auto order = changes->Int(i, 2);
            const models::Registration record = recordAt(*changes, i, 3);
            if (kind == "delete") {
                target->ApplyDelete(record.ID, static_cast<std::uint64_t>(*version));
            } else if (!order ||
                       !target->ApplyPut(*order, record, static_cast<std::uint64_t>(*version))) {
                base::Printf("shared store: change %d cannot be applied; reading every row",
                             *version);
                return loadAll();
            }
            applied = static_cast<std::uint64_t>(*version);
        }
        if (changes->Rows() < catchUpBatch)
            return {};
    }
}

base::Result<void> SharedRows::loadAll() {
    auto target = store.lock();
    if (!target)
        return base::NewError("the store is gone");
    const auto deadline = bulkDeadline();
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        rollback();
        return base::NewError("reading the rows: " + error.Message());
    };
    // The lock comes before the snapshot is taken, so that a reset that is
    // committing is seen whole rather than as an empty table.
    if (auto begun = beginBulk("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", deadline); !begun)
        return fail(begun.error());
    if (auto locked = conn->Run("LOCK TABLE quorvel_registrations IN ACCESS SHARE MODE", deadline);
        !locked)
        return fail(locked.error());
    auto state = conn->Run(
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
    std::vector<std::optional<std::string>> fields;
    models::Registration record;
    std::size_t skipped = 0;
    std::optional<base::Error> firstProblem;
    const auto take = [&](std::string_view line) -> base::Result<void> {
        auto split = SplitCopyLine(line, fields);
        base::Result<void> added = split;
        if (split && fields.size() == 7 && fields[0]) {
            std::int64_t order = 0;
            const std::string& ord = *fields[0];
            const auto [end, err] = std::from_chars(ord.data(), ord.data() + ord.size(), order);
            if (err != std::errc() || end != ord.data() + ord.size()) {
                added = base::NewError("a row's ord is not a number");
            } else {
                record.ID = fields[1].value_or("");
                record.RegisteredAt = fields[2].value_or("");
                record.Gender = fields[3].value_or("");
                record.Location = fields[4].value_or("");
                record.AbuseType = fields[5].value_or("");
                record.Status = fields[6].value_or("");
                added = loaded.Add(order, record);
            }
        } else if (split) {
            added = base::NewError("a row has the wrong columns");
        }
        // A row no store could hold is left out, and said so, rather than
        // keeping the service from its other rows.
        if (!added) {
            ++skipped;
            if (!firstProblem)
                firstProblem = added.error();
        }
        return {};
    };
    if (auto copied = conn->CopyOut("COPY (SELECT ord, id, registered_at, gender, location, "
                                    "abuse_type, status FROM quorvel_registrations ORDER BY ord) "
                                    "TO STDOUT",
                                    take, deadline);
        !copied)
        return fail(copied.error());
    if (auto committed = conn->Run("COMMIT", deadline); !committed)
        return fail(committed.error());
    if (skipped > 0)
        base::Printf("shared store: %d rows could not be read and are left out (%v)",
                     static_cast<std::int64_t>(skipped), *firstProblem);
    target->Install(std::move(loaded), {.Version = static_cast<std::uint64_t>(*version),
                                        .LastReset = timeOfMicros(*last),
                                        .NextReset = timeOfMicros(*next),
                                        .NextOrder = *nextOrder});
    applied = static_cast<std::uint64_t>(*version);
    fullLoads.fetch_add(1);
    return {};
}

base::Result<std::shared_ptr<SharedRows>> Share(const std::shared_ptr<store::MemoryStore>& store,
                                                Options options) {
    const auto replica = store::ReplicaOf(store);
    if (!replica)
        return base::NewError("the store was not made for shared rows");
    auto shared = std::make_shared<SharedRows>(replica, std::move(options));
    if (auto opened = shared->Open(); !opened)
        return opened.error();
    replica->Share(shared);
    shared->Start();
    return shared;
}

SharedStatus StatusOf(const SharedRows& rows) {
    return rows.Status();
}

}  // namespace quorvel::postgres
