// How the store's listings, writes and resets scale with the number of rows,
// what a million rows cost in memory, and how much a reset holds readers up.

#include "base/timefmt.hpp"
#include "store/memory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::store {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

const models::Registration input{
    .Gender = "female", .Location = "Tórshavn", .AbuseType = "physical", .Status = "open"};

// One store per size, built once: a sample of a million rows takes a while.
std::shared_ptr<MemoryStore> storeOf(std::int64_t size) {
    static std::map<std::int64_t, std::shared_ptr<MemoryStore>> stores;
    auto& store = stores[size];
    if (!store)
        store = NewMemoryStore(size, std::chrono::hours(24));
    return store;
}

// The process's resident memory in MiB, from /proc/self/status.
double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

void listPage(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->ListView({.Limit = 50, .Offset = 100}).JSON());
}

BENCHMARK(listPage)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The whole listing is encoded once per version and then shared.
void listAll(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->ListView({}).JSON());
}

BENCHMARK(listAll)->Arg(546)->Unit(benchmark::kMicrosecond);

// The whole listing after every write: encoded afresh each time.
void listAllAfterWrite(benchmark::State& state) {
    auto store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    const std::string id = store->Snapshot().Registrations()[0].ID;
    for (auto _ : state) {
        state.PauseTiming();
        store->Replace(id, input);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->ListView({}).JSON());
    }
}

BENCHMARK(listAllAfterWrite)->Arg(546)->Unit(benchmark::kMicrosecond);

void listAllCopies(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->List({}));
}

BENCHMARK(listAllCopies)->Arg(546)->Unit(benchmark::kMicrosecond);

void listFiltered(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            store->ListView({.Location = "tórshavn", .Gender = "FEMALE"}).JSON());
    }
}

BENCHMARK(listFiltered)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void listFilteredPage(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({.Location = "tórshavn", .Gender = "FEMALE", .Limit = 50});
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(listFilteredPage)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Pages of 50 at a million rows, with their totals: each kind of criterion
// the index answers, one by one and combined.
struct namedFilter {
    const char* name;
    models::RegistrationFilter filter;
};

const namedFilter pageFilters[] = {
    {"unfiltered", {.Limit = 50}},
    {"gender", {.Gender = "female", .Limit = 50}},
    {"location", {.Location = "Tórshavn", .Limit = 50}},
    {"abuse type and status", {.AbuseType = "physical", .Status = "open", .Limit = 50}},
    {"time range",
     {.From = *base::ParseRFC3339("1990-01-01T00:00:00Z"),
      .To = *base::ParseRFC3339("1990-02-01T00:00:00Z"),
      .HasFrom = true,
      .HasTo = true,
      .Limit = 50}},
    {"search place", {.Search = "tórs", .Limit = 50}},
    {"search words", {.Search = "physical female", .Limit = 50}},
    {"search id part", {.Search = "4ab", .Limit = 50}},
    {"search id part of 3, no version digit", {.Search = "c3e", .Limit = 50}},
    {"search id part of 8", {.Search = "9c3e-4ab", .Limit = 50}},
    {"gender, deep offset", {.Gender = "female", .Limit = 50, .Offset = 200000}},
};

void listIndexedPage(benchmark::State& state) {
    const namedFilter& page = pageFilters[state.range(0)];
    state.SetLabel(page.name);
    auto store = storeOf(1'000'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(store->ListView(page.filter).JSON());
}

BENCHMARK(listIndexedPage)
    ->DenseRange(0, std::size(pageFilters) - 1)
    ->Unit(benchmark::kMicrosecond);

void listSearch(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({.Search = "vík physical"});
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(listSearch)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void snapshot(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->Snapshot().Count());
}

BENCHMARK(snapshot)->Arg(546)->Unit(benchmark::kNanosecond);

// Each iteration creates one row and deletes it again, so the store keeps
// its size; the pair is timed.
void createDelete(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto created = store->Create(input);
        store->Delete(created->ID);
    }
}

BENCHMARK(createDelete)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void create(benchmark::State& state) {
    auto store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->Create(input));
}

BENCHMARK(create)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void replace(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    std::vector<std::string> ids;
    for (const auto& row : store->List({.Limit = 1000, .Offset = 0}))
        ids.push_back(row.ID);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store->Replace(ids[i++ % ids.size()], input));
}

BENCHMARK(replace)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void get(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    const std::string last = store->Snapshot().Registrations().back().ID;
    for (auto _ : state)
        benchmark::DoNotOptimize(store->Get(last));
}

BENCHMARK(get)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void getJSON(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    const std::string last = store->Snapshot().Registrations().back().ID;
    for (auto _ : state)
        benchmark::DoNotOptimize(store->GetJSON(last));
}

BENCHMARK(getJSON)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void reset(benchmark::State& state) {
    auto store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    for (auto _ : state)
        store->Reset();
}

BENCHMARK(reset)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Builds a store and reports the process's resident memory with it alive.
// Run it on its own (--benchmark_filter=buildStore) for a figure that holds
// only this store.
void buildStore(benchmark::State& state) {
    const double before = residentMiB();
    std::shared_ptr<MemoryStore> store;
    for (auto _ : state)
        store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_with_store_MiB"] = residentMiB();
}

BENCHMARK(buildStore)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The p-th fraction of sorted latencies.
double percentile(std::vector<double> latencies, double p) {
    if (latencies.empty())
        return 0;
    std::sort(latencies.begin(), latencies.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return latencies[at];
}

// The latency of single reads on this thread, first with the store left
// alone and then while another thread resets it again and again, side by
// side. Range 0 is the size; range 1 the read: 0 a page of 50 rows (what a
// listing request asks), 1 a snapshot's count (the health answer), 2 a
// single-row Get of the last row (a scan of the whole row order).
void readAcrossReset(benchmark::State& state) {
    auto store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    const std::string last = store->Snapshot().Registrations().back().ID;
    const auto read = [&, kind = state.range(1)] {
        switch (kind) {
            case 0:
                benchmark::DoNotOptimize(store->ListView({.Limit = 50, .Offset = 100}).JSON());
                break;
            case 1:
                benchmark::DoNotOptimize(store->Snapshot().Count());
                break;
            default:
                benchmark::DoNotOptimize(store->Get(last));
        }
    };
    // Reads one at a time until done says stop, each timed on its own.
    const auto readUntil = [&](const auto& done) {
        std::vector<double> latencies;
        while (!done()) {
            const auto start = std::chrono::steady_clock::now();
            read();
            latencies.push_back(Micros(std::chrono::steady_clock::now() - start).count());
        }
        return latencies;
    };
    constexpr int resets = 6;
    std::vector<double> quiet;
    std::vector<double> resetting;
    std::chrono::duration<double> resetTime{};
    for (auto _ : state) {
        // As long a quiet spell as the resets will take, measured up front.
        const auto probeStart = std::chrono::steady_clock::now();
        store->Reset();
        const auto oneReset = std::chrono::steady_clock::now() - probeStart;
        const auto quietEnd = std::chrono::steady_clock::now() + oneReset * resets;
        quiet = readUntil([&] { return std::chrono::steady_clock::now() >= quietEnd; });

        std::atomic<bool> finished = false;
        const auto start = std::chrono::steady_clock::now();
        std::thread resetter([&] {
            for (int i = 0; i < resets; ++i)
                store->Reset();
            finished = true;
        });
        resetting = readUntil([&] { return finished.load(); });
        resetter.join();
        resetTime = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(resetTime.count());
    }
    state.counters["quiet_p50_us"] = percentile(quiet, 0.50);
    state.counters["quiet_p99_us"] = percentile(quiet, 0.99);
    state.counters["reset_p50_us"] = percentile(resetting, 0.50);
    state.counters["reset_p99_us"] = percentile(resetting, 0.99);
    state.counters["p99_ratio"] = percentile(resetting, 0.99) / percentile(quiet, 0.99);
    state.counters["quiet_max_us"] = percentile(quiet, 1);
    state.counters["reset_max_us"] = percentile(resetting, 1);
    state.counters["reads_quiet"] = static_cast<double>(quiet.size());
    state.counters["reads_reset"] = static_cast<double>(resetting.size());
    state.counters["reset_ms"] = resetTime.count() * 1000 / resets;
}

BENCHMARK(readAcrossReset)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 2})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::store
