#pragma once

// The next sample of the shared rows, made ahead of the deadline: one
// process, the first to claim it in the database, copies a fresh sample into
// quorvel_next on a thread and connection of its own, keeping the sample in
// memory, so that the due reset only swaps the two tables in one short
// transaction and installs the rows it already has. The other processes
// read those rows ahead, once they are ready, and install them when the
// reset's entry in the log names them.

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "postgres/connection.hpp"
#include "postgres/shared_rows.hpp"
#include "store/replica.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace quorvel::postgres {

class NextRows {
public:
    // options must outlive this; replica is not kept alive by it.
    NextRows(std::weak_ptr<store::Replica> replica, const Options& options);

    // Waits for a sample being copied, then closes the connection.
    ~NextRows();

    NextRows(const NextRows&) = delete;
    NextRows& operator=(const NextRows&) = delete;

    // store::LeadBefore for rows reset every interval, from what the last
    // copy of all rows took.
    base::Duration Lead(base::Duration interval) const;

    // Notes how long a copy of all rows (a reset or a full read) took.
    void NoteBulk(std::chrono::steady_clock::duration took);

    // Starts making the sample for the rows due at deadline, unless it was
    // started here for that deadline already; another process may have
    // claimed it first, and then this one makes none. Cheap when there is
    // nothing to start.
    void Start(base::Time deadline);

    // The sample this process copied into quorvel_next, once; nullopt when
    // it made none. Put it back when the reset does not happen after all.
    std::optional<store::Sample> Take();
    void PutBack(store::Sample sample);

    // The sample Take gives, when firstID, the first ID of a reset's sample,
    // says it is that one; nullopt otherwise (and the sample goes).
    std::optional<store::Sample> TakeSampleOf(const std::string& firstID);

    // The rows another process made and this one read ahead, once, when
    // firstID, the first ID of a reset's sample, says they are that sample's;
    // nullopt otherwise (and what was read goes).
    std::optional<store::LoadedRows> TakeLoaded(const std::string& firstID);

    // Lets the sample and the rows read ahead go: their rows in the database
    // were used or replaced.
    void Drop();

private:
    // The thread: makes a sample whenever one is asked for.
    void run(std::stop_token stop);

    // Claims the sample for deadline and, when this process won it, copies
    // it into quorvel_next and marks it ready; the sample, or nullopt when
    // another process claimed it.
    base::Result<std::optional<store::Sample>> make(base::Time deadline,
                                                    const std::stop_token& stop);

    // Waits until the process that claimed the sample for deadline has made
    // it, then reads its rows ahead; gives up when the deadline is too near.
    base::Result<void> readAhead(base::Time deadline, const std::stop_token& stop);

    std::weak_ptr<store::Replica> replica;
    const Options& options;
    std::optional<Connection> conn;  // the thread's own
    std::atomic<std::chrono::steady_clock::rep> lastBulk{0};
    std::atomic<base::Time::rep> askedUpTo;  // Start's fast check

    std::mutex mu;  // guards the rest
    std::condition_variable_any changed;
    std::optional<base::Time> asked;  // the deadline a sample is asked for
    std::optional<store::Sample> made;
    std::optional<store::LoadedRows> loaded;
    std::string loadedFirstID;
    std::jthread thread;  // started with the first sample asked for; last, so joined first
};

}  // namespace quorvel::postgres
