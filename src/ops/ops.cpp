#include "ops/ops.hpp"

#include "ops/openapi.hpp"
#include "routes/table.hpp"

#include <chrono>
#include <utility>

namespace quorvel::ops {

namespace {

// The media type of the Prometheus text exposition format.
constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

std::string MetricsText(const Dependencies& deps) {
    std::string out;
    out.reserve(16 * 1024);
    if (deps.Requests)
        deps.Requests->AppendPrometheus(out, "quorvel_http");
    if (deps.Connections) {
        http::AppendMetricHead(out, "quorvel_http_open_connections", "gauge",
                               "Connections open on the service's listener.");
        http::AppendSample(out, "quorvel_http_open_connections", {},
                           std::to_string(deps.Connections->Sum()[0]));
    }
    if (deps.Logins) {
        http::AppendMetricHead(out, "quorvel_login_throttled_total", "counter",
                               "Logins answered 429 because their address failed too often.");
        http::AppendSample(out, "quorvel_login_throttled_total", {},
                           std::to_string(deps.Logins->Refused()));
    }
    if (deps.Store) {
        const auto now = deps.Now ? deps.Now() : base::Time(std::chrono::system_clock::now());
        const auto state = deps.Store->Peek();
        http::AppendMetricHead(out, "quorvel_dataset_rows", "gauge", "Rows in the dataset.");
        http::AppendSample(out, "quorvel_dataset_rows", {}, std::to_string(state.Count()));
        const auto next = state.NextReset();
        const auto left =
            std::chrono::duration<double>(next > now ? next - now : base::Duration::zero());
        http::AppendMetricHead(out, "quorvel_dataset_next_reset_seconds", "gauge",
                               "Seconds until the next reset falls due (0: at the next access).");
        http::AppendSample(out, "quorvel_dataset_next_reset_seconds", {},
                           http::FormatSampleValue(left.count()));
        http::AppendMetricHead(out, "quorvel_dataset_resets_total", "counter",
                               "Resets since start, due or asked for.");
        http::AppendSample(out, "quorvel_dataset_resets_total", {},
                           std::to_string(deps.Store->ResetsDone()));
    }
    http::AppendMetricHead(out, "quorvel_build_info", "gauge", "The build's version text.");
    http::AppendSample(out, "quorvel_build_info", {{"version", deps.Version}}, "1");
    return out;
}

base::Result<http::HandlerFunc> NewHandler(Dependencies deps) {
    auto document = OpenAPIDocument(routes::Table);
    if (!document)
        return document.error();
    auto description = std::make_shared<const std::string>(std::move(*document));
    return http::HandlerFunc(
        [deps = std::move(deps), description](http::ResponseWriter& w, const http::Request& r) {
            if (r.Method == "GET" && r.Path == "/metrics") {
                w.Header().Set("Content-Type", metricsType);
                w.WriteHeader(200);
                return w.Write(MetricsText(deps));
            }
            if (r.Method == "GET" && r.Path == "/openapi.json") {
                w.Header().Set("Content-Type", "application/json; charset=utf-8");
                w.WriteHeader(200);
                return w.WriteShared(description);
            }
            http::Error(w, "404 page not found", 404);
        });
}

}  // namespace quorvel::ops
