#include "store/next_sample.hpp"

#include "store/dataset.hpp"
#include "store/sample.hpp"

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace quorvel::store {

namespace {

// As low as a sample's helper threads run (sample.cpp): the next sample is
// made beside request threads, which keep the cores they need.
constexpr int makerNiceness = 10;

constexpr base::Duration minLead = std::chrono::seconds(1);

// Lead allows this many times what the last sample took: a sample made on a
// busy machine may take longer than the last.
constexpr int leadFactor = 4;

}  // namespace

NextSample::NextSample(std::int64_t rows)
    : size(rows)
    , servedUpTo(base::Time::min().time_since_epoch().count()) {}

NextSample::~NextSample() {
    if (!thread.joinable())
        return;
    thread.request_stop();
    thread.join();
}

base::Duration LeadBefore(base::Duration lastMade, base::Duration interval) {
    return std::min(std::max(leadFactor * lastMade, minLead), interval / 2);
}

base::Duration NextSample::Lead(base::Duration interval) const {
    return LeadBefore(base::Duration(lastMade.load(std::memory_order_relaxed)), interval);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void NextSample::Retire(std::shared_ptr<const Dataset> replaced) {
    std::lock_guard lock(mu);
    retired.push_back(std::move(replaced));
    startThread();
    changed.notify_all();
}

void NextSample::startThread() {
    if (!thread.joinable())
        thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void NextSample::Start(base::Time deadline) {
    const auto key = deadline.time_since_epoch().count();
    if (key <= servedUpTo.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(mu);
    if (key <= servedUpTo.load(std::memory_order_relaxed))
        return;
    servedUpTo.store(key, std::memory_order_release);
    if (now != state::idle)
        return;
    now = state::asked;
    startThread();
    changed.notify_all();
}

std::shared_ptr<Dataset> NextSample::Take(base::Time deadline) {
    std::shared_ptr<Dataset> taken;
    {
        std::unique_lock lock(mu);
        const auto key = deadline.time_since_epoch().count();
        if (key > servedUpTo.load(std::memory_order_relaxed))
            servedUpTo.store(key, std::memory_order_release);
        // A sample under way is waited for rather than made a second time
        // beside it, which would hold three samples at once.
        changed.wait(lock, [&] { return now == state::idle || now == state::ready; });
        if (now == state::ready) {
            taken = std::move(made);
            now = state::idle;
        }
    }
    if (taken)
        return taken;
    return make();
}

std::shared_ptr<const Dataset> NextSample::Waiting() {
    std::lock_guard lock(mu);
    return now == state::ready ? made : nullptr;
}

bool NextSample::WaitUntilReady() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return now == state::idle || now == state::ready; });
    return now == state::ready;
}

void NextSample::HoldEachStart(std::function<void()> hold) {
    std::lock_guard lock(mu);
    gate = std::move(hold);
}

std::shared_ptr<Dataset> NextSample::make() {
    const auto started = std::chrono::steady_clock::now();
    auto sample = buildSample(size);
    lastMade.store((std::chrono::steady_clock::now() - started).count(), std::memory_order_relaxed);
    return sample;
}

void NextSample::run(std::stop_token stop) {
    // Linux sets the niceness of the one thread named; a failure only leaves
    // it at the caller's priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), makerNiceness);
    for (;;) {
        std::function<void()> hold;
        std::vector<std::shared_ptr<const Dataset>> going;
        bool making = false;
        {
            std::unique_lock lock(mu);
            if (!changed.wait(lock, stop, [&] { return now == state::asked || !retired.empty(); }))
                return;
            going.swap(retired);
            if (now == state::asked) {
                now = state::making;
                making = true;
                hold = gate;
            }
        }
        if (!going.empty()) {
            going.clear();
            ReleaseFreeMemory();
        }
        if (!making)
            continue;
        if (hold)
            hold();
        auto sample = make();
        std::lock_guard lock(mu);
        made = std::move(sample);
        now = state::ready;
        changed.notify_all();
    }
}

}  // namespace quorvel::store
