#pragma once

// The write path of a store that shares its rows with no one: the store's
// coordinator applies each write and reset to the store at once.

#include "store/replica.hpp"

namespace quorvel::store {

class OwnRows : public Coordinator {
public:
    explicit OwnRows(MemoryStore& store);

    base::Result<void> Create(const models::Registration& record) override;

    base::Result<bool> Replace(const models::Registration& record) override;

    base::Result<bool> Delete(std::string_view id) override;

    // Builds a fresh sample and makes it the rows; whether it was due the
    // store has already checked, under the reset lock it holds.
    base::Result<void> Reset(bool dueOnly, base::Time now) override;

private:
    MemoryStore& store;
};

}  // namespace quorvel::store
