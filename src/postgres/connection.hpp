#pragma once

// One libpq connection, used by one thread, with a deadline on everything it
// waits for: statements are sent without blocking and their results awaited
// with poll, so a database that stops answering costs at most the deadline.
//
//   auto conn = postgres::Connection::Open(url, 5s);
//   if (!conn) return conn.error();          // never names the password
//   auto rows = conn->Exec("SELECT version FROM quorvel_state", {}, deadline);

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace quorvel::postgres {

using Clock = std::chrono::steady_clock;

// The rows of one statement's result, as text; nullopt for SQL NULL.
class Result {
public:
    int Rows() const;

    std::optional<std::string_view> Get(int row, int column) const;

    // Get as a 64-bit integer; error when NULL or not a number.
    base::Result<std::int64_t> Int(int row, int column) const;

private:
    friend class Connection;

    explicit Result(pg_result* result);

    std::shared_ptr<pg_result> result;
};

class Connection {
public:
    // Connects to the database named by conninfo (a libpq URI or keyword
    // string), waiting at most timeout (for each host it names). Of several
    // hosts it takes the first that accepts writes, unless conninfo sets
    // target_session_attrs. Errors never hold conninfo, nor its password.
    static base::Result<Connection> Open(const std::string& conninfo, std::chrono::seconds timeout);

    // Whether conninfo reads as a libpq connection string; the error says
    // what is wrong without repeating it.
    static base::Result<void> Check(const std::string& conninfo);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Runs one statement with its parameters ($1, $2, ... in sql; nullopt is
    // NULL) and waits for its result until deadline.
    base::Result<Result> Exec(std::string_view sql,
                              const std::vector<std::optional<std::string>>& params,
                              Clock::time_point deadline);

    // Exec in two steps, so that the caller works while the server does:
    // Send sends the statement, and Receive waits for its result. Nothing
    // else may be sent in between.
    base::Result<void> Send(std::string_view sql,
                            const std::vector<std::optional<std::string>>& params,
                            Clock::time_point deadline);
    base::Result<Result> Receive(Clock::time_point deadline);

    // Runs statements without parameters, such as "BEGIN" or a schema script;
    // the result of the last one.
    base::Result<Result> Run(std::string_view sql, Clock::time_point deadline);

    // Runs COPY ... FROM STDIN, sending what fill appends to its buffer until
    // it answers false, in pieces.
    base::Result<void> CopyIn(std::string_view sql, const std::function<bool(std::string&)>& fill,
                              Clock::time_point deadline);

    // Runs COPY ... TO STDOUT, handing each line (without its line feed) to
    // take, which may stop the copy with an error.
    base::Result<void> CopyOut(std::string_view sql,
                               const std::function<base::Result<void>(std::string_view)>& take,
                               Clock::time_point deadline);

    // The socket to poll for notifications between statements.
    int Socket() const;

    // Reads what the server has sent; then the payloads of the notifications
    // that arrived, oldest first. Error when the connection is lost.
    base::Result<std::vector<std::string>> TakeNotifications();

    // Whether the connection still works, as far as libpq knows.
    bool Healthy() const;

private:
    explicit Connection(pg_conn* conn, std::string password);

    // Waits until the socket is readable (or writable) or deadline passes.
    base::Result<void> wait(bool forWrite, Clock::time_point deadline);

    // Sends what libpq still buffers.
    base::Result<void> flush(Clock::time_point deadline);

    // The next result of the statement sent; nullptr once there are no more.
    base::Result<pg_result*> next(Clock::time_point deadline);

    // Collects the results of the statement sent; the last one, or the
    // first error.
    base::Result<Result> finish(Clock::time_point deadline);

    // Sends sql, a COPY, and waits until the server is ready to copy (status
    // is libpq's PGRES_COPY_IN or PGRES_COPY_OUT).
    base::Result<void> startCopy(std::string_view sql, int status, Clock::time_point deadline);

    // Moves the notifications libpq has read into pending.
    void keepNotifications();

    // What the server said of a statement that failed.
    base::Error serverError(const pg_result* result) const;

    // The libpq error text of the connection, with the password blanked.
    base::Error failure(std::string_view what) const;

    std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn;
    std::string password;              // only for blanking it out of error texts
    std::vector<std::string> pending;  // notifications read while awaiting results
    bool broken = false;               // a wait timed out: the state of the protocol is unknown
};

}  // namespace quorvel::postgres
