#include "store/memory.hpp"

#include "json/write.hpp"
#include "store/internal.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace quorvel::store {

namespace {

// Chunk sizes: a fresh sequence is cut into chunks of chunkSize rows; an
// insert splits a chunk that grows past maxChunk, and an erase merges a chunk
// that shrinks below minChunk with a neighbour when the two fit in maxChunk.
// So a change copies at most about two thousand pointers.
constexpr std::size_t chunkSize = 1024;
constexpr std::size_t maxChunk = 2 * chunkSize;
constexpr std::size_t minChunk = chunkSize / 4;

constexpr std::int64_t defaultSize = 546;

constexpr base::Duration minInterval = std::chrono::seconds(1);

constexpr base::Duration defaultInterval = std::chrono::minutes(10);

// The listing order: registration time as text, then row order.
bool timeBefore(const Row& a, std::string_view at, std::int64_t order) {
    const int c = std::string_view(a.Record.RegisteredAt).compare(at);
    return c < 0 || (c == 0 && a.Order < order);
}

// t + d, held at the end of time rather than overflowing.
base::Time addSaturating(base::Time t, base::Duration d) {
    if (d > base::Time::max() - t)
        return base::Time::max();
    return t + d;
}

}  // namespace

std::uint64_t hashID(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}

Row makeRow(models::Registration record, std::int64_t order) {
    Row row;
    row.JSON = json::Marshal(record);
    if (auto at = base::ParseRFC3339(record.RegisteredAt))
        row.At = *at;
    row.Order = order;
    row.IDHash = hashID(record.ID);
    row.Record = std::move(record);
    return row;
}

RowSequence::RowSequence(std::vector<RowPtr> rows) {
    chunks.reserve((rows.size() + chunkSize - 1) / chunkSize);
    for (std::size_t first = 0; first < rows.size(); first += chunkSize) {
        const std::size_t last = std::min(rows.size(), first + chunkSize);
        auto chunk = std::make_shared<Chunk>();
        chunk->Rows.reserve(last - first);
        chunk->IDHashes.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            chunk->IDHashes.push_back(rows[i]->IDHash);
            chunk->Rows.push_back(std::move(rows[i]));
        }
        chunks.push_back(std::move(chunk));
    }
    renumber(0);
}

RowSequence::Iterator RowSequence::At(std::size_t index) const {
    if (index >= count)
        return end();
    const auto [chunk, slot] = locate(index);
    return Iterator(&chunks, chunk, slot);
}

std::optional<std::size_t> RowSequence::FindID(std::string_view id) const {
    // Compare packed hashes first, so the scan reads a few bytes per row and
    // touches a row only when its hash matches.
    const std::uint64_t hash = hashID(id);
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const Chunk& chunk = *chunks[c];
        for (std::size_t i = 0; i < chunk.IDHashes.size(); ++i) {
            if (chunk.IDHashes[i] == hash && chunk.Rows[i]->Record.ID == id)
                return starts[c] + i;
        }
    }
    return std::nullopt;
}

std::size_t RowSequence::TimePosition(const Row& row) const {
    const std::string_view at = row.Record.RegisteredAt;
    const auto chunk = std::partition_point(chunks.begin(), chunks.end(), [&](const auto& c) {
        return timeBefore(*c->Rows.back(), at, row.Order);
    });
    if (chunk == chunks.end())
        return count;
    const auto& rows = (*chunk)->Rows;
    const auto slot = std::partition_point(
        rows.begin(), rows.end(), [&](const RowPtr& r) { return timeBefore(*r, at, row.Order); });
    return starts[chunk - chunks.begin()] + (slot - rows.begin());
}

void RowSequence::Insert(std::size_t index, RowPtr row) {
    if (chunks.empty()) {
        auto chunk = std::make_shared<Chunk>();
        chunk->IDHashes.push_back(row->IDHash);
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
    copy->IDHashes.insert(copy->IDHashes.begin() + slot, row->IDHash);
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

void RowSequence::Erase(std::size_t index) {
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

void RowSequence::Set(std::size_t index, RowPtr row) {
    const auto [c, slot] = locate(index);
    auto copy = std::make_shared<Chunk>(*chunks[c]);
    copy->IDHashes[slot] = row->IDHash;
    copy->Rows[slot] = std::move(row);
    chunks[c] = std::move(copy);
}

std::pair<std::size_t, std::size_t> RowSequence::locate(std::size_t index) const {
    const auto after = std::upper_bound(starts.begin(), starts.end(), index);
    const std::size_t c = (after - starts.begin()) - 1;
    return {c, index - starts[c]};
}

void RowSequence::renumber(std::size_t from) {
    starts.resize(chunks.size());
    for (std::size_t c = from; c < chunks.size(); ++c)
        starts[c] = c == 0 ? 0 : starts[c - 1] + chunks[c - 1]->Rows.size();
    count = chunks.empty() ? 0 : starts.back() + chunks.back()->Rows.size();
}

std::vector<models::Registration> DatasetSnapshot::Registrations() const {
    std::vector<models::Registration> out;
    out.reserve(Data->Rows.Size());
    for (const Row& row : Data->Rows)
        out.push_back(row.Record);
    return out;
}

std::vector<models::Registration> Page::Registrations() const {
    std::vector<models::Registration> out;
    out.reserve(Rows.size());
    for (const Row* row : Rows)
        out.push_back(row->Record);
    return out;
}

void Page::AppendJSON(std::string& out) const {
    std::size_t size = 2 + Rows.size();
    for (const Row* row : Rows)
        size += row->JSON.size();
    out.reserve(out.size() + size);
    out += '[';
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        if (i > 0)
            out += ',';
        out += Rows[i]->JSON;
    }
    out += ']';
}

MemoryStore::MemoryStore(std::int64_t size, base::Duration interval, Clock now)
    : resetInterval(interval < minInterval ? defaultInterval : interval)
    , baseSize(size < 1 ? defaultSize : size)
    , clock(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
    Reset();
}

void MemoryStore::Reset() {
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    replaced = regenerate();
}

std::shared_ptr<const Dataset> MemoryStore::regenerate() {
    const base::Time now = clock();
    std::vector<models::Registration> records = generateBaseDataset(baseSize);
    std::vector<RowPtr> ordered;
    ordered.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        ordered.push_back(std::make_shared<const Row>(
            makeRow(std::move(records[i]), static_cast<std::int64_t>(i))));
    }

    // Sample times are whole seconds in the stored form, so their instants
    // sort as their texts do; packed instants sort without chasing pointers.
    struct timeKey {
        base::Duration at;
        std::size_t row;
    };

    std::vector<timeKey> keys;
    keys.reserve(ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& at = ordered[i]->At;
        keys.push_back({at ? at->time_since_epoch() : base::Duration::min(), i});
    }
    std::sort(keys.begin(), keys.end(), [](const timeKey& a, const timeKey& b) {
        return a.at < b.at || (a.at == b.at && a.row < b.row);
    });
    std::vector<RowPtr> byTime;
    byTime.reserve(keys.size());
    for (const timeKey& key : keys)
        byTime.push_back(ordered[key.row]);

    auto next = std::make_shared<Dataset>();
    next->NextOrder = static_cast<std::int64_t>(ordered.size());
    next->Rows = RowSequence(std::move(ordered));
    next->ByTime = RowSequence(std::move(byTime));
    lastReset = now;
    nextReset = addSaturating(now, resetInterval);
    return std::exchange(rows, std::move(next));
}

void MemoryStore::resetIfNeeded() {
    {
        std::shared_lock lock(mu);
        if (clock() <= nextReset)
            return;
    }
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    // Another thread may have reset since the check; then this one must not.
    if (clock() > nextReset)
        replaced = regenerate();
}

std::shared_ptr<const Dataset> MemoryStore::current() {
    std::shared_lock lock(mu);
    return rows;
}

DatasetSnapshot MemoryStore::Snapshot() {
    resetIfNeeded();
    std::shared_lock lock(mu);
    return DatasetSnapshot{.Data = rows, .LastReset = lastReset, .NextReset = nextReset};
}

std::vector<models::Registration> MemoryStore::List(models::RegistrationFilter filter) {
    return ListView(std::move(filter)).Registrations();
}

Page MemoryStore::ListView(models::RegistrationFilter filter) {
    resetIfNeeded();
    Page page{.Data = current(), .Rows = {}};
    page.Rows = applyFilter(*page.Data, filter);
    return page;
}

std::optional<models::Registration> MemoryStore::Get(std::string_view id) {
    resetIfNeeded();
    const auto data = current();
    const auto index = data->Rows.FindID(id);
    if (!index)
        return std::nullopt;
    return data->Rows[*index].Record;
}

base::Result<models::Registration> MemoryStore::Create(models::Registration input) {
    resetIfNeeded();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();

    RowPtr row;
    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        input.ID = utils::NewUUID();
        row = std::make_shared<const Row>(makeRow(std::move(input), rows->NextOrder));
        auto next = std::make_shared<Dataset>(*rows);
        next->NextOrder++;
        next->Rows.Insert(next->Rows.Size(), row);
        next->ByTime.Insert(next->ByTime.TimePosition(*row), row);
        replaced = std::exchange(rows, std::move(next));
    }
    return row->Record;
}

base::Result<std::optional<models::Registration>> MemoryStore::Replace(std::string_view id,
                                                                       models::Registration input) {
    resetIfNeeded();
    if (auto valid = models::NormalizeRegistration(input, clock()); !valid)
        return valid.error();
    input.ID = std::string(id);
    // Encoded before locking; only the rank of the row it replaces is missing.
    Row fresh = makeRow(std::move(input), 0);

    RowPtr row;
    std::shared_ptr<const Dataset> replaced;
    {
        std::unique_lock lock(mu);
        const auto index = rows->Rows.FindID(id);
        if (!index)
            return std::optional<models::Registration>();
        const Row& old = rows->Rows[*index];
        fresh.Order = old.Order;
        row = std::make_shared<const Row>(std::move(fresh));
        auto next = std::make_shared<Dataset>(*rows);
        next->Rows.Set(*index, row);
        next->ByTime.Erase(next->ByTime.TimePosition(old));
        next->ByTime.Insert(next->ByTime.TimePosition(*row), row);
        replaced = std::exchange(rows, std::move(next));
    }
    return std::optional<models::Registration>(row->Record);
}

bool MemoryStore::Delete(std::string_view id) {
    resetIfNeeded();
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(mu);
    const auto index = rows->Rows.FindID(id);
    if (!index)
        return false;
    const Row& old = rows->Rows[*index];
    auto next = std::make_shared<Dataset>(*rows);
    next->ByTime.Erase(next->ByTime.TimePosition(old));
    next->Rows.Erase(*index);
    replaced = std::exchange(rows, std::move(next));
    return true;
}

std::shared_ptr<MemoryStore> NewMemoryStore(std::int64_t size, base::Duration interval, Clock now) {
    return std::make_shared<MemoryStore>(size, interval, std::move(now));
}

}  // namespace quorvel::store
