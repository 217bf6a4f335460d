// What counting a request by route costs a handler: the same small mux with and without
// ObserveRequests and CountAs around it, called in a loop on one thread.

#include "http/metrics.hpp"
#include "http/router.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvel;

// Keeps the answer's status and size, as the server's writer would.
class sink : public http::ResponseWriter {
public:
    http::Header& Header() override { return header; }

    void WriteHeader(int code) override { status = code; }

    void Write(std::string_view bytes) override { size += bytes.size(); }

    int status = 0;
    std::size_t size = 0;

private:
    http::Header header;
};

void answer(http::ResponseWriter& w, const http::Request&) {
    w.WriteHeader(200);
    w.Write("{\"status\":\"ok\"}\n");
}

void run(benchmark::State& state, const http::HandlerFunc& h) {
    const http::Request r{
        .Method = "GET", .Target = "/health", .Path = "/health", .RawPath = "/health"};
    sink w;
    for (auto _ : state) {
        h(w, r);
        benchmark::DoNotOptimize(w.size);
    }
}

void BM_RouteUncounted(benchmark::State& state) {
    http::ServeMux mux;
    mux.Handle("/", answer);
    mux.Handle("/health", answer);
    const http::HandlerFunc h = std::move(mux);
    run(state, h);
}

BENCHMARK(BM_RouteUncounted);

void BM_RouteCounted(benchmark::State& state) {
    auto metrics = std::make_shared<http::RouteMetrics>(std::vector<std::string>(12, "route"));
    http::ServeMux mux;
    mux.Handle("/", answer);
    mux.Handle("/health", http::CountAs(metrics, 1, answer));
    const http::HandlerFunc h = http::ObserveRequests(metrics, 11, std::move(mux));
    run(state, h);
}

BENCHMARK(BM_RouteCounted);

}  // namespace
