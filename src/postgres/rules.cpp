#include "postgres/rules.hpp"

#include "models/vocabularies.hpp"
#include "store/row.hpp"

#include <span>

namespace quorvel::postgres {

namespace {

// column IN (each entry of list).
std::string oneOf(std::string_view column, std::span<const std::string_view> list) {
    std::string out = std::string(column) + " IN (";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += Literal(list[i]);
    }
    return out + ')';
}

// The places as an array. The list is long: a constraint holding it costs
// every statement that writes rows the time to read it back, while a
// constraint calling quorvel_places, which is immutable, gets the array
// once per statement.
std::string places() {
    std::string out = "ARRAY[";
    for (std::size_t i = 0; i < models::FaroeLocations.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += Literal(models::FaroeLocations[i]);
    }
    return out + "]::text[]";
}

std::string storedID() {
    // The characters go in a bracket expression, where only ] ^ - and \ are
    // special; the dash of the stored characters comes last, as a literal.
    return "length(id) = " + std::to_string(store::Row::IDSize) + " AND id !~ " +
           Literal("[^" + std::string(store::StoredIDCharacters) + "]");
}

std::string storedTime() {
    // The stored form of a whole second, between the first and the last one
    // a store can hold; a day the month does not have is no time either
    // (only days past the 28th need the calendar). CASE keeps the casts from
    // text that is not of that form.
    return "CASE WHEN registered_at ~ "
           "'^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:"
           "[0-5][0-9]Z$' "
           "AND registered_at COLLATE \"C\" BETWEEN " +
           Literal(store::FirstStoredTime()) + " AND " + Literal(store::LastStoredTime()) +
           " THEN substr(registered_at, 9, 2) COLLATE \"C\" <= '28' OR "
           "substr(registered_at, 9, 2)::integer <= extract(day FROM "
           "make_date(substr(registered_at, 1, 4)::integer, substr(registered_at, 6, 2)::integer, "
           "1) + interval '1 month - 1 day') ELSE false END";
}

std::vector<Rule> rowRules() {
    std::vector<Rule> rules{
        {"quorvel_rules_id", storedID(), ""},
        {"quorvel_rules_registered_at", storedTime(), ""},
        {"quorvel_rules_gender", oneOf("gender", models::Genders), ""},
        {"quorvel_rules_location", "location = ANY (quorvel_places())", ""},
        {"quorvel_rules_abuse_type", oneOf("abuse_type", models::AbuseCategories), ""},
        {"quorvel_rules_status", oneOf("status", models::Statuses), ""},
    };
    for (Rule& rule : rules)
        rule.Fingerprint = rule.Check;
    // The places are not in the check, but they are the rule.
    rules[3].Fingerprint.append(" ").append(places());
    return rules;
}

// Every rule of a row, as one expression over its columns.
std::string allRules() {
    std::string out;
    for (const Rule& rule : rowRules()) {
        out += out.empty() ? "(" : " AND (";
        out += rule.Check + ")";
    }
    return out;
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
    const std::string byService =
        "current_setting('quorvel.writer', true) IS NOT DISTINCT FROM 'service'";
    if (table == "quorvel_changes")
        return {{"quorvel_rules_put",
                 "kind <> 'put' OR " + byService +
                     " OR quorvel_stored_put(id, registered_at, gender, location, abuse_type, "
                     "status)",
                 allRules()}};
    std::vector<Rule> rules = rowRules();
    for (Rule& rule : rules)
        rule.Check = byService + " OR (" + rule.Check + ")";
    return rules;
}

std::string RuleFunctions() {
    return "CREATE OR REPLACE FUNCTION quorvel_places() RETURNS text[] LANGUAGE plpgsql "
           "IMMUTABLE AS $$ BEGIN RETURN " +
           places() +
           "; END $$;\n"
           "CREATE OR REPLACE FUNCTION quorvel_stored_put(id text, registered_at text, "
           "gender text, location text, abuse_type text, status text) RETURNS boolean "
           "LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN RETURN " +
           allRules() + "; END $$";
}

}  // namespace quorvel::postgres
