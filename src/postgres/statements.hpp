#pragma once

// The statements the sharing thread sends, and how its values are written
// as the tables hold them (schema.hpp).

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "postgres/connection.hpp"
#include "store/replica.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::postgres {

// Instants are shared as whole microseconds, which every process reads back
// exactly; the earliest and latest instants stand for any beyond them.
std::int64_t MicrosOf(base::Time t);
base::Time TimeOfMicros(std::int64_t us);

// The text of n, as a statement's parameter.
std::string Text(std::int64_t n);
std::string Text(std::uint64_t n);

// The fields of a row in the order of the tables' columns after ord.
std::vector<std::optional<std::string>> FieldsOf(const models::Registration& r);

// The record in columns first.. first+5 of row i of result.
models::Registration RecordAt(const Result& result, int i, int first);

// Sets the statement time-out, for the session or, when local, for the
// transaction under way.
base::Result<void> SetStatementTimeout(Connection& conn, std::chrono::seconds timeout, bool local,
                                       Clock::time_point deadline);

// Starts listening to the channel every committed change is announced on.
base::Result<void> Listen(Connection& conn, Clock::time_point deadline);

// The write a request asked for.
enum class Write { Create, Replace, Delete };

// Where a committed write left the shared rows.
struct Committed {
    std::uint64_t Version = 0;  // the shared version it brought
    std::int64_t Order = 0;     // the Order of the row it wrote
};

// One write of a group, as CommitGroup sends it.
struct GroupWrite {
    Write Kind = Write::Create;
    const models::Registration* Record = nullptr;  // for Delete only its ID counts
};

// What each write of a group came to, in the group's order: nullopt for one
// that could not be made (no row with its ID to replace or delete; for a
// create, an ID or Order already taken).
using GroupAnswers = std::vector<std::optional<Committed>>;

// A change as the log holds it.
struct LoggedChange {
    std::uint64_t Version = 0;
    std::string Kind;  // put, delete or reset
    std::int64_t Order = 0;
    models::Registration Record;  // for a delete its ID, for a reset the first row's ID
};

// What a group of writes came to: the changes others committed after the
// version it was sent with and before it, when the database gave them
// (else Before is empty), and the answers of its writes.
struct GroupOutcome {
    std::vector<LoggedChange> Before;
    GroupAnswers Answers;
};

// Sends writes, to be committed together in one call of quorvel_write under
// token, which no other group may have used; since is the version this
// process will stand at once it has applied what it knows. The database
// refuses them unless it can commit them commitUs before deadlineUs, both on
// its own clock. ReceiveGroup waits for the outcome; nothing else may be sent
// on conn meanwhile.
base::Result<void> SendGroup(Connection& conn, std::string_view token, std::uint64_t since,
                             std::int64_t deadlineUs, std::int64_t commitUs,
                             const std::vector<GroupWrite>& writes, Clock::time_point deadline);
base::Result<GroupOutcome> ReceiveGroup(Connection& conn, std::size_t writes,
                                        Clock::time_point deadline);

// The answers of the group that committed under token; nullopt when none did.
base::Result<std::optional<GroupAnswers>> AnswersOf(Connection& conn, std::string_view token,
                                                    Clock::time_point deadline);

// A connection's server process, and the database's clock as that
// connection first read it.
struct Backend {
    std::int64_t Pid = 0;
    std::string Started;            // its start time, as text: with Pid it names one process
    std::int64_t ClockAheadUs = 0;  // the database's clock less this process's wall clock
};

// The backend of conn, read on connecting.
base::Result<Backend> BackendOf(Connection& conn, Clock::time_point deadline);

// Ends the server process of another connection, waiting up to wait for it
// to exit; true once it is gone, and so can commit nothing more.
base::Result<bool> EndBackend(Connection& conn, const Backend& backend,
                              std::chrono::milliseconds wait, Clock::time_point deadline);

// Copies the rows of sample into table (quorvel_registrations or
// quorvel_next, empty and with its constraints named after it), inside the
// transaction under way. A large sample is copied without the table's
// constraints, which are built again afterwards in one pass each: several
// times faster than keeping them up to date row by row.
base::Result<void> CopySample(Connection& conn, std::string_view table, const store::Sample& sample,
                              Clock::time_point deadline);

// What ReadRows read besides the rows.
struct RowsRead {
    std::string FirstID;      // the ID of the first row, in Order; "" when none
    std::size_t Skipped = 0;  // rows no store could hold, left out
    // What was wrong with those, each reason once with its count of rows, in
    // the order first met.
    std::vector<std::pair<std::string, std::size_t>> Problems;
};

// Reads every row of table (quorvel_registrations or quorvel_next) into
// loaded, in Order, with COPY inside the transaction under way.
base::Result<RowsRead> ReadRows(Connection& conn, std::string_view table, store::LoadedRows& loaded,
                                Clock::time_point deadline);

// Starts a transaction with the statement begin, its statements allowed
// timeout, and its changes marked as the service's own, which the
// database's triggers do not log again.
base::Result<void> BeginBulk(Connection& conn, std::string_view begin, std::chrono::seconds timeout,
                             Clock::time_point deadline);

}  // namespace quorvel::postgres
