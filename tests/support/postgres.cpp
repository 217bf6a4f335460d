/*
 * Runs a private PostgreSQL server for tests, in a locked directory under /tmp that holds its
 * data, its socket and its log. The constructor picks an account, clears what dead processes left,
 * runs initdb and calls Start; Stop and Start can then alternate on the same data. Both programs
 * are launched by spawn and watched by waitUntil, and their output goes to the one log that
 * start-up errors quote. SharedPostgres keeps one server for the whole process, on which
 * NewDatabase gives each caller a database of its own.
 */
#include "support/postgres.hpp"

#include "support/owned_dirs.hpp"
#include "support/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view debianBinDir = "/usr/lib/postgresql/15/bin";
constexpr std::string_view dirPrefix = "quorvel-pg-";
constexpr auto initdbTimeout = 60s;
constexpr auto startTimeout = 60s;
constexpr auto stopTimeout = 30s;

bool hasServerPrograms(const std::string& dir) {
    return !dir.empty() && ::access((dir + "/initdb").c_str(), X_OK) == 0 &&
           ::access((dir + "/postgres").c_str(), X_OK) == 0;
}

// The first directory of the PATH holding an executable name, or empty.
std::string findOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0)
            return dir;
    }
    return "";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// What a child may run as: the test process itself, or a given account.
struct RunAs {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts argv[0] as a child in workDir, as runAs, with a clean environment, its output appended
// to logPath and none of the test process's other descriptors (sockets of other tests' servers,
// client connections). The child gets SIGQUIT, the server's immediate shutdown, when the thread
// that started it ends, so a test process that dies takes the server with it.
pid_t spawn(std::vector<std::string> argvText, const std::string& workDir,
            const std::string& logPath, const RunAs& runAs) {
    // Opened by the parent, so the child needs no right to the file after its switch of account.
    // Appending keeps initdb's output ahead of the server's in the same log.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        throw std::runtime_error("cannot open " + logPath + ": " + std::strerror(errno));
    std::vector<std::string> envText{"LC_ALL=C", "PATH=/usr/bin:/bin"};
    // Built before the fork, since allocating memory in the child could deadlock on a lock that
    // another thread held.
    auto argv = ExecStrings(argvText);
    auto envp = ExecStrings(envText);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        const int devnull = ::open("/dev/null", O_RDONLY);
        // dup2 leaves close-on-exec off on the copies, so these three survive execve.
        if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0 || ::dup2(logFd, STDOUT_FILENO) < 0 ||
            ::dup2(logFd, STDERR_FILENO) < 0)
            _exit(126);
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 4096; ++fd)
                ::close(fd);
        }
        // The user id goes last: once root is given up, the process may no longer change its
        // groups.
        if (runAs.switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(runAs.gid) != 0 ||
                                 ::setuid(runAs.uid) != 0)) {
            constexpr std::string_view message = "cannot switch to the server's account\n";
            (void)!::write(STDERR_FILENO, message.data(), message.size());
            _exit(126);
        }
        // Set after the switch of account, which clears it; the parent may have ended before.
        if (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)
            _exit(126);
        if (::chdir(workDir.c_str()) != 0)
            _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        constexpr std::string_view message = "cannot run the server program\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
        _exit(127);
    }
    ::close(logFd);
    return pid;
}

// The child's exit status once it has ended (-1 when a signal ended it), or nullopt when it
// still runs at the deadline.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        // Asked before the clock, so a deadline of now means one look without waiting, as Start
        // uses it.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno == ECHILD)
            return -1;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Ends the child with sig, then harder signals if it will not go, and reaps it.
void endChild(pid_t pid, int sig, std::chrono::seconds timeout) {
    ::kill(pid, sig);
    // For a server ended by Stop this means up to 30 s for SIGINT, 10 s more for SIGQUIT, then
    // SIGKILL, whose wait has no limit because that signal cannot be caught.
    if (waitUntil(pid, Clock::now() + timeout))
        return;
    ::kill(pid, SIGQUIT);
    if (waitUntil(pid, Clock::now() + 10s))
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Removes the directories that servers of test processes now dead left under /tmp; the log file
// appears only once the test process holds the directory's lock.
void removeAbandoned() {
    RemoveAbandoned(dirPrefix, "server.log");
}

struct ConnectionCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};

struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

// Tries the fixed directory, then what pg_config reports, then the directory of the PATH that
// holds initdb; "" means that none of them has both programs.
std::string FindPostgresBinDir() {
    if (hasServerPrograms(std::string(debianBinDir)))
        return std::string(debianBinDir);
    if (const std::string dir = findOnPath("pg_config"); !dir.empty()) {
        const char* path = std::getenv("PATH");
        const auto got = RunProcess(dir + "/pg_config", {"--bindir"},
                                    {std::string("PATH=") + (path != nullptr ? path : "")}, 10s);
        if (const std::string bin = trimmed(got.Stdout);
            got.ExitCode == 0 && hasServerPrograms(bin))
            return bin;
    }
    if (const std::string dir = findOnPath("initdb"); hasServerPrograms(dir))
        return dir;
    return "";
}

PostgresServer::PostgresServer(std::string programs)
    : binDir(std::move(programs))
    , owner(::getpid()) {
    if (::geteuid() == 0) {
        std::optional<Account> account = LookUpAccount("postgres");
        // An account with uid 0 is as useless as none, since the server would still run as root.
        if (!account || account->uid == 0)
            account = LookUpAccount("nobody");
        if (!account || account->uid == 0)
            throw std::runtime_error(
                "the server refuses to run as root, and there is neither a postgres nor a nobody "
                "account to run it as");
        runUID = account->uid;
        runGID = account->gid;
        switchUser = true;
    }

    removeAbandoned();
    std::string pattern = "/tmp/" + std::string(dirPrefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("cannot make a directory under /tmp: ") +
                                 std::strerror(errno));
    dir = pattern;
    try {
        // The lock lasts as long as this descriptor, and it is taken before spawn creates
        // server.log, the marker removeAbandoned looks for: no other test process can mistake the
        // new directory for an abandoned one.
        lockFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir + ": " + std::strerror(errno));
        // initdb and the server must create files here as the other account, while mkdtemp made
        // the directory for root alone.
        if (switchUser && ::chown(dir.c_str(), runUID, runGID) != 0)
            throw std::runtime_error("cannot hand " + dir +
                                     " to the server's account: " + std::strerror(errno));
        const pid_t initdb = spawn(
            {binDir + "/initdb", "--pgdata=" + dir + "/data", "--username=" + user, "--auth=trust",
             "--encoding=UTF8", "--no-locale", "--no-sync", "--no-instructions"},
            dir, dir + "/server.log", {switchUser, runUID, runGID});
        const auto status = waitUntil(initdb, Clock::now() + initdbTimeout);
        if (!status)
            endChild(initdb, SIGKILL, 1s);
        // A time-out leaves status empty, which also differs from 0, so it throws here just as an
        // exit status of 1 or the -1 of a signal does.
        if (status != 0)
            throw std::runtime_error("initdb failed:\n" + log());
        Start();
    } catch (...) {
        // The destructor does not run when the constructor throws, so the directory and the lock
        // are given up here.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (lockFd >= 0)
            ::close(lockFd);
        throw;
    }
}

PostgresServer::~PostgresServer() {
    // A forked copy of the test process holds this object too, and must not stop the server or
    // delete its files.
    if (::getpid() != owner)
        return;
    Stop();
    std::error_code ignored;
    // Done while the lock is still held, so no other process starts removing the directory too.
    std::filesystem::remove_all(dir, ignored);
    ::close(lockFd);
}

std::string PostgresServer::connectionString(std::string_view database) const {
    return "host=" + dir + " port=" + std::to_string(port) + " dbname=" + std::string(database) +
           " user=" + user;
}

std::string PostgresServer::log() const {
    std::ifstream in(dir + "/server.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string PostgresServer::NewDatabase() {
    // The count goes up even when the creation fails, so the next call tries another name.
    const std::string name = "test_" + std::to_string(++databases);
    std::unique_ptr<PGconn, ConnectionCloser> conn(
        PQconnectdb(connectionString("postgres").c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect to the test server: " +
                                 std::string(PQerrorMessage(conn.get())));
    const std::unique_ptr<PGresult, ResultClearer> result(
        PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error("cannot create database " + name + ": " +
                                 std::string(PQresultErrorMessage(result.get())));
    return connectionString(name);
}

void PostgresServer::Stop() {
    if (pid < 0 || ::getpid() != owner)
        return;
    // SIGINT is the fast shutdown: sessions end, the data is written out, the server exits.
    endChild(pid, SIGINT, stopTimeout);
    // Tells Start that it may launch again, and keeps a later Stop from signalling a reused
    // process id.
    pid = -1;
}

// Does nothing while pid is set. The server lives no longer than the thread that calls this,
// because spawn ties its SIGQUIT to that thread.
void PostgresServer::Start() {
    if (pid >= 0)
        return;
    // The empty listen_addresses turns TCP off and -k puts the socket in dir, so servers can share
    // a port number as long as their directories differ.
    pid = spawn({binDir + "/postgres", "-D", dir + "/data", "-k", dir, "-p", std::to_string(port),
                 "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                 "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=50"},
                dir, dir + "/server.log", {switchUser, runUID, runGID});
    const std::string target = connectionString("postgres");
    const auto deadline = Clock::now() + startTimeout;
    while (PQping(target.c_str()) != PQPING_OK) {
        if (const auto status = waitUntil(pid, Clock::now()); status) {
            // Already reaped by waitUntil, so no signal may go to this id again.
            pid = -1;
            throw std::runtime_error("the server exited with status " + std::to_string(*status) +
                                     " at start:\n" + log());
        }
        if (Clock::now() >= deadline) {
            endChild(pid, SIGQUIT, 10s);
            pid = -1;
            throw std::runtime_error("the server did not accept connections within a minute:\n" +
                                     log());
        }
        std::this_thread::sleep_for(10ms);
    }
}

PostgresServer* SharedPostgres() {
    static std::mutex mu;
    static std::unique_ptr<PostgresServer> server;  // its destructor stops it at exit
    static std::string failure;
    const std::lock_guard lock(mu);
    if (server) {
        // Brings the server back if a test stopped it; otherwise nothing happens.
        server->Start();
        return server.get();
    }
    // A failed first start is remembered, so later calls fail at once instead of each waiting up
    // to a minute for initdb and another for the server.
    if (!failure.empty())
        throw std::runtime_error(failure);
    const std::string binDir = FindPostgresBinDir();
    // nullptr says that no server programs were found, as opposed to the exception for a server
    // that does not start; a later call searches again.
    if (binDir.empty())
        return nullptr;
    try {
        server = std::make_unique<PostgresServer>(binDir);
    } catch (const std::exception& e) {
        failure = e.what();
        throw;
    }
    return server.get();
}

}  // namespace quorvel::support
