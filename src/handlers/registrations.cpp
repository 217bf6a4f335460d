#include "base/timefmt.hpp"
#include "handlers/decode.hpp"
#include "handlers/handlers.hpp"
#include "handlers/listing.hpp"
#include "handlers/listing_body.hpp"
#include "json/write.hpp"
#include "models/vocabularies.hpp"
#include "respond/respond.hpp"
#include "respond/texts.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quorvel::handlers {

namespace {

// The answer to a write that failed: 503 when shared rows were out of reach,
// else 400 with the validation message.
void writeFailure(http::ResponseWriter& w, const base::Error& error) {
    if (error == store::Unavailable())
        return respond::WriteJSON(w, 503, respond::Message(respond::ServiceUnavailable));
    respond::WriteJSON(w, 400, respond::Message(error.Message()));
}

void writeHeaders(http::ResponseWriter& w, const ListingAnswer& answer) {
    w.Header().Set("X-Total-Count", answer.TotalCount);
    if (!answer.Link.empty())
        w.Header().Set("Link", answer.Link);
}

void writeAnswer(http::ResponseWriter& w, const ListingAnswer& answer) {
    writeHeaders(w, answer);
    respond::WriteSharedJSON(w, 200, answer.Body);
}

}  // namespace

void Handler::writeListing(http::ResponseWriter& w, const http::Request& r) const {
    // The answer depends on the rows' version and the request target alone. Whatever goes
    // out is marked with that version: once it is replaced, the server holds a slow client to
    // a minimum pace rather than keep the replaced rows for it.
    const std::uint64_t version = store->Snapshot().Version();
    if (const ListingAnswer* kept = FindListingAnswer(version, r.RawPath, r.RawQuery)) {
        w.MadeFrom(rowsCurrency, version);
        return writeAnswer(w, *kept);
    }
    // Written from the rows' cached encodings; no row is copied.
    const models::RegistrationFilter filter = filterFromQuery(r);
    store::Page page = store->ListView(filter);
    w.MadeFrom(rowsCurrency, page.Version());
    ListingAnswer answer{.TotalCount = std::to_string(page.Total()), .Link = {}, .Body = {}};
    if (filter.Limit > 0)
        answer.Link = PagingLinks(r.RawPath, r.RawQuery, filter.Offset, filter.Limit, page.Total());
    // A shared page (the whole listing) belongs to its rows, which a kept copy would hold
    // after they are replaced; a large one goes out piece by piece, never whole in memory.
    answer.Body = page.KeptJSON();
    if (answer.Body)
        return writeAnswer(w, answer);
    if (page.JSONSize() > StreamedAbove) {
        writeHeaders(w, answer);
        return respond::WriteSourceJSON(w, 200, std::make_shared<ListingBody>(std::move(page)));
    }
    answer.Body = page.JSON();
    writeAnswer(w, answer);
    KeepListingAnswer(page.Version(), r.RawPath, r.RawQuery, std::move(answer));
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
        return respond::WriteJSON(w, 404, respond::Message(respond::RegistrationNotFound));
    respond::WriteEncodedJSON(w, 200, *found);
}

void Handler::CreateRegistration(http::ResponseWriter& w, const http::Request& r) const {
    models::Registration input;
    if (!DecodeJSON(r, input))
        return respond::WriteJSON(w, 400, respond::Message(respond::Unreadable));
    const auto created = store->Create(std::move(input));
    if (!created)
        return writeFailure(w, created.error());
    respond::WriteJSON(w, 201, *created);
}

void Handler::UpdateRegistration(http::ResponseWriter& w, const http::Request& r,
                                 std::string_view id) const {
    models::Registration input;
    if (!DecodeJSON(r, input))
        return respond::WriteJSON(w, 400, respond::Message(respond::Unreadable));
    // Validation comes before the lookup: an invalid body answers 400 even for an unknown id.
    const auto replaced = store->Replace(id, std::move(input));
    if (!replaced)
        return writeFailure(w, replaced.error());
    if (!*replaced)
        return respond::WriteJSON(w, 404, respond::Message(respond::RegistrationNotFound));
    respond::WriteJSON(w, 200, **replaced);
}

void Handler::DeleteRegistration(http::ResponseWriter& w, const http::Request&,
                                 std::string_view id) const {
    const auto deleted = store->Delete(id);
    if (!deleted)
        return writeFailure(w, deleted.error());
    if (!*deleted)
        return respond::WriteJSON(w, 404, respond::Message(respond::RegistrationNotFound));
    respond::WriteJSON(
        w, 200,
        std::map<std::string, std::string>{{"id", std::string(id)},
                                           {"message", std::string(respond::RegistrationDeleted)}});
}

void Handler::ResetRegistrations(http::ResponseWriter& w, const http::Request&) const {
    if (const auto reset = store->Reset(); !reset)
        return writeFailure(w, reset.error());
    const auto snapshot = store->Snapshot();
    respond::WriteJSON(w, 200,
                       json::Object{
                           {"dataset_count", static_cast<std::int64_t>(snapshot.Count())},
                           {"message", std::string(respond::DatasetReset)},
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
