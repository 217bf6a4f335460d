#pragma once

// The rules the database keeps for every row it holds: CHECK constraints made
// from the tables the service checks its rows with (the vocabularies, the
// stored forms of ids and times), so that the two never differ and a row
// written by hand that no store could hold is refused where it is written.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::postgres {

// One constraint: its name, its CHECK expression, and what tells this
// build's rules apart from others (the constraint's comment).
struct Rule {
    std::string Name;
    std::string Check;
    std::string Fingerprint;
};

// The constraints of table: for quorvel_registrations and quorvel_next those
// of every row; for quorvel_changes one for the put entries (a delete or a
// reset names no fields), which calls quorvel_stored_put. They hold for
// every writer but the service's own transactions (quorvel.writer), whose
// rows the service checked with the same tables before it sent them: checked
// again, they cost a grouped write a tenth of its rate.
std::vector<Rule> RulesOf(std::string_view table);

// CREATE OR REPLACE of the functions the rules call: quorvel_places, the
// places as an array, and quorvel_stored_put, the rules as a function of the
// fields of a row.
std::string RuleFunctions();

// text as an SQL string literal.
std::string Literal(std::string_view text);

}  // namespace quorvel::postgres
