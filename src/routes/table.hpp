/*
 * Holds the routes as compile-time constants: first the answers and texts that several rows share,
 * then the rows, and last the permission table computed from them. Each constant is built from
 * those above it, so their order has to stay. Rows keep views and spans instead of copies, which
 * means that whatever they point to must have static storage, as List and the constants here do.
 * The compiler accepts a row that lacks, say, a label or a summary; such faults come to light when
 * CheckTable runs, which RegisterRoutes does before it builds any handler.
 */
#pragma once

// The service's route table: every route, one row each, with all that is known of it. The router
// (RegisterRoutes), the permission table, the metric labels and the API description
// (ops::OpenAPIDocument) are made from these rows. Adding a route is one row here and its
// endpoint in handlers.

#include "http/handler.hpp"
#include "middlewares/dynamic_authorize.hpp"
#include "models/registration.hpp"
#include "models/roles.hpp"
#include "models/vocabularies.hpp"
#include "respond/texts.hpp"
#include "routes/route.hpp"
#include "routes/routes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::routes {

// The 400 messages of a body read strictly, then validated: unreadable, or the first invalid field.
inline constexpr auto InvalidBodyMessages = [] {
    // The size is computed from the models' list, so a validation message added there appears in
    // the described 400 answers with no change here. Five messages, for example, would make an
    // array of six. Only the first element is given a text at this point; the others start as
    // empty views and are filled by the copy that follows.
    std::array<std::string_view, 1 + models::ValidationMessages.size()> all{respond::Unreadable};
    // The message at index 0 of the models' list lands at index 1 here, and the last one fills the
    // last element, since the array has exactly one place more than that list. Without the + 1 the
    // copy would overwrite Unreadable and leave an empty text at the end. The lambda runs at
    // compile time, so a copy past the end would stop the build.
    std::copy(models::ValidationMessages.begin(), models::ValidationMessages.end(),
              all.begin() + 1);
    // Returned by value into InvalidBodyMessages, which has static storage. The 400 answers of the
    // create and the replace hold only a span, and a span of the lambda's local array would dangle
    // as soon as the lambda returned. The lambda is called on the spot, so the name stands for the
    // finished array and can be used directly as an answer's Texts.
    return all;
}();

// The two listings, public and protected, answer alike.
inline constexpr std::string_view ListingSummary =
    "Rows filtered, sorted by registration time and paged.";
// The values are given by position, so they depend on the field order of Answer: status,
// description, kind, schema. CheckTable demands the schema because the kind is Rows; Texts may
// stay empty for this kind. It is the sole answer of both listings, so SharedRowsOnly has to
// remain false: were it set, CheckTable would refuse the two rows because each GET would answer
// only with shared rows.
inline constexpr Answer ListingAnswer{200, "The matching rows ordered by registration time, paged.",
                                      Body::Rows, "Registration"};

// The 404 of every endpoint of one registration.
inline constexpr Answer NoSuchRow{404,
                                  "No row has the identifier, or it holds a slash.",
                                  Body::Messages,
                                  {},
                                  List<respond::RegistrationNotFound, respond::NotFound>};

// The 503 of a create, replace or delete that the database sharing the rows did not take.
inline constexpr Answer WriteUnavailable{
    .Status = 503,
    .Description =
        "With DATABASE_URL set: the database is out of reach, or did not commit the write within "
        "WRITE_DEADLINE; the write is then cancelled and never commits later, unless its "
        "connection broke after it was sent and its outcome could not be learned in time.",
    .Kind = Body::Messages,
    .Texts = List<respond::ServiceUnavailable>,
    .SharedRowsOnly = true};

// GET and HEAD on "/".
inline constexpr std::array<Answer, MaxAnswers> LandingPage{{
    {200, "The page (no body for HEAD).", Body::Page},
    {500, "The page could not be rendered.", Body::AnyText},
}};

// The row count is written by hand: one row too many does not compile, while one too few leaves an
// empty row at the end, which CheckTable refuses for having no rooted pattern. Unused places in
// Methods and Answers keep an empty name or a zero status, which ends the list; /health fills one
// of three methods, /static/ all six answers. The five protected rows serve 1, 1, 1, 2 and 3
// methods, so the permission table gets eight entries. A row's position is also its number in the
// metrics.
inline constexpr std::array<Route, 11> Table{{
    {.Pattern = "/",
     .Label = "/",
     .Methods = {{
         {.Name = "GET",
          .Serve = &handlers::Handler::Index,
          .Summary = "The landing page.",
          .Answers = LandingPage},
         {.Name = "HEAD",
          .Serve = &handlers::Handler::Index,
          .Summary = "The landing page.",
          .Answers = LandingPage},
         {.Name = AnyMethod,
          .Serve = CatchAll{},
          .Summary = "Nothing is served here but the landing page.",
          .Answers = {{{404, "Not found.", Body::Text, {}, List<respond::RootNotFound>}}}},
     }}},
    {.Pattern = "/health",
     .Label = "/health",
     .Methods = {{
         {.Name = "GET",
          .Serve = &handlers::Handler::Health,
          .Summary = "The service's name, version and dataset state; performs a due reset.",
          .Answers = {{{200, "The report.", Body::Schema, "Health"}}}},
     }}},
    {.Pattern = "/login",
     .Label = "/login",
     .Methods = {{
         {.Name = "POST",
          .Serve = &handlers::Handler::Login,
          .Summary = "A bearer token, valid for two hours, for a user name and password.",
          .Answers = {{
              {200, "Logged in.", Body::Schema, "LoginAnswer"},
              {400, "The body is no login record.", Body::Messages, {}, List<respond::Unreadable>},
              {401,
               "Wrong user name or password.",
               Body::Messages,
               {},
               List<respond::NotAuthenticated>},
              {429,
               "With LOGIN_LIMIT set: the client's address had too many failed logins, whatever "
               "this password; Retry-After tells the whole seconds until one more may be tried.",
               Body::Messages,
               {},
               List<respond::TooManyLogins>,
               true},
              {500,
               "No token could be issued (no signing key).",
               Body::Messages,
               {},
               List<respond::NotAuthenticated>},
          }},
          .Reads = "LoginRequest"},
     }}},
    {.Pattern = "/demo/registrations",
     .Label = "/demo/registrations",
     .Methods = {{
         {.Name = "GET",
          .Serve = &handlers::Handler::DemoRegistrations,
          .Summary = ListingSummary,
          .Answers = {{ListingAnswer}},
          .ListingQuery = true},
     }}},
    {.Pattern = "/static/",
     .Label = "/static/",
     .Methods = {{
         {.Name = AnyMethod,
          .Serve = StaticFiles{},
          .Summary = "The page's embedded style sheet and scripts; a folder lists its entries.",
          .Answers = {{
              {200, "The file, by its name's type, or a folder's listing."},
              {206, "The asked byte ranges of the file."},
              {301, "To the path with, or without, a final slash."},
              {304, "Not modified since the condition's time."},
              {404, "No such file.", Body::Text, {}, List<http::NotFoundBody>},
              {416, "The asked range is outside the file.", Body::AnyText},
          }}},
     }}},
    {.Pattern = "/favicon.ico",
     .Label = "/favicon.ico",
     .Methods = {{
         {.Name = AnyMethod,
          .Serve = favicon,
          .Summary = "The site's icon.",
          .Answers = {{
              {200, "The icon.", Body::Icon},
              {404, "No icon is embedded.", Body::Text, {}, List<respond::NotFoundLine>},
          }}},
     }}},
    {.Pattern = "/api/v1/categories",
     .Label = "/api/v1/categories",
     .Access = Visibility::Protected,
     .Methods = {{
         {.Name = "GET",
          .Roles = List<models::ReaderRole, models::AdminRole>,
          .Serve = &handlers::Handler::Categories,
          .Summary = "The categories of abuse, in their fixed order.",
          .Answers = {{{200, "The list.", Body::Values, {}, models::AbuseCategories}}}},
     }}},
    {.Pattern = "/api/v1/locations",
     .Label = "/api/v1/locations",
     .Access = Visibility::Protected,
     .Methods = {{
         {.Name = "GET",
          .Roles = List<models::ReaderRole, models::AdminRole>,
          .Serve = &handlers::Handler::Locations,
          .Summary = "The places a registration can name, in their fixed order.",
          .Answers = {{{200, "The list.", Body::Values, {}, models::FaroeLocations}}}},
     }}},
    {.Pattern = "/api/v1/reset",
     .Label = "/api/v1/reset",
     .Access = Visibility::Protected,
     .Methods = {{
         {.Name = "POST",
          .Roles = List<models::AdminRole>,
          .Serve = &handlers::Handler::ResetRegistrations,
          .Summary = "Replaces every row with a fresh sample now.",
          .Answers = {{
              {200, "Reset.", Body::Schema, "ResetAnswer"},
              {.Status = 503,
               .Description = "With DATABASE_URL set: the database is out of reach, or did not "
                              "commit the reset in time.",
               .Kind = Body::Messages,
               .Texts = List<respond::ServiceUnavailable>,
               .SharedRowsOnly = true},
          }}},
     }}},
    {.Pattern = "/api/v1/registrations",
     .Label = "/api/v1/registrations",
     .Access = Visibility::Protected,
     .Methods = {{
         {.Name = "GET",
          .Roles = List<models::ReaderRole, models::AdminRole>,
          .Serve = &handlers::Handler::ListRegistrations,
          .Summary = ListingSummary,
          .Answers = {{ListingAnswer}},
          .ListingQuery = true},
         {.Name = "POST",
          .Roles = List<models::AdminRole>,
          .Serve = &handlers::Handler::CreateRegistration,
          .Summary = "Stores a new registration under a new identifier.",
          .Answers = {{
              {201, "The stored row.", Body::Schema, "Registration"},
              {400, "The body is unreadable or invalid.", Body::Messages, {}, InvalidBodyMessages},
              WriteUnavailable,
          }},
          .Reads = "RegistrationInput"},
     }}},
    // The label names the identifier the item endpoints are given: the rest of the path.
    {.Pattern = "/api/v1/registrations/",
     .Label = "/api/v1/registrations/:id",
     .Access = Visibility::Protected,
     .Methods = {{
         {.Name = "GET",
          .Roles = List<models::ReaderRole, models::AdminRole>,
          .Serve = &handlers::Handler::GetRegistration,
          .Summary = "One registration.",
          .Answers = {{{200, "The row.", Body::Schema, "Registration"}, NoSuchRow}}},
         {.Name = "PUT",
          .Roles = List<models::AdminRole>,
          .Serve = &handlers::Handler::UpdateRegistration,
          .Summary = "Replaces the whole row, keeping its identifier; fields left out take their "
                     "defaults.",
          .Answers = {{
              {200, "The stored row.", Body::Schema, "Registration"},
              {400,
               "The body is unreadable or invalid (checked before the row is looked up).",
               Body::Messages,
               {},
               InvalidBodyMessages},
              NoSuchRow,
              WriteUnavailable,
          }},
          .Reads = "RegistrationInput"},
         {.Name = "DELETE",
          .Roles = List<models::AdminRole>,
          .Serve = &handlers::Handler::DeleteRegistration,
          .Summary = "Removes the row.",
          .Answers = {{{200, "Removed.", Body::Schema, "Deleted"}, NoSuchRow, WriteUnavailable}}},
     }}},
}};

// The permission table the role check reads: method, route label and the roles allowed, for each
// method of each protected route, taken from the rows at compile time. Each label lists exactly
// the methods its route serves, so any other method is refused before the route's own method
// rule. Constant data: nothing runs at start.
inline constexpr auto routePermissions = PermissionsOf<PermissionCount(Table)>(Table);

}  // namespace quorvel::routes
