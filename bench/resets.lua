-- wrk script of bench-resets: a GET, then one line with the latencies that run had, in µs:
--   RESETS requests=N status_errors=N socket_errors=N p50_us=N p99_us=N max_us=N
function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESETS requests=%d status_errors=%d socket_errors=%d p50_us=%d p99_us=%d max_us=%d\n",
        summary.requests, e.status, e.connect + e.read + e.write + e.timeout,
        latency:percentile(50.0), latency:percentile(99.0), latency.max))
end
