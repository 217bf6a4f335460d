#pragma once

// The tables and functions of the shared rows, created on first use and
// migrated by number: quorvel_schema holds the version a database has.
//
//   quorvel_state          one row: the shared version, the reset times, the next Order
//                          and the fleet's dataset size and reset interval (version 4)
//   quorvel_registrations  the rows, by Order (column ord)
//   quorvel_changes        every change since the latest reset, by version, for catching up
//   quorvel_next           the next sample, copied in ahead of the deadline by one process
//                          and swapped with quorvel_registrations by the reset (version 2)
//   quorvel_groups         the answers of each group of writes, under its sender's token
//                          (version 3)
//
// Writes go through quorvel_write, which takes the state row's lock first, so
// that versions are handed out in commit order, commits a whole group of
// writes at once and notifies changesChannel with the newest version. Since
// version 4 the tables of rows keep the rows' rules (rules.hpp), and
// triggers give a change made by hand the same: the lock, an Order, a
// version, an entry in the log and a notification.

#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <string_view>

namespace quorvel::postgres {

// The schema version this build creates and understands.
inline constexpr int schemaVersion = 4;

// The channel every committed change is announced on, with its version. The
// schema's functions name it, so another name needs another schema version.
inline constexpr std::string_view changesChannel = "quorvel_changes";

// Whether a session takes writes.
struct Access {
    bool ReadOnly = false;  // the database takes no writes (a standby, or set so)
    bool Standby = false;   // it is a standby, which takes no LISTEN either
};

// What conn's session may do. A session keeps the read-only default it began
// with, so only a new one sees the database take writes again.
base::Result<Access> AccessOf(Connection& conn, Clock::time_point deadline);

// Creates the schema when the database has none, brings an older one to this
// version and completes one that lost tables, functions, triggers or its
// state row (a lost table comes back empty; lost rows make the rows due to
// reset), in one transaction under an advisory lock, so that processes
// starting together do it once. Looks before it writes: a database whose
// schema is complete is only read, so a read-only one serves. Error when the
// database holds a newer schema than this build knows, or is read-only and
// lacks part of the schema (the error says what).
// What it returns is what the session may do.
base::Result<Access> Migrate(Connection& conn, Clock::time_point deadline);

}  // namespace quorvel::postgres
