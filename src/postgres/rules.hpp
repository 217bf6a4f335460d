#pragma once

// The rules the database keeps for every row it holds: CHECK constraints made
// from the tables the service checks its rows with (the vocabularies, the
// stored forms of ids and times), so that the two never differ and a row
// written by hand that no store could hold is refused where it is written.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::postgres {

// One constraint: its name and its CHECK expression.
struct Rule {
    std::string Name;
    std::string Check;
};

// The constraints of table: for quorvel_registrations and quorvel_next every
// row's, for quorvel_changes those of its put rows (a delete or a reset
// names no fields).
std::vector<Rule> RulesOf(std::string_view table);

// text as an SQL string literal.
std::string Literal(std::string_view text);

}  // namespace quorvel::postgres
