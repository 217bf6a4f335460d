#include "base/timefmt.hpp"
#include "handlers/handlers.hpp"
#include "handlers/response.hpp"

namespace quorvel::handlers {

void Handler::Health(http::ResponseWriter& w, const http::Request&) const {
    // Count and times come from one snapshot, which performs a due reset first.
    const auto snapshot = store->Snapshot();
    const json::Object report{
        {"dataset_count", static_cast<std::int64_t>(snapshot.Count())},
        {"last_reset", base::FormatRFC3339(snapshot.LastReset)},
        {"next_reset", base::FormatRFC3339(snapshot.NextReset)},
        {"reset_interval", base::FormatDuration(store->ResetInterval())},
        {"service", appName},
        {"status", "ok"},
        {"version", version},
    };
    WriteJSON(w, 200, report);
}

}  // namespace quorvel::handlers
