#pragma once

// The operators' listener: Prometheus metrics and the API's description, on
// an address of their own so that the service's own routes stay as they are.
//
//   auto requests = std::make_shared<http::RouteMetrics>(routes::MetricLabels());
//   auto served = routes::RegisterRoutes(h, {.Metrics = requests});   // counts into requests
//   auto ops = ops::NewHandler({.Store = store, .Requests = requests, .Version = "0.1.0", ...});
//   // GET /metrics, GET /openapi.json; a plain-text 404 for anything else

#include "base/error.hpp"
#include "base/thread_counters.hpp"
#include "http/handler.hpp"
#include "http/metrics.hpp"
#include "http/throttle.hpp"
#include "store/memory.hpp"
#include "store/sharing_status.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quorvel::ops {

// What the operators' handler reports on.
struct Dependencies {
    std::shared_ptr<quorvel::store::MemoryStore> Store;
    std::shared_ptr<const http::RouteMetrics> Requests;       // the main listener's requests
    std::shared_ptr<const base::ThreadCounters> Connections;  // counter 0: open connections
    std::shared_ptr<const http::Throttle> Logins;             // the login throttle, if any
    // The state of the rows shared through a database; empty for a store of its own.
    std::function<store::SharingStatus()> Sharing;
    std::string Version;              // the package's version, e.g. "0.1.0"
    std::string Revision;             // the commit built, e.g. "1a2b3c4"
    std::string Branch;               // the branch it was built from
    std::function<base::Time()> Now;  // the system clock when empty
};

// The Prometheus text (format 0.0.4) of everything deps reports: requests and
// latencies by route, dataset rows, seconds to the next reset, resets done,
// the last reset's time and cost, the shared store's state, open connections,
// throttled logins, the build, and the process metrics read from /proc at
// this call. Reads the store without resetting.
std::string MetricsText(const Dependencies& deps);

// GET /metrics and GET /openapi.json (the description made once, here, of
// shared rows when deps.Sharing is set, with the answers only they give);
// anything else gets the plain-text 404. Error: the route table fails
// routes::CheckTable, so no description can be made of it.
base::Result<http::HandlerFunc> NewHandler(Dependencies deps);

}  // namespace quorvel::ops
