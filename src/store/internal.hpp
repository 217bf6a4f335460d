#pragma once

// What the store's tests reach inside it: its private headers, the two hooks
// on a snapshot and the store's next sample below; not part of its interface.

#include "store/dataset.hpp"
#include "store/memory.hpp"
#include "store/next_sample.hpp"
#include "store/row.hpp"
#include "store/sample.hpp"
#include "store/views.hpp"

#include <memory>

namespace quorvel::store {

// The dataset behind a snapshot (views.cpp).
const Dataset& datasetOf(const DatasetSnapshot& snapshot);

// A weak hold on the rows behind a snapshot, for tests of what keeps them
// alive (views.cpp).
std::weak_ptr<const Dataset> watchDataset(const DatasetSnapshot& snapshot);

// The next sample of a store of its own, made ahead; nullptr for shared rows
// (memory.cpp).
NextSample* nextSampleOf(MemoryStore& store);

}  // namespace quorvel::store
