-- wrk script of bench-http's write runs: creates, replaces or deletes registrations with an admin
-- token and counts the answers by status. Settings (environment):
--   WRITE_KIND     create, replace or delete
--   WRITE_TOKEN    the admin token
--   WRITE_BODY     the JSON body of a create or replace
--   WRITE_THREADS  wrk's -t: each thread's share of the ids depends on it
--   WRITE_IDS      replace, delete: a file of row ids, one a line, of which thread k of n takes
--                  lines k + 1, k + 1 + n, ... A replace walks its share round and round; a delete
--                  sends each id once, and a thread that has sent all of its share stops, which
--                  the summary reports, since its run was then shorter than the others'.
--   WRITE_CREATED  create: thread k writes the id of each row it created to WRITE_CREATED.k
-- At the end it prints one line that bench-http reads:
--   WRITES requests=N duration_us=N ok=N other=CODE:N,... used=N,N,... ran_out=N
--          socket_errors=N timeouts=N p50_us=N p99_us=N
-- ok counts the 2xx answers, other the rest by status ("-" when none), used the ids each thread
-- sent (deletes), ran_out the threads that stopped for want of ids.

local threads = {}

function setup(thread)
    thread:set("index", #threads)
    table.insert(threads, thread)
end

local kind, headers, body, fixed, ids, created, prefix
local position = 0

function init(args)
    ok, used, ran_out = 0, 0, 0
    kind = os.getenv("WRITE_KIND")
    headers = {
        ["Authorization"] = "Bearer " .. os.getenv("WRITE_TOKEN"),
        ["Content-Type"] = "application/json",
    }
    body = os.getenv("WRITE_BODY")
    prefix = "/api/v1/registrations/"
    if kind == "create" then
        fixed = wrk.format("POST", "/api/v1/registrations", headers, body)
        local out = os.getenv("WRITE_CREATED")
        if out and out ~= "" then
            created = assert(io.open(out .. "." .. index, "w"))
        end
        return
    end
    local n = tonumber(os.getenv("WRITE_THREADS"))
    ids = {}
    local line = 0
    for id in io.lines(os.getenv("WRITE_IDS")) do
        if line % n == index then
            table.insert(ids, id)
        end
        line = line + 1
    end
    -- A thread without ids stops at once; the summary says so.
    fixed = wrk.format("GET", "/health")
end

function request()
    if kind == "create" then
        return fixed
    end
    if #ids == 0 or (kind == "delete" and used == #ids) then
        ran_out = 1
        wrk.thread:stop()
        return fixed
    end
    if kind == "replace" then
        position = position % #ids + 1
        return wrk.format("PUT", prefix .. ids[position], headers, body)
    end
    used = used + 1
    return wrk.format("DELETE", prefix .. ids[used], headers)
end

function response(status, _, answer)
    if status < 200 or status > 299 then
        local key = "status" .. status
        _G[key] = (_G[key] or 0) + 1
        return
    end
    ok = ok + 1
    if created then
        local id = answer:match('"id":"([^"]+)"')
        if id then
            created:write(id, "\n")
            created:flush()
        end
    end
end

function done(summary, latency, _)
    local total, ran, uses, other = 0, 0, {}, {}
    for _, thread in ipairs(threads) do
        total = total + thread:get("ok")
        ran = ran + thread:get("ran_out")
        table.insert(uses, string.format("%d", thread:get("used")))
    end
    for code = 100, 599 do
        local count = 0
        for _, thread in ipairs(threads) do
            count = count + (thread:get("status" .. code) or 0)
        end
        if count > 0 then
            table.insert(other, code .. ":" .. count)
        end
    end
    local e = summary.errors
    io.write(string.format(
        "WRITES requests=%d duration_us=%d ok=%d other=%s used=%s ran_out=%d socket_errors=%d " ..
        "timeouts=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration, total, #other > 0 and table.concat(other, ",") or "-",
        table.concat(uses, ","), ran, e.connect + e.read + e.write, e.timeout,
        latency:percentile(50.0), latency:percentile(99.0)))
end
