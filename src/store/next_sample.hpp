#pragma once

// The next sample of a store of its own, made ahead of its deadline on a
// background thread, so that the access that finds the reset due only swaps
// it in. Every sample has the same values; only its identifiers are new, so
// it can be made before it is due.
//
// Making it starts at the first access in the last stretch before the
// deadline (see Lead): late enough that the two samples do not stand side by
// side for long, soon enough to be ready. Each one made is handed out once.

#include "base/timefmt.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvel::store {

struct Dataset;

// How long before a deadline making the next sample starts, for rows reset
// every interval whose last sample took lastMade: a few times that, at least
// a second, at most half the interval.
base::Duration LeadBefore(base::Duration lastMade, base::Duration interval);

// Hands the free pages of the allocator's heaps back to the system.
void ReleaseFreeMemory();

class NextSample {
public:
    // Makes samples of size rows.
    explicit NextSample(std::int64_t size);

    // Waits for a sample being made, then lets it go.
    ~NextSample();

    NextSample(const NextSample&) = delete;
    NextSample& operator=(const NextSample&) = delete;

    // LeadBefore for a store reset every interval, from what the last sample
    // took.
    base::Duration Lead(base::Duration interval) const;

    // Starts making the sample for the rows due at deadline on the background
    // thread, unless it is made or being made already, or a sample was taken
    // for that deadline or a later one. Cheap when there is nothing to start.
    void Start(base::Time deadline);

    // The sample made ahead for the rows due at deadline, waiting for it when
    // it is still being made; else one made now on the calling thread. No
    // sample is handed out twice, and none is made for deadline afterwards.
    std::shared_ptr<Dataset> Take(base::Time deadline);

    // Lets rows a reset replaced go on the background thread, and then the
    // memory they leave to the system.
    void Retire(std::shared_ptr<const Dataset> replaced);

    // For tests: the sample made and waiting (nullptr: none); waiting for
    // one being made (false: none is made or being made); and a gate the
    // background thread passes before it makes each sample.
    std::shared_ptr<const Dataset> Waiting();
    bool WaitUntilReady();
    void HoldEachStart(std::function<void()> gate);

private:
    enum class state { idle, asked, making, ready };

    // The background thread: makes a sample whenever one is asked for, and
    // lets retired rows go.
    void run(std::stop_token stop);

    // Starts the background thread unless it runs; mu must be held.
    void startThread();

    // A fresh sample, its time noted for Lead.
    std::shared_ptr<Dataset> make();

    const std::int64_t size;
    std::atomic<base::Duration::rep> lastMade{0};  // how long the last sample took
    // Start's fast check: the latest deadline a sample was asked for or taken.
    std::atomic<base::Time::rep> servedUpTo;

    std::mutex mu;  // guards the rest
    std::condition_variable_any changed;
    state now = state::idle;
    std::shared_ptr<Dataset> made;
    std::vector<std::shared_ptr<const Dataset>> retired;
    std::function<void()> gate;
    std::jthread thread;  // started with the first sample asked for; last, so joined first
};

}  // namespace quorvel::store
