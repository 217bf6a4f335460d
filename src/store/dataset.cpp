#include "store/dataset.hpp"

namespace quorvel::store {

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

const std::string* WholeListing::Get(const ListingIndex& listing) const {
    std::call_once(once, [&] {
        if (arraySize(listing) > maxKeptListing)
            return;
        appendArray(json, listing);
        kept = true;
    });
    return kept ? &json : nullptr;
}

std::shared_ptr<Dataset> successor(const Dataset& data) {
    auto next = std::make_shared<Dataset>();
    next->ByOrder = data.ByOrder;
    next->ByTime = data.ByTime;
    next->SampleStorage = data.SampleStorage;
    next->NextOrder = data.NextOrder;
    next->LastReset = data.LastReset;
    next->NextReset = data.NextReset;
    next->SharedVersion = data.SharedVersion;
    return next;
}

std::size_t rowsJSONSize(const ListingIndex& listing) {
    // arraySize counts a comma after every row; the last has none.
    return arraySize(listing) - (listing.Size() == 0 ? 0 : 1);
}

std::size_t rowsJSONSize(std::span<const Row* const> rows) {
    return arraySize(rows) - (rows.empty() ? 0 : 1);
}

void appendRowsJSON(std::string& out, const ListingIndex& listing) {
    appendArray(out, listing);
}

void appendRowsJSON(std::string& out, std::span<const Row* const> rows) {
    appendArray(out, rows);
}

}  // namespace quorvel::store
