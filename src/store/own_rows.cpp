/*
 * Turns records into finished rows and hands each change straight to the store, whose result goes
 * back to the caller.
 */
#include "store/own_rows.hpp"

#include "store/memory.hpp"
#include "store/row.hpp"

namespace quorvel::store {

OwnRows::OwnRows(MemoryStore& rowsOf)
    : store(rowsOf) {}

base::Result<void> OwnRows::Create(const models::Registration& record) {
    // The row's JSON is made before the store locks.
    store.appendRow(makeRow(record));
    return {};
}

base::Result<bool> OwnRows::Replace(const models::Registration& record) {
    // makeRow leaves Order at 0; the rank is not set here.
    return store.putRow(makeRow(record));
}

base::Result<bool> OwnRows::Delete(std::string_view id) {
    return store.eraseRow(id);
}

// Both arguments are ignored, so every call regenerates, even before the deadline.
base::Result<void> OwnRows::Reset(bool, base::Time) {
    store.regenerate();
    return {};
}

}  // namespace quorvel::store
