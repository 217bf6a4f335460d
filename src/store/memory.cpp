#include "store/memory.hpp"

#include "store/internal.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::store {

namespace {

constexpr std::int64_t defaultSize = 546;

constexpr base::Duration minInterval = std::chrono::seconds(1);

constexpr base::Duration defaultInterval = std::chrono::minutes(10);

// Every published dataset takes its version from here, so that no two
// datasets in the process share one, whichever store they belong to; 0 is
// never used.
std::atomic<std::uint64_t> lastVersion{0};

// What one thread last read from any store: the dataset of one version,
// held through a pointer of the thread's own, so that copying it for a
// request touches no memory other threads write. Its mutex is taken by its
// own thread on every read and by other threads only when a reset makes
// every cache let go, so it is almost never waited for.
class readerCache {
public:
    readerCache();

    ~readerCache();

    readerCache(const readerCache&) = delete;
    readerCache& operator=(const readerCache&) = delete;

    // The cached dataset if it has version, else nullptr.
    std::shared_ptr<const Dataset> Get(std::uint64_t version) {
        std::lock_guard lock(mu);
        return version != 0 && version == cachedVersion ? data : nullptr;
    }

    void Put(std::shared_ptr<const Dataset> latest) {
        // Held through a holder of this thread's own: copies touch its count
        // rather than the dataset's, which every thread shares.
        const std::uint64_t version = latest->Version;
        auto holder = std::make_shared<const std::shared_ptr<const Dataset>>(std::move(latest));
        std::shared_ptr<const Dataset> old;
        std::lock_guard lock(mu);
        old = std::exchange(data, std::shared_ptr<const Dataset>(holder, holder->get()));
        cachedVersion = version;
    }

    // Lets the dataset go unless it has version.
    void ForgetUnless(std::uint64_t version) {
        std::shared_ptr<const Dataset> old;
        std::lock_guard lock(mu);
        if (cachedVersion != version) {
            old = std::move(data);
            cachedVersion = 0;
        }
    }

private:
    std::mutex mu;
    std::uint64_t cachedVersion = 0;
    std::shared_ptr<const Dataset> data;
};

// Every thread's cache, so that a reset can make them all let go of the rows
// it replaced: otherwise a thread that has stopped reading would keep them
// until its next tick, and resets in quick succession would hold three
// datasets at once.
struct cacheRegistry {
    std::mutex mu;
    std::vector<readerCache*> caches;
};

cacheRegistry& registry() {
    static auto* all = new cacheRegistry();  // never destroyed: threads may outlive statics
    return *all;
}

readerCache::readerCache() {
    std::lock_guard lock(registry().mu);
    registry().caches.push_back(this);
}

readerCache::~readerCache() {
    std::lock_guard lock(registry().mu);
    auto& caches = registry().caches;
    caches.erase(std::find(caches.begin(), caches.end(), this));
}

thread_local readerCache cached;

// Hands the free pages of the allocator's heaps back to the system.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Makes every thread's cache let go of datasets older than version.
void forgetAllBut(std::uint64_t version) {
    std::lock_guard lock(registry().mu);
    for (readerCache* cache : registry().caches)
        cache->ForgetUnless(version);
}

}  // namespace

namespace {

const Row& asRow(const Row& row) {
    return row;
}

const Row& asRow(const Row* row) {
    return *row;
}

// The size of rows written as a JSON array.
template <class Rows>
std::size_t arraySize(const Rows& rows) {
    std::size_t size = 2;
    for (const auto& row : rows)
        size += asRow(row).JSONSize + 1;
    return size;
}

// Appends rows (rows or row pointers) as a JSON array, from their encodings.
template <class Rows>
void appendArray(std::string& out, const Rows& rows) {
    out.reserve(out.size() + arraySize(rows));
    out += '[';
    bool first = true;
    for (const auto& row : rows) {
        if (!first)
            out += ',';
        first = false;
        out += asRow(row).JSON();
    }
    out += ']';
}

// Puts made in place of old, the row at index of next, with old's rank.
void putInPlace(Dataset& next, std::size_t index, const Row& old, std::shared_ptr<Row> made) {
    made->Order = old.Order;
    const RowPtr row = std::move(made);
    next.Rows.Set(index, row);
    next.ByTime.Insert(row.get());
}

// Appends made to next with rank order, which must be at least next.NextOrder.
void appendRow(Dataset& next, std::shared_ptr<Row> made, std::int64_t order) {
    made->Order = order;
    const RowPtr row = std::move(made);
    next.NextOrder = order + 1;
    next.Rows.Append(row);
    next.ByTime.Insert(row.get());
}

}  // namespace

const std::string* WholeListing::Get(const ListingIndex& rows) const {
    std::call_once(once, [&] {
        if (arraySize(rows) > maxKeptListing)
            return;
        appendArray(json, rows);
        kept = true;
    });
    return kept ? &json : nullptr;
}

std::shared_ptr<Dataset> successor(const Dataset& data) {
    auto next = std::make_shared<Dataset>();
    next->Rows = data.Rows;
    next->ByTime = data.ByTime;
    next->Sample = data.Sample;
    next->NextOrder = data.NextOrder;
    next->LastReset = data.LastReset;
    next->NextReset = data.NextReset;
    next->SharedVersion = data.SharedVersion;
    return next;
}

DatasetSnapshot::DatasetSnapshot(std::shared_ptr<const Dataset> rows)
    : data(std::move(rows)) {}

std::size_t DatasetSnapshot::Count() const {
    return data->Rows.Size();
}

base::Time DatasetSnapshot::LastReset() const {
    return data->LastReset;
}

base::Time DatasetSnapshot::NextReset() const {
    return data->NextReset;
}

std::uint64_t DatasetSnapshot::Version() const {
    return data->Version;
}

std::vector<models::Registration> DatasetSnapshot::Registrations() const {
    std::vector<models::Registration> out;
    out.reserve(data->Rows.Size());
    for (const Row& row : data->Rows)
        out.push_back(row.Record());
    return out;
}

std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot) {
    return snapshot.data;
}

const Dataset& datasetOf(const DatasetSnapshot& snapshot) {
    return *snapshot.data;
}

std::size_t Page::Size() const {
    return whole ? data->ByTime.Size() : rows.size();
}

std::uint64_t Page::Version() const {
    return data->Version;
}

std::vector<models::Registration> Page::Registrations() const {
    std::vector<models::Registration> out;
    out.reserve(Size());
    if (whole) {
        for (const Row& row : data->ByTime)
            out.push_back(row.Record());
    } else {
        for (const Row* row : rows)
            out.push_back(row->Record());
    }
    return out;
}

std::shared_ptr<const std::string> Page::KeptJSON() const {
    if (!whole)
        return nullptr;
    // Shares the page's hold on the dataset, so no count but this thread's
    // own is touched.
    const std::string* kept = data->Listing.Get(data->ByTime);
    return kept ? std::shared_ptr<const std::string>(data, kept) : nullptr;
}

std::size_t Page::JSONSize() const {
    // arraySize counts a comma after every row; the last has none.
    const std::size_t size = whole ? arraySize(data->ByTime) : arraySize(rows);
    return Size() == 0 ? size : size - 1;
}

std::size_t Page::AppendJSON(std::string& out, std::size_t from, std::size_t want) const {
    const std::size_t size = Size();
    const std::size_t start = out.size();
    const auto appendPart = [&](const Row& row, std::size_t part) {
        out += part == 0 ? '[' : ',';
        out += row.JSON();
    };
    std::size_t part = from;
    if (whole) {
        for (auto it = data->ByTime.At(part); part < size && out.size() - start < want; ++it)
            appendPart(*it, part++);
    } else {
        for (; part < size && out.size() - start < want; ++part)
            appendPart(*rows[part], part);
    }
    if (part == size && out.size() - start < want) {
        if (size == 0)
            out += '[';
        out += ']';
        ++part;
    }
    return part;
}

std::shared_ptr<const std::string> Page::JSON() const {
    if (auto kept = KeptJSON())
        return kept;
    auto out = std::make_shared<std::string>();
    if (whole)
        appendArray(*out, data->ByTime);
    else
        appendArray(*out, rows);
    return out;
}

MemoryStore::MemoryStore(std::int64_t size, base::Duration interval, Clock now)
    : resetInterval(interval < minInterval ? defaultInterval : interval)
    , baseSize(size < 1 ? defaultSize : size)
    , clock(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
    Reset();
    resets.store(0, std::memory_order_relaxed);  // the first sample is no reset
}

MemoryStore::MemoryStore(Empty, std::int64_t size, base::Duration interval, Clock now)
    : resetInterval(interval < minInterval ? defaultInterval : interval)
    , baseSize(size < 1 ? defaultSize : size)
    , clock(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
    auto none = std::make_shared<Dataset>();
    none->NextReset = base::Time::max();
    std::unique_lock lock(mu);
    publish(std::move(none));
}

base::Result<void> MemoryStore::Reset() {
    if (shared) {
        const auto c = coordinator.lock();
        return c ? c->Reset(false, clock()) : base::Result<void>(Unavailable());
    }
    std::lock_guard resetting(resetMu);
    regenerate();
    return {};
}

void MemoryStore::regenerate() {
    // No cache may hold rows older than the current ones: they must not live
    // on beside the two a reset needs.
    forgetAllBut(published.load(std::memory_order_acquire));
    // The sample is built without mu, so readers keep answering from the
    // current rows; only the swap takes the write lock. The new interval
    // starts when the fresh rows take over.
    std::shared_ptr<Dataset> next = buildSample(baseSize);
    const base::Time now = clock();
    next->LastReset = now;
    next->NextReset = base::AddSaturating(now, resetInterval);
    replaceAll(std::move(next), true);
}

void MemoryStore::replaceAll(std::shared_ptr<Dataset> next, bool isReset) {
    forgetAllBut(published.load(std::memory_order_acquire));
    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        if (isReset)
            resets.fetch_add(1, std::memory_order_relaxed);
        replaced = publish(std::move(next));
    }
    forgetAllBut(published.load(std::memory_order_acquire));
    // Unless a request still reads them, the replaced rows go now, and the
    // memory they leave inside the allocator's heaps goes back to the system
    // rather than standing beside the next sample as well.
    replaced.reset();
    releaseFreeMemory();
}

std::shared_ptr<const Dataset> MemoryStore::publish(std::shared_ptr<Dataset> next) {
    next->Version = lastVersion.fetch_add(1, std::memory_order_relaxed) + 1;
    std::shared_ptr<const Dataset> replaced = std::exchange(rows, std::move(next));
    published.store(rows->Version, std::memory_order_release);
    return replaced;
}

base::Result<void> MemoryStore::resetIfNeeded(Caller caller) {
    if (clock() <= current()->NextReset)
        return {};
    std::unique_lock resetting(resetMu, std::defer_lock);
    if (caller == Caller::Writer)
        resetting.lock();
    else if (!resetting.try_lock())
        return {};  // another thread is resetting; the current rows still answer
    // Another thread may have reset since the check; then this one must not.
    const base::Time now = clock();
    if (now <= current()->NextReset)
        return {};
    if (shared) {
        const auto c = coordinator.lock();
        return c ? c->Reset(true, now) : base::Result<void>(Unavailable());
    }
    regenerate();
    return {};
}

bool MemoryStore::ResetDue() {
    return clock() > current()->NextReset;
}

std::shared_ptr<const Dataset> MemoryStore::current() {
    // A reader that finds the version it cached copies only its own pointer;
    // the lock and the shared count are touched once per thread and version.
    if (auto data = cached.Get(published.load(std::memory_order_acquire)))
        return data;
    std::shared_ptr<const Dataset> latest;
    {
        std::shared_lock lock(mu);
        latest = rows;
    }
    // The version may have moved on again since the load above: the cache is
    // keyed by the dataset's own version.
    cached.Put(latest);
    return latest;
}

void MemoryStore::ForgetOldRows() {
    cached.ForgetUnless(published.load(std::memory_order_acquire));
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
    const auto index = data->Rows.FindID(id);
    if (!index)
        return std::nullopt;
    return data->Rows[*index].Record();
}

std::optional<std::string> MemoryStore::GetJSON(std::string_view id) {
    (void)resetIfNeeded(Caller::Reader);
    const auto data = current();
    const auto index = data->Rows.FindID(id);
    if (!index)
        return std::nullopt;
    return std::string(data->Rows[*index].JSON());
}

base::Result<models::Registration> MemoryStore::Create(models::Registration input) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    input.ID = utils::NewUUID();
    if (shared) {
        const auto c = coordinator.lock();
        if (!c)
            return Unavailable();
        if (auto committed = c->Create(input); !committed)
            return committed.error();
        return input;
    }
    // The identifier and the row's JSON are made before locking; under the
    // lock the row only takes its rank.
    std::shared_ptr<Row> made = makeRow(input);

    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        auto next = successor(*rows);
        appendRow(*next, std::move(made), rows->NextOrder);
        replaced = publish(std::move(next));
    }
    return input;
}

template <class Change>
bool MemoryStore::changeRow(std::string_view id, const Change& change) {
    // Every stored id has the same length, so no other id can be found.
    if (id.size() != Row::IDSize)
        return false;
    // Looked up before locking; under the lock the search is repeated only
    // if the rows changed meanwhile.
    const auto seen = current();
    auto index = seen->Rows.FindID(id);

    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    if (rows != seen)
        index = rows->Rows.FindID(id);
    if (!index)
        return false;
    const Row& old = rows->Rows[*index];
    auto next = successor(*rows);
    next->ByTime.Erase(old);
    change(*next, *index, old);
    replaced = publish(std::move(next));
    return true;
}

base::Result<std::optional<models::Registration>> MemoryStore::Replace(std::string_view id,
                                                                       models::Registration input) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    if (id.size() != Row::IDSize)
        return std::optional<models::Registration>();
    input.ID = std::string(id);
    if (shared) {
        const auto c = coordinator.lock();
        if (!c)
            return Unavailable();
        const auto committed = c->Replace(input);
        if (!committed)
            return committed.error();
        if (!*committed)
            return std::optional<models::Registration>();
        return std::optional<models::Registration>(std::move(input));
    }
    // Encoded before locking; only the rank of the row it replaces is missing.
    std::shared_ptr<Row> made = makeRow(input);
    const bool found = changeRow(id, [&](Dataset& next, std::size_t index, const Row& old) {
        putInPlace(next, index, old, std::move(made));
    });
    if (!found)
        return std::optional<models::Registration>();
    return std::optional<models::Registration>(std::move(input));
}

base::Result<bool> MemoryStore::Delete(std::string_view id) {
    if (auto reset = resetIfNeeded(Caller::Writer); !reset)
        return reset.error();
    if (shared) {
        if (id.size() != Row::IDSize)
            return false;
        const auto c = coordinator.lock();
        if (!c)
            return Unavailable();
        return c->Delete(id);
    }
    return changeRow(id,
                     [](Dataset& next, std::size_t index, const Row&) { next.Rows.Erase(index); });
}

void MemoryStore::Share(std::weak_ptr<Coordinator> deciding) {
    coordinator = std::move(deciding);
    shared = true;
}

Sample MemoryStore::MakeSample() const {
    return Sample(buildSample(baseSize));
}

namespace {

// Puts the shared state on a dataset about to replace all rows.
void stand(Dataset& data, const SharedState& state) {
    data.LastReset = state.LastReset;
    data.NextReset = state.NextReset;
    data.NextOrder = std::max(data.NextOrder, state.NextOrder);
    data.SharedVersion = state.Version;
}

}  // namespace

void MemoryStore::Install(Sample sample, const SharedState& state) {
    // As for a store of its own, the first rows are no reset.
    const bool isReset = current()->SharedVersion != 0;
    stand(*sample.data, state);
    replaceAll(std::move(sample.data), isReset);
}

void MemoryStore::Install(LoadedRows loaded, const SharedState& state) {
    std::shared_ptr<Dataset> next = buildLoaded(std::move(loaded));
    stand(*next, state);
    // Rows read back after a reset elsewhere bring that reset here; rows read
    // on joining, or again after a lost connection, bring none.
    const auto before = current();
    const bool isReset = before->SharedVersion != 0 && before->LastReset != state.LastReset;
    replaceAll(std::move(next), isReset);
}

base::Result<void> MemoryStore::ApplyPut(std::int64_t order, const models::Registration& record,
                                         std::uint64_t version) {
    if (auto stored = checkStored(record); !stored)
        return stored.error();
    std::shared_ptr<Row> made = makeRow(record);
    const bool replaced =
        changeRow(record.ID, [&](Dataset& next, std::size_t index, const Row& old) {
            putInPlace(next, index, old, std::move(made));
            next.SharedVersion = version;
        });
    if (replaced)
        return {};
    std::shared_ptr<const Dataset> before;
    std::unique_lock lock(mu);
    // New rows come after every row there is, in the order they were created.
    if (order < rows->NextOrder)
        return base::NewError("a created row's order is below the next one");
    auto next = successor(*rows);
    appendRow(*next, std::move(made), order);
    next->SharedVersion = version;
    before = publish(std::move(next));
    return {};
}

void MemoryStore::ApplyDelete(std::string_view id, std::uint64_t version) {
    const bool found = changeRow(id, [&](Dataset& next, std::size_t index, const Row&) {
        next.Rows.Erase(index);
        next.SharedVersion = version;
    });
    if (found)
        return;
    // Nothing to remove; the rows still move to the version.
    std::shared_ptr<const Dataset> before;
    std::unique_lock lock(mu);
    auto next = successor(*rows);
    next->SharedVersion = version;
    before = publish(std::move(next));
}

std::uint64_t MemoryStore::SharedVersion() {
    return current()->SharedVersion;
}

std::shared_ptr<MemoryStore> NewSharedMemoryStore(std::int64_t size, base::Duration interval,
                                                  Clock now) {
    return std::make_shared<MemoryStore>(MemoryStore::Empty{}, size, interval, std::move(now));
}

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval, Clock now) {
    return std::make_shared<MemoryStore>(size, interval, std::move(now));
}

}  // namespace quorvel::store
