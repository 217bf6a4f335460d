// The tests' own PostgreSQL server: an empty database per call, data kept across a stop and a
// start, and no process or directory left behind.

#include "support/postgres.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// One statement's outcome: the first value it returned, or why it failed (empty on success).
struct Outcome {
    std::string Value;
    std::string Error;
};

// A null result from PQexec reads as PGRES_FATAL_ERROR, so it takes the error path like a failed
// statement. The unique_ptr clears the result on return, after the value has been copied out of
// it.
Outcome exec(PGconn* conn, const std::string& sql) {
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return {.Error = PQerrorMessage(conn)};
    // CREATE and INSERT bring back no rows, so both fields stay empty and callers recognise
    // success by an empty Error.
    if (PQntuples(result.get()) == 0)
        return {};
    // Row 0, column 0 in text form, so a count arrives as "0" or "2". An SQL NULL would read as an
    // empty string.
    return {.Value = PQgetvalue(result.get(), 0, 0)};
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// A refused connection still yields an object that holds the error text, so callers check PQstatus
// before they use it.
Connection connect(const std::string& conninfo) {
    return Connection(PQconnectdb(conninfo.c_str()), &PQfinish);
}

// Opens a session for this one statement and closes it on return, so state seen by a later call
// has come through the server. A failed connection is reported in Error just like a failed
// statement.
Outcome run(const std::string& conninfo, const std::string& sql) {
    const auto conn = connect(conninfo);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return {.Error = PQerrorMessage(conn.get())};
    return exec(conn.get(), sql);
}

// A process as /proc shows it, told apart from a later one with the same pid by its start time.
struct ProcessIdentity {
    pid_t Pid = -1;
    // Kept as the text /proc gives, because it is passed on and compared for equality, not
    // computed with.
    std::string StartTime;
};

// The fields of /proc/<pid>/stat after the command name: state, parent, ..., start time (20th).
std::vector<std::string> statFields(pid_t pid) {
    // A process that is gone has no file to open, so line stays empty and the caller gets an empty
    // vector.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // one: "42 (a) b) S 1 42" gives fields[0] = "S" and fields[1] = "1".
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return {};
    std::istringstream rest(line.substr(nameEnd + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

std::optional<ProcessIdentity> identify(pid_t pid) {
    const auto fields = statFields(pid);
    if (fields.size() < 20)
        return std::nullopt;
    // The start time is field 22 of the whole line. With the pid and the name cut off it is the
    // 20th, at index 19.
    return ProcessIdentity{pid, fields[19]};
}

// A zombie (Z) or dead (X) entry has already ended, so it counts as not running even before it is
// reaped. A different start time means the pid now belongs to another process.
bool stillRuns(const ProcessIdentity& p) {
    const auto fields = statFields(p.Pid);
    return fields.size() >= 20 && fields[0] != "Z" && fields[0] != "X" && fields[19] == p.StartTime;
}

// The account a process runs as.
std::optional<uid_t> ownerOf(pid_t pid) {
    struct stat info = {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

// The server and the processes it has started (checkpointer, writers, launchers).
std::vector<ProcessIdentity> serverProcesses(pid_t postmaster) {
    std::vector<ProcessIdentity> found;
    if (auto self = identify(postmaster))
        found.push_back(*self);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries such as self and meminfo, and std::stoi would throw on those
        // names.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        const auto fields = statFields(pid);
        // fields[1] is the parent's pid, so this finds direct children only. A process that ends
        // between the listing and this read yields no fields and is passed over.
        if (fields.size() >= 20 && fields[1] == std::to_string(postmaster))
            found.push_back({pid, fields[19]});
    }
    return found;
}

// Waits until none of processes runs; those still running at the deadline.
std::vector<pid_t> waitForEnd(const std::vector<ProcessIdentity>& processes,
                              std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pid_t> running;
        for (const auto& p : processes) {
            if (stillRuns(p))
                running.push_back(p.Pid);
        }
        // Tested after a full pass, so even a timeout of 0s looks at each process once.
        if (running.empty() || std::chrono::steady_clock::now() >= deadline)
            return running;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(PostgresServer, NewDatabaseGivesEachCallAnEmptyDatabaseOfItsOwn) {
    support::PostgresServer* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    const std::string first = pg->NewDatabase();
    const std::string second = pg->NewDatabase();
    // Fatal, because the isolation checks below mean nothing if both strings name one database.
    ASSERT_NE(first, second);
    EXPECT_THAT(first, StartsWith("host=" + pg->Directory() +
                                  " port=" + std::to_string(pg->Port()) + " dbname="));
    EXPECT_THAT(first, EndsWith(" user=" + pg->User()));

    const std::string tables = "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'";
    // Only the public schema is counted, since a new database already has its system catalogs.
    EXPECT_EQ(run(first, tables).Value, "0");
    ASSERT_EQ(run(first, "CREATE TABLE notes (body text)").Error, "");
    ASSERT_EQ(run(first, "INSERT INTO notes VALUES ('first')").Error, "");
    EXPECT_EQ(run(first, "SELECT body FROM notes").Value, "first");

    // Asked again after first gained a table, so a shared database would show "1" here.
    EXPECT_EQ(run(second, tables).Value, "0");
    EXPECT_THAT(run(second, "SELECT body FROM notes").Error, HasSubstr("does not exist"));
    EXPECT_NE(run(first, "SELECT current_database()").Value,
              run(second, "SELECT current_database()").Value);
}

TEST(PostgresServer, KeepsTablesAcrossStopAndStartAndRefusesConnectionsInBetween) {
    support::PostgresServer* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    const std::string db = pg->NewDatabase();
    ASSERT_EQ(run(db, "CREATE TABLE kept (body text)").Error, "");
    ASSERT_EQ(run(db, "INSERT INTO kept VALUES ('written before the stop')").Error, "");
    // Left open across the stop to show that Stop() ends sessions instead of waiting for them to
    // finish.
    const auto session = connect(db);
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << PQerrorMessage(session.get());
    const std::string socket = pg->Directory() + "/.s.PGSQL." + std::to_string(pg->Port());
    ASSERT_TRUE(std::filesystem::exists(socket));

    pg->Stop();
    EXPECT_EQ(pg->Pid(), -1);
    EXPECT_FALSE(std::filesystem::exists(socket));
    // The error has to name this socket path, which ties the failure to this server being down.
    EXPECT_THAT(run(db, "SELECT 1").Error, HasSubstr(socket));
    // libpq notices the lost session when it is next used, so this statement must come before the
    // status check below.
    EXPECT_NE(exec(session.get(), "SELECT 1").Error, "");
    EXPECT_EQ(PQstatus(session.get()), CONNECTION_BAD);

    pg->Start();
    EXPECT_GT(pg->Pid(), 0);
    EXPECT_EQ(run(db, "SELECT body FROM kept").Value, "written before the stop");
    EXPECT_EQ(run(db, "INSERT INTO kept VALUES ('after')").Error, "");
    // One row from before the stop and one from after it.
    EXPECT_EQ(run(db, "SELECT count(*) FROM kept").Value, "2");
}

TEST(PostgresServer, DestructorStopsEveryServerProcessAndRemovesTheDirectory) {
    const std::string binDir = support::FindPostgresBinDir();
    if (binDir.empty())
        GTEST_SKIP() << support::PostgresMissing;
    // Declared outside the block so that they outlive the server and can be checked after its
    // destructor has run.
    std::string dir;
    std::vector<ProcessIdentity> processes;
    {
        support::PostgresServer pg(binDir);
        dir = pg.Directory();
        EXPECT_EQ(run(pg.NewDatabase(), "SELECT 1").Value, "1");
        // Has to be taken while the server runs: once it is gone, its children can no longer be
        // found through their parent pid.
        processes = serverProcesses(pg.Pid());
        ASSERT_GT(processes.size(), 1u) << "the server and its background processes";
        // The server refuses root, so under root it runs as an account of its own.
        const auto owner = ownerOf(pg.Pid());
        ASSERT_TRUE(owner);
        if (::geteuid() == 0)
            EXPECT_NE(*owner, 0u);
        else
            EXPECT_EQ(*owner, ::geteuid());
    }
    // No grace period: the destructor must not return before the processes have ended.
    EXPECT_EQ(waitForEnd(processes, 0s), std::vector<pid_t>{});
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PostgresServer, GoesDownWithATestProcessThatDiesAndTheNextServerRemovesItsDirectory) {
    const std::string binDir = support::FindPostgresBinDir();
    if (binDir.empty())
        GTEST_SKIP() << support::PostgresMissing;
    // The server, orphaned, comes to this process instead of init, which may never reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The dying test process: it starts a server, reports it, and ends without stopping it.
        ::close(report[0]);
        const auto send = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
        };
        // An exception must not leave this block, or the forked copy would carry on running the
        // test program. The catch turns it into a report and an exit.
        try {
            support::PostgresServer pg(binDir);
            // The report has the directory on its first line, then one "pid starttime" line per
            // process, which the parent parses below.
            std::string text = pg.Directory() + "\n";
            for (const auto& p : serverProcesses(pg.Pid()))
                text += std::to_string(p.Pid) + " " + p.StartTime + "\n";
            send(text);
            // Skips the destructor of pg, which would stop the server and remove the directory.
            _exit(0);
        } catch (const std::exception& e) {
            send(std::string("error: ") + e.what());
            _exit(1);
        }
    }
    ::close(report[1]);
    std::string text;
    char buf[4096];
    // Reads until the last copy of the write end is closed, which is why the parent closes its own
    // copy first.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    std::istringstream lines(text);
    std::string dir;
    std::getline(lines, dir);
    // A child that failed sends "error: ..." instead of a path, so it is caught here and its
    // message printed.
    ASSERT_THAT(dir, StartsWith("/tmp/")) << text;
    std::vector<ProcessIdentity> processes;
    for (ProcessIdentity p; lines >> p.Pid >> p.StartTime;)
        processes.push_back(p);
    EXPECT_GT(processes.size(), 1u) << text;
    // The server shuts down by itself after its parent's death, so it is given time. Zombies count
    // as ended, so this works before the reaping below.
    EXPECT_EQ(waitForEnd(processes, 30s), std::vector<pid_t>{});
    // As subreaper this process inherits the orphans and has to reap them. WNOHANG keeps a pid
    // that has not ended from blocking the test.
    for (const auto& p : processes)
        ::waitpid(p.Pid, &status, WNOHANG);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The directory is all that is left, and the next server made removes it.
    { support::PostgresServer next(binDir); }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace quorvel
