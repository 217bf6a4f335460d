#include "ops/openapi.hpp"

#include "middlewares/dynamic_authorize.hpp"
#include "models/registration.hpp"
#include "models/roles.hpp"
#include "models/vocabularies.hpp"

#include <boost/json.hpp>

#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::ops {

namespace {

namespace bj = boost::json;

// The methods an OpenAPI path item can name (but TRACE, which no client of
// this service sends), in the order they are written.
constexpr std::array<std::string_view, 7> methods{"get",     "put",  "post", "delete",
                                                  "options", "head", "patch"};

constexpr std::string_view rootNotFound =
    "Not found. This POC only serves /, /login, /health, /demo/registrations, and /api/v1/...\n";
constexpr std::string_view unreadable = "Could not parse request data.";
constexpr std::string_view rowNotFound = "Registration not found.";

bj::value ref(std::string_view schema) {
    return bj::object{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

template <class List>
bj::array texts(const List& list) {
    bj::array out;
    for (const std::string_view text : list)
        out.emplace_back(text);
    return out;
}

bj::array texts(std::initializer_list<std::string_view> list) {
    return texts<std::initializer_list<std::string_view>>(list);
}

// The message body whose message is one of messages.
bj::object messageSchema(std::initializer_list<std::string_view> messages) {
    bj::object message;
    if (messages.size() == 1)
        message["const"] = *messages.begin();
    else
        message["enum"] = texts(messages);
    return {{"type", "object"},
            {"properties", {{"message", std::move(message)}}},
            {"required", {"message"}},
            {"additionalProperties", false}};
}

bj::object jsonResponse(std::string_view description, bj::value schema) {
    return {{"description", description},
            {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

bj::object messageResponse(std::string_view description,
                           std::initializer_list<std::string_view> messages) {
    return jsonResponse(description, messageSchema(messages));
}

bj::object textResponse(std::string_view description, std::string_view text) {
    return {{"description", description},
            {"content", {{"text/plain", {{"schema", {{"type", "string"}, {"const", text}}}}}}}};
}

bj::object anyTextResponse(std::string_view description) {
    return {{"description", description},
            {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
}

bj::object queryParameter(std::string_view name, bj::object schema, std::string_view description) {
    return {{"name", name},
            {"in", "query"},
            {"required", false},
            {"description", description},
            {"schema", std::move(schema)}};
}

// The query of both listings.
bj::array listingParameters() {
    bj::array out;
    const auto text = [] { return bj::object{{"type", "string"}}; };
    out.push_back(queryParameter("location", text(),
                                 "Only rows at this place; trimmed, letter case ignored."));
    out.push_back(queryParameter("abuse_type", text(),
                                 "Only rows of this category; trimmed, letter case ignored."));
    out.push_back(queryParameter("gender", text(),
                                 "Only rows of this gender; trimmed, letter case ignored."));
    out.push_back(queryParameter("status", text(),
                                 "Only rows in this status; trimmed, letter case ignored."));
    out.push_back(queryParameter("search", text(),
                                 "Only rows where any text field holds this text, letter case "
                                 "ignored."));
    const auto when = [] {
        return bj::object{{"type", "string"},
                          {"anyOf", {{{"format", "date-time"}}, {{"format", "date"}}}}};
    };
    out.push_back(queryParameter("from", when(),
                                 "Only rows registered at or after this time (RFC 3339, or a date "
                                 "meaning midnight UTC); ignored when it is no time."));
    out.push_back(queryParameter("to", when(),
                                 "Only rows registered at or before this time; ignored when it is "
                                 "no time."));
    out.push_back(queryParameter("limit", {{"type", "integer"}, {"minimum", 0}},
                                 "At most this many rows; 0, or anything but a non-negative "
                                 "integer, means no limit."));
    out.push_back(queryParameter("offset", {{"type", "integer"}, {"minimum", 0}},
                                 "Skip this many rows first; anything but a non-negative integer "
                                 "means 0."));
    return out;
}

bj::object listingResponse() {
    bj::object answer = jsonResponse("The matching rows ordered by registration time, paged.",
                                     {{"type", "array"}, {"items", ref("Registration")}});
    answer["headers"] = {
        {"X-Total-Count",
         {{"description", "Rows the filter matched, before offset and limit."},
          {"schema", {{"type", "integer"}, {"minimum", 0}}}}},
        {"Link",
         {{"description", "With a limit: the first, prev, next and last pages of the same query."},
          {"schema", {{"type", "string"}}}}},
    };
    return answer;
}

bj::object registrationBody() {
    return {{"required", true},
            {"content", {{"application/json", {{"schema", ref("RegistrationInput")}}}}}};
}

// The 400 of create and replace: the decoder's message or a validation message.
bj::object invalidBody(std::string_view description) {
    bj::array messages{unreadable};
    for (const std::string_view message : models::ValidationMessages)
        messages.emplace_back(message);
    return jsonResponse(description,
                        {{"type", "object"},
                         {"properties", {{"message", {{"enum", std::move(messages)}}}}},
                         {"required", {"message"}},
                         {"additionalProperties", false}});
}

bj::object operation(std::string_view summary, bj::object responses) {
    return {{"summary", summary}, {"responses", std::move(responses)}};
}

// The description of what serves method on the route labelled label, as an
// operation without its id, security and refusals; "*" stands for every
// method. nullopt when there is none.
std::optional<bj::object> describe(std::string_view label, std::string_view method) {
    const auto is = [&](std::string_view l, std::string_view m) {
        return label == l && method == m;
    };
    if (is("/", "GET") || is("/", "HEAD"))
        return operation("The landing page.",
                         {{"200",
                           {{"description", "The page (no body for HEAD)."},
                            {"content", {{"text/html", {{"schema", {{"type", "string"}}}}}}}}},
                          {"500", anyTextResponse("The page could not be rendered.")}});
    if (is("/", "*"))
        return operation("Nothing is served here but the landing page.",
                         {{"404", textResponse("Not found.", rootNotFound)}});
    if (is("/health", "GET"))
        return operation("The service's name, version and dataset state; performs a due reset.",
                         {{"200", jsonResponse("The report.", ref("Health"))}});
    if (is("/login", "POST")) {
        bj::object throttled = messageResponse(
            "With LOGIN_LIMIT set: the client's address had too many failed logins, whatever "
            "this password; Retry-After tells the whole seconds until one more may be tried.",
            {"Too many login attempts."});
        throttled["headers"] = {
            {"Retry-After", {{"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
        bj::object op = operation(
            "A bearer token, valid for two hours, for a user name and password.",
            {{"200", jsonResponse("Logged in.", ref("LoginAnswer"))},
             {"400", messageResponse("The body is no login record.", {unreadable})},
             {"401",
              messageResponse("Wrong user name or password.", {"Could not authenticate user."})},
             {"429", std::move(throttled)},
             {"500", messageResponse("No token could be issued (no signing key).",
                                     {"Could not authenticate user."})}});
        op["requestBody"] = {
            {"required", true},
            {"content", {{"application/json", {{"schema", ref("LoginRequest")}}}}}};
        return op;
    }
    if (is("/demo/registrations", "GET") || is(middlewares::RegistrationsLabel, "GET")) {
        bj::object op = operation("Rows filtered, sorted by registration time and paged.",
                                  {{"200", listingResponse()}});
        op["parameters"] = listingParameters();
        return op;
    }
    if (is("/static/", "*"))
        return operation(
            "The page's embedded style sheet and scripts; a folder lists its entries.",
            {{"200", {{"description", "The file, by its name's type, or a folder's listing."}}},
             {"206", {{"description", "The asked byte ranges of the file."}}},
             {"301", {{"description", "To the path with, or without, a final slash."}}},
             {"304", {{"description", "Not modified since the condition's time."}}},
             {"404", textResponse("No such file.", "404 page not found\n")},
             {"416", anyTextResponse("The asked range is outside the file.")}});
    if (is("/favicon.ico", "*"))
        return operation(
            "The site's icon.",
            {{"200",
              {{"description", "The icon."},
               {"content",
                {{"image/x-icon",
                  {{"schema", {{"type", "string"}, {"contentMediaType", "image/x-icon"}}}}}}}}},
             {"404", textResponse("No icon is embedded.", "Not found.\n")}});
    if (is(middlewares::CategoriesLabel, "GET"))
        return operation(
            "The categories of abuse, in their fixed order.",
            {{"200", jsonResponse("The list.", {{"type", "array"},
                                                {"const", texts(models::AbuseCategories)}})}});
    if (is(middlewares::LocationsLabel, "GET"))
        return operation(
            "The places a registration can name, in their fixed order.",
            {{"200", jsonResponse("The list.",
                                  {{"type", "array"}, {"const", texts(models::FaroeLocations)}})}});
    if (is(middlewares::ResetLabel, "POST"))
        return operation("Replaces every row with a fresh sample now.",
                         {{"200", jsonResponse("Reset.", ref("ResetAnswer"))}});
    if (is(middlewares::RegistrationsLabel, "POST")) {
        bj::object op = operation("Stores a new registration under a new identifier.",
                                  {{"201", jsonResponse("The stored row.", ref("Registration"))},
                                   {"400", invalidBody("The body is unreadable or invalid.")}});
        op["requestBody"] = registrationBody();
        return op;
    }
    if (is(middlewares::RegistrationItemLabel, "GET"))
        return operation("One registration.",
                         {{"200", jsonResponse("The row.", ref("Registration"))},
                          {"404", messageResponse("No row has the identifier, or it holds a slash.",
                                                  {rowNotFound, "Not found."})}});
    if (is(middlewares::RegistrationItemLabel, "PUT")) {
        bj::object op = operation(
            "Replaces the whole row, keeping its identifier; fields left out take their defaults.",
            {{"200", jsonResponse("The stored row.", ref("Registration"))},
             {"400", invalidBody("The body is unreadable or invalid (checked before the row is "
                                 "looked up).")},
             {"404", messageResponse("No row has the identifier, or it holds a slash.",
                                     {rowNotFound, "Not found."})}});
        op["requestBody"] = registrationBody();
        return op;
    }
    if (is(middlewares::RegistrationItemLabel, "DELETE"))
        return operation("Removes the row.",
                         {{"200", jsonResponse("Removed.", ref("Deleted"))},
                          {"404", messageResponse("No row has the identifier, or it holds a slash.",
                                                  {rowNotFound, "Not found."})}});
    return std::nullopt;
}

bj::object schemas() {
    const auto text = [] { return bj::object{{"type", "string"}}; };
    const auto textOrNull = [] { return bj::object{{"type", {"string", "null"}}}; };
    const auto constant = [](std::string_view value) {
        return bj::object{{"type", "string"}, {"const", value}};
    };
    const bj::object timestamp{
        {"type", "string"},
        {"format", "date-time"},
        {"pattern", "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$"}};
    return {
        {"Registration",
         {{"type", "object"},
          {"description", "A stored registration."},
          {"properties",
           {{"id", {{"type", "string"}, {"format", "uuid"}}},
            {"registered_at", timestamp},
            {"gender", {{"enum", texts(models::Genders)}}},
            {"location", {{"enum", texts(models::FaroeLocations)}}},
            {"abuse_type", {{"enum", texts(models::AbuseCategories)}}},
            {"status", {{"enum", texts(models::Statuses)}}}}},
          {"required", {"id", "registered_at", "gender", "location", "abuse_type", "status"}},
          {"additionalProperties", false}}},
        {"RegistrationInput",
         {{"type", {"object", "null"}},
          {"description",
           "A registration as a client sends it. Texts are trimmed and compared without regard "
           "to letter case; a missing registered_at means now, a missing gender \"unknown\", a "
           "missing status \"new\"; id is ignored. Keys match in any letter case; any other key "
           "makes the body unreadable."},
          {"properties",
           {{"id", textOrNull()},
            {"registered_at",
             {{"type", {"string", "null"}},
              {"description", "RFC 3339 with Z or an offset, or a date alone (midnight UTC)."}}},
            {"gender", textOrNull()},
            {"location", textOrNull()},
            {"abuse_type", textOrNull()},
            {"status", textOrNull()}}}}},
        {"LoginRequest",
         {{"type", {"object", "null"}},
          {"description", "id and role are accepted and have no effect."},
          {"properties",
           {{"user_name", textOrNull()},
            {"password", textOrNull()},
            {"id", {{"type", {"integer", "null"}}}},
            {"role", textOrNull()}}}}},
        {"LoginAnswer",
         {{"type", "object"},
          {"properties",
           {{"message", constant("Login successful!")},
            {"token", {{"type", "string"}, {"description", "An HS256 JSON Web Token."}}}}},
          {"required", {"message", "token"}},
          {"additionalProperties", false}}},
        {"Health",
         {{"type", "object"},
          {"properties",
           {{"dataset_count", {{"type", "integer"}, {"minimum", 0}}},
            {"last_reset", timestamp},
            {"next_reset", timestamp},
            {"reset_interval",
             {{"type", "string"},
              {"description", "A duration such as 10m0s."},
              {"pattern", "^([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]+)?s$"}}},
            {"service", text()},
            {"status", constant("ok")},
            {"version", text()}}},
          {"required",
           {"dataset_count", "last_reset", "next_reset", "reset_interval", "service", "status",
            "version"}},
          {"additionalProperties", false}}},
        {"Deleted",
         {{"type", "object"},
          {"properties",
           {{"id", text()}, {"message", constant("Registration deleted successfully.")}}},
          {"required", {"id", "message"}},
          {"additionalProperties", false}}},
        {"ResetAnswer",
         {{"type", "object"},
          {"properties",
           {{"dataset_count", {{"type", "integer"}, {"minimum", 0}}},
            {"message", constant("Dataset reset to base sample data.")},
            {"next_reset", timestamp}}},
          {"required", {"dataset_count", "message", "next_reset"}},
          {"additionalProperties", false}}},
        {"Message",
         {{"type", "object"},
          {"description", "The body of every error answer of the JSON routes."},
          {"properties", {{"message", text()}}},
          {"required", {"message"}},
          {"additionalProperties", false}}},
    };
}

// "/api/v1/registrations/:id" -> "/api/v1/registrations/{id}"; the path
// keys a route is described under.
std::vector<std::string> pathsOf(const routes::Route& route) {
    std::string label(route.Label);
    if (const auto colon = label.find(':'); colon != std::string::npos) {
        const auto end = label.find('/', colon);
        const std::string name = label.substr(colon + 1, end - colon - 1);
        return {label.substr(0, colon) + "{" + name + "}" +
                (end == std::string::npos ? "" : label.substr(end))};
    }
    const std::string pattern(route.Pattern);
    if (pattern != "/" && pattern.ends_with('/'))
        return {pattern, pattern + "{path}"};
    return {pattern};
}

std::vector<std::string> parametersIn(const std::string& path) {
    std::vector<std::string> names;
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
        names.push_back(path.substr(open + 1, path.find('}', open) - open - 1));
    return names;
}

// "get" and "/api/v1/registrations/{id}" -> "getApiV1RegistrationsId".
std::string operationID(std::string_view method, std::string_view path) {
    std::string id(method);
    bool upper = true;
    for (const char c : path) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!word) {
            upper = true;
            continue;
        }
        id += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    if (path == "/")
        id += "Root";
    return id;
}

std::string upperASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bj::object preflight() {
    return operation(
        "Cross-origin preflight, answered before routing and authentication.",
        {{"204", {{"description", "No body; the three Access-Control-Allow-* fields."}}}});
}

bj::object authRefusals(bj::object responses) {
    responses["401"] =
        messageResponse("No token, or the token is invalid or expired.", {"Not authorized."});
    responses["403"] = messageResponse("The token's role may not use this method here.",
                                       {"Access denied to this resource."});
    return responses;
}

// Either scheme will do: the token with the prefix "Bearer ", or alone.
bj::array bearer() {
    return {bj::object{{"bearer", bj::array{}}}, bj::object{{"token", bj::array{}}}};
}

// The operation for method on route; error when it needs a description and has none.
base::Result<bj::object> operationFor(const routes::Route& route, std::string_view method) {
    const std::string upper = upperASCII(method);
    if (upper == "OPTIONS")
        return preflight();
    std::optional<bj::object> described = describe(route.Label, upper);
    if (!described)
        described = describe(route.Label, "*");
    const auto missing = [&] {
        return base::NewError("no description for " + upper + " " + std::string(route.Label));
    };
    if (route.Access == routes::Visibility::Protected) {
        const auto roles = middlewares::PermittedRoles(upper, route.Label);
        if (roles.empty())
            return bj::object{
                {"summary", "Not served here: refused by the role check for every role."},
                {"security", bearer()},
                {"x-roles", bj::array{}},
                {"responses", authRefusals({})}};
        if (!described)
            return missing();
        bj::object op = std::move(*described);
        std::string who;
        for (const std::string_view role : roles)
            who += (who.empty() ? "" : ", ") + std::string(role);
        op["description"] = "Roles: " + who + ".";
        op["security"] = bearer();
        op["x-roles"] = texts(std::vector<std::string_view>(roles.begin(), roles.end()));
        op["responses"] = authRefusals(std::move(op["responses"].as_object()));
        return op;
    }
    if (!route.Method.empty() && upper != route.Method)
        return operation("Not served here: only " + std::string(route.Method) + " is.",
                         {{"405", messageResponse("Wrong method (no body for HEAD).",
                                                  {"Method not allowed."})}});
    if (!described)
        return missing();
    return std::move(*described);
}

void appendPretty(std::string& out, const bj::value& v, int depth) {
    const auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    if (v.is_object()) {
        const auto& object = v.get_object();
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& entry : object) {
            if (!first)
                out += ',';
            first = false;
            newline(depth + 1);
            out += bj::serialize(bj::string_view(entry.key()));
            out += ": ";
            appendPretty(out, entry.value(), depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    if (v.is_array()) {
        const auto& array = v.get_array();
        if (array.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : array) {
            if (!first)
                out += ',';
            first = false;
            newline(depth + 1);
            appendPretty(out, item, depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    out += bj::serialize(v);
}

}  // namespace

base::Result<std::string> OpenAPIDocument(std::span<const routes::Route> table) {
    bj::object paths;
    for (const routes::Route& route : table) {
        for (const std::string& path : pathsOf(route)) {
            bj::object item;
            const auto names = parametersIn(path);
            if (!names.empty()) {
                bj::array parameters;
                for (const auto& name : names)
                    parameters.push_back({{"name", name},
                                          {"in", "path"},
                                          {"required", true},
                                          {"schema", {{"type", "string"}}}});
                item["parameters"] = std::move(parameters);
            }
            for (const std::string_view method : methods) {
                auto op = operationFor(route, method);
                if (!op)
                    return op.error();
                (*op)["operationId"] = operationID(method, path);
                item[method] = std::move(*op);
            }
            paths[path] = std::move(item);
        }
    }
    const bj::object document{
        {"openapi", "3.1.0"},
        {"info",
         {{"title", "quorvel"},
          {"version", QUORVEL_API_VERSION},
          {"description",
           "A token-protected JSON API for registering cases of abuse, kept in memory and reset "
           "to a fixed sample every reset interval. Every answer carries "
           "Access-Control-Allow-Origin, -Methods and -Headers; JSON bodies end with a line "
           "feed. A path that is not in clean form is redirected (301) to its clean form; any "
           "other path gets the root's 404 (JSON under /api/, plain text elsewhere). Roles per "
           "operation are listed in x-roles."}}},
        {"paths", std::move(paths)},
        {"components",
         {{"securitySchemes",
           {{"bearer",
             {{"type", "http"},
              {"scheme", "bearer"},
              {"bearerFormat", "JWT"},
              {"description", "The token from POST /login after \"Bearer \"."}}},
            {"token",
             {{"type", "apiKey"},
              {"in", "header"},
              {"name", "Authorization"},
              {"description", "The token from POST /login alone, without a prefix."}}}}},
          {"schemas", schemas()}}},
    };
    std::string out;
    appendPretty(out, document, 0);
    out += '\n';
    return out;
}

}  // namespace quorvel::ops
