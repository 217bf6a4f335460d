// How the store's listings and writes scale with the number of rows.

#include "store/memory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::store {
namespace {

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

void listPage(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({.Limit = 50, .Offset = 100});
        std::string body;
        page.AppendJSON(body);
        benchmark::DoNotOptimize(body);
    }
}

BENCHMARK(listPage)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void listAll(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({});
        std::string body;
        page.AppendJSON(body);
        benchmark::DoNotOptimize(body);
    }
}

BENCHMARK(listAll)->Arg(546)->Unit(benchmark::kMicrosecond);

void listAllCopies(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(store->List({}));
}

BENCHMARK(listAllCopies)->Arg(546)->Unit(benchmark::kMicrosecond);

void listFiltered(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({.Location = "tórshavn", .Gender = "FEMALE"});
        std::string body;
        page.AppendJSON(body);
        benchmark::DoNotOptimize(body);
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

void listSearch(benchmark::State& state) {
    auto store = storeOf(state.range(0));
    for (auto _ : state) {
        auto page = store->ListView({.Search = "vík physical"});
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK(listSearch)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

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
    const auto rows = store->ListView({.Limit = 1000, .Offset = 0});
    std::vector<std::string> ids;
    for (const Row* row : rows.Rows)
        ids.push_back(row->Record.ID);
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

void reset(benchmark::State& state) {
    auto store = NewMemoryStore(state.range(0), std::chrono::hours(24));
    for (auto _ : state)
        store->Reset();
}

BENCHMARK(reset)->Arg(546)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quorvel::store
