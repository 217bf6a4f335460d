#include "base/timefmt.hpp"
#include "handlers/handlers.hpp"

namespace quorvel::handlers {

void Handler::Index(http::ResponseWriter& w, const http::Request&) const {
    // The snapshot performs a due reset, so the countdown shows the new deadline at once.
    const auto snapshot = store->Snapshot();
    html::Data data(pageLists);
    data.Set("Version", version);
    data.Set("NextReset", base::FormatRFC3339(snapshot.NextReset()));

    std::string page;
    if (const auto done = index.Execute(page, data); !done)
        return http::Error(w, done.error().Message(), 500);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(page);
}

}  // namespace quorvel::handlers
