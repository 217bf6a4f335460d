/*
 * Turns writes, samples and row reads into SQL and COPY text for a connection, and its results
 * back into typed values. A group of writes leaves as one call in SendGroup and comes back through
 * ReceiveGroup, which reads columns by their position in the select list sent; AnswersOf finds the
 * same answers later by token. CopySample and ReadRows stream whole tables inside a transaction,
 * which BeginBulk can open. No state is kept here between calls: it lives in the connection, and
 * each exchange with it is bounded by the caller's deadline.
 */
#include "postgres/statements.hpp"

#include "postgres/copy_text.hpp"
#include "postgres/schema.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace quorvel::postgres {

namespace {

// Bytes of COPY text sent per piece of a sample.
constexpr std::size_t copyPiece = std::size_t{1} << 20;

// Samples above this many rows are copied without the table's constraints.
constexpr std::size_t rebuildConstraintsAbove = 50000;

// Flooring the earliest instant can land before it, where converting back would overflow, so the
// bound is one microsecond later. With 64-bit nanoseconds, the minimum floors to -9223372036854776
// us, and the bound becomes -9223372036854775.
constexpr std::int64_t minMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::min().time_since_epoch()).count() + 1;
// Flooring the latest instant already lands at or before it, so this bound needs no adjustment.
constexpr std::int64_t maxMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::max().time_since_epoch()).count();

}  // namespace

// Rounds toward the past on both sides of the epoch, so order is kept: -1500 ns becomes -2 us,
// where plain truncation would give -1.
std::int64_t MicrosOf(base::Time t) {
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Clamps before converting, since the multiplication to a finer clock could overflow.
// MicrosOf(Time::min()) is minMicros - 1, so it comes back as Time::min().
base::Time TimeOfMicros(std::int64_t us) {
    if (us < minMicros)
        return base::Time::min();
    if (us > maxMicros)
        return base::Time::max();
    return base::Time(std::chrono::microseconds(us));
}

std::string Text(std::int64_t n) {
    return std::to_string(n);
}

std::string Text(std::uint64_t n) {
    return std::to_string(n);
}

// Every element is set, which CopySample relies on when it dereferences them. The order must stay
// in step with RecordAt and the COPY column lists.
std::vector<std::optional<std::string>> FieldsOf(const models::Registration& r) {
    return {r.ID, r.RegisteredAt, r.Gender, r.Location, r.AbuseType, r.Status};
}

// A NULL column becomes an empty string. ReceiveGroup passes first = 4, so the ID comes from
// column 4 and the status from column 9.
models::Registration RecordAt(const Result& result, int i, int first) {
    const auto at = [&](int column) {
        return std::string(result.Get(i, first + column).value_or(""));
    };
    return {.ID = at(0),
            .RegisteredAt = at(1),
            .Gender = at(2),
            .Location = at(3),
            .AbuseType = at(4),
            .Status = at(5)};
}

base::Result<void> SetStatementTimeout(Connection& conn, std::chrono::seconds timeout, bool local,
                                       Clock::time_point deadline) {
    // A bare number for statement_timeout is read as milliseconds, so 5 s is sent as "5000".
    // set_config is used because SET takes no bound parameters.
    const std::string ms = Text(std::int64_t{timeout.count() * 1000});
    const auto set = conn.Exec(local ? "SELECT set_config('statement_timeout', $1, true)"
                                     : "SELECT set_config('statement_timeout', $1, false)",
                               {ms}, deadline);
    if (!set)
        return set.error();
    return {};
}

base::Result<void> Listen(Connection& conn, Clock::time_point deadline) {
    // LISTEN takes no bound parameter either, so the channel's name is joined into the statement.
    if (auto listening = conn.Run("LISTEN " + std::string(changesChannel), deadline); !listening)
        return listening.error();
    return {};
}

namespace {

// Appends value to out as one element of an array literal, quoted.
void appendElement(std::string& out, std::string_view value) {
    // An empty out means no element yet, so the first call opens the brace and later ones add a
    // comma. The caller closes it.
    out += out.empty() ? '{' : ',';
    // Quoting keeps an empty value as an element and the word NULL as text; commas and braces
    // inside also lose their meaning.
    out += '"';
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
}

std::string_view kindName(Write write) {
    switch (write) {
        case Write::Create:
            return "create";
        case Write::Replace:
            return "replace";
        case Write::Delete:
            return "delete";
    }
    // Reached only for a value outside the enumerators.
    return "delete";
}

// Rows first.. of (version, ord) in columns at, at+1, NULL for a write left
// out, as answers.
base::Result<GroupAnswers> answersIn(const Result& rows, int first, int at) {
    GroupAnswers answers;
    answers.reserve(static_cast<std::size_t>(rows.Rows() - first));
    for (int i = first; i < rows.Rows(); ++i) {
        // A write left out still takes its place as nullopt, so that answer n belongs to write n.
        if (!rows.Get(i, at)) {
            answers.emplace_back();
            continue;
        }
        const auto version = rows.Int(i, at);
        const auto order = rows.Int(i, at + 1);
        if (!version || !order)
            return base::NewError("a write of the group gave no version");
        answers.push_back(
            Committed{.Version = static_cast<std::uint64_t>(*version), .Order = *order});
    }
    return answers;
}

}  // namespace

// Builds seven parallel arrays, in which element n of each describes write n. Each Record must be
// non-null, even for a delete, whose other fields are sent too. The values are copied into the
// arrays, so the records are not needed after the call returns.
base::Result<void> SendGroup(Connection& conn, std::string_view token, std::uint64_t since,
                             std::int64_t deadlineUs, std::int64_t commitUs,
                             const std::vector<GroupWrite>& writes, Clock::time_point deadline) {
    // The columns as array literals: kind, id and the five fields.
    std::string columns[7];
    for (const GroupWrite& write : writes) {
        const models::Registration& r = *write.Record;
        appendElement(columns[0], kindName(write.Kind));
        appendElement(columns[1], r.ID);
        appendElement(columns[2], r.RegisteredAt);
        appendElement(columns[3], r.Gender);
        appendElement(columns[4], r.Location);
        appendElement(columns[5], r.AbuseType);
        appendElement(columns[6], r.Status);
    }
    std::vector<std::optional<std::string>> params{std::string(token), Text(since),
                                                   Text(deadlineUs), Text(commitUs)};
    for (std::string& column : columns) {
        // The opening brace came with the first element, so a column of an empty group needs both:
        // "{}". Two IDs a and b end as {"a","b"}.
        column += column.empty() ? "{}" : "}";
        params.emplace_back(std::move(column));
    }
    return conn.Send(
        "SELECT w, new_version, new_ord, kind, id, registered_at, gender, location, "
        "abuse_type, status "
        "FROM quorvel_write($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
        params, deadline);
}

base::Result<GroupOutcome> ReceiveGroup(Connection& conn, std::size_t writes,
                                        Clock::time_point deadline) {
    auto rows = conn.Receive(deadline);
    if (!rows)
        return rows.error();
    GroupOutcome outcome;
    int i = 0;
    // Rows with a NULL w are changes by others and must come first; the first row with a w starts
    // the answers. With two such changes and three writes, rows 0 and 1 go to Before and rows 2 to
    // 4 to Answers.
    for (; i < rows->Rows() && !rows->Get(i, 0); ++i) {
        const auto version = rows->Int(i, 1);
        if (!version)
            return base::NewError("a change before the group gave no version");
        const auto order = rows->Int(i, 2);
        // The version is required, but a change whose ord cannot be read is given Order 0.
        outcome.Before.push_back({.Version = static_cast<std::uint64_t>(*version),
                                  .Kind = std::string(rows->Get(i, 3).value_or("")),
                                  .Order = order ? *order : 0,
                                  .Record = RecordAt(*rows, i, 4)});
    }
    auto answers = answersIn(*rows, i, 1);
    if (!answers)
        return answers.error();
    // Callers match answers to writes by position, so a different count fails the whole outcome.
    if (answers->size() != writes)
        return base::NewError("the group gave answers for another number of writes");
    outcome.Answers = std::move(*answers);
    return outcome;
}

base::Result<std::optional<GroupAnswers>> AnswersOf(Connection& conn, std::string_view token,
                                                    Clock::time_point deadline) {
    // Unnesting both arrays together pairs each version with its ord, and the ordinality restores
    // the group's order, NULL entries included.
    auto rows = conn.Exec(
        "SELECT u.v, u.o FROM quorvel_groups, unnest(versions, ords) WITH ORDINALITY AS u(v, o, i) "
        "WHERE token = $1 ORDER BY u.i",
        {std::string(token)}, deadline);
    if (!rows)
        return rows.error();
    if (rows->Rows() == 0)
        return std::optional<GroupAnswers>();
    auto answers = answersIn(*rows, 0, 0);
    if (!answers)
        return answers.error();
    return std::optional<GroupAnswers>(std::move(*answers));
}

base::Result<Backend> BackendOf(Connection& conn, Clock::time_point deadline) {
    // The wall clock is read on both sides of the query, so that the database's reading can be set
    // against the middle of the round trip.
    const std::int64_t before = MicrosOf(std::chrono::system_clock::now());
    auto rows = conn.Run(
        "SELECT pg_backend_pid(), "
        "(SELECT backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid())::text, "
        "(extract(epoch FROM clock_timestamp()) * 1000000)::bigint",
        deadline);
    const std::int64_t after = MicrosOf(std::chrono::system_clock::now());
    if (!rows)
        return rows.error();
    const auto pid = rows->Int(0, 0);
    const auto clock = rows->Int(0, 2);
    if (!pid || !clock)
        return base::NewError("reading the connection's backend: " +
                              (!pid ? pid.error() : clock.error()).Message());
    // With before 1000, after 1400 and a database clock of 6200, the midpoint is 1200 and the
    // database is 5000 us ahead. Unless the wall clock is stepped meanwhile, the error is at most
    // half the round trip, here 200 us.
    return Backend{.Pid = *pid,
                   .Started = std::string(rows->Get(0, 1).value_or("")),
                   .ClockAheadUs = *clock - (before + (after - before) / 2)};
}

base::Result<bool> EndBackend(Connection& conn, const Backend& backend,
                              std::chrono::milliseconds wait, Clock::time_point deadline) {
    if (backend.Started.empty())
        return false;  // unknown: it may run on
    // Matching the start time as well as the pid keeps a newer process that was given the same pid
    // from being ended.
    auto rows = conn.Exec(
        "SELECT pg_terminate_backend(pid, $3::bigint) FROM pg_stat_activity "
        "WHERE pid = $1::integer AND backend_start = $2::timestamptz",
        {Text(backend.Pid), backend.Started, Text(std::int64_t{wait.count()})}, deadline);
    if (!rows)
        return rows.error();
    // No row means the process has already gone. Otherwise only "t" counts, which says it exited
    // within wait; any other answer leaves it possibly running.
    return rows->Rows() == 0 || rows->Get(0, 0) == "t";
}

base::Result<void> CopySample(Connection& conn, std::string_view table, const store::Sample& sample,
                              Clock::time_point deadline) {
    const std::string name(table);
    // A sample of exactly 50000 rows keeps its constraints; 50001 rows are copied without them.
    const bool rebuild = sample.Rows().Size() > rebuildConstraintsAbove;
    const auto alter = [&](const std::string& sql) -> base::Result<void> {
        if (!rebuild)
            return {};
        if (auto altered = conn.Run(sql, deadline); !altered)
            return altered.error();
        return {};
    };
    // The constraint names are derived from the table's name, and the drop belongs to the caller's
    // transaction: after a failure further on, only a rollback brings them back.
    if (auto dropped = alter("ALTER TABLE " + name + " DROP CONSTRAINT " + name + "_ord, " +
                             "DROP CONSTRAINT " + name + "_id");
        !dropped)
        return dropped.error();
    auto row = sample.Rows().begin();
    const auto end = sample.Rows().end();
    models::Registration record;
    // Fills one piece per call, with row keeping its place between calls. The size is checked only
    // between rows, so a piece never splits a row and may run past copyPiece by part of one.
    // Returns false once the last row is written.
    const auto fill = [&](std::string& out) {
        while (row != end && out.size() < copyPiece) {
            row->CopyTo(record);
            out += Text(row->Order);
            for (const auto& field : FieldsOf(record)) {
                out += '\t';
                AppendCopyField(out, *field);
            }
            out += '\n';
            ++row;
        }
        return row != end;
    };
    if (auto copied = conn.CopyIn("COPY " + name +
                                      " (ord, id, registered_at, gender, location, abuse_type, "
                                      "status) FROM STDIN",
                                  fill, deadline);
        !copied)
        return copied.error();
    // For a large sample, a duplicate ord or ID is first noticed here, not during the copy, and
    // fails the call.
    return alter("ALTER TABLE " + name + " ADD CONSTRAINT " + name + "_ord PRIMARY KEY (ord), " +
                 "ADD CONSTRAINT " + name + "_id UNIQUE (id)");
}

base::Result<RowsRead> ReadRows(Connection& conn, std::string_view table, store::LoadedRows& loaded,
                                Clock::time_point deadline) {
    std::vector<std::optional<std::string>> fields;
    models::Registration record;
    RowsRead read;
    const auto take = [&](std::string_view line) -> base::Result<void> {
        auto split = SplitCopyLine(line, fields);
        // Starts as the outcome of the split, so a line that cannot be split skips both branches
        // below and is counted with its own error.
        base::Result<void> added = split;
        if (split && fields.size() == 7 && fields[0]) {
            std::int64_t order = 0;
            const std::string& ord = *fields[0];
            // Both checks are needed: "12x" parses as 12 but stops early, while a number too large
            // for 64 bits sets err.
            const auto [end, err] = std::from_chars(ord.data(), ord.data() + ord.size(), order);
            if (err != std::errc() || end != ord.data() + ord.size()) {
                added = base::NewError("a row's ord is not a number");
            } else {
                record.ID = fields[1].value_or("");
                record.RegisteredAt = fields[2].value_or("");
                record.Gender = fields[3].value_or("");
                record.Location = fields[4].value_or("");
                record.AbuseType = fields[5].value_or("");
                record.Status = fields[6].value_or("");
                // Set before Add, so a row that loaded refuses can still give the first ID.
                if (read.FirstID.empty())
                    read.FirstID = record.ID;
                added = loaded.Add(order, record);
            }
        } else if (split) {
            added = base::NewError("a row has the wrong columns");
        }
        // A row no store could hold is left out, and said so, rather than
        // keeping the service from its other rows.
        if (!added) {
            ++read.Skipped;
            const std::string why = added.error().Message();
            // If three rows fail for one reason and one for another, Problems holds two entries,
            // counted 3 and 1, and Skipped is 4.
            const auto known =
                std::find_if(read.Problems.begin(), read.Problems.end(),
                             [&](const auto& problem) { return problem.first == why; });
            if (known == read.Problems.end())
                read.Problems.emplace_back(why, 1);
            else
                ++known->second;
        }
        // Success is returned even for a skipped row, because an error would be reported to
        // CopyOut instead of going on to the next line.
        return {};
    };
    // When the copy fails midway, the rows already added stay in loaded, so the caller must not
    // use it as a full read.
    if (auto copied = conn.CopyOut("COPY (SELECT ord, id, registered_at, gender, location, "
                                   "abuse_type, status FROM " +
                                       std::string(table) + " ORDER BY ord) TO STDOUT",
                                   take, deadline);
        !copied)
        return copied.error();
    return read;
}

base::Result<void> BeginBulk(Connection& conn, std::string_view begin, std::chrono::seconds timeout,
                             Clock::time_point deadline) {
    // The transaction must be open first: the two settings that follow are local to it and end
    // with it. If one of them fails, the transaction is left for the caller to end.
    if (auto begun = conn.Run(begin, deadline); !begun)
        return begun.error();
    if (auto marked = conn.Run("SELECT set_config('quorvel.writer', 'service', true)", deadline);
        !marked)
        return marked.error();
    return SetStatementTimeout(conn, timeout, true, deadline);
}

}  // namespace quorvel::postgres
