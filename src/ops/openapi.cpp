/*
 * Builds the API's OpenAPI document as text from the route table. OpenAPIDocument checks the
 * table, turns each route into path keys with pathsOf, and asks operationFor for an operation for
 * each of seven methods, so a method a route does not serve still appears, with its refusal.
 * operationFor leans on describe, which turns a row's answers into responses through the small
 * schema builders. Body schemas are referred to by name and resolved by what schemas() puts under
 * components. appendPretty prints the finished tree of Boost.JSON values.
 */
#include "ops/openapi.hpp"

#include "models/vocabularies.hpp"
#include "respond/texts.hpp"
#include "routes/route.hpp"

#include <boost/json.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ops {

namespace {

namespace bj = boost::json;

// The methods an OpenAPI path item can name (but TRACE, which no client of
// this service sends), in the order they are written.
constexpr std::array<std::string_view, 7> methods{"get",     "put",  "post", "delete",
                                                  "options", "head", "patch"};

// Nothing here checks the name: it must be a key that schemas() returns, or the reference points
// at nothing. "Health" gives {"$ref": "#/components/schemas/Health"}.
bj::value ref(std::string_view schema) {
    return bj::object{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

// Copies the texts into JSON strings in the order of list, so the result does not depend on the
// list living on. Callers rely on that when they pass a view of a local array.
template <class List>
bj::array texts(const List& list) {
    bj::array out;
    for (const std::string_view text : list)
        out.emplace_back(text);
    return out;
}

// The message body whose message is one of messages.
bj::object messageSchema(std::span<const std::string_view> messages) {
    // One message gives {"const": "x"}, two give {"enum": ["x", "y"]}. With the key required and
    // no others allowed, the schema fits only an object with that single key.
    bj::object message;
    if (messages.size() == 1)
        message["const"] = messages.front();
    else
        message["enum"] = texts(messages);
    return {{"type", "object"},
            {"properties", {{"message", std::move(message)}}},
            {"required", {"message"}},
            {"additionalProperties", false}};
}

bj::object content(std::string_view type, bj::value schema) {
    return {{type, {{"schema", std::move(schema)}}}};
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
    // The vocabulary filters are plain strings, not enums, because they are matched after trimming
    // and without regard to letter case: an enum holding "new" would rule out "NEW", which the
    // filter takes.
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

// The headers of a paged listing.
bj::object pagingHeaders() {
    return {
        {"X-Total-Count",
         {{"description", "Rows the filter matched, before offset and limit."},
          {"schema", {{"type", "integer"}, {"minimum", 0}}}}},
        {"Link",
         {{"description", "With a limit: the first, prev, next and last pages of the same query."},
          {"schema", {{"type", "string"}}}}},
    };
}

// One answer of a row, as a response object.
bj::object response(const routes::Answer& answer) {
    // OpenAPI requires a description in every response, so even a bodiless one has it. The switch
    // has no default: a kind without a case here would be written with its description alone.
    bj::object out{{"description", answer.Description}};
    switch (answer.Kind) {
        case routes::Body::None:
            break;
        case routes::Body::Schema:
            out["content"] = content("application/json", ref(answer.Schema));
            break;
        // Schema names the schema of one row here, not of the whole body. This is the only kind
        // that carries the paging headers.
        case routes::Body::Rows:
            out["content"] =
                content("application/json", {{"type", "array"}, {"items", ref(answer.Schema)}});
            out["headers"] = pagingHeaders();
            break;
        case routes::Body::Messages:
            out["content"] = content("application/json", messageSchema(answer.Texts));
            break;
        // The whole array is the constant, so the body must hold just these texts in just this
        // order; an enum on the items would also let through a subset or another order.
        case routes::Body::Values:
            out["content"] =
                content("application/json", {{"type", "array"}, {"const", texts(answer.Texts)}});
            break;
        // Needs at least one text, as front() on an empty list is undefined.
        case routes::Body::Text:
            out["content"] =
                content("text/plain", {{"type", "string"}, {"const", answer.Texts.front()}});
            break;
        case routes::Body::AnyText:
            out["content"] = content("text/plain", {{"type", "string"}});
            break;
        case routes::Body::Page:
            out["content"] = content("text/html", {{"type", "string"}});
            break;
        case routes::Body::Icon:
            out["content"] =
                content("image/x-icon", {{"type", "string"}, {"contentMediaType", "image/x-icon"}});
            break;
    }
    if (answer.RetryAfter)
        out["headers"] = {{"Retry-After", {{"schema", {{"type", "integer"}, {"minimum", 1}}}}}};
    return out;
}

bj::object operation(std::string_view summary, bj::object responses) {
    return {{"summary", summary}, {"responses", std::move(responses)}};
}

// What a row says of one of its methods, without its id, security and refusals.
bj::object describe(const routes::Method& method, Rows rows) {
    // Responses are keyed by the status as text, 200 becoming "200", in the order of the row's
    // answers; a second answer with the same status would replace the first.
    bj::object responses;
    for (const routes::Answer& answer : routes::AnswersOf(method)) {
        if (answer.SharedRowsOnly && rows != Rows::Shared)
            continue;
        responses[std::to_string(answer.Status)] = response(answer);
    }
    bj::object op = operation(method.Summary, std::move(responses));
    // Set on the operation, while path parameters sit on the path item; OpenAPI joins the two
    // lists, so {id} need not be repeated here.
    if (method.ListingQuery)
        op["parameters"] = listingParameters();
    if (!method.Reads.empty())
        op["requestBody"] = {{"required", true},
                             {"content", content("application/json", ref(method.Reads))}};
    return op;
}

// The keys are the names that ref() is given through the rows' Schema and Reads, so renaming one
// here means renaming it in the route table too. Allowed values and fixed messages come from the
// constants in models and respond.
bj::object schemas() {
    const auto text = [] { return bj::object{{"type", "string"}}; };
    const auto textOrNull = [] { return bj::object{{"type", {"string", "null"}}}; };
    const auto constant = [](std::string_view value) {
        return bj::object{{"type", "string"}, {"const", value}};
    };
    // The date-time format alone would also admit fractions and offsets. The pattern narrows it to
    // whole seconds in UTC: a time ending in 08:30:00Z fits, one ending in 08:30:00.5Z or
    // 08:30:00+01:00 does not.
    const bj::object timestamp{
        {"type", "string"},
        {"format", "date-time"},
        {"pattern", "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$"}};
    // Bodies the service sends are closed: their keys are required and no others are allowed. The
    // bodies it reads, RegistrationInput and LoginRequest, require no key and may be null. The
    // reset_interval pattern makes hours and minutes optional but not seconds: "10m0s" and "1.5s"
    // fit, "10m" does not.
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
           {{"message", constant(respond::LoggedIn)},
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
          {"properties", {{"id", text()}, {"message", constant(respond::RegistrationDeleted)}}},
          {"required", {"id", "message"}},
          {"additionalProperties", false}}},
        {"ResetAnswer",
         {{"type", "object"},
          {"properties",
           {{"dataset_count", {{"type", "integer"}, {"minimum", 0}}},
            {"message", constant(respond::DatasetReset)},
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
    // With ":id" at the end, no slash follows and end is npos; the count given to substr is then
    // huge, and substr stops at the end of the text, giving "id". Only the first colon is turned
    // into braces; what follows its segment is copied as it stands.
    std::string label(route.Label);
    if (const auto colon = label.find(':'); colon != std::string::npos) {
        const auto end = label.find('/', colon);
        const std::string name = label.substr(colon + 1, end - colon - 1);
        return {label.substr(0, colon) + "{" + name + "}" +
                (end == std::string::npos ? "" : label.substr(end))};
    }
    // Without a parameter the pattern itself is the key. One that ends in a slash is described
    // twice: "/x/" gives "/x/" and "/x/{path}". The root is excepted and stays a single key.
    const std::string pattern(route.Pattern);
    if (pattern != "/" && pattern.ends_with('/'))
        return {pattern, pattern + "{path}"};
    return {pattern};
}

// Reads back the names that pathsOf put in braces. In "/api/v1/registrations/{id}" the braces are
// at 22 and 25, so the name is the 25 - 22 - 1 = 2 characters from 23.
std::vector<std::string> parametersIn(const std::string& path) {
    std::vector<std::string> names;
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1))
        names.push_back(path.substr(open + 1, path.find('}', open) - open - 1));
    return names;
}

// "get" and "/api/v1/registrations/{id}" -> "getApiV1RegistrationsId".
std::string operationID(std::string_view method, std::string_view path) {
    // OpenAPI wants operation ids to be unique, and punctuation is dropped here, so "/a-b" and
    // "/a/b" would give the same id.
    std::string id(method);
    // Starts true so that the first letter of the path is raised after the method. A digit is kept
    // and clears the flag too, so "/v1/x" adds "V1X".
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

// Path items name methods in lower case, while the rows are compared in upper case. Changing ASCII
// letters by hand keeps the result independent of the locale.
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

// The role check's answers, after what the method answers itself.
bj::object authRefusals(bj::object responses) {
    const std::array<std::string_view, 1> unauthorized{respond::NotAuthorized};
    const std::array<std::string_view, 1> denied{respond::AccessDeniedHere};
    // Assigned after the method's own answers, so these replace a 401 or 403 already there;
    // otherwise they are appended, as a Boost.JSON object keeps the order of insertion.
    responses["401"] = {{"description", "No token, or the token is invalid or expired."},
                        {"content", content("application/json", messageSchema(unauthorized))}};
    responses["403"] = {{"description", "The token's role may not use this method here."},
                        {"content", content("application/json", messageSchema(denied))}};
    return responses;
}

// Either scheme will do: the token with the prefix "Bearer ", or alone.
bj::array bearer() {
    // Two objects in the list are alternatives; one object with both keys would demand both
    // schemes at once. The keys must match the names under securitySchemes.
    return {bj::object{{"bearer", bj::array{}}}, bj::object{{"token", bj::array{}}}};
}

// The entry of route that serves method: the one naming it, else the one taking any method.
const routes::Method* entryFor(const routes::Route& route, std::string_view method) {
    // The wildcard is only remembered, because an entry naming the method may come later and wins.
    // The result is null when neither exists. It points into what MethodsOf yields, so that must
    // be a view of rows that outlive this call.
    const routes::Method* any = nullptr;
    for (const routes::Method& entry : routes::MethodsOf(route)) {
        if (entry.Name == method)
            return &entry;
        if (entry.Name == routes::AnyMethod)
            any = &entry;
    }
    return any;
}

// The methods route names, for the 405's summary: "GET", "GET, POST".
std::string namedMethods(const routes::Route& route) {
    std::string names;
    std::size_t count = 0;
    for (const routes::Method& entry : routes::MethodsOf(route)) {
        if (entry.Name == routes::AnyMethod)
            continue;
        names += (names.empty() ? "" : ", ") + std::string(entry.Name);
        ++count;
    }
    return names + (count == 1 ? " is." : " are.");
}

// The operation for method on route.
bj::object operationFor(const routes::Route& route, std::string_view method, Rows rows) {
    const std::string upper = upperASCII(method);
    // Tested before the route is looked at, because the preflight is answered before routing and
    // authentication; an OPTIONS entry in the table would not show up here.
    if (upper == "OPTIONS")
        return preflight();
    const routes::Method* entry = entryFor(route, upper);
    if (route.Access == routes::Visibility::Protected) {
        // On a protected route the role check comes first, so a method without an entry is refused
        // with 401 or 403 and not with 405. The empty x-roles says that no role may use it.
        if (entry == nullptr)
            return bj::object{
                {"summary", "Not served here: refused by the role check for every role."},
                {"security", bearer()},
                {"x-roles", bj::array{}},
                {"responses", authRefusals({})}};
        bj::object op = describe(*entry, rows);
        std::string who;
        for (const std::string_view role : entry->Roles)
            who += (who.empty() ? "" : ", ") + std::string(role);
        op["description"] = "Roles: " + who + ".";
        op["security"] = bearer();
        op["x-roles"] = texts(entry->Roles);
        // as_object() throws on anything but an object; operation() always stores one here. The
        // right side moves it out before the assignment puts the extended map back under the same
        // key.
        op["responses"] = authRefusals(std::move(op["responses"].as_object()));
        return op;
    }
    if (entry == nullptr) {
        const std::array<std::string_view, 1> refused{respond::MethodNotAllowed};
        return operation("Not served here: only " + namedMethods(route),
                         {{"405",
                           {{"description", "Wrong method (no body for HEAD)."},
                            {"content", content("application/json", messageSchema(refused))}}}});
    }
    return describe(*entry, rows);
}

// Boost.JSON's serialize writes on one line, so objects and arrays are laid out here and only keys
// and scalars go through it, for their quotes and escapes. The caller has already indented the
// value's first line; depth serves the lines after it. {"a": [1]} at depth 0 puts "a" two spaces
// in, 1 four, the closing bracket two and the closing brace none.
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

base::Result<std::string> OpenAPIDocument(std::span<const routes::Route> table, Rows rows) {
    // Comes before the walk, so a table that fails gives its error and never a partial document.
    if (const auto checked = routes::CheckTable(table); !checked)
        return checked.error();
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
                bj::object op = operationFor(route, method, rows);
                // Added here and not in operation(), because it depends on the path: a route with
                // two path keys gets the same operations twice, but with different ids.
                op["operationId"] = operationID(method, path);
                item[method] = std::move(op);
            }
            paths[path] = std::move(item);
        }
    }
    std::string about =
        "A token-protected JSON API for registering cases of abuse, kept in memory and reset to a "
        "fixed sample every reset interval. Every answer carries Access-Control-Allow-Origin, "
        "-Methods and -Headers; JSON bodies end with a line feed. A path that is not in clean "
        "form is redirected (301) to its clean form; any other path gets the root's 404 (JSON "
        "under /api/, plain text elsewhere). Roles per operation are listed in x-roles.";
    if (rows == Rows::Shared)
        about +=
            " The rows are shared through a PostgreSQL database with every replica that names it "
            "(DATABASE_URL), so writes and resets can answer 503 when it does not take them.";
    // The scheme "token" is an API key in the Authorization header because an HTTP bearer scheme
    // always implies the prefix "Bearer ". QUORVEL_API_VERSION has to be defined for this to
    // compile.
    const bj::object document{
        {"openapi", "3.1.0"},
        {"info", {{"title", "quorvel"}, {"version", QUORVEL_API_VERSION}, {"description", about}}},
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
