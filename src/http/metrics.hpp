#pragma once

// Request counts and latencies by route, for a Prometheus scrape. Each
// request is counted on its own thread's counters (base::ThreadCounters), so
// the request path shares no lock and no written cache line with other
// threads; a scrape sums the threads.
//
// The outermost wrapper times a request and counts it under the label that
// the innermost route wrapper it passed named, or under its fallback when it
// reached none (an answer given before routing):
//
//   auto metrics =
//       std::make_shared<http::RouteMetrics>(std::vector<std::string>{"/health", "other"});
//   mux.Handle("/health", http::CountAs(metrics, 0, health));      // label 0: "/health"
//   http::HandlerFunc served = http::ObserveRequests(metrics, 1, std::move(mux));  // else "other"
//   std::string text;
//   metrics->AppendPrometheus(text, "quorvel_http");

#include "base/process_stats.hpp"
#include "base/thread_counters.hpp"
#include "base/timefmt.hpp"
#include "http/handler.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

class RouteMetrics {
public:
    // Counters for each of labels, which name the routes in the text.
    explicit RouteMetrics(std::vector<std::string> labels);

    RouteMetrics(const RouteMetrics&) = delete;
    RouteMetrics& operator=(const RouteMetrics&) = delete;

    const std::vector<std::string>& Labels() const { return labels; }

    // Counts one answer with status under label, and its latency.
    void Record(std::size_t label, int status, std::chrono::nanoseconds took);

    // Appends <prefix>_requests_total by route and code (the pairs seen so
    // far) and the histogram <prefix>_request_duration_seconds by route, with
    // their HELP and TYPE lines.
    void AppendPrometheus(std::string& out, std::string_view prefix) const;

private:
    // The counter at offset among label's (metrics.cpp lays them out).
    std::size_t cell(std::size_t label, std::size_t offset) const;

    std::vector<std::string> labels;
    base::ThreadCounters counters;
};

// Times and counts every request next answers, under the label a CountAs
// inside it named, else fallback.
HandlerFunc ObserveRequests(std::shared_ptr<RouteMetrics> metrics, std::size_t fallback,
                            HandlerFunc next);

// Names the route of the requests it passes to next, for the ObserveRequests
// of the same metrics around it; without one it only passes them on.
HandlerFunc CountAs(std::shared_ptr<RouteMetrics> metrics, std::size_t label, HandlerFunc next);

// Appends one sample line: name{labels} value, where labels are name="value"
// pairs written with the exposition format's escapes.
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                  std::string_view value);

// Appends the "# HELP" and "# TYPE" lines of a metric.
void AppendMetricHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help);

// Appends the process metrics every Prometheus client library exports
// (process_cpu_seconds_total, process_resident_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds), from stats.
void AppendProcessMetrics(std::string& out, const base::ProcessStats& stats);

// t as seconds since the epoch, to the nearest double (whole seconds and
// their fraction added, so that a round time prints round).
double EpochSeconds(base::Time t);

// A number as the exposition format writes it: integers plainly, others in
// their shortest exact form.
std::string FormatSampleValue(double value);

}  // namespace quorvel::http
