#include "store/replica.hpp"

#include "store/dataset.hpp"
#include "store/sample.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::store {

// The rows LoadedRows gathers: the rows in Order with their JSON side by
// side in one arena, as a sample part keeps them. JSONData is set once the
// arena has stopped growing, when the rows become a dataset.
struct LoadedRows::built {
    std::vector<Row> rows;
    std::string arena;
    std::vector<std::size_t> starts;  // where each row's JSON begins in arena
    std::vector<std::uint32_t> hashes;
    std::vector<std::int64_t> orders;
};

Sample::Sample(std::shared_ptr<Dataset> fresh)
    : data(std::move(fresh)) {}

const RowSequence& Sample::Rows() const {
    return data->ByOrder;
}

LoadedRows::LoadedRows()
    : gathered(std::make_unique<built>()) {}

// Defined here because the header only declares built, and unique_ptr needs the complete type to
// delete it. A moved-from object has no buffers and takes no further calls.
LoadedRows::~LoadedRows() = default;

LoadedRows::LoadedRows(LoadedRows&&) noexcept = default;

LoadedRows& LoadedRows::operator=(LoadedRows&&) noexcept = default;

void LoadedRows::Reserve(std::size_t count) {
    // About the size of a row's JSON, so that the arena grows once or not at all.
    constexpr std::size_t typicalJSON = 170;
    gathered->rows.reserve(count);
    gathered->starts.reserve(count);
    gathered->hashes.reserve(count);
    gathered->orders.reserve(count);
    gathered->arena.reserve(count * typicalJSON);
}

std::size_t LoadedRows::Size() const {
    return gathered->rows.size();
}

base::Result<void> LoadedRows::Add(std::int64_t order, const models::Registration& record) {
    if (!gathered->orders.empty() && order <= gathered->orders.back())
        return base::NewError("rows are not in ascending order");
    Row row;
    if (auto stored = fillStored(row, record); !stored)
        return stored.error();
    row.Order = order;
    gathered->rows.push_back(row);
    gathered->starts.push_back(gathered->arena.size());
    appendStoredJSON(gathered->arena, row, record.ID, record.RegisteredAt);
    gathered->hashes.push_back(hashID(record.ID));
    gathered->orders.push_back(order);
    return {};
}

std::shared_ptr<Dataset> LoadedRows::build() {
    // The rows hold their JSON in one arena, as a sample part does, and the
    // dataset keeps them alive the way it keeps its sample.
    std::shared_ptr<built> all = std::move(gathered);
    gathered = std::make_unique<built>();
    for (std::size_t i = 0; i < all->rows.size(); ++i) {
        const std::size_t end = i + 1 < all->starts.size() ? all->starts[i + 1] : all->arena.size();
        all->rows[i].JSONData = all->arena.data() + all->starts[i];
        all->rows[i].JSONSize = static_cast<std::uint32_t>(end - all->starts[i]);
    }
    auto data = std::make_shared<Dataset>();
    data->ByOrder = RowSequence::OfSample(all->rows);
    data->ByOrder.IndexSample(all->hashes, all->orders);
    data->ByTime = listingOf(all->rows);
    data->NextOrder = all->orders.empty() ? 0 : all->orders.back() + 1;
    data->SampleStorage = std::move(all);
    return data;
}

Replica::Replica(MemoryStore& shared)
    : store(shared) {}

void Replica::Share(std::weak_ptr<Coordinator> deciding) {
    store.coordinator = std::move(deciding);
}

void Replica::Follow(std::int64_t size, base::Duration interval) {
    store.baseSize.store(size, std::memory_order_relaxed);
    store.resetInterval.store(interval.count(), std::memory_order_relaxed);
}

Sample Replica::MakeSample() const {
    return Sample(buildSample(store.DatasetSize()));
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

void Replica::Install(Sample sample, const SharedState& state) {
    // As for a store of its own, the first rows are no reset.
    const bool isReset = store.current()->SharedVersion != 0;
    stand(*sample.data, state);
    store.replaceAll(std::move(sample.data), isReset);
    store.noteResetTook(state.Took);
}

void Replica::Install(LoadedRows loaded, const SharedState& state) {
    std::shared_ptr<Dataset> next = loaded.build();
    stand(*next, state);
    // Rows read back after a reset elsewhere bring that reset here; rows read
    // on joining, or again after a lost connection, bring none.
    const auto before = store.current();
    const bool isReset = before->SharedVersion != 0 && before->LastReset != state.LastReset;
    store.replaceAll(std::move(next), isReset);
    // Reading the rows of a reset made elsewhere (or the first rows) is what
    // that reset cost here; reading the same rows again after an outage is not.
    if (isReset || before->SharedVersion == 0)
        store.noteResetTook(state.Took);
}

base::Result<void> Replica::ApplyPut(std::int64_t order, const models::Registration& record,
                                     std::uint64_t version) {
    const Change change{.Record = &record, .Order = order, .Version = version};
    return Apply(std::span(&change, 1));
}

void Replica::ApplyDelete(std::string_view id, std::uint64_t version) {
    // Nothing to remove still moves the rows to the version.
    const models::Registration gone{.ID = std::string(id)};
    const Change change{.Record = &gone, .Version = version, .Removal = true};
    (void)Apply(std::span(&change, 1));
}

base::Result<void> Replica::Apply(std::span<const Change> changes) {
    if (changes.empty())
        return {};
    // The rows and their JSON are made before locking.
    std::vector<std::shared_ptr<Row>> made(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].Removal)
            continue;
        if (auto stored = checkStored(*changes[i].Record); !stored)
            return stored.error();
        made[i] = makeRow(*changes[i].Record);
    }
    std::shared_ptr<const Dataset> replaced;
    std::unique_lock lock(store.mu);
    auto next = successor(*store.rows);
    next->ByTime.Defer();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        const auto index = next->ByOrder.FindID(change.Record->ID);
        if (index)
            next->ByTime.Erase(next->ByOrder[*index]);
        if (change.Removal) {
            if (index)
                next->ByOrder.Erase(*index);
            continue;
        }
        if (index) {
            made[i]->Order = next->ByOrder[*index].Order;
            const RowPtr row = std::move(made[i]);
            next->ByOrder.Set(*index, row);
            next->ByTime.Insert(row.get());
            continue;
        }
        // New rows come after every row there is, in the order they were created.
        if (change.Order < next->NextOrder)
            return base::NewError("a created row's order is below the next one");
        made[i]->Order = change.Order;
        const RowPtr row = std::move(made[i]);
        next->NextOrder = change.Order + 1;
        next->ByOrder.Append(row);
        next->ByTime.Insert(row.get());
    }
    next->ByTime.Settle();
    next->SharedVersion = changes.back().Version;
    replaced = store.publish(std::move(next));
    return {};
}

base::Time Replica::NextReset() const {
    return store.current()->NextReset;
}

std::uint64_t Replica::SharedVersion() const {
    return store.current()->SharedVersion;
}

std::shared_ptr<Replica> ReplicaOf(const std::shared_ptr<MemoryStore>& store) {
    if (!store || !store->replica)
        return nullptr;
    return std::shared_ptr<Replica>(store, store->replica.get());
}

}  // namespace quorvel::store
