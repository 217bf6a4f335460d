#include "postgres/shared_rows.hpp"

#include "base/log.hpp"
#include "postgres/connection.hpp"
#include "postgres/replication.hpp"
#include "postgres/statements.hpp"
#include "store/replica.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <stop_token>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace quorvel::postgres {

using namespace std::chrono_literals;

namespace {

// How long the thread sleeps in poll when nothing happens; it wakes sooner
// for every notification and every write.
constexpr int idleWaitMs = 1000;

// The most writes sent in one group.
constexpr std::size_t maxGroup = 256;

// What a write's deadline keeps back for the commit after the database's
// last look at the clock.
constexpr std::chrono::milliseconds commitAllowance{20};

// How long past a group's deadline its answer is still awaited before the
// connection is given up.
constexpr std::chrono::milliseconds answerGrace{40};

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
        return {.Connected = connected.load(),
                .Version = applied,
                .Lag = newest > applied ? newest - applied : 0,
                .FullLoads = replication.FullLoads(),
                .CatchUps = replication.CatchUps(),
                .UnavailableWrites = unavailable.load()};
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

    // A group whose connection broke before its answer came back: it may
    // have committed. Its writes wait until the database tells.
    struct inDoubt {
        std::string Token;
        jobs Writes;
        Backend Sender;                // the server process that ran it
        Clock::time_point Cutoff{};    // past this, it can no longer commit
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

    // Runs a reset job; its answer, or Unavailable.
    base::Result<bool> serve(job& work);

    // Sends the writes at the front of pending, as many as go in one group,
    // and answers them.
    void serveGroup();

    // Answers the writes of a group from what the database says became of
    // them.
    void answer(const jobs& writes, const GroupAnswers& answers);

    // Asks the database what became of the group in doubt, once that can be
    // known; answers its writes 503 once its time is up.
    void resolveDoubt();

    // The writes of group as the statements take them.
    static std::vector<GroupWrite> writesOf(const jobs& group);

    // The connection went away or cannot be trusted: drop it.
    void lose(const base::Error& why);

    // Answers every queued job, and every pending one, with Unavailable;
    // with closing, also the jobs submitted from now on.
    void failQueued(bool closing);

    Options options;
    Replication replication;
    std::optional<Connection> conn;
    Backend backend;               // conn's server process
    std::string tokenPrefix;       // this process's, random: no two senders share tokens
    std::uint64_t groupsSent = 0;  // the tokens' counter
    std::optional<inDoubt> doubt;  // at most one: the connection broke once
    std::deque<std::shared_ptr<job>> pending;  // taken from queue, not yet sent

    std::mutex mu;  // guards queue and closed
    std::deque<std::shared_ptr<job>> queue;
    bool closed = false;
    int wake = -1;  // eventfd: a job is queued, or the thread should stop

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> unavailable{0};  // writes and asked-for resets refused
    std::atomic<bool> resetHanded{false};       // a reader's due reset is queued
    bool outageLogged = false;

    std::jthread thread;  // last: stopped and joined before the rest goes
};

namespace {

Options withClock(Options options) {
    if (!options.Now)
        options.Now = [] { return std::chrono::system_clock::now(); };
    return options;
}

// A random text, so that the tokens of this process's groups are its own.
std::string randomPrefix() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

SharedRows::SharedRows(const std::shared_ptr<store::Replica>& replica, Options settings)
    : options(withClock(std::move(settings)))
    , replication(replica, options)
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
    const auto deadline = Clock::now() + options.StatementTimeout;
    auto self = BackendOf(*conn, deadline);
    if (!self)
        return self.error();
    backend = std::move(*self);
    if (doubt && !doubt->Settled) {
        // Ended, the old server process commits nothing more, so that what
        // the database holds of the group in doubt is all it ever will.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(doubt->AnswerBy - Clock::now());
        auto ended = EndBackend(*conn, doubt->Sender, std::clamp(left, 1ms, 200ms), deadline);
        if (!ended)
            return ended.error();
        doubt->Settled = *ended;
    }
    return replication.Join(*conn);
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
    if (closing && doubt) {
        for (auto& work : doubt->Writes)
            failed.push_back(std::move(work));
        doubt.reset();
    }
    for (auto& work : failed)
        work->Done.set_value(store::Unavailable());
    // A reader finding the reset due later hands it over again.
    resetHanded = false;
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
            auto wait = options.RetryEvery;
            if (doubt)
                wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      doubt->AnswerBy - Clock::now()),
                                  0ms, wait);
            pollfd woken{.fd = wake, .events = POLLIN};
            ::poll(&woken, 1, static_cast<int>(wait.count()));
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
            if (stop.stop_requested())
                break;
            resolveDoubt();
            if (auto joined = connect(); !joined) {
                // Only a connection that failed to join is news: the outage
                // itself has been logged.
                if (conn)
                    lose(joined.error());
                continue;
            }
            connected = true;
            outageLogged = false;
            base::Printf("shared store: connected again; rows at version %d",
                         replication.Applied());
            resolveDoubt();
            continue;
        }
        // With writes waiting, only what has already arrived is taken in.
        int idle = pending.empty() ? idleWaitMs : 0;
        if (doubt)
            idle = std::min<int>(idle, static_cast<int>(std::max<std::int64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               doubt->Cutoff - Clock::now())
                                               .count(),
                                           0)));
        pollfd fds[2] = {{.fd = conn->Socket(), .events = POLLIN}, {.fd = wake, .events = POLLIN}};
        ::poll(fds, 2, idle);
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
        for (const std::string& note : *notes) {
            const std::uint64_t version = std::strtoull(note.c_str(), nullptr, 10);
            replication.Heard(version);
            newer = newer || version > replication.Applied();
        }
        if (newer) {
            if (auto caught = replication.CatchUp(*conn); !caught) {
                lose(caught.error());
                continue;
            }
        }
        resolveDoubt();
        if (!conn)
            continue;

        {
            std::lock_guard lock(mu);
            for (auto& work : queue)
                pending.push_back(std::move(work));
            queue.clear();
        }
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
            serveGroup();
        }
        if (!conn) {
            // What the connection's loss left unanswered fails at once.
            failQueued(false);
            continue;
        }
        if (pending.empty())
            replication.PrepareIfNear();
    }
    failQueued(true);
}

base::Result<bool> SharedRows::serve(job& work) {
    auto reset = replication.Reset(*conn, work.DueOnly, work.Now);
    if (reset)
        return true;
    if (!conn->Healthy()) {
        lose(reset.error());
    } else {
        base::Printf("shared store: a write failed: %v", reset.error());
    }
    return store::Unavailable();
}

std::vector<GroupWrite> SharedRows::writesOf(const jobs& group) {
    std::vector<GroupWrite> writes;
    writes.reserve(group.size());
    for (const auto& work : group)
        writes.push_back({.Kind = *work->Change, .Record = &work->Record});
    return writes;
}

void SharedRows::serveGroup() {
    // The writes at the front, up to the next reset; a write whose group
    // failed goes alone, so that only a write the database refuses fails.
    jobs group;
    const auto now = Clock::now();
    while (!pending.empty() && pending.front()->Change && group.size() < maxGroup &&
           !(pending.front()->Alone && !group.empty())) {
        auto work = std::move(pending.front());
        pending.pop_front();
        if (work->Deadline <= now + commitAllowance) {
            work->Done.set_value(store::Unavailable());
            continue;
        }
        const bool alone = work->Alone;
        group.push_back(std::move(work));
        if (alone)
            break;
    }
    if (group.empty())
        return;
    Clock::time_point cutoff = group.front()->Deadline;
    for (const auto& work : group)
        cutoff = std::min(cutoff, work->Deadline);
    const std::string token = tokenPrefix + "-" + std::to_string(++groupsSent);
    // The deadline on the database's clock, which may not read as ours.
    const std::int64_t deadlineUs =
        MicrosOf(std::chrono::system_clock::now()) +
        std::chrono::duration_cast<std::chrono::microseconds>(cutoff - Clock::now()).count() +
        backend.ClockAheadUs;
    const std::int64_t commitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(commitAllowance).count();
    const auto writes = writesOf(group);
    auto answers =
        replication.CommitGroup(*conn, token, deadlineUs, commitUs, writes, cutoff + answerGrace);
    if (answers) {
        answer(group, *answers);
        return;
    }
    if (!conn->Healthy()) {
        // Sent, and maybe committed: the database tells once it is back.
        doubt = inDoubt{.Token = token,
                        .Writes = std::move(group),
                        .Sender = backend,
                        .Cutoff = cutoff - commitAllowance + answerGrace,
                        .AnswerBy = cutoff + answerGrace};
        lose(answers.error());
        return;
    }
    if (group.size() > 1) {
        // Each goes again alone, while its time lasts.
        for (auto it = group.rbegin(); it != group.rend(); ++it) {
            (*it)->Alone = true;
            pending.push_front(std::move(*it));
        }
        return;
    }
    base::Printf("shared store: a write failed: %v", answers.error());
    group.front()->Done.set_value(store::Unavailable());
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

void SharedRows::resolveDoubt() {
    if (!doubt)
        return;
    const auto now = Clock::now();
    if (conn && (doubt->Settled || now >= doubt->Cutoff)) {
        auto found = AnswersOf(*conn, doubt->Token, Clock::now() + options.StatementTimeout);
        if (found && *found) {
            const auto writes = writesOf(doubt->Writes);
            if (auto applied = replication.Apply(*conn, writes, **found); !applied) {
                lose(applied.error());
            } else {
                answer(doubt->Writes, **found);
                doubt.reset();
                return;
            }
        } else if (found) {
            // It never committed, and now never will.
            for (auto& work : doubt->Writes)
                work->Done.set_value(store::Unavailable());
            doubt.reset();
            return;
        } else {
            lose(found.error());
        }
    }
    if (Clock::now() >= doubt->AnswerBy) {
        for (auto& work : doubt->Writes)
            work->Done.set_value(store::Unavailable());
        doubt.reset();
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
