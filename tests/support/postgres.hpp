#pragma once

// A PostgreSQL server of a test binary's own: a fresh cluster in a new directory under /tmp,
// reachable only through a Unix socket in that directory, and trading durability for speed.
// Tests take empty databases from the one server the binary shares:
//
//     support::PostgresServer* pg = support::SharedPostgres();
//     if (pg == nullptr)
//         GTEST_SKIP() << support::PostgresMissing;
//     const std::string conninfo = pg->NewDatabase();
//
// The server refuses to run as root, so under root the cluster and the server's processes belong
// to the `postgres` system account, or to `nobody` where there is none. The server is a child of
// the test process and goes down with it, even when the test process dies without stopping it;
// the directory such a process leaves behind is removed by the next server made on the machine.

#include <atomic>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel::support {

// The folder holding initdb and postgres: /usr/lib/postgresql/15/bin, else the one that
// `pg_config --bindir` names, else the first on the PATH; empty when none holds both.
std::string FindPostgresBinDir();

// Why a test skips when FindPostgresBinDir() finds nothing.
inline constexpr std::string_view PostgresMissing =
    "the PostgreSQL server programs (initdb, postgres) are not installed; scripts/bootstrap "
    "installs them";

class PostgresServer {
public:
    // Removes what dead test processes left, makes the directory, runs initdb and starts the
    // server, with the programs of binDir. Throws std::runtime_error, with the programs' output,
    // when a step fails, leaving nothing behind.
    explicit PostgresServer(std::string binDir);

    // Stops the server if it runs and removes the directory with the data in it.
    ~PostgresServer();

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Creates an empty database under a name not used before and returns its connection string,
    // "host=<directory> port=<port> dbname=<name> user=<superuser>". Throws when that fails.
    std::string NewDatabase();

    // Shuts the server down fast, ending its sessions, and waits until it has exited; the data
    // stays. Does nothing when it is stopped already.
    void Stop();

    // Starts the server again on the same data, socket and port and waits until it accepts
    // connections. Does nothing when it runs. Throws, with the server's log, when it cannot start.
    void Start();

    // The server's process, or -1 while it is stopped.
    pid_t Pid() const { return pid; }

    // The directory holding the socket and the data.
    const std::string& Directory() const { return dir; }

    int Port() const { return port; }

    // The superuser that every connection string names.
    const std::string& User() const { return user; }

private:
    std::string connectionString(std::string_view database) const;
    std::string log() const;

    std::string binDir;
    std::string dir;
    std::string user = "postgres";
    int port = 5432;  // names the socket file only, so any port is free in a directory of our own
    uid_t runUID = 0;
    gid_t runGID = 0;
    bool switchUser = false;  // the server runs as runUID:runGID, not as the test process
    pid_t owner = -1;         // the process that made the server; a forked copy leaves it alone
    pid_t pid = -1;
    int lockFd = -1;  // held while the server's test process lives
    std::atomic<unsigned> databases = 0;
};

// The server shared by the tests of this binary: started at the first call, started again when a
// test left it stopped, and stopped, with its directory removed, when the binary exits. nullptr
// when FindPostgresBinDir() finds nothing; throws when the server cannot start. Call it from the
// test's own thread: the server stops when the thread that started it ends.
PostgresServer* SharedPostgres();

}  // namespace quorvel::support
