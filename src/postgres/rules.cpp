#include "postgres/rules.hpp"

#include "models/vocabularies.hpp"
#include "store/row.hpp"

#include <span>

namespace quorvel::postgres {

namespace {

// column IN (each entry of list).
std::string oneOf(std::string_view column, std::span<const std::string_view> list) {
    std::string out(column);
    out += " IN (";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += Literal(list[i]);
    }
    out += ')';
    return out;
}

std::string storedID() {
    // The characters go in a bracket expression, where only ] ^ - and \ are
    // special; the dash of the stored characters comes last, as a literal.
    return "length(id) = " + std::to_string(store::Row::IDSize) + " AND id !~ " +
           Literal("[^" + std::string(store::StoredIDCharacters) + "]");
}

std::string storedTime() {
    // The stored form of a whole second, between the first and the last one
    // a store can hold; a day the month does not have is no time either.
    // CASE keeps the casts from text that is not of that form.
    return "CASE WHEN registered_at ~ "
           "'^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:"
           "[0-5][0-9]Z$' "
           "AND registered_at COLLATE \"C\" BETWEEN " +
           Literal(store::FirstStoredTime()) + " AND " + Literal(store::LastStoredTime()) +
           " THEN substr(registered_at, 9, 2)::integer <= extract(day FROM "
           "make_date(substr(registered_at, 1, 4)::integer, substr(registered_at, 6, 2)::integer, "
           "1) + interval '1 month - 1 day') ELSE false END";
}

}  // namespace

std::string Literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::vector<Rule> RulesOf(std::string_view table) {
    std::vector<Rule> rules{
        {"quorvel_rules_id", storedID()},
        {"quorvel_rules_registered_at", storedTime()},
        {"quorvel_rules_gender", oneOf("gender", models::Genders)},
        {"quorvel_rules_location", oneOf("location", models::FaroeLocations)},
        {"quorvel_rules_abuse_type", oneOf("abuse_type", models::AbuseCategories)},
        {"quorvel_rules_status", oneOf("status", models::Statuses)},
    };
    if (table == "quorvel_changes") {
        for (Rule& rule : rules)
            rule.Check = "kind <> 'put' OR (" + rule.Check + ")";
    }
    return rules;
}

}  // namespace quorvel::postgres
