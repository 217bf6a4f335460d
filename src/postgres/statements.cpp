#include "postgres/statements.hpp"

#include "postgres/copy_text.hpp"
#include "postgres/schema.hpp"

#include <charconv>
#include <system_error>

namespace quorvel::postgres {

namespace {

// Bytes of COPY text sent per piece of a sample.
constexpr std::size_t copyPiece = std::size_t{1} << 20;

// Samples above this many rows are copied without the table's constraints.
constexpr std::size_t rebuildConstraintsAbove = 50000;

constexpr std::int64_t minMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::min().time_since_epoch()).count() + 1;
constexpr std::int64_t maxMicros =
    std::chrono::floor<std::chrono::microseconds>(base::Time::max().time_since_epoch()).count();

}  // namespace

std::int64_t MicrosOf(base::Time t) {
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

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

std::vector<std::optional<std::string>> FieldsOf(const models::Registration& r) {
    return {r.ID, r.RegisteredAt, r.Gender, r.Location, r.AbuseType, r.Status};
}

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
    const std::string ms = Text(std::int64_t{timeout.count() * 1000});
    const auto set = conn.Exec(local ? "SELECT set_config('statement_timeout', $1, true)"
                                     : "SELECT set_config('statement_timeout', $1, false)",
                               {ms}, deadline);
    if (!set)
        return set.error();
    return {};
}

base::Result<void> Listen(Connection& conn, Clock::time_point deadline) {
    if (auto listening = conn.Run("LISTEN " + std::string(changesChannel), deadline); !listening)
        return listening.error();
    return {};
}

base::Result<std::optional<Committed>> Commit(Connection& conn, Write write,
                                              const models::Registration& record,
                                              Clock::time_point deadline) {
    base::Result<Result> done = base::NewError("no statement");
    switch (write) {
        case Write::Create:
            done =
                conn.Exec("SELECT new_version, new_ord FROM quorvel_create($1, $2, $3, $4, $5, $6)",
                          FieldsOf(record), deadline);
            break;
        case Write::Replace:
            done = conn.Exec(
                "SELECT new_version, new_ord FROM quorvel_replace($1, $2, $3, $4, $5, $6)",
                FieldsOf(record), deadline);
            break;
        case Write::Delete:
            done = conn.Exec("SELECT new_version, new_ord FROM quorvel_delete($1)", {record.ID},
                             deadline);
            break;
    }
    if (!done)
        return done.error();
    if (!done->Get(0, 0))
        return std::optional<Committed>();  // no row with that id
    const auto version = done->Int(0, 0);
    const auto order = done->Int(0, 1);
    if (!version || !order)
        return base::NewError("the write gave no version");
    return std::optional<Committed>(
        Committed{.Version = static_cast<std::uint64_t>(*version), .Order = *order});
}

base::Result<void> CopySample(Connection& conn, std::string_view table, const store::Sample& sample,
                              Clock::time_point deadline) {
    const std::string name(table);
    const bool rebuild = sample.Rows().Size() > rebuildConstraintsAbove;
    const auto alter = [&](const std::string& sql) -> base::Result<void> {
        if (!rebuild)
            return {};
        if (auto altered = conn.Run(sql, deadline); !altered)
            return altered.error();
        return {};
    };
    if (auto dropped = alter("ALTER TABLE " + name + " DROP CONSTRAINT " + name + "_ord, " +
                             "DROP CONSTRAINT " + name + "_id");
        !dropped)
        return dropped.error();
    auto row = sample.Rows().begin();
    const auto end = sample.Rows().end();
    models::Registration record;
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
        base::Result<void> added = split;
        if (split && fields.size() == 7 && fields[0]) {
            std::int64_t order = 0;
            const std::string& ord = *fields[0];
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
            if (!read.FirstProblem)
                read.FirstProblem = added.error();
        }
        return {};
    };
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
    if (auto begun = conn.Run(begin, deadline); !begun)
        return begun.error();
    return SetStatementTimeout(conn, timeout, true, deadline);
}

}  // namespace quorvel::postgres
