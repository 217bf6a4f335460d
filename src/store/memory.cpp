#include "store/memory.hpp"

#include "store/dataset.hpp"
#include "store/filter.hpp"
#include "store/next_sample.hpp"
#include "store/own_rows.hpp"
#include "store/reader_cache.hpp"
#include "store/replica.hpp"
#include "store/sample.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::store {

namespace {

constexpr std::int64_t defaultSize = 546;

constexpr base::Duration minInterval = std::chrono::seconds(1);

constexpr base::Duration defaultInterval = std::chrono::minutes(10);

// Above this many rows, freeing replaced rows takes milliseconds.
constexpr std::size_t retireAbove = 100000;

// Every published dataset takes its version from here, so that no two
// datasets in the process share one, whichever store they belong to; 0 is
// never used.
std::atomic<std::uint64_t> lastVersion{0};

}  // namespace

MemoryStore::MemoryStore(std::int64_t size, base::Duration interval, Clock now)
    : resetInterval((interval < minInterval ? defaultInterval : interval).count())
    , baseSize(size < 1 ? defaultSize : size)
    , clock(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); }))
    , own(std::make_shared<OwnRows>(*this))
    , coordinator(own)
    , next(std::make_unique<NextSample>(DatasetSize())) {
    Reset();
    resets.store(0, std::memory_order_relaxed);  // the first sample is no reset
}

MemoryStore::MemoryStore(Empty, std::int64_t size, base::Duration interval, Clock now)
    : resetInterval((interval < minInterval ? defaultInterval : interval).count())
    , baseSize(size < 1 ? defaultSize : size)
    , clock(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); }))
    , replica(std::make_unique<Replica>(*this)) {
    auto none = std::make_shared<Dataset>();
    none->NextReset = base::Time::max();
    std::unique_lock lock(mu);
    publish(std::move(none));
}

MemoryStore::~MemoryStore() = default;

NextSample* nextSampleOf(MemoryStore& store) {
    return store.next.get();
}

base::Error Unavailable() {
    return base::NewError("the shared rows are out of reach");
}

base::Result<void> MemoryStore::Reset() {
    const auto writes = writer();
    if (!writes)
        return Unavailable();
    std::lock_guard resetting(resetMu);
    return writes->Reset(false, clock());
}

void MemoryStore::regenerate() {
    const auto began = std::chrono::steady_clock::now();
    // No cache may hold rows older than the current ones: they must not live
    // on beside the two a reset needs.
    forgetAllBut(published.load(std::memory_order_acquire));
    // The sample is made ahead, or else built now without mu, so readers
    // keep answering from the current rows; only the swap takes the write
    // lock. The new interval starts when the fresh rows take over.
    // The first sample is made here too, before there are rows.
    const base::Time due =
        published.load(std::memory_order_acquire) == 0 ? base::Time::min() : current()->NextReset;
    std::shared_ptr<Dataset> fresh = next->Take(due);
    const base::Time now = clock();
    fresh->LastReset = now;
    fresh->NextReset = base::AddSaturating(now, ResetInterval());
    replaceAll(std::move(fresh), true);
    noteResetTook(std::chrono::steady_clock::now() - began);
}

void MemoryStore::prepareIfNear(const Dataset& data, base::Time now) {
    if (next && data.NextReset != base::Time::max() &&
        now >= data.NextReset - next->Lead(ResetInterval()))
        next->Start(data.NextReset);
}

void MemoryStore::replaceAll(std::shared_ptr<Dataset> fresh, bool isReset) {
    forgetAllBut(published.load(std::memory_order_acquire));
    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        if (isReset)
            resets.fetch_add(1, std::memory_order_relaxed);
        replaced = publish(std::move(fresh));
    }
    forgetAllBut(published.load(std::memory_order_acquire));
    // Unless a request still reads them, the replaced rows go now, and the
    // memory they leave inside the allocator's heaps goes back to the system
    // rather than standing beside the next sample as well. A store of its
    // own lets its background thread free many rows: the swap runs on a
    // request thread, whose other connections would wait for the unmapping.
    if (next && replaced && replaced->ByOrder.Size() > retireAbove) {
        next->Retire(std::move(replaced));
        return;
    }
    replaced.reset();
    ReleaseFreeMemory();
}

std::shared_ptr<const Dataset> MemoryStore::publish(std::shared_ptr<Dataset> next) {
    next->Version = lastVersion.fetch_add(1, std::memory_order_relaxed) + 1;
    std::shared_ptr<const Dataset> replaced = std::exchange(rows, std::move(next));
    published.store(rows->Version, std::memory_order_release);
    return replaced;
}

base::Result<void> MemoryStore::resetIfNeeded(Caller caller) {
    const base::Time checked = clock();
    if (const auto data = current(); checked <= data->NextReset) {
        prepareIfNear(*data, checked);
        return {};
    }
    if (caller == Caller::Reader && replica) {
        // Shared rows reset in the database, on the sharing thread: a reader
        // answers from the rows at hand until that reset is committed and
        // applied, so that no read waits on the database.
        if (const auto writes = writer())
            writes->ResetWhenDue(checked);
        return {};
    }
    std::unique_lock resetting(resetMu, std::defer_lock);
    if (caller == Caller::Writer)
        resetting.lock();
    else if (!resetting.try_lock())
        return {};  // another thread is resetting; the current rows still answer
    // Another thread may have reset since the check; then this one must not.
    const base::Time now = clock();
    if (now <= current()->NextReset)
        return {};
    const auto writes = writer();
    if (!writes)
        return Unavailable();
    return writes->Reset(true, now);
}

bool MemoryStore::ResetDue() {
    return clock() > current()->NextReset;
}

std::shared_ptr<const Dataset> MemoryStore::current() {
    // A reader that finds the version it cached copies only its own pointer;
    // the lock and the shared count are touched once per thread and version.
    if (auto data = cachedDataset(published.load(std::memory_order_acquire)))
        return data;
    std::shared_ptr<const Dataset> latest;
    {
        std::shared_lock lock(mu);
        latest = rows;
    }
    // The version may have moved on again since the load above: the cache is
    // keyed by the dataset's own version.
    cacheDataset(latest);
    return latest;
}

void MemoryStore::ForgetOldRows() {
    forgetCachedUnless(published.load(std::memory_order_acquire));
}

DatasetSnapshot MemoryStore::Snapshot() {
    (void)resetIfNeeded(Caller::Reader);
    return DatasetSnapshot(current());
}

DatasetSnapshot MemoryStore::Peek() {
    return DatasetSnapshot(current());
}

std::vector<models::Registration> MemoryStore::List(models::RegistrationFilter filter) {
    return ListView(std::move(filter)).Registrations();
}

Page MemoryStore::ListView(models::RegistrationFilter filter) {
    (void)resetIfNeeded(Caller::Reader);
    Page page;
    page.data = current();
    Selection selected = applyFilter(*page.data, filter);
    page.rows = std::move(selected.Rows);
    page.whole = selected.Whole;
    page.total = selected.Total;
    return page;
}

std::optional<models::Registration> MemoryStore::Get(std::string_view id) {
    (void)resetIfNeeded(Caller::Reader);
    const auto data = current();
    const auto index = data->ByOrder.FindID(id);
    if (!index)
        return std::nullopt;
    return data->ByOrder[*index].Record();
}

std::optional<std::string> MemoryStore::GetJSON(std::string_view id) {
    (void)resetIfNeeded(Caller::Reader);
    const auto data = current();
    const auto index = data->ByOrder.FindID(id);
    if (!index)
        return std::nullopt;
    return std::string(data->ByOrder[*index].JSON());
}

base::Result<models::Registration> MemoryStore::Create(models::Registration input) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    input.ID = utils::NewUUID();
    const auto writes = writer();
    if (!writes)
        return Unavailable();
    if (auto committed = writes->Create(input); !committed)
        return committed.error();
    return input;
}

base::Result<std::optional<models::Registration>> MemoryStore::Replace(std::string_view id,
                                                                       models::Registration input) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    // Every stored id has the same length, so no other id can be found.
    if (id.size() != Row::IDSize)
        return std::optional<models::Registration>();
    input.ID = std::string(id);
    const auto writes = writer();
    if (!writes)
        return Unavailable();
    const auto committed = writes->Replace(input);
    if (!committed)
        return committed.error();
    if (!*committed)
        return std::optional<models::Registration>();
    return std::optional<models::Registration>(std::move(input));
}

base::Result<bool> MemoryStore::Delete(std::string_view id) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    // As in Replace; but shared rows may hold a row put there by hand with
    // an id no store can hold, which only the database can remove.
    if (id.size() != Row::IDSize && own)
        return false;
    const auto writes = writer();
    if (!writes)
        return Unavailable();
    return writes->Delete(id);
}

bool MemoryStore::MayWait(std::string_view method) {
    if (own)
        return false;
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

template <class Change>
bool MemoryStore::changeRow(std::string_view id, const Change& change) {
    // Looked up before locking; under the lock the search is repeated only
    // if the rows changed meanwhile.
    const auto seen = current();
    auto index = seen->ByOrder.FindID(id);

    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    if (rows != seen)
        index = rows->ByOrder.FindID(id);
    if (!index)
        return false;
    const Row& old = rows->ByOrder[*index];
    auto next = successor(*rows);
    next->ByTime.Erase(old);
    change(*next, *index, old);
    replaced = publish(std::move(next));
    return true;
}

bool MemoryStore::putRow(std::shared_ptr<Row> made) {
    const std::string_view id = made->IDText();
    return changeRow(id, [&](Dataset& next, std::size_t index, const Row& old) {
        made->Order = old.Order;
        const RowPtr row = std::move(made);
        next.ByOrder.Set(index, row);
        next.ByTime.Insert(row.get());
    });
}

void MemoryStore::appendRow(std::shared_ptr<Row> made) {
    // The row and its JSON were made before locking; under the lock it only
    // takes its rank.
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    auto next = successor(*rows);
    made->Order = rows->NextOrder;
    const RowPtr row = std::move(made);
    next->NextOrder = row->Order + 1;
    next->ByOrder.Append(row);
    next->ByTime.Insert(row.get());
    replaced = publish(std::move(next));
}

bool MemoryStore::eraseRow(std::string_view id) {
    return changeRow(
        id, [&](Dataset& next, std::size_t index, const Row&) { next.ByOrder.Erase(index); });
}

std::shared_ptr<MemoryStore> NewSharedMemoryStore(std::int64_t size, base::Duration interval,
                                                  Clock now) {
    return std::make_shared<MemoryStore>(MemoryStore::Empty{}, size, interval, std::move(now));
}

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval, Clock now) {
    return std::make_shared<MemoryStore>(size, interval, std::move(now));
}

}  // namespace quorvel::store
