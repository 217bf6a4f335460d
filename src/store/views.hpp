#pragma once

// What a reader holds of a store's rows: one immutable version of them, kept
// alive while it is held, whatever writes and resets come meanwhile.

#include "base/timefmt.hpp"
#include "models/registration.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::store {

struct Dataset;
struct Row;

// All rows at one moment and the reset times around them.
class DatasetSnapshot {
public:
    // How many rows there are.
    std::size_t Count() const;

    // When the latest reset took place.
    base::Time LastReset() const;

    // The deadline: the first access strictly after it resets.
    base::Time NextReset() const;

    // Differs between any two versions of the rows in this process: every
    // write and every reset makes a new one, reads never do.
    std::uint64_t Version() const;

    // Copies of the rows in row order.
    std::vector<models::Registration> Registrations() const;

private:
    friend class MemoryStore;
    friend const Dataset& datasetOf(const DatasetSnapshot& snapshot);
    friend std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot);

    explicit DatasetSnapshot(std::shared_ptr<const Dataset> version);

    std::shared_ptr<const Dataset> data;
};

// The rows a listing selected, in listing order. Holding the page keeps its
// version of the rows alive; nothing is copied until asked for.
class Page {
public:
    // How many rows the page holds.
    std::size_t Size() const;

    // How many rows the filter kept before offset and limit cut the page.
    std::size_t Total() const { return total; }

    // The version of the rows the page was taken from (see DatasetSnapshot).
    std::uint64_t Version() const;

    // Copies of the rows.
    std::vector<models::Registration> Registrations() const;

    // The rows as a compact JSON array, "[]" when there are none, without a
    // final line feed. The unfiltered, unpaged listing is encoded once per
    // version and shared; other pages are assembled from the rows' cached
    // encodings.
    std::shared_ptr<const std::string> JSON() const;

    // The whole listing's kept encoding, as JSON gives it; nullptr when the
    // page is not the whole listing or that is too large to keep.
    std::shared_ptr<const std::string> KeptJSON() const;

    // The length of JSON in bytes, without making it.
    std::size_t JSONSize() const;

    // Appends JSON piece by piece: part from, then the next ones, until out
    // has grown by at least want bytes or the array is complete. The first part is
    // "[" and the first row, each next part a comma and a row, the last "]".
    // Returns the part to go on from: Size() + 1 once complete.
    std::size_t AppendJSON(std::string& out, std::size_t from, std::size_t want) const;

private:
    friend class MemoryStore;

    Page() = default;

    std::shared_ptr<const Dataset> data;
    std::vector<const Row*> rows;  // unused when whole
    bool whole = false;            // every row, in listing order
    std::size_t total = 0;
};

}  // namespace quorvel::store
