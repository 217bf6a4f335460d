#include "base/numbers.hpp"
#include "base/text.hpp"
#include "handlers/handlers.hpp"
#include "handlers/internal.hpp"
#include "handlers/paging.hpp"
#include "handlers/response.hpp"
#include "http/query.hpp"
#include "models/registration.hpp"
#include "models/vocabularies.hpp"

#include <memory>
#include <string>

namespace quorvel::handlers {

namespace {

constexpr std::string_view notFound = "Registration not found.";
constexpr std::string_view unreadable = "Could not parse request data.";

}  // namespace

std::int64_t queryInt(std::string_view value, std::int64_t fallback) {
    value = base::TrimSpace(value);
    const auto parsed = base::ParseInt64(value);
    if (!parsed || *parsed < 0)
        return fallback;
    return *parsed;
}

std::optional<base::Time> queryTime(std::string_view value) {
    auto parsed = models::ParseInputTime(value);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

models::RegistrationFilter filterFromQuery(const http::Request& r) {
    const http::Values query = http::ParseQuery(r.RawQuery);
    models::RegistrationFilter filter{
        .Location = std::string(query.Get("location")),
        .AbuseType = std::string(query.Get("abuse_type")),
        .Gender = std::string(query.Get("gender")),
        .Status = std::string(query.Get("status")),
        .Search = std::string(query.Get("search")),
        .Limit = queryInt(query.Get("limit"), 0),
        .Offset = queryInt(query.Get("offset"), 0),
    };
    if (const auto from = queryTime(query.Get("from"))) {
        filter.From = *from;
        filter.HasFrom = true;
    }
    if (const auto to = queryTime(query.Get("to"))) {
        filter.To = *to;
        filter.HasTo = true;
    }
    return filter;
}

void Handler::writeListing(http::ResponseWriter& w, const http::Request& r) const {
    // Written from the rows' cached encodings; no row is copied.
    const models::RegistrationFilter filter = filterFromQuery(r);
    const store::Page page = store->ListView(filter);
    w.Header().Set("X-Total-Count", std::to_string(page.Total()));
    if (filter.Limit > 0)
        w.Header().Set(
            "Link", PagingLinks(r.RawPath, r.RawQuery, filter.Offset, filter.Limit, page.Total()));
    respond::WriteSharedJSON(w, 200, page.JSON());
}

void Handler::DemoRegistrations(http::ResponseWriter& w, const http::Request& r) const {
    writeListing(w, r);
}

void Handler::ListRegistrations(http::ResponseWriter& w, const http::Request& r) const {
    writeListing(w, r);
}

void Handler::GetRegistration(http::ResponseWriter& w, const http::Request&,
                              std::string_view id) const {
    // The row's cached encoding, as WriteJSON would write the record.
    auto found = store->GetJSON(id);
    if (!found)
        return WriteJSON(w, 404, Message(notFound));
    respond::WriteEncodedJSON(w, 200, *found);
}

void Handler::CreateRegistration(http::ResponseWriter& w, const http::Request& r) const {
    models::Registration input;
    if (!DecodeJSON(r, input))
        return WriteJSON(w, 400, Message(unreadable));
    const auto created = store->Create(std::move(input));
    if (!created)
        return WriteJSON(w, 400, Message(created.error().Message()));
    WriteJSON(w, 201, *created);
}

void Handler::UpdateRegistration(http::ResponseWriter& w, const http::Request& r,
                                 std::string_view id) const {
    models::Registration input;
    if (!DecodeJSON(r, input))
        return WriteJSON(w, 400, Message(unreadable));
    // Validation comes before the lookup: an invalid body answers 400 even for an unknown id.
    const auto replaced = store->Replace(id, std::move(input));
    if (!replaced)
        return WriteJSON(w, 400, Message(replaced.error().Message()));
    if (!*replaced)
        return WriteJSON(w, 404, Message(notFound));
    WriteJSON(w, 200, **replaced);
}

void Handler::DeleteRegistration(http::ResponseWriter& w, const http::Request&,
                                 std::string_view id) const {
    if (!store->Delete(id))
        return WriteJSON(w, 404, Message(notFound));
    WriteJSON(w, 200,
              std::map<std::string, std::string>{
                  {"id", std::string(id)}, {"message", "Registration deleted successfully."}});
}

void Handler::ResetRegistrations(http::ResponseWriter& w, const http::Request&) const {
    store->Reset();
    const auto snapshot = store->Snapshot();
    WriteJSON(w, 200,
              json::Object{
                  {"dataset_count", static_cast<std::int64_t>(snapshot.Count())},
                  {"message", "Dataset reset to base sample data."},
                  {"next_reset", base::FormatRFC3339(snapshot.NextReset())},
              });
}

void Handler::Categories(http::ResponseWriter& w, const http::Request&) const {
    // The vocabularies never change, so each is encoded once.
    static const auto body =
        std::make_shared<const std::string>(json::Marshal(models::AbuseCategories));
    respond::WriteSharedJSON(w, 200, body);
}

void Handler::Locations(http::ResponseWriter& w, const http::Request&) const {
    static const auto body =
        std::make_shared<const std::string>(json::Marshal(models::FaroeLocations));
    respond::WriteSharedJSON(w, 200, body);
}

}  // namespace quorvel::handlers
