#include "store/replica.hpp"

#include "json/write.hpp"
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

LoadedRows::~LoadedRows() = default;

LoadedRows::LoadedRows(LoadedRows&&) noexcept = default;

LoadedRows& LoadedRows::operator=(LoadedRows&&) noexcept = default;

std::size_t LoadedRows::Size() const {
    return rows->rows.size();
}

base::Result<void> LoadedRows::Add(std::int64_t order, const models::Registration& record) {
    if (!rows->orders.empty() && order <= rows->orders.back())
        return base::NewError("rows are not in ascending order");
    if (auto stored = checkStored(record); !stored)
        return stored.error();
    Row& row = rows->rows.emplace_back();
    fillCoded(row, record);
    row.Order = order;
    rows->starts.push_back(rows->arena.size());
    json::Append(rows->arena, record);
    rows->hashes.push_back(hashID(record.ID));
    rows->orders.push_back(order);
    return {};
}

}  // namespace quorvel::store
