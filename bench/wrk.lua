-- wrk script shared by every bench-http run. The request comes from the environment, so that one
-- script serves GETs and the login POST alike:
--   WRK_METHOD        request method (wrk's default GET when unset)
--   WRK_BODY          request body
--   WRK_CONTENT_TYPE  Content-Type header of the body
-- At the end it prints one line that bench-http reads instead of wrk's human-readable summary:
--   BENCH requests=N duration_us=N bytes=N status_errors=N connect_errors=N read_errors=N
--         write_errors=N timeouts=N p50_us=N p99_us=N
-- status_errors counts answers with a status of 400 or more.

local method = os.getenv("WRK_METHOD")
if method and method ~= "" then
    wrk.method = method
end

local body = os.getenv("WRK_BODY")
if body and body ~= "" then
    wrk.body = body
end

local contentType = os.getenv("WRK_CONTENT_TYPE")
if contentType and contentType ~= "" then
    wrk.headers["Content-Type"] = contentType
end

function done(summary, latency, requests)
    local errors = summary.errors
    io.write(string.format(
        "BENCH requests=%d duration_us=%d bytes=%d status_errors=%d connect_errors=%d " ..
        "read_errors=%d write_errors=%d timeouts=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration, summary.bytes, errors.status, errors.connect,
        errors.read, errors.write, errors.timeout,
        latency:percentile(50.0), latency:percentile(99.0)))
end
