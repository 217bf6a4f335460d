/*
 * Builds the handler set in an order that lets failures out early: New reads the landing page's
 * template, parses it, and makes a Handler only when both succeed. The constructor itself has no
 * error to return.
 */
#include "handlers/handlers.hpp"

#include "handlers/listing_body.hpp"
#include "models/vocabularies.hpp"
#include "web/web.hpp"

namespace quorvel::handlers {

namespace {

// Made once per Handler and const from then on; Index layers each request's version and reset time
// over it.
std::shared_ptr<const html::Data> vocabularyData() {
    auto data = std::make_shared<html::Data>();
    data->SetList("Locations", models::FaroeLocations);
    data->SetList("Categories", models::AbuseCategories);
    data->SetList("Genders", models::Genders);
    data->SetList("Statuses", models::Statuses);
    return data;
}

}  // namespace

Handler::Handler(const Dependencies& deps, html::Template page)
    : store(deps.Store)
    , rowsCurrency(RowsCurrency(deps.Store))
    , users(deps.Users)
    , index(std::move(page))
    , pageLists(vocabularyData())
    , version(deps.Version)
    , appName(deps.AppName)
    , baseURL(deps.BaseURL)
    , loginThrottle(deps.LoginThrottle) {}

base::Result<std::shared_ptr<const Handler>> New(const Dependencies& deps) {
    const auto text = web::Templates().ReadFile("templates/index.html");
    if (!text)
        return base::NewError("template: no file templates/index.html");
    auto page = html::Template::Parse("index.html", *text);
    if (!page)
        return page.error();
    return std::make_shared<const Handler>(deps, std::move(*page));
}

}  // namespace quorvel::handlers
