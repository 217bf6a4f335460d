/*
 * Wraps a libpq connection so that waiting for a statement ends at its deadline. Statements are
 * queued with libpq's send calls, flush pushes the buffered bytes out, and next reads until a
 * whole result is there; both sleep in wait, the one place that polls. finish drains a statement's
 * results, which must happen before another is sent, and the copy calls move their data between
 * startCopy and finish. A wait that fails sets broken, and from then on Healthy answers false.
 * Notifications read along the way gather in pending until TakeNotifications hands them out.
 */
#include "postgres/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <libpq-fe.h>
#include <poll.h>

namespace quorvel::postgres {

namespace {

// How long to wait before the kernel checks that an idle server is still
// there, how often after, and how long sent data may stay unacknowledged: a
// database host that vanished without closing the connection (a network that
// drops every packet) is noticed within about three seconds, whether nothing
// is sent or a statement waits for its answer. The connection string may set
// its own.
constexpr const char* keepaliveIdle = "1";
constexpr const char* keepaliveInterval = "1";
// One idle second and two probes a second apart give up on a silent peer after 1 + 2 * 1 = 3
// seconds, in step with the 3000 ms allowed for unacknowledged data.
constexpr const char* keepaliveCount = "2";
constexpr const char* tcpUserTimeoutMs = "3000";

// Error text of libpq without its final line feed and with the password,
// should libpq ever echo it, blanked.
std::string cleaned(std::string text, const std::string& password) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (!password.empty()) {
        // The search goes on behind the three characters just put in. With the password "x", "ax"
        // becomes "axxx" and the next search starts at 4; starting at 1 again would find the new x
        // and never end.
        for (std::size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 3))
            text.replace(at, password.size(), "xxx");
    }
    // One log line: line feeds and tabs become single spaces.
    std::string line;
    for (const char c : text) {
        const char put = c == '\n' || c == '\t' ? ' ' : c;
        // A space is dropped when the line already ends in one, so "a\n\tb" comes out as "a b".
        if (!(put == ' ' && !line.empty() && line.back() == ' '))
            line += put;
    }
    return line;
}

// The password conninfo names, or "" when it names none or does not parse.
std::string passwordOf(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr)
        PQfreemem(error);
    if (options == nullptr)
        return {};
    std::string password;
    // The array ends with an entry whose keyword is null. A setting that conninfo leaves out has a
    // null val, hence the check before it is read.
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr)
            password = o->val;
    }
    PQconninfoFree(options);
    return password;
}

// Whether conninfo names more than one host (libpq's "host=a,b" form).
bool namesSeveralHosts(const std::string& conninfo) {
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr)
        return false;
    bool several = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const std::string_view keyword(o->keyword);
        // A comma in either setting is enough: "host=a,b" counts as several, "host=a" does not.
        if ((keyword == "host" || keyword == "hostaddr") && o->val != nullptr &&
            std::string_view(o->val).find(',') != std::string_view::npos)
            several = true;
    }
    PQconninfoFree(options);
    return several;
}

}  // namespace

// Takes ownership of r. Copies of a Result share it, and the last one calls PQclear, which accepts
// the null pointer of an empty Result.
Result::Result(pg_result* r)
    : result(r, PQclear) {}

int Result::Rows() const {
    return result ? PQntuples(result.get()) : 0;
}

// A row or column past the end gives nullopt just as NULL does, so callers may ask for row 0 of an
// empty result. The view points into libpq's memory and is valid only while a copy of this Result
// lives.
std::optional<std::string_view> Result::Get(int row, int column) const {
    if (!result || row >= PQntuples(result.get()) || column >= PQnfields(result.get()) ||
        PQgetisnull(result.get(), row, column))
        return std::nullopt;
    return std::string_view(PQgetvalue(result.get(), row, column),
                            static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

base::Result<std::int64_t> Result::Int(int row, int column) const {
    const auto text = Get(row, column);
    if (!text)
        return base::NewError("expected a number, found NULL");
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    // The whole field must be the number: "12a" stops before the end, an empty field has no
    // digits, and a value beyond 64 bits sets error. All three are refused.
    if (error != std::errc() || stop != end)
        return base::NewError("expected a number, found \"" + std::string(*text) + "\"");
    return value;
}

base::Result<void> Connection::Check(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr)
        PQfreemem(error);  // it may quote the string, password and all
    if (options == nullptr)
        return base::NewError("DATABASE_URL is not a libpq connection URI or keyword string");
    PQconninfoFree(options);
    return {};
}

base::Result<Connection> Connection::Open(const std::string& conninfo,
                                          std::chrono::seconds timeout) {
    if (auto valid = Check(conninfo); !valid)
        return valid.error();
    // libpq takes a connect_timeout of 0 as no limit at all, so anything below one second is
    // raised to 1.
    const std::string seconds = std::to_string(std::max<std::int64_t>(timeout.count(), 1));
    // Settings before dbname are defaults that the string itself may change.
    // Of several hosts, the one to use is the one that takes writes: a
    // standby that was not promoted, or not yet, is passed over.
    std::vector<const char*> keywords = {"connect_timeout",  "application_name",
                                         "keepalives_idle",  "keepalives_interval",
                                         "keepalives_count", "tcp_user_timeout"};
    std::vector<const char*> values = {seconds.c_str(),   "quorvel",      keepaliveIdle,
                                       keepaliveInterval, keepaliveCount, tcpUserTimeoutMs};
    if (namesSeveralHosts(conninfo)) {
        // Added before dbname like the other defaults, so a target_session_attrs in conninfo wins.
        // With a single host nothing is added, and a read-only server is accepted.
        keywords.push_back("target_session_attrs");
        values.push_back("read-write");
    }
    keywords.push_back("dbname");
    values.push_back(conninfo.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument, 1, makes libpq expand dbname as a full connection string instead of
    // taking it for a database name. This call blocks; the poll deadlines begin only with the
    // statements.
    pg_conn* raw = PQconnectdbParams(keywords.data(), values.data(), 1);
    // Wrapped before the checks, so that each return below closes raw, a failed connection
    // included: libpq hands back an object to be freed in that case too.
    Connection conn(raw, passwordOf(conninfo));
    if (raw == nullptr)
        return base::NewError("out of memory");
    if (PQstatus(raw) != CONNECTION_OK)
        return conn.failure("connect");
    // From here on libpq's send calls return instead of blocking when the socket is full. What
    // they could not send stays in its buffer, which is why each send is followed by flush.
    if (PQsetnonblocking(raw, 1) != 0)
        return conn.failure("connect");
    // Notices ("relation already exists, skipping") are the server's chatter,
    // not errors; libpq would print them on standard error.
    PQsetNoticeProcessor(
        raw, [](void*, const char*) {}, nullptr);
    return conn;
}

Connection::Connection(pg_conn* c, std::string pw)
    : conn(c, PQfinish)
    , password(std::move(pw)) {}

Connection::~Connection() = default;

base::Error Connection::serverError(const pg_result* result) const {
    // The severity and the message alone: libpq's full text adds the
    // statement and its context, many lines of SQL for one refusal.
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (severity == nullptr || primary == nullptr)
        return base::NewError(cleaned(PQresultErrorMessage(result), password));
    return base::NewError(cleaned(std::string(severity) + ":  " + primary, password));
}

// Copies libpq's text at once, as the next call on the connection may overwrite it. It leaves
// broken alone; Healthy learns of a lost connection from PQstatus.
base::Error Connection::failure(std::string_view what) const {
    std::string text(what);
    text += ": ";
    text += cleaned(conn ? PQerrorMessage(conn.get()) : "no connection", password);
    return base::NewError(std::move(text));
}

int Connection::Socket() const {
    return conn ? PQsocket(conn.get()) : -1;
}

// PQstatus alone is not enough: after a time-out the socket may still be up while an old answer is
// on its way, and the next statement would read that as its own.
bool Connection::Healthy() const {
    return conn && !broken && PQstatus(conn.get()) == CONNECTION_OK;
}

base::Result<void> Connection::wait(bool forWrite, Clock::time_point deadline) {
    for (;;) {
        // Computed anew in each round, so a signal that interrupts poll does not extend the wait.
        // The cast cuts fractions off: 0.4 ms left counts as 0 and is a time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // What the server still sends for the statement is unknown now.
            broken = true;
            return base::NewError("the database did not answer in time");
        }
        pollfd fd{.fd = Socket(), .events = static_cast<short>(forWrite ? POLLOUT : POLLIN)};
        const int ready =
            ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
        // An error or hang-up on the socket also makes poll return above 0. It counts as ready
        // here, and the libpq call that follows reports it.
        if (ready > 0)
            return {};
        if (ready < 0 && errno != EINTR) {
            broken = true;
            return base::NewError("poll failed");
        }
    }
}

base::Result<void> Connection::flush(Clock::time_point deadline) {
    for (;;) {
        // PQflush answers 0 when all is sent, 1 when the socket took only a part, and -1 on error;
        // only the 1 leads to a wait.
        const int left = PQflush(conn.get());
        if (left == 0)
            return {};
        if (left < 0)
            return failure("send");
        if (auto ready = wait(true, deadline); !ready)
            return ready.error();
    }
}

base::Result<pg_result*> Connection::next(Clock::time_point deadline) {
    for (;;) {
        // PQisBusy looks only at what was already read, so the input has to be consumed first.
        // PQgetResult is called once it will not block. The caller owns the result it gets and
        // must clear it, which finish and startCopy do by wrapping it in a Result.
        if (PQconsumeInput(conn.get()) == 0)
            return failure("receive");
        keepNotifications();
        if (!PQisBusy(conn.get()))
            return PQgetResult(conn.get());
        if (auto ready = wait(false, deadline); !ready)
            return ready.error();
    }
}

// Reads on until next yields nullptr, even after an error, because libpq takes no new statement
// while results are outstanding. With no result at all it returns an empty Result, whose Rows is
// 0.
base::Result<Result> Connection::finish(Clock::time_point deadline) {
    Result last(nullptr);
    std::optional<base::Error> error;
    for (;;) {
        auto got = next(deadline);
        if (!got)
            return got.error();
        if (*got == nullptr)
            break;
        Result result(*got);
        switch (PQresultStatus(*got)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
                last = std::move(result);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                // Only the copy calls start a copy, and they do not come here.
                broken = true;
                return base::NewError("unexpected copy");
            default:
                // Later errors are dropped: the first names the cause.
                if (!error)
                    error = serverError(*got);
                break;
        }
    }
    if (error)
        return *error;
    return last;
}

void Connection::keepNotifications() {
    // PQnotifies gives up ownership of each note, so it is freed once its payload is copied. next
    // calls this on every read, so notifications that arrive amid a statement are kept in order.
    while (PGnotify* note = PQnotifies(conn.get())) {
        pending.emplace_back(note->extra != nullptr ? note->extra : "");
        PQfreemem(note);
    }
}

base::Result<Result> Connection::Exec(std::string_view sql,
                                      const std::vector<std::optional<std::string>>& params,
                                      Clock::time_point deadline) {
    if (auto sent = Send(sql, params, deadline); !sent)
        return sent.error();
    return Receive(deadline);
}

base::Result<Result> Connection::Receive(Clock::time_point deadline) {
    return finish(deadline);
}

base::Result<void> Connection::Send(std::string_view sql,
                                    const std::vector<std::optional<std::string>>& params,
                                    Clock::time_point deadline) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers refer to the strings in params, which only need to live until the send call
    // returns: libpq copies them into its own buffer. A null pointer stands for SQL NULL.
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    const std::string text(sql);
    // The null arrays leave the parameter types to the server and mark the values as text; the
    // final 0 asks for text results, which Get and Int rely on.
    if (PQsendQueryParams(conn.get(), text.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0)
        return failure("send");
    return flush(deadline);
}

base::Result<Result> Connection::Run(std::string_view sql, Clock::time_point deadline) {
    const std::string text(sql);
    // Unlike the call in Send, PQsendQuery accepts several statements separated by semicolons, but
    // no parameters.
    if (PQsendQuery(conn.get(), text.c_str()) == 0)
        return failure("send");
    if (auto sent = flush(deadline); !sent)
        return sent.error();
    return finish(deadline);
}

// On success the connection is left in copy mode, and the caller must move the data and then call
// finish. On a refusal the results are drained here, so the connection can take the next
// statement.
base::Result<void> Connection::startCopy(std::string_view sql, int status,
                                         Clock::time_point deadline) {
    const std::string text(sql);
    if (PQsendQuery(conn.get(), text.c_str()) == 0)
        return failure("send");
    if (auto sent = flush(deadline); !sent)
        return sent.error();
    auto got = next(deadline);
    if (!got)
        return got.error();
    if (*got == nullptr) {
        broken = true;
        return base::NewError("no answer to a copy");
    }
    const Result result(*got);
    if (PQresultStatus(*got) != status) {
        auto error = serverError(*got);
        // The server's refusal is the error worth reporting, unless the connection broke while the
        // rest was read.
        if (auto rest = finish(deadline); !rest && !Healthy())
            return rest.error();
        return error;
    }
    return {};
}

base::Result<void> Connection::CopyIn(std::string_view sql,
                                      const std::function<bool(std::string&)>& fill,
                                      Clock::time_point deadline) {
    if (auto started = startCopy(sql, PGRES_COPY_IN, deadline); !started)
        return started.error();
    std::string buffer;
    bool more = true;
    while (more) {
        buffer.clear();
        // What fill appended is sent even when it answers false, so the last piece may come with
        // that answer. An empty buffer with true just asks again.
        more = fill(buffer);
        std::size_t sent = 0;
        while (sent < buffer.size()) {
            // At most 1 MiB at a time, which also keeps the length within int: a buffer of 2.5 MiB
            // goes out as 1, 1 and 0.5.
            const int n = static_cast<int>(std::min<std::size_t>(buffer.size() - sent, 1 << 20));
            const int put = PQputCopyData(conn.get(), buffer.data() + sent, n);
            if (put < 0)
                return failure("copy");
            // 0 means that nothing of this piece was queued, so sent stays and the same piece is
            // offered again.
            if (put == 0) {
                if (auto ready = wait(true, deadline); !ready)
                    return ready.error();
                continue;
            }
            sent += static_cast<std::size_t>(n);
            // Keeps libpq's buffer from growing to the whole copy.
            if (auto flushed = flush(deadline); !flushed)
                return flushed.error();
        }
    }
    for (;;) {
        // The null message ends the copy as a success; a text here would make the server fail it.
        // Like PQputCopyData it may answer 0 and has to be repeated.
        const int ended = PQputCopyEnd(conn.get(), nullptr);
        if (ended < 0)
            return failure("copy");
        if (ended > 0)
            break;
        if (auto ready = wait(true, deadline); !ready)
            return ready.error();
    }
    if (auto flushed = flush(deadline); !flushed)
        return flushed.error();
    // Only now does the server say whether it took the rows: a bad line or a violated constraint
    // shows up here.
    auto done = finish(deadline);
    if (!done)
        return done.error();
    return {};
}

base::Result<void> Connection::CopyOut(
    std::string_view sql, const std::function<base::Result<void>(std::string_view)>& take,
    Clock::time_point deadline) {
    if (auto started = startCopy(sql, PGRES_COPY_OUT, deadline); !started)
        return started.error();
    std::optional<base::Error> refused;
    for (;;) {
        char* line = nullptr;
        // With 1 as its last argument the call does not block: 0 means no whole line has arrived
        // yet, -1 that the copy is over, -2 an error.
        const int n = PQgetCopyData(conn.get(), &line, 1);
        if (n > 0) {
            // The view is valid only during take, since the line is freed right after; take has to
            // copy what it keeps.
            std::string_view text(line, static_cast<std::size_t>(n));
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            // After a refused line the rest is read and dropped, so that the
            // connection stays usable.
            if (!refused) {
                if (auto taken = take(text); !taken)
                    refused = taken.error();
            }
            PQfreemem(line);
            continue;
        }
        if (n == -1)
            break;
        if (n == -2)
            return failure("copy");
        if (auto ready = wait(false, deadline); !ready)
            return ready.error();
        if (PQconsumeInput(conn.get()) == 0)
            return failure("receive");
    }
    // An error of the server or the connection comes before the refusal of take, which is returned
    // only when the copy itself ended well.
    auto done = finish(deadline);
    if (!done)
        return done.error();
    if (refused)
        return *refused;
    return {};
}

// Does not wait: with nothing new the list may be empty. It also holds what next set aside while
// statements ran, and handing it out empties pending.
base::Result<std::vector<std::string>> Connection::TakeNotifications() {
    if (PQconsumeInput(conn.get()) == 0)
        return failure("receive");
    keepNotifications();
    return std::exchange(pending, {});
}

}  // namespace quorvel::postgres
