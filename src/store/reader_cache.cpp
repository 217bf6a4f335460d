#include "store/reader_cache.hpp"

#include "store/dataset.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::store {

namespace {

// What one thread last read from any store: the dataset of one version,
// held through a pointer of the thread's own, so that copying it for a
// request touches no memory other threads write. Its mutex is taken by its
// own thread on every read and by other threads only when a reset makes
// every cache let go, so it is almost never waited for.
class readerCache {
public:
    readerCache();

    ~readerCache();

    readerCache(const readerCache&) = delete;
    readerCache& operator=(const readerCache&) = delete;

    // The cached dataset if it has version, else nullptr.
    std::shared_ptr<const Dataset> Get(std::uint64_t version) {
        std::lock_guard lock(mu);
        return version != 0 && version == cachedVersion ? data : nullptr;
    }

    void Put(std::shared_ptr<const Dataset> latest) {
        // Held through a holder of this thread's own: copies touch its count
        // rather than the dataset's, which every thread shares.
        const std::uint64_t version = latest->Version;
        auto holder = std::make_shared<const std::shared_ptr<const Dataset>>(std::move(latest));
        std::shared_ptr<const Dataset> old;
        std::lock_guard lock(mu);
        old = std::exchange(data, std::shared_ptr<const Dataset>(holder, holder->get()));
        cachedVersion = version;
    }

    // Lets the dataset go unless it has version.
    void ForgetUnless(std::uint64_t version) {
        std::shared_ptr<const Dataset> old;
        std::lock_guard lock(mu);
        if (cachedVersion != version) {
            old = std::move(data);
            cachedVersion = 0;
        }
    }

private:
    std::mutex mu;
    std::uint64_t cachedVersion = 0;
    std::shared_ptr<const Dataset> data;
};

// Every thread's cache, so that a reset can make them all let go of the rows
// it replaced: otherwise a thread that has stopped reading would keep them
// until its next tick, and resets in quick succession would hold three
// datasets at once.
struct cacheRegistry {
    std::mutex mu;
    std::vector<readerCache*> caches;
};

cacheRegistry& registry() {
    static auto* all = new cacheRegistry();  // never destroyed: threads may outlive statics
    return *all;
}

readerCache::readerCache() {
    std::lock_guard lock(registry().mu);
    registry().caches.push_back(this);
}

readerCache::~readerCache() {
    std::lock_guard lock(registry().mu);
    auto& caches = registry().caches;
    caches.erase(std::find(caches.begin(), caches.end(), this));
}

thread_local readerCache cached;
}  // namespace

std::shared_ptr<const Dataset> cachedDataset(std::uint64_t version) {
    return cached.Get(version);
}

void cacheDataset(std::shared_ptr<const Dataset> latest) {
    cached.Put(std::move(latest));
}

void forgetCachedUnless(std::uint64_t version) {
    cached.ForgetUnless(version);
}

void forgetAllBut(std::uint64_t version) {
    std::lock_guard lock(registry().mu);
    for (readerCache* cache : registry().caches)
        cache->ForgetUnless(version);
}

}  // namespace quorvel::store
