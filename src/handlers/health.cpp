#include "base/timefmt.hpp"
#include "handlers/handlers.hpp"
#include "json/write.hpp"
#include "respond/respond.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::handlers {

namespace {

// The last health answer this thread encoded. Every field is fixed by the
// version of the rows (which names one store, hence its reset interval) and
// by the handler's service name and version text, so the answer is encoded
// again only when one of them differs.
struct healthAnswer {
    std::uint64_t rows = 0;  // the dataset version; 0 before the first answer
    std::string appName;
    std::string version;
    std::shared_ptr<const std::string> body;
};

thread_local healthAnswer lastHealth;

}  // namespace

void Handler::Health(http::ResponseWriter& w, const http::Request&) const {
    // Count and times come from one snapshot, which performs a due reset first.
    const auto snapshot = store->Snapshot();
    healthAnswer& cached = lastHealth;
    if (cached.rows != snapshot.Version() || cached.appName != appName ||
        cached.version != version) {
        const json::Object report{
            {"dataset_count", static_cast<std::int64_t>(snapshot.Count())},
            {"last_reset", base::FormatRFC3339(snapshot.LastReset())},
            {"next_reset", base::FormatRFC3339(snapshot.NextReset())},
            {"reset_interval", base::FormatDuration(store->ResetInterval())},
            {"service", appName},
            {"status", "ok"},
            {"version", version},
        };
        cached.body = std::make_shared<const std::string>(json::Marshal(report));
        cached.rows = snapshot.Version();
        cached.appName = appName;
        cached.version = version;
    }
    respond::WriteSharedJSON(w, 200, cached.body);
}

}  // namespace quorvel::handlers
