#include "store/memory.hpp"

#include "json/write.hpp"
#include "models/vocabularies.hpp"
#include "store/internal.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace quorvel::store {

namespace {

// Chunk sizes: a fresh sequence is cut into chunks of chunkSize rows; an
// insert splits a chunk that grows past maxChunk, and an erase merges a chunk
// that shrinks below minChunk with a neighbour when the two fit in maxChunk.
// So a change copies at most about two thousand entries.
constexpr std::size_t chunkSize = 1024;
constexpr std::size_t maxChunk = 2 * chunkSize;
constexpr std::size_t minChunk = chunkSize / 4;

constexpr std::int64_t defaultSize = 546;

constexpr base::Duration minInterval = std::chrono::seconds(1);

constexpr base::Duration defaultInterval = std::chrono::minutes(10);

// The second that holds base::Time's earliest instant. Stored times are whole
// seconds of instants base::Time holds, so this is the only stored second
// that starts before base::Time can count.
constexpr std::int64_t firstSecond =
    std::chrono::floor<std::chrono::seconds>(base::Time::min()).time_since_epoch().count();

// Every published dataset takes its version from here, so that no two
// datasets in the process share one, whichever store they belong to; 0 is
// never used.
std::atomic<std::uint64_t> lastVersion{0};

// The listing order: (Seconds, Order). Whole seconds of fixed-width UTC
// texts sort as the texts do.
bool timeBefore(const Row& a, std::int64_t seconds, std::int64_t order) {
    return a.Seconds < seconds || (a.Seconds == seconds && a.Order < order);
}

// t + d, held at the end of time rather than overflowing.
base::Time addSaturating(base::Time t, base::Duration d) {
    if (d > base::Time::max() - t)
        return base::Time::max();
    return t + d;
}

// The position of text in list. The record was normalised, which leaves only
// entries of the vocabularies in its coded fields.
template <class List>
std::uint8_t positionIn(const List& list, std::string_view text) {
    return static_cast<std::uint8_t>(std::find(list.begin(), list.end(), text) - list.begin());
}

// A row made by a write, and the JSON it points to.
struct writtenRow {
    Row row;
    std::string json;
};

// What one thread last read from any store: the dataset of one version,
// held through a pointer of the thread's own, so that copying it for a
// request touches no memory other threads write.
struct readerCache {
    std::uint64_t version = 0;
    std::shared_ptr<const Dataset> data;
};

thread_local readerCache cached;

}  // namespace

std::uint32_t hashID(std::string_view id) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

std::optional<base::Time> Row::At() const {
    if (Seconds <= firstSecond)
        return std::nullopt;
    return base::Time(std::chrono::seconds(Seconds));
}

models::Registration Row::Record() const {
    models::Registration out;
    CopyTo(out);
    return out;
}

void Row::CopyTo(models::Registration& out) const {
    out.ID.assign(IDText());
    // The first second is written from the earliest instant, which lies in it.
    out.RegisteredAt.clear();
    base::AppendRFC3339(out.RegisteredAt, Seconds <= firstSecond
                                              ? base::Time::min()
                                              : base::Time(std::chrono::seconds(Seconds)));
    out.Gender.assign(models::Genders[Gender]);
    out.Location.assign(models::FaroeLocations[Location]);
    out.AbuseType.assign(models::AbuseCategories[AbuseType]);
    out.Status.assign(models::Statuses[Status]);
}

std::shared_ptr<Row> makeRow(const models::Registration& record) {
    auto block = std::make_shared<writtenRow>();
    block->json = json::Marshal(record);
    Row& row = block->row;
    std::copy_n(record.ID.begin(), std::min(record.ID.size(), row.ID.size()), row.ID.begin());
    row.Gender = positionIn(models::Genders, record.Gender);
    row.Location = positionIn(models::FaroeLocations, record.Location);
    row.AbuseType = positionIn(models::AbuseCategories, record.AbuseType);
    row.Status = positionIn(models::Statuses, record.Status);
    // A normalised time is the text of a whole second; only the first second
    // does not parse back, since it starts before base::Time does.
    const auto at = base::ParseRFC3339(record.RegisteredAt);
    row.Seconds =
        at ? std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count() : firstSecond;
    row.JSONData = block->json.data();
    row.JSONSize = static_cast<std::uint32_t>(block->json.size());
    return std::shared_ptr<Row>(std::move(block), &row);
}

template <class Entry>
RowSequence<Entry>::RowSequence(std::span<const Entry> rows,
                                std::span<const std::uint32_t> hashes) {
    chunks.reserve((rows.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < rows.size(); first += chunkSize) {
        const std::size_t last = std::min(rows.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.assign(rows.begin() + first, rows.begin() + last);
        chunk->IDHashes.assign(hashes.begin() + first, hashes.begin() + last);
        chunks.push_back(std::move(chunk));
    }
    renumber(0);
}

template <class Entry>
RowSequence<Entry> RowSequence<Entry>::Joined(std::span<RowSequence> parts) {
    RowSequence joined;
    std::size_t total = 0;
    for (const RowSequence& part : parts)
        total += part.chunks.size();
    joined.chunks.reserve(total);
    for (RowSequence& part : parts) {
        joined.chunks.insert(joined.chunks.end(), std::make_move_iterator(part.chunks.begin()),
                             std::make_move_iterator(part.chunks.end()));
        part = RowSequence();
    }
    joined.renumber(0);
    return joined;
}

template <class Entry>
typename RowSequence<Entry>::Iterator RowSequence<Entry>::At(std::size_t index) const {
    if (index >= count)
        return end();
    const auto [chunk, slot] = locate(index);
    return Iterator(&chunks, chunk, slot);
}

template <class Entry>
std::optional<std::size_t> RowSequence<Entry>::FindID(std::string_view id) const {
    // Compare packed hashes first, so the scan reads a few bytes per row and
    // touches a row only when its hash matches.
    const std::uint32_t hash = hashID(id);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk& chunk = *chunks[c];
        for (std::size_t i = 0; i < chunk.IDHashes.size(); ++i) {
            if (chunk.IDHashes[i] == hash && rowOf(chunk.Rows[i])->IDText() == id)
                return starts[c] + i;
        }
    }
    return std::nullopt;
}

template <class Entry>
std::size_t RowSequence<Entry>::TimePosition(const Row& row) const {
    const auto before = [&](const Entry& e) {
        return timeBefore(*rowOf(e), row.Seconds, row.Order);
    };
    const auto chunk = std::partition_point(chunks.begin(), chunks.end(),
                                            [&](const auto& c) { return before(c->Rows.back()); });
    if (chunk == chunks.end())
        return count;
    const auto& rows = (*chunk)->Rows;
    const auto slot = std::partition_point(rows.begin(), rows.end(), before);
    return starts[chunk - chunks.begin()] + (slot - rows.begin());
}

template <class Entry>
void RowSequence<Entry>::Insert(std::size_t index, Entry row) {
    const std::uint32_t hash = hashID(rowOf(row)->IDText());
    if (chunks.empty()) {
        auto chunk = std::make_shared<Chunk>();
        chunk->IDHashes.push_back(hash);
        chunk->Rows.push_back(std::move(row));
        chunks.push_back(std::move(chunk));
        renumber(0);
        return;
    }
    std::size_t c = chunks.size() - 1;
    std::size_t slot = chunks[c]->Rows.size();
    if (index < count)
        std::tie(c, slot) = locate(index);

    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->IDHashes.insert(copy->IDHashes.begin() + slot, hash);
    copy->Rows.insert(copy->Rows.begin() + slot, std::move(row));
    if (copy->Rows.size() > maxChunk) {
        const std::size_t half = copy->Rows.size() / 2;
        auto upper = std::make_shared<Chunk>();
        upper->Rows.assign(copy->Rows.begin() + half, copy->Rows.end());
        upper->IDHashes.assign(copy->IDHashes.begin() + half, copy->IDHashes.end());
        copy->Rows.resize(half);
        copy->IDHashes.resize(half);
        chunks.insert(chunks.begin() + c + 1, std::move(upper));
    }
    chunks[c] = std::move(copy);
    renumber(c);
}

template <class Entry>
void RowSequence<Entry>::Erase(std::size_t index) {
    const auto [c, slot] = locate(index);
    if (chunks[c]->Rows.size() == 1) {
        chunks.erase(chunks.begin() + c);
        renumber(c);
        return;
    }
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->Rows.erase(copy->Rows.begin() + slot);
    copy->IDHashes.erase(copy->IDHashes.begin() + slot);

    std::size_t first = c;
    if (copy->Rows.size() < minChunk) {
        // Merge with the following chunk, or else the preceding one, when
        // the two fit: many deletes then leave few small chunks behind.
        const auto fits = [&](std::size_t n) {
            return copy->Rows.size() + chunks[n]->Rows.size() <= maxChunk;
        };
        if (c + 1 < chunks.size() && fits(c + 1)) {
            const Chunk& next = *chunks[c + 1];
            copy->Rows.insert(copy->Rows.end(), next.Rows.begin(), next.Rows.end());
            copy->IDHashes.insert(copy->IDHashes.end(), next.IDHashes.begin(), next.IDHashes.end());
            chunks.erase(chunks.begin() + c + 1);
        } else if (c > 0 && fits(c - 1)) {
            auto merged = std::make_shared<Chunk>(*chunks[c - 1]);
            merged->Rows.insert(merged->Rows.end(), copy->Rows.begin(), copy->Rows.end());
            merged->IDHashes.insert(merged->IDHashes.end(), copy->IDHashes.begin(),
                                    copy->IDHashes.end());
            copy = std::move(merged);
            chunks.erase(chunks.begin() + c);
            first = c - 1;
        }
    }
    chunks[first] = std::move(copy);
    renumber(first);
}

template <class Entry>
void RowSequence<Entry>::Set(std::size_t index, Entry row) {
    const auto [c, slot] = locate(index);
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->IDHashes[slot] = hashID(rowOf(row)->IDText());
    copy->Rows[slot] = std::move(row);
    chunks[c] = std::move(copy);
}

template <class Entry>
std::pair<std::size_t, std::size_t> RowSequence<Entry>::locate(std::size_t index) const {
    const auto after = std::upper_bound(starts.begin(), starts.end(), index);
    const std::size_t c = (after - starts.begin()) - 1;
    return {c, index - starts[c]};
}

template <class Entry>
void RowSequence<Entry>::renumber(std::size_t from) {
    starts.resize(chunks.size());
    for (std::size_t c = from; c < chunks.size(); ++c)
        starts[c] = c == 0 ? 0 : starts[c - 1] + chunks[c - 1]->Rows.size();
    count = chunks.empty() ? 0 : starts.back() + chunks.back()->Rows.size();
}

template class RowSequence<RowPtr>;
template class RowSequence<const Row*>;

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

}  // namespace

const std::string* WholeListing::Get(const RowSequence<const Row*>& rows) const {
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

std::shared_ptr<const std::string> Page::JSON() const {
    if (whole) {
        // Shares the page's hold on the dataset, so no count but this
        // thread's own is touched.
        if (const std::string* kept = data->Listing.Get(data->ByTime))
            return std::shared_ptr<const std::string>(data, kept);
    }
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

void MemoryStore::Reset() {
    std::shared_ptr<const Dataset> replaced;
    std::lock_guard resetting(resetMu);
    replaced = regenerate();
}

std::shared_ptr<const Dataset> MemoryStore::regenerate() {
    // The sample is built without mu, so readers keep answering from the
    // current rows; only the swap takes the write lock. The new interval
    // starts when the fresh rows take over.
    std::shared_ptr<Dataset> next = buildSample(baseSize);
    const base::Time now = clock();
    next->LastReset = now;
    next->NextReset = addSaturating(now, resetInterval);
    std::unique_lock lock(mu);
    resets.fetch_add(1, std::memory_order_relaxed);
    return publish(std::move(next));
}

std::shared_ptr<const Dataset> MemoryStore::publish(std::shared_ptr<Dataset> next) {
    next->Version = lastVersion.fetch_add(1, std::memory_order_relaxed) + 1;
    std::shared_ptr<const Dataset> replaced = std::exchange(rows, std::move(next));
    published.store(rows->Version, std::memory_order_release);
    return replaced;
}

void MemoryStore::resetIfNeeded(Caller caller) {
    if (clock() <= current()->NextReset)
        return;
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock resetting(resetMu, std::defer_lock);
    if (caller == Caller::Writer)
        resetting.lock();
    else if (!resetting.try_lock())
        return;  // another thread is resetting; the current rows still answer
    // Another thread may have reset since the check; then this one must not.
    if (clock() > current()->NextReset)
        replaced = regenerate();
}

std::shared_ptr<const Dataset> MemoryStore::current() {
    // A reader that finds the version it cached copies only its own pointer;
    // the lock and the shared count are touched once per thread and version.
    if (cached.version != 0 && cached.version == published.load(std::memory_order_acquire))
        return cached.data;
    std::shared_ptr<const Dataset> latest;
    {
        std::shared_lock lock(mu);
        latest = rows;
    }
    // The version may have moved on again since the load above: the cache is
    // keyed by the dataset's own version.
    cached.version = latest->Version;
    auto holder = std::make_shared<const std::shared_ptr<const Dataset>>(std::move(latest));
    cached.data = std::shared_ptr<const Dataset>(holder, holder->get());
    return cached.data;
}

void MemoryStore::ForgetOldRows() {
    if (cached.version != 0 && cached.version != published.load(std::memory_order_acquire)) {
        cached.version = 0;
        cached.data.reset();
    }
}

DatasetSnapshot MemoryStore::Snapshot() {
    resetIfNeeded(Caller::Reader);
    return DatasetSnapshot(current());
}

DatasetSnapshot MemoryStore::Peek() {
    return DatasetSnapshot(current());
}

std::vector<models::Registration> MemoryStore::List(models::RegistrationFilter filter) {
    return ListView(std::move(filter)).Registrations();
}

Page MemoryStore::ListView(models::RegistrationFilter filter) {
    resetIfNeeded(Caller::Reader);
    Page page;
    page.data = current();
    Selection selected = applyFilter(*page.data, filter);
    page.rows = std::move(selected.Rows);
    page.whole = selected.Whole;
    page.total = selected.Total;
    return page;
}

std::optional<models::Registration> MemoryStore::Get(std::string_view id) {
    resetIfNeeded(Caller::Reader);
    const auto data = current();
    const auto index = data->Rows.FindID(id);
    if (!index)
        return std::nullopt;
    return data->Rows[*index].Record();
}

std::optional<std::string> MemoryStore::GetJSON(std::string_view id) {
    resetIfNeeded(Caller::Reader);
    const auto data = current();
    const auto index = data->Rows.FindID(id);
    if (!index)
        return std::nullopt;
    return std::string(data->Rows[*index].JSON());
}

base::Result<models::Registration> MemoryStore::Create(models::Registration input) {
    resetIfNeeded(Caller::Writer);
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    // The identifier and the row's JSON are made before locking; under the
    // lock the row only takes its rank.
    input.ID = utils::NewUUID();
    std::shared_ptr<Row> made = makeRow(input);

    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        made->Order = rows->NextOrder;
        const RowPtr row = std::move(made);
        auto next = successor(*rows);
        next->NextOrder++;
        next->Rows.Insert(next->Rows.Size(), row);
        next->ByTime.Insert(next->ByTime.TimePosition(*row), row.get());
        replaced = publish(std::move(next));
    }
    return input;
}

base::Result<std::optional<models::Registration>> MemoryStore::Replace(std::string_view id,
                                                                       models::Registration input) {
    resetIfNeeded(Caller::Writer);
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    input.ID = std::string(id);
    // Encoded before locking; only the rank of the row it replaces is missing.
    std::shared_ptr<Row> made = makeRow(input);
    // Looked up before locking too; under the lock the search is repeated
    // only if the rows changed meanwhile.
    auto seen = current();
    auto index = seen->Rows.FindID(id);

    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        if (rows != seen)
            index = rows->Rows.FindID(id);
        if (!index)
            return std::optional<models::Registration>();
        const Row& old = rows->Rows[*index];
        made->Order = old.Order;
        const RowPtr row = std::move(made);
        auto next = successor(*rows);
        next->Rows.Set(*index, row);
        next->ByTime.Erase(next->ByTime.TimePosition(old));
        next->ByTime.Insert(next->ByTime.TimePosition(*row), row.get());
        replaced = publish(std::move(next));
    }
    return std::optional<models::Registration>(std::move(input));
}

bool MemoryStore::Delete(std::string_view id) {
    resetIfNeeded(Caller::Writer);
    auto seen = current();
    auto index = seen->Rows.FindID(id);

    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    if (rows != seen)
        index = rows->Rows.FindID(id);
    if (!index)
        return false;
    const Row& old = rows->Rows[*index];
    auto next = successor(*rows);
    next->ByTime.Erase(next->ByTime.TimePosition(old));
    next->Rows.Erase(*index);
    replaced = publish(std::move(next));
    return true;
}

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval, Clock now) {
    return std::make_shared<MemoryStore>(size, interval, std::move(now));
}

}  // namespace quorvel::store
