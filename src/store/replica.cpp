/*
 * Gathers rows read back from shared storage into parallel buffers, to become a dataset in one
 * step, and wraps a finished sample. Add checks each record before storing it, so a refused one
 * changes nothing.
 */
#include "store/replica.hpp"

#include "store/internal.hpp"

#include <utility>

namespace quorvel::store {

base::Error Unavailable() {
    return base::NewError("the shared rows are out of reach");
}

Sample::Sample(std::shared_ptr<Dataset> rows)
    : data(std::move(rows)) {}

const RowSequence& Sample::Rows() const {
    return data->Rows;
}

LoadedRows::LoadedRows()
    : rows(std::make_unique<built>()) {}

// Defined here because the header only declares built, and unique_ptr needs the complete type to
// delete it. A moved-from object has no buffers and takes no further calls.
LoadedRows::~LoadedRows() = default;

LoadedRows::LoadedRows(LoadedRows&&) noexcept = default;

LoadedRows& LoadedRows::operator=(LoadedRows&&) noexcept = default;

void LoadedRows::Reserve(std::size_t count) {
    // About the size of a row's JSON, so that the arena grows once or not at all.
    constexpr std::size_t typicalJSON = 170;
    rows->rows.reserve(count);
    rows->starts.reserve(count);
    rows->hashes.reserve(count);
    rows->orders.reserve(count);
    rows->arena.reserve(count * typicalJSON);
}

std::size_t LoadedRows::Size() const {
    return rows->rows.size();
}

base::Result<void> LoadedRows::Add(std::int64_t order, const models::Registration& record) {
    // Strictly ascending: after 7, another 7 is refused and 8 taken. Lookups search by Order.
    if (!rows->orders.empty() && order <= rows->orders.back())
        return base::NewError("rows are not in ascending order");
    Row row;
    if (auto stored = fillStored(row, record); !stored)
        return stored.error();
    row.Order = order;
    rows->rows.push_back(row);
    // An offset, since the arena may move as it grows.
    rows->starts.push_back(rows->arena.size());
    appendStoredJSON(rows->arena, row, record.ID, record.RegisteredAt);
    rows->hashes.push_back(hashID(record.ID));
    rows->orders.push_back(order);
    return {};
}

}  // namespace quorvel::store
