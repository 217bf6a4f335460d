/*
 * Answers the operators' two pages, which are made at different times. NewHandler has the API
 * description written once and hands back a handler that shares that text with every request for
 * it, while MetricsText builds the metrics anew on each request from the counters and the store in
 * Dependencies. A dependency that is not set leaves its metrics out rather than reporting zeros.
 * The handler takes over the Dependencies it is given, so the shared objects live at least as long
 * as it does.
 */
#include "ops/ops.hpp"

#include "base/process_stats.hpp"
#include "ops/openapi.hpp"
#include "routes/table.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorvel::ops {

namespace {

// The media type of the Prometheus text exposition format.
constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

using seconds = std::chrono::duration<double>;

// One table drives one loop, so each sample follows a head with its own name, as the Prometheus
// format wants. The values are owned strings because to_string returns temporaries, while names
// and help are views of literals. SinceContact is counted in double seconds, so 1500 ms becomes
// 1.5 and not 1.
void appendSharing(std::string& out, const store::SharingStatus& status) {
    const struct {
        std::string_view name;
        std::string_view type;
        std::string_view help;
        std::string value;
    } metrics[] = {
        {"quorvel_shared_store_connected", "gauge",
         "1 while the shared store's database is in reach, else 0.", status.Connected ? "1" : "0"},
        {"quorvel_shared_store_version", "gauge", "The shared version applied to the rows served.",
         std::to_string(status.Version)},
        {"quorvel_shared_store_lag_versions", "gauge",
         "Versions the database announced that are not applied here yet.",
         std::to_string(status.Lag)},
        {"quorvel_shared_store_full_loads_total", "counter",
         "Times every shared row was read again.", std::to_string(status.FullLoads)},
        {"quorvel_shared_store_catch_ups_total", "counter",
         "Times the changes since the version applied were read from the change log.",
         std::to_string(status.CatchUps)},
        {"quorvel_shared_store_unavailable_writes_total", "counter",
         "Writes and asked-for resets answered 503 because the database was out of reach.",
         std::to_string(status.UnavailableWrites)},
        {"quorvel_shared_store_losses_total", "counter",
         "Times the shared store's database went out of reach.", std::to_string(status.Losses)},
        {"quorvel_shared_store_contact_age_seconds", "gauge",
         "Seconds since the shared store's database last answered.",
         http::FormatSampleValue(seconds(status.SinceContact).count())},
    };

    for (const auto& metric : metrics) {
        http::AppendMetricHead(out, metric.name, metric.type, metric.help);
        http::AppendSample(out, metric.name, {}, metric.value);
    }
}

}  // namespace

std::string MetricsText(const Dependencies& deps) {
    std::string out;
    // Spares regrowing the string as it fills; it is not a limit.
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
        // state is taken once, so the row count and both reset times come from the same Peek.
        // ResetsDone and LastResetTook are asked of the store separately and may already tell of a
        // later reset.
        const auto now = deps.Now ? deps.Now() : base::Time(std::chrono::system_clock::now());
        const auto state = deps.Store->Peek();
        http::AppendMetricHead(out, "quorvel_dataset_rows", "gauge", "Rows in the dataset.");
        http::AppendSample(out, "quorvel_dataset_rows", {}, std::to_string(state.Count()));
        const auto next = state.NextReset();
        // An overdue reset gives 0 and not a negative number: due in 30 s gives 30, due 5 s ago
        // gives 0.
        const auto left = seconds(next > now ? next - now : base::Duration::zero());
        http::AppendMetricHead(out, "quorvel_dataset_next_reset_seconds", "gauge",
                               "Seconds until the next reset falls due (0: at the next access).");
        http::AppendSample(out, "quorvel_dataset_next_reset_seconds", {},
                           http::FormatSampleValue(left.count()));
        http::AppendMetricHead(out, "quorvel_dataset_resets_total", "counter",
                               "Resets since start, due or asked for.");
        http::AppendSample(out, "quorvel_dataset_resets_total", {},
                           std::to_string(deps.Store->ResetsDone()));
        http::AppendMetricHead(out, "quorvel_dataset_last_reset_timestamp_seconds", "gauge",
                               "When the rows served were made, in seconds since the epoch.");
        http::AppendSample(out, "quorvel_dataset_last_reset_timestamp_seconds", {},
                           http::FormatSampleValue(http::EpochSeconds(state.LastReset())));
        http::AppendMetricHead(out, "quorvel_dataset_last_reset_duration_seconds", "gauge",
                               "How long this process took to make or read the rows served.");
        http::AppendSample(out, "quorvel_dataset_last_reset_duration_seconds", {},
                           http::FormatSampleValue(seconds(deps.Store->LastResetTook()).count()));
    }
    if (deps.Sharing)
        appendSharing(out, deps.Sharing());
    // A sample's value is a number and these facts are text, so they travel as labels on a
    // constant.
    http::AppendMetricHead(out, "quorvel_build_info", "gauge",
                           "Always 1; the labels name the version, commit and branch built.");
    http::AppendSample(
        out, "quorvel_build_info",
        {{"version", deps.Version}, {"revision", deps.Revision}, {"branch", deps.Branch}}, "1");
    // Without process stats these metrics are left out and the rest still goes out.
    if (const auto process = base::ReadProcessStats())
        http::AppendProcessMetrics(out, *process);
    return out;
}

base::Result<http::HandlerFunc> NewHandler(Dependencies deps) {
    // Sharing is tested here, before deps is moved into the handler below. A table that fails its
    // check ends in an error and no handler.
    auto document = OpenAPIDocument(routes::Table, deps.Sharing ? Rows::Shared : Rows::Own);
    if (!document)
        return document.error();
    // Held by pointer, so copies of the handler share one text, and const, so no request can
    // change it.
    auto description = std::make_shared<const std::string>(std::move(*document));
    return http::HandlerFunc(
        [deps = std::move(deps), description](http::ResponseWriter& w, const http::Request& r) {
            // Method and path must match exactly: HEAD or POST on /metrics falls through to the
            // 404. Type and status are set before the body, since HTTP sends them first.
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
            http::NotFound(w);
        });
}

}  // namespace quorvel::ops
