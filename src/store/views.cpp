/*
 * Answers reads from one immutable Dataset, which a DatasetSnapshot or a Page keeps alive through
 * its shared pointer. A snapshot walks the rows by ByOrder. A page either stands for all of
 * ByTime, when whole is set, or lists chosen rows by pointer, so each row method branches on whole
 * and the pointers depend on data staying held.
 */
#include "store/views.hpp"

#include "store/dataset.hpp"

#include <utility>

namespace quorvel::store {

DatasetSnapshot::DatasetSnapshot(std::shared_ptr<const Dataset> version)
    : data(std::move(version)) {}

std::size_t DatasetSnapshot::Count() const {
    return data->ByOrder.Size();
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
    out.reserve(data->ByOrder.Size());
    for (const Row& row : data->ByOrder)
        out.push_back(row.Record());
    return out;
}

// The weak pointer does not keep the version alive, so its holder can tell when the last owner has
// let go.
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
    // An aliasing pointer: it points at the kept text but owns the Dataset, so the text outlives
    // the page that gave it.
    return kept ? std::shared_ptr<const std::string>(data, kept) : nullptr;
}

std::size_t Page::JSONSize() const {
    return whole ? rowsJSONSize(data->ByTime) : rowsJSONSize(rows);
}

// Parts 0 to size - 1 are the rows and part size is the closing bracket. With two rows and a large
// want, parts 0, 1 and 2 are written and 3 is returned. The length is tested before each part, so
// out can pass want by the rest of one part, and a want of 0 appends nothing.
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
    // When want was reached at the last row, the bracket waits for the next call. An empty page
    // has no row to open the array, so "[]" is its single part and 1 is returned.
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
        appendRowsJSON(*out, data->ByTime);
    else
        appendRowsJSON(*out, rows);
    return out;
}

}  // namespace quorvel::store
