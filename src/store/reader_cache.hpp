#pragma once

// What each thread last read from any store, and the registry of every
// thread's cache. A thread that finds the version it cached copies only a
// pointer of its own, touching no memory other threads write; a reset makes
// every cache let go of the rows it replaced, so that a thread which has
// stopped reading does not keep them.

#include <cstdint>
#include <memory>

namespace quorvel::store {

struct Dataset;

// The calling thread's cached dataset if it has version, else nullptr.
std::shared_ptr<const Dataset> cachedDataset(std::uint64_t version);

// Makes latest the calling thread's cached dataset.
void cacheDataset(std::shared_ptr<const Dataset> latest);

// Lets the calling thread's cached dataset go unless it has version.
void forgetCachedUnless(std::uint64_t version);

// Makes every thread's cache let go of its dataset unless it has version.
void forgetAllBut(std::uint64_t version);

}  // namespace quorvel::store
