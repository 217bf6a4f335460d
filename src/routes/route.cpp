/*
 * Checks a route table row by row and turns the first fault into an error naming that row's
 * pattern. CheckTable hands each row to faultOf with the rows before it, so a duplicate is
 * reported at its second appearance. Within a row the checks run from pattern and label to the
 * methods, and for each method on to its answers.
 */
#include "routes/route.hpp"

#include "http/handler.hpp"
#include "models/roles.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

namespace quorvel::routes {

namespace {

// Why a row cannot stand; empty when it can. Rows before it are known to be sound.
std::string faultOf(const Route& route, std::span<const Route> before) {
    if (!route.Pattern.starts_with('/'))
        return "has no rooted pattern";
    if (route.Label.empty())
        return "has no label";
    for (const Route& earlier : before) {
        if (earlier.Pattern == route.Pattern)
            return "repeats an earlier row's pattern";
        if (earlier.Label == route.Label)
            return "repeats the label of the route " + std::string(earlier.Pattern);
    }
    const auto methods = MethodsOf(route);
    if (methods.empty())
        return "serves no method";
    // MethodsOf stops at the first nameless entry, so a list of GET, nothing, PUT has size 1 here,
    // and the name at index 2 is found. Without this loop PUT would be left unserved with no
    // message.
    for (std::size_t i = methods.size(); i < route.Methods.size(); ++i) {
        if (!route.Methods[i].Name.empty())
            return "names a method after the end of its list";
    }
    const bool guarded = route.Access == Visibility::Protected;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const Method& method = methods[i];
        const std::string name(method.Name);
        if (std::any_of(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const Method& earlier) { return earlier.Name == method.Name; }))
            return name + " is listed twice";
        // An entry that leaves out Serve holds the variant's first alternative, a null
        // HandlerMethod, and is caught here. StaticFiles and CatchAll are mere marks with no
        // pointer to test, so they count as served.
        const bool served = std::visit(
            [](const auto& serve) {
                if constexpr (std::is_pointer_v<std::decay_t<decltype(serve)>> ||
                              std::is_member_function_pointer_v<std::decay_t<decltype(serve)>>)
                    return serve != nullptr;
                else
                    return true;
            },
            method.Serve);
        if (!served)
            return name + " has no endpoint";
        if (method.Summary.empty() || AnswersOf(method).empty())
            return name + " has no description";
        if (!guarded && !method.Roles.empty())
            return name + " names roles on a public route";
        // Tested before the roles, so a protected AnyMethod entry gets this message even when it
        // names no role either.
        if (guarded && method.Name == AnyMethod)
            return "takes every method behind the role check";
        if (guarded && method.Roles.empty())
            return name + " names no role";
        for (const std::string_view role : method.Roles) {
            if (std::find(models::Roles.begin(), models::Roles.end(), role) == models::Roles.end())
                return name + " names a role no account has: " + std::string(role);
        }
        const auto answers = AnswersOf(method);
        // The same gap test as for methods: with statuses 200, 0, 404 the list ends at 1 and the
        // 404 at index 2 is reported.
        for (std::size_t a = answers.size(); a < method.Answers.size(); ++a) {
            if (method.Answers[a].Status != 0)
                return name + " describes an answer after the end of its list";
        }
        // all_of is true for an empty list too, but a method without answers has already been
        // refused above.
        if (std::all_of(answers.begin(), answers.end(),
                        [](const Answer& answer) { return answer.SharedRowsOnly; }))
            return name + " answers only with shared rows";
        for (std::size_t a = 0; a < answers.size(); ++a) {
            const Answer& answer = answers[a];
            const std::string status = name + " " + std::to_string(answer.Status);
            if (std::any_of(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(a),
                            [&](const Answer& earlier) { return earlier.Status == answer.Status; }))
                return status + " is described twice";
            if (http::StatusText(answer.Status).empty())
                return status + " has no reason phrase in the status line";
            const bool named = answer.Kind == Body::Schema || answer.Kind == Body::Rows;
            if (named && answer.Schema.empty())
                return status + " names no schema";
            const bool texts = answer.Kind == Body::Messages || answer.Kind == Body::Values;
            // Messages and Values need at least one text; Text needs exactly one, since that text
            // is the entire body.
            if ((texts && answer.Texts.empty()) ||
                (answer.Kind == Body::Text && answer.Texts.size() != 1))
                return status + " lacks the texts of its body";
        }
    }
    return {};
}

}  // namespace

base::Result<void> CheckTable(std::span<const Route> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The first row is compared with an empty span, the row at index 3 with the three before
        // it.
        const std::string fault = faultOf(table[i], table.first(i));
        if (!fault.empty())
            return base::NewError("route " + std::string(table[i].Pattern) + ": " + fault);
    }
    return {};
}

}  // namespace quorvel::routes
