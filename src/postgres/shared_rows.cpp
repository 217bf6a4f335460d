#include "postgres/shared_rows.hpp"

#include "base/crypto.hpp"
#include "base/failure_log.hpp"
#include "base/log.hpp"
#include "postgres/connection.hpp"
#include "postgres/dialer.hpp"
#include "postgres/replication.hpp"
#include "postgres/schema.hpp"
#include "postgres/statements.hpp"
#include "store/replica.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorvel::postgres {

using namespace std::chrono_literals;

namespace {

// How long the thread sleeps in poll when nothing happens; it wakes sooner
// for every notification and every write. Each time it slept that long it
// asks the database for a sign of life, awaited heartbeatWait at most: a
// database that stopped answering (a stopped server process, a network that
// drops every packet) is noticed within a few seconds even while the replica
// is idle, and writes answer 503 at once rather than wait out their deadline.
constexpr int idleWaitMs = 1000;
constexpr std::chrono::seconds heartbeatWait{2};

// How often a replica joined to a read-only database looks whether it takes
// writes again.
constexpr std::chrono::seconds lookForWritesEvery{1};

// The most connection attempts that wait at once on a database that does not
// answer; with a new one every ConnectTimeout / maxDials, one of them gets
// through soon after it answers again.
constexpr std::size_t maxDials = 20;

// The most writes sent in one group.
constexpr std::size_t maxGroup = 256;

// What a write's deadline keeps back for the commit after the database's
// last look at the clock.
constexpr std::chrono::milliseconds commitAllowance{20};

// How long past a group's deadline its answer is still awaited before the
// connection is given up, and until when a group in doubt may still learn
// from the database, on another connection, what became of it.
constexpr std::chrono::milliseconds answerGrace{20};
constexpr std::chrono::milliseconds doubtGrace{90};

// The longest a group waits for more writes to join it.
constexpr std::chrono::microseconds gatherFor{300};

// A write or reset the database refuses, logged once while they keep failing
// (a full disk refuses every one), and the line once they succeed again.
constexpr std::string_view writeFailed = "shared store: a write failed: %v";
constexpr std::string_view writesSucceed = "shared store: writes succeed again; %d failed in %s";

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
    void ResetWhenDue(base::Time now) override;

    // Connects and brings the store to the shared rows, on the caller's
    // thread; then Start runs the thread that keeps them current.
    base::Result<void> Open();
    void Start();

    store::SharingStatus Status() const {
        const std::uint64_t applied = replication.Applied();
        const std::uint64_t newest = replication.Newest();
        return {
            .Connected = connected.load(),
            .Version = applied,
            .Lag = newest > applied ? newest - applied : 0,
            .FullLoads = replication.FullLoads(),
            .CatchUps = replication.CatchUps(),
            .UnavailableWrites = unavailable.load(),
            .Losses = losses.load(),
            .SinceContact = Clock::now() - Clock::time_point(Clock::duration(lastContact.load()))};
    }

private:
    // One write or reset a request thread waits for.
    struct job {
        std::optional<Write> Change;  // nullopt: a reset
        models::Registration Record;  // the row for Create and Replace; its ID for Delete
        bool DueOnly = false;
        base::Time Now{};
        bool Handed = false;           // a reader's due reset, which nobody waits for
        Clock::time_point Deadline{};  // a write's: answered by then (and a little)
        bool Alone = false;            // a write sent in a group of its own: its group failed
        std::promise<base::Result<bool>> Done;
    };

    using jobs = std::vector<std::shared_ptr<job>>;

    // Writes sent together, whose outcome is still to come.
    struct group {
        std::string Token;
        jobs Writes;
        std::vector<GroupWrite> Statements;  // the writes as the statements take them
        Clock::time_point Cutoff{};          // the earliest deadline of its writes
    };

    // A group whose connection broke before its outcome came back: it may
    // have committed. Its writes wait until the database tells.
    struct inDoubt {
        group Sent;
        Backend Sender;                // the server process that ran it
        Clock::time_point LookAt{};    // by then it can no longer commit
        Clock::time_point AnswerBy{};  // its writes are answered by then, whatever came
        bool Settled = false;          // Sender is gone: what it committed is all it will
    };

    // A write, due within deadline from now.
    static std::shared_ptr<job> writeJob(Write change, models::Registration record,
                                         std::chrono::milliseconds deadline);

    base::Result<bool> submit(std::shared_ptr<job> work);

    // The thread: waits for notifications and jobs, reconnects when needed.
    void run(std::stop_token stop);

    // Every step below runs on the thread that owns conn.

    // Connects and joins the shared rows.
    base::Result<void> connect();

    // Joins the shared rows on conn, just made.
    base::Result<void> join();

    // With the database read-only when joined: joins again on a new
    // connection once the database takes writes.
    void lookForWrites();

    // Connection attempts while there is none: started in the background,
    // a connection that came through joined.
    void reconnect(const std::stop_token& stop);

    // Notes that the database has just answered.
    void contact() { lastContact = Clock::now().time_since_epoch().count(); }

    // Notes the versions others announced since the last look.
    base::Result<void> hear();

    // Answers each of writes with Unavailable.
    static void refuse(const jobs& writes);

    // Moves what request threads queued behind pending.
    void takeQueued();

    // Runs a reset job; its answer, or Unavailable.
    base::Result<bool> serve(job& work);

    // Sends the writes at the front of pending, as many as go in one group,
    // to be committed once the rows stand at since.
    void sendGroup(std::uint64_t since);

    // Waits for the outcome of the group sent; sends the next group while
    // this one is applied and answered.
    void finishGroup();

    // Waits a moment for writers of the group last answered, who are likely
    // to write again, before a group goes with only a few of them.
    void gather();

    // Answers the writes of a group from what the database says became of
    // them.
    static void answer(const jobs& writes, const GroupAnswers& answers);

    // Keeps sent as a group in doubt and drops the connection.
    void doubtOf(group sent, const base::Error& why);

    // Asks the database what became of each group in doubt, once that can
    // be known; answers a group's writes 503 once its time is up.
    void resolveDoubts();

    // The connection went away or cannot be trusted: drop it.
    void lose(const base::Error& why);

    // Answers every queued job, and every pending one, with Unavailable;
    // with closing, also the jobs submitted from now on and those in doubt.
    void failQueued(bool closing);

    Options options;
    Replication replication;
    std::optional<Connection> conn;
    Dialer dialer;                  // attempts to connect again once conn is lost
    Clock::time_point lastDial{};   // when the latest attempt started
    Backend backend;                // conn's server process
    std::string tokenPrefix;        // this process's, random: no two senders share tokens
    std::uint64_t groupsSent = 0;   // the tokens' counter
    std::optional<group> inFlight;  // sent on conn, its outcome not read yet
    bool logBehind = false;         // an outcome could not be applied: read the log
    std::size_t lastAnswered = 0;   // writers of the last group, when no other followed it
    std::vector<inDoubt> doubts;
    std::deque<std::shared_ptr<job>> pending;  // taken from queue, not yet sent

    std::mutex mu;  // guards queue and closed
    std::deque<std::shared_ptr<job>> queue;
    bool closed = false;
    int wake = -1;  // eventfd: a job is queued, or the thread should stop

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> unavailable{0};  // writes and asked-for resets refused
    std::atomic<std::uint64_t> losses{0};       // times connected went false
    std::atomic<Clock::rep> lastContact{0};     // when the database last answered
    std::atomic<bool> resetHanded{false};       // a reader's due reset is queued
    bool retryNow = false;                      // the connection was just lost
    Clock::time_point lookedForWrites{};        // with the database read-only

    // Each logged once while it lasts, and once when it ends.
    base::FailureLog writeFailures;   // writes and resets the database refused
    base::FailureLog outage;          // from losing the database to connecting again
    base::FailureLog reconnects;      // attempts to connect again that failed
    std::uint64_t refusedBefore = 0;  // unavailable when the database was lost

    // Wakes the writers of the groups handed to it, in the order handed, on
    // a thread of its own: waking dozens of threads takes a while, which the
    // sharing thread spends on the next group instead.
    class answerer {
    public:
        answerer();

        void Hand(jobs writes, GroupAnswers answers);

    private:
        void run(std::stop_token stop);

        std::mutex mu;  // guards handed
        std::condition_variable_any ready;
        std::deque<std::pair<jobs, GroupAnswers>> handed;
        std::jthread thread;  // last: stopped and joined, what is handed answered, first
    };

    answerer answers;     // outlives thread, which hands it groups
    std::jthread thread;  // last: stopped and joined before the rest goes
};

SharedRows::answerer::answerer()
    : thread([this](std::stop_token stop) { run(std::move(stop)); }) {}

void SharedRows::answerer::Hand(jobs writes, GroupAnswers outcome) {
    {
        std::lock_guard lock(mu);
        handed.emplace_back(std::move(writes), std::move(outcome));
    }
    ready.notify_one();
}

void SharedRows::answerer::run(std::stop_token stop) {
    std::deque<std::pair<jobs, GroupAnswers>> taken;
    for (;;) {
        {
            std::unique_lock lock(mu);
            ready.wait(lock, stop, [&] { return !handed.empty(); });
            taken.swap(handed);
        }
        if (taken.empty() && stop.stop_requested())
            return;
        for (const auto& [writes, outcome] : taken)
            answer(writes, outcome);
        taken.clear();
    }
}

namespace {

Options withClock(Options options) {
    if (!options.Now)
        options.Now = [] { return std::chrono::system_clock::now(); };
    return options;
}

// A random text, so that the tokens of this process's groups are its own;
// should the random source fail, the process id and the time still make
// it so.
std::string randomPrefix() {
    std::uint64_t bits = 0;
    if (!base::RandomBytes({reinterpret_cast<unsigned char*>(&bits), sizeof bits}))
        bits = (std::uint64_t(::getpid()) << 40) ^
               static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

SharedRows::SharedRows(const std::shared_ptr<store::Replica>& replica, Options settings)
    : options(withClock(std::move(settings)))
    , replication(replica, options)
    , dialer(options.URL, options.ConnectTimeout)
    , tokenPrefix(randomPrefix())
    , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
    if (auto joined = connect(); !joined) {
        conn.reset();
        return joined.error();
    }
    connected = true;
    return {};
}

base::Result<void> SharedRows::connect() {
    auto opened = Connection::Open(options.URL, options.ConnectTimeout);
    if (!opened)
        return opened.error();
    conn.emplace(std::move(*opened));
    return join();
}

void SharedRows::lookForWrites() {
    // conn keeps the read-only default it began with (ALTER DATABASE ...
    // SET default_transaction_read_only): a new session is asked.
    auto opened = Connection::Open(options.URL, options.ConnectTimeout);
    if (!opened)
        return;
    const auto access = AccessOf(*opened, Clock::now() + heartbeatWait);
    if (!access || access->ReadOnly)
        return;
    conn.emplace(std::move(*opened));
    if (auto joined = join(); !joined) {
        lose(joined.error());
        return;
    }
    base::Printf("shared store: the database takes writes again");
}

base::Result<void> SharedRows::join() {
    const auto deadline = Clock::now() + options.StatementTimeout;
    auto self = BackendOf(*conn, deadline);
    if (!self)
        return self.error();
    backend = std::move(*self);
    for (inDoubt& doubt : doubts) {
        if (doubt.Settled)
            continue;
        // Ended, the old server process commits nothing more, so that what
        // the database holds of the group in doubt is all it ever will.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(doubt.AnswerBy - Clock::now());
        auto ended = EndBackend(*conn, doubt.Sender, std::clamp(left, 1ms, 200ms), deadline);
        if (!ended)
            return ended.error();
        doubt.Settled = *ended;
    }
    if (auto joined = replication.Join(*conn); !joined)
        return joined.error();
    contact();
    return {};
}

void SharedRows::Start() {
    thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

std::shared_ptr<SharedRows::job> SharedRows::writeJob(Write change, models::Registration record,
                                                      std::chrono::milliseconds deadline) {
    auto work = std::make_shared<job>();
    work->Change = change;
    work->Record = std::move(record);
    work->Deadline = Clock::now() + deadline;
    return work;
}

base::Result<void> SharedRows::Create(const models::Registration& record) {
    auto done = submit(writeJob(Write::Create, record, options.WriteDeadline));
    if (!done)
        return done.error();
    return {};
}

base::Result<bool> SharedRows::Replace(const models::Registration& record) {
    return submit(writeJob(Write::Replace, record, options.WriteDeadline));
}

base::Result<bool> SharedRows::Delete(std::string_view id) {
    return submit(writeJob(Write::Delete, {.ID = std::string(id)}, options.WriteDeadline));
}

base::Result<void> SharedRows::Reset(bool dueOnly, base::Time now) {
    auto work = std::make_shared<job>();
    work->DueOnly = dueOnly;
    work->Now = now;
    auto done = submit(std::move(work));
    if (!done)
        return done.error();
    return {};
}

void SharedRows::ResetWhenDue(base::Time now) {
    if (!connected.load() || resetHanded.exchange(true))
        return;
    auto work = std::make_shared<job>();
    work->DueOnly = true;
    work->Now = now;
    work->Handed = true;
    {
        std::lock_guard lock(mu);
        if (closed) {
            resetHanded = false;
            return;
        }
        queue.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
}

base::Result<bool> SharedRows::submit(std::shared_ptr<job> work) {
    // A due reset that fails is no refused write: the reader that found it
    // due answers from the rows at hand.
    const bool counted = work->Change || !work->DueOnly;
    const auto refused = [&] {
        if (counted)
            unavailable.fetch_add(1);
        return store::Unavailable();
    };
    // Without a connection the answer is known at once.
    if (!connected.load())
        return refused();
    auto done = work->Done.get_future();
    {
        std::lock_guard lock(mu);
        if (closed)
            return refused();
        queue.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    auto answer = done.get();
    // Every failure of a job is Unavailable.
    if (!answer)
        return refused();
    return answer;
}

void SharedRows::failQueued(bool closing) {
    std::deque<std::shared_ptr<job>> failed;
    {
        std::lock_guard lock(mu);
        failed.swap(queue);
        closed = closed || closing;
    }
    failed.insert(failed.begin(), std::make_move_iterator(pending.begin()),
                  std::make_move_iterator(pending.end()));
    pending.clear();
    if (closing) {
        if (inFlight)
            doubts.push_back({.Sent = std::move(*inFlight)});
        inFlight.reset();
        for (inDoubt& doubt : doubts)
            failed.insert(failed.end(), doubt.Sent.Writes.begin(), doubt.Sent.Writes.end());
        doubts.clear();
    }
    for (auto& work : failed)
        work->Done.set_value(store::Unavailable());
    // A reader finding the reset due later hands it over again.
    resetHanded = false;
}

void SharedRows::lose(const base::Error& why) {
    if (connected.exchange(false)) {
        losses.fetch_add(1);
        refusedBefore = unavailable.load();
        outage.Fail(why,
                    "shared store: lost the database (%v); reads go on from the rows at hand, "
                    "writes answer 503 until it is back",
                    why);
    }
    retryNow = true;
    conn.reset();
}

void SharedRows::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (!conn) {
            reconnect(stop);
            continue;
        }
        if (inFlight) {
            finishGroup();
            if (!conn)
                failQueued(false);
            continue;
        }
        // With writes waiting, only what has already arrived is taken in.
        int idle = pending.empty() ? idleWaitMs : 0;
        for (const inDoubt& doubt : doubts)
            idle = std::min<int>(idle, static_cast<int>(std::clamp<std::int64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               doubt.LookAt - Clock::now())
                                               .count(),
                                           0, idleWaitMs)));
        pollfd fds[2] = {{.fd = conn->Socket(), .events = POLLIN}, {.fd = wake, .events = POLLIN}};
        const bool quiet = ::poll(fds, 2, idle) == 0 && idle == idleWaitMs;
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        if (stop.stop_requested())
            break;
        if (quiet) {
            if (auto alive = conn->Run("SELECT 1", Clock::now() + heartbeatWait); !alive) {
                lose(alive.error());
                continue;
            }
            contact();
        }
        if (replication.ReadOnly() && Clock::now() >= lookedForWrites + lookForWritesEvery) {
            lookedForWrites = Clock::now();
            lookForWrites();
            if (!conn)
                continue;
        }

        if (auto heard = hear(); !heard) {
            lose(heard.error());
            continue;
        }
        // Announcements read while a group's outcome was awaited count too.
        const bool newer = replication.Newest() > replication.Applied();
        takeQueued();
        // A group about to go brings what others committed before it.
        const bool writing = !pending.empty() && pending.front()->Change;
        if ((newer && !writing) || logBehind) {
            logBehind = false;
            if (auto caught = replication.CatchUp(*conn); !caught) {
                lose(caught.error());
                continue;
            }
        }
        resolveDoubts();
        if (!conn)
            continue;

        if (!pending.empty() && !pending.front()->Change) {
            // Readers that find the reset still due while it runs need not
            // queue another; those finding it due after a failure do.
            auto next = std::move(pending.front());
            pending.pop_front();
            const auto answer = serve(*next);
            if (next->Handed)
                resetHanded = false;
            next->Done.set_value(answer);
        } else if (!pending.empty()) {
            gather();
            sendGroup(replication.Applied());
        }
        if (!conn) {
            // What the connection's loss left unanswered fails at once.
            failQueued(false);
            continue;
        }
        if (pending.empty() && !inFlight)
            replication.PrepareIfNear();
    }
    failQueued(true);
}

void SharedRows::reconnect(const std::stop_token& stop) {
    failQueued(false);
    const auto now = Clock::now();
    if (std::exchange(retryNow, false)) {
        // Writes in doubt wait for the database: try again at once.
        lastDial = doubts.empty() ? now : Clock::time_point{};
    }
    // A new attempt every RetryEvery; while older ones still wait on a host
    // that does not answer, one every ConnectTimeout / maxDials, so that no
    // more than maxDials run at once.
    const auto every =
        dialer.Running() == 0
            ? options.RetryEvery
            : std::chrono::duration_cast<std::chrono::milliseconds>(options.ConnectTimeout) /
                  static_cast<std::int64_t>(maxDials);
    if (now >= lastDial + every && dialer.Running() < maxDials) {
        dialer.Start();
        lastDial = now;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastDial + every - now);
    if (dialer.Running() >= maxDials)
        wait = options.RetryEvery;
    for (const inDoubt& doubt : doubts)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(doubt.AnswerBy -
                                                                                    Clock::now()));
    wait = std::clamp<std::chrono::milliseconds>(wait, 0ms, options.RetryEvery);
    pollfd fds[2] = {{.fd = wake, .events = POLLIN}, {.fd = dialer.Socket(), .events = POLLIN}};
    ::poll(fds, 2, static_cast<int>(wait.count()));
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    if (stop.stop_requested())
        return;
    resolveDoubts();
    auto dialed = dialer.Take();
    if (!dialed)
        return;
    // Why attempts fail, once: each fails the same way (a server that is
    // down, a database that is read-only).
    if (!*dialed) {
        reconnects.Fail(dialed->error(), "shared store: cannot connect again: %v", dialed->error());
        return;
    }
    conn.emplace(std::move(**dialed));
    if (auto joined = join(); !joined) {
        reconnects.Fail(joined.error(), "shared store: cannot connect again: %v", joined.error());
        lose(joined.error());
        return;
    }
    connected = true;
    const auto away = outage.Finish();
    const auto attempts = reconnects.Finish();
    base::Printf(
        "shared store: connected again; rows at version %d; away for %s, %d attempts to "
        "connect failed, %d writes answered 503",
        replication.Applied(), base::FormatLasted(away ? away->Lasted : 0ns),
        attempts ? attempts->Failures : 0, unavailable.load() - refusedBefore);
    resolveDoubts();
}

base::Result<void> SharedRows::hear() {
    auto notes = conn->TakeNotifications();
    if (!notes)
        return notes.error();
    if (!notes->empty())
        contact();
    for (const std::string& note : *notes)
        replication.Heard(std::strtoull(note.c_str(), nullptr, 10));
    return {};
}

void SharedRows::refuse(const jobs& writes) {
    for (const auto& work : writes)
        work->Done.set_value(store::Unavailable());
}

void SharedRows::takeQueued() {
    std::lock_guard lock(mu);
    for (auto& work : queue)
        pending.push_back(std::move(work));
    queue.clear();
}

base::Result<bool> SharedRows::serve(job& work) {
    auto reset = replication.Reset(*conn, work.DueOnly, work.Now);
    if (reset) {
        writeFailures.End(writesSucceed);
        return true;
    }
    if (!conn->Healthy()) {
        lose(reset.error());
    } else {
        writeFailures.Fail(reset.error(), writeFailed, reset.error());
    }
    return store::Unavailable();
}

void SharedRows::sendGroup(std::uint64_t since) {
    // The writes at the front, up to the next reset; a write whose group
    // failed goes alone, so that only a write the database refuses fails.
    group sent;
    const auto now = Clock::now();
    while (!pending.empty() && pending.front()->Change && sent.Writes.size() < maxGroup &&
           !(pending.front()->Alone && !sent.Writes.empty())) {
        auto work = std::move(pending.front());
        pending.pop_front();
        if (work->Deadline <= now + commitAllowance) {
            work->Done.set_value(store::Unavailable());
            continue;
        }
        const bool alone = work->Alone;
        sent.Writes.push_back(std::move(work));
        if (alone)
            break;
    }
    if (sent.Writes.empty())
        return;
    sent.Cutoff = sent.Writes.front()->Deadline;
    sent.Statements.reserve(sent.Writes.size());
    for (const auto& work : sent.Writes) {
        sent.Cutoff = std::min(sent.Cutoff, work->Deadline);
        sent.Statements.push_back({.Kind = *work->Change, .Record = &work->Record});
    }
    sent.Token = tokenPrefix + "-" + std::to_string(++groupsSent);
    // The deadline on the database's clock, which may not read as ours.
    const std::int64_t deadlineUs =
        MicrosOf(std::chrono::system_clock::now()) +
        std::chrono::duration_cast<std::chrono::microseconds>(sent.Cutoff - Clock::now()).count() +
        backend.ClockAheadUs;
    const std::int64_t commitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(commitAllowance).count();
    auto sending = SendGroup(*conn, sent.Token, since, deadlineUs, commitUs, sent.Statements,
                             sent.Cutoff + answerGrace);
    if (!sending) {
        // Part of it may have reached the server.
        doubtOf(std::move(sent), sending.error());
        return;
    }
    inFlight = std::move(sent);
}

void SharedRows::finishGroup() {
    group sent = std::move(*inFlight);
    inFlight.reset();
    auto outcome = ReceiveGroup(*conn, sent.Writes.size(), sent.Cutoff + answerGrace);
    if (!outcome) {
        if (!conn->Healthy()) {
            doubtOf(std::move(sent), outcome.error());
            return;
        }
        if (sent.Writes.size() > 1) {
            // Each goes again alone, while its time lasts.
            for (auto it = sent.Writes.rbegin(); it != sent.Writes.rend(); ++it) {
                (*it)->Alone = true;
                pending.push_front(std::move(*it));
            }
            return;
        }
        writeFailures.Fail(outcome.error(), writeFailed, outcome.error());
        sent.Writes.front()->Done.set_value(store::Unavailable());
        return;
    }
    writeFailures.End(writesSucceed);
    contact();
    // Others' announcements: the outcome brought what they committed first.
    // A connection lost meanwhile shows at the next statement.
    (void)hear();
    if (logBehind) {
        // The connection is free: the log brings what an outcome did not.
        logBehind = false;
        if (auto caught = replication.CatchUp(*conn); !caught)
            lose(caught.error());
    }
    // The next group commits while this one is applied and its writers woken.
    const auto after = replication.VersionAfter(sent.Statements, *outcome);
    takeQueued();
    if (conn && after && !pending.empty() && pending.front()->Change)
        sendGroup(*after);
    if (!replication.Apply(sent.Statements, *outcome))
        logBehind = true;
    // Committed is committed: the answers stand even when this process has
    // not applied them yet (it reads them from the log next).
    lastAnswered = inFlight ? 0 : sent.Writes.size();
    answers.Hand(std::move(sent.Writes), std::move(outcome->Answers));
}

void SharedRows::gather() {
    // The writers of the group just answered are coming back: a group sent
    // with the first of them would keep the rest waiting a whole commit.
    const auto until = Clock::now() + gatherFor;
    while (pending.size() < lastAnswered / 2 && Clock::now() < until) {
        pollfd woken{.fd = wake, .events = POLLIN};
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        const timespec wait{.tv_sec = 0, .tv_nsec = std::max<long>(left.count(), 0) * 1000};
        ::ppoll(&woken, 1, &wait, nullptr);
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        takeQueued();
    }
    lastAnswered = 0;
}

void SharedRows::answer(const jobs& writes, const GroupAnswers& answers) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
        job& work = *writes[i];
        const bool made = i < answers.size() && answers[i].has_value();
        // A create that was left out found its ID or Order taken: that is no
        // missing row, and the client may try again.
        if (!made && work.Change == Write::Create)
            work.Done.set_value(store::Unavailable());
        else
            work.Done.set_value(made);
    }
}

void SharedRows::doubtOf(group sent, const base::Error& why) {
    const Clock::time_point cutoff = sent.Cutoff;
    doubts.push_back({.Sent = std::move(sent),
                      .Sender = backend,
                      .LookAt = cutoff,
                      .AnswerBy = cutoff + doubtGrace});
    lose(why);
}

void SharedRows::resolveDoubts() {
    for (auto it = doubts.begin(); it != doubts.end();) {
        inDoubt& doubt = *it;
        bool answered = false;
        if (conn && (doubt.Settled || Clock::now() >= doubt.LookAt)) {
            auto found =
                AnswersOf(*conn, doubt.Sent.Token, Clock::now() + options.StatementTimeout);
            if (found && *found) {
                // Joining caught up with it, or a catch-up does now.
                if (!replication.Apply(doubt.Sent.Statements, {.Before = {}, .Answers = **found})) {
                    if (auto caught = replication.CatchUp(*conn); !caught)
                        lose(caught.error());
                }
                answer(doubt.Sent.Writes, **found);
                answered = true;
            } else if (found) {
                // It never committed, and now never will.
                refuse(doubt.Sent.Writes);
                answered = true;
            } else {
                lose(found.error());
            }
        }
        if (!answered && Clock::now() >= doubt.AnswerBy) {
            refuse(doubt.Sent.Writes);
            answered = true;
        }
        it = answered ? doubts.erase(it) : it + 1;
    }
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

store::SharingStatus StatusOf(const SharedRows& shared) {
    return shared.Status();
}

}  // namespace quorvel::postgres
