#include "postgres/shared_rows.hpp"

#include "base/log.hpp"
#include "postgres/connection.hpp"
#include "postgres/replication.hpp"
#include "postgres/statements.hpp"
#include "store/replica.hpp"

#include <atomic>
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

namespace quorvel::postgres {

namespace {

// How long the thread sleeps in poll when nothing happens; it wakes sooner
// for every notification and every write.
constexpr int idleWaitMs = 1000;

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
        bool Handed = false;  // a reader's due reset, which nobody waits for
        std::promise<base::Result<bool>> Done;
    };

    base::Result<bool> submit(std::shared_ptr<job> work);

    // The thread: waits for notifications and jobs, reconnects when needed.
    void run(std::stop_token stop);

    // Every step below runs on the thread that owns conn.

    // Connects and joins the shared rows.
    base::Result<void> connect();

    // Runs one job; its answer, or Unavailable.
    base::Result<bool> serve(job& work);

    // The connection went away or cannot be trusted: drop it.
    void lose(const base::Error& why);

    // Answers every queued job with Unavailable; with closing, also the
    // jobs submitted from now on.
    void failQueued(bool closing);

    Options options;
    Replication replication;
    std::optional<Connection> conn;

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

}  // namespace

SharedRows::SharedRows(const std::shared_ptr<store::Replica>& replica, Options settings)
    : options(withClock(std::move(settings)))
    , replication(replica, options)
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
    return replication.Join(*conn);
}

void SharedRows::Start() {
    thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

base::Result<void> SharedRows::Create(const models::Registration& record) {
    auto work = std::make_shared<job>();
    work->Change = Write::Create;
    work->Record = record;
    auto done = submit(std::move(work));
    if (!done)
        return done.error();
    return {};
}

base::Result<bool> SharedRows::Replace(const models::Registration& record) {
    auto work = std::make_shared<job>();
    work->Change = Write::Replace;
    work->Record = record;
    return submit(std::move(work));
}

base::Result<bool> SharedRows::Delete(std::string_view id) {
    auto work = std::make_shared<job>();
    work->Change = Write::Delete;
    work->Record.ID = std::string(id);
    return submit(std::move(work));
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
            pollfd woken{.fd = wake, .events = POLLIN};
            ::poll(&woken, 1, static_cast<int>(options.RetryEvery.count()));
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
            if (stop.stop_requested())
                break;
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

        std::deque<std::shared_ptr<job>> work;
        {
            std::lock_guard lock(mu);
            work.swap(queue);
        }
        while (!work.empty()) {
            auto next = std::move(work.front());
            work.pop_front();
            // Readers that find the reset still due while it runs need not
            // queue another; those finding it due after a failure do.
            const auto answer = serve(*next);
            if (next->Handed)
                resetHanded = false;
            next->Done.set_value(answer);
            if (!conn) {
                // What the connection's loss left unanswered fails at once.
                for (auto& rest : work)
                    rest->Done.set_value(store::Unavailable());
                resetHanded = false;
                break;
            }
        }
        if (conn)
            replication.PrepareIfNear();
    }
    failQueued(true);
}

base::Result<bool> SharedRows::serve(job& work) {
    base::Result<bool> done = false;
    if (!work.Change) {
        auto reset = replication.Reset(*conn, work.DueOnly, work.Now);
        done = reset ? base::Result<bool>(true) : base::Result<bool>(reset.error());
    } else {
        done = replication.Commit(*conn, *work.Change, work.Record);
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
