#pragma once

// The rows of a store shared with every process that names the same
// database. Reads never reach the database: each process answers from its
// own store, which a thread of this module keeps current, applying every
// committed change in version order as the database announces it (LISTEN /
// NOTIFY) and catching up from the change log, or reading all rows again,
// after it lost the connection. Writes and resets are committed in the
// database first, on that thread, and answered once applied here.
//
//   auto registrations = store::NewSharedMemoryStore(size, interval);
//   auto shared = postgres::Share(registrations, {.URL = cfg.Database.URL});
//   if (!shared) base::Fatalf("...: %v", shared.error());  // the URL is never in it

#include "base/error.hpp"
#include "store/memory.hpp"
#include "store/sharing_status.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::postgres {

struct Options {
    std::string URL;  // a libpq connection URI or keyword string
    // Bounds on every wait: connecting, and each statement (a reset or a
    // full read of the rows may take the long one).
    std::chrono::seconds ConnectTimeout{5};
    std::chrono::seconds StatementTimeout{5};
    std::chrono::seconds BulkTimeout{120};
    // Each write is answered within this (and 90 ms) from when it reaches
    // the sharing layer: committed, or 503 and cancelled before its commit,
    // so that it never commits later. Only a write whose answer was lost on
    // its way back, and whose fate the database could not tell again in
    // time, answers 503 though it may have committed.
    std::chrono::milliseconds WriteDeadline{5000};
    // Between attempts to reconnect to a database that went away. An
    // attempt that hangs on a host that does not answer is not waited for:
    // the next starts beside it, ConnectTimeout / 20 after it.
    std::chrono::milliseconds RetryEvery{500};
    // The wall clock for reset times; the system clock when empty.
    store::Clock Now;
};

class SharedRows;

// Connects store, made by store::NewSharedMemoryStore, to the shared rows:
// creates the schema if missing, makes the first sample if there is none,
// reads every row into store, and from then on keeps it current and sends
// its writes and resets to the database. Fails, saying why (never with the
// URL), when the database cannot be reached or its schema is not one this
// build knows.
base::Result<std::shared_ptr<SharedRows>> Share(const std::shared_ptr<store::MemoryStore>& store,
                                                Options options);

// What the sharing thread reports, for the operators' metrics and for tests;
// safe from any thread. The lag counts the versions that notifications (or
// the state read on connecting) announced and the store has not applied yet.
store::SharingStatus StatusOf(const SharedRows& shared);

}  // namespace quorvel::postgres
