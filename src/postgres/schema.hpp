#pragma once

// The tables and functions of the shared rows, created on first use and
// migrated by number: quorvel_schema holds the version a database has.
//
//   quorvel_state          one row: the shared version, the reset times and the next Order
//   quorvel_registrations  the rows, by Order (column ord)
//   quorvel_changes        every change since the latest reset, by version, for catching up
//   quorvel_next           the next sample, copied in ahead of the deadline by one process
//                          and swapped with quorvel_registrations by the reset (version 2)
//   quorvel_groups         the answers of each group of writes, under its sender's token
//                          (version 3)
//
// Writes go through functions that take the state row's lock first, so that
// versions are handed out in commit order, and notify changesChannel with
// the newest version; quorvel_write (version 3) commits a whole group of
// writes at once.

#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <string_view>

namespace quorvel::postgres {

// The schema version this build creates and understands.
inline constexpr int schemaVersion = 3;

// The channel every committed change is announced on, with its version. The
// schema's functions name it, so another name needs another schema version.
inline constexpr std::string_view changesChannel = "quorvel_changes";

// Creates the schema when the database has none, in one transaction under
// an advisory lock, so that processes starting together create it once.
// Error when the database holds a newer schema than this build knows.
base::Result<void> Migrate(Connection& conn, Clock::time_point deadline);

}  // namespace quorvel::postgres
