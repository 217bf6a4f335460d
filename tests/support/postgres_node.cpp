/*
 * Builds throwaway PostgreSQL clusters by running initdb or pg_basebackup and then pg_ctl as child
 * programs; libpq is used only for SQL. Both constructors take the same path: makeDirectory, fill
 * the data directory, configure, Start, with discard undoing what was done when a step throws.
 * Every program goes through runIn, which puts the namespace and the account switch in front of
 * the command. The running flag, not the server's actual state, decides whether Start and Stop
 * act.
 */
#include "support/postgres_node.hpp"

#include "support/netns.hpp"
#include "support/owned_dirs.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quorvel::support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view dirPrefix = "quorvel-pgnode-";
// Longer than the 60 seconds pg_ctl is told to wait, so pg_ctl gives up first and can report why.
constexpr auto programTimeout = 120s;
constexpr auto streamingTimeout = 60s;

// The account the servers run as under root: postgres, or nobody where there is none.
Account serverAccount() {
    for (const char* name : {"postgres", "nobody"}) {
        if (const auto found = LookUpAccount(name); found && found->uid != 0)
            return *found;
    }
    throw std::runtime_error(
        "the server refuses to run as root, and there is neither a postgres nor a nobody account "
        "to run it as");
}

// The words that run a program as the server's account when put before it.
std::vector<std::string> asServer() {
    if (::geteuid() != 0)
        return {};
    const Account a = serverAccount();
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(a.uid),
            "--regid=" + std::to_string(a.gid), "--clear-groups", "--"};
}

// Builds the command from the outside in: namespace, then setpriv, then the program. Entering a
// namespace takes root's rights, so it has to come before the account switch. The first word
// becomes the program: command's own for a plain user without a namespace, /usr/bin/setpriv for
// root without one.
ProcessResult runIn(const std::string& netns, const std::vector<std::string>& command) {
    std::vector<std::string> words =
        netns.empty() ? std::vector<std::string>{} : InNamespace(netns);
    const auto as = asServer();
    words.insert(words.end(), as.begin(), as.end());
    words.insert(words.end(), command.begin(), command.end());
    const std::string program = words.front();
    words.erase(words.begin());
    return RunProcess(program, words, {"LC_ALL=C", "PATH=/usr/bin:/bin"}, programTimeout);
}

// The one value sql selects on the server of conninfo; "" when it cannot tell.
std::string scalar(const std::string& conninfo, const std::string& sql) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::string value;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
    }
    PQfinish(conn);
    return value;
}

// Removes the directories that nodes of test processes now dead left under /tmp, stopping the
// servers still running in them; the owner file appears only once the node holds the lock.
void removeAbandoned(const std::string& binDir) {
    RemoveAbandoned(dirPrefix, "owner", [&](const std::filesystem::path& dir) {
        std::error_code ec;
        // pg_ctl signals the process named in postmaster.pid, so this needs no namespace even when
        // the node ran in one.
        if (std::filesystem::exists(dir / "data" / "postmaster.pid", ec))
            (void)runIn("", {binDir + "/pg_ctl", "stop", "-m", "immediate", "-w", "-D",
                             (dir / "data").string()});
    });
}

// A server setting as a line of postgresql.conf.
std::string settingLine(const std::string& setting) {
    // Splits at the first '=', so the value may hold more of them; without one the value is empty.
    // Quotes are doubled: "a=it's" becomes a = 'it''s'.
    const auto at = setting.find('=');
    const std::string name = setting.substr(0, at);
    std::string value = at == std::string::npos ? "" : setting.substr(at + 1);
    std::string quoted;
    for (const char c : value)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return name + " = '" + quoted + "'\n";
}

}  // namespace

void PostgresNode::makeDirectory() {
    removeAbandoned(binDir);
    std::string pattern = "/tmp/" + std::string(dirPrefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("cannot make a directory under /tmp: ") +
                                 std::strerror(errno));
    dir = pattern;
    // A flock belongs to the open file description, which children share. O_CLOEXEC keeps the
    // server from inheriting it and so holding the lock after the test process has died.
    lockFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + dir + ": " + std::strerror(errno));
    std::ofstream(dir + "/owner") << ::getpid() << "\n";
    if (::geteuid() == 0) {
        const Account a = serverAccount();
        // mkdtemp makes the directory with mode 0700, so the server's account has to own it to
        // create its data there.
        if (::chown(dir.c_str(), a.uid, a.gid) != 0)
            throw std::runtime_error("cannot hand " + dir +
                                     " to the server's account: " + std::strerror(errno));
    }
}

PostgresNode::PostgresNode(std::string programs, NodeOptions settings)
    : binDir(std::move(programs))
    , options(std::move(settings)) {
    try {
        makeDirectory();
        mustRun("initdb", {"--pgdata=" + dir + "/data", "--username=" + user, "--auth=trust",
                           "--encoding=UTF8", "--no-locale", "--no-sync", "--no-instructions"});
        // initdb's own rules admit only the local socket and loopback addresses. Replication needs
        // a separate line because "all" as a database does not match replication connections.
        if (!options.ListenAddress.empty())
            std::ofstream(dir + "/data/pg_hba.conf", std::ios::app)
                << "host all all 0.0.0.0/0 trust\nhost replication all 0.0.0.0/0 trust\n";
        configure();
        Start();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cleanup is
        // called by hand.
        discard();
        throw;
    }
}

// The copy includes the primary's postgresql.conf, so synchronous_standby_names is emptied here.
// Otherwise a primary waiting for "standby" would pass that setting on, and after Promote the
// copy's commits would wait for a standby it does not have. The primary must be running, since
// pg_basebackup connects to it.
PostgresNode::PostgresNode(const PostgresNode& primary, const std::string& name)
    : binDir(primary.binDir)
    , options{.Settings = {"synchronous_standby_names="}, .Namespace = primary.options.Namespace} {
    try {
        makeDirectory();
        // --write-recovery-conf saves these connection settings for replication, which is how
        // application_name later shows up in the primary's pg_stat_replication, where Standby
        // looks for it.
        mustRun("pg_basebackup",
                {"--pgdata=" + dir + "/data", "--write-recovery-conf", "--wal-method=stream",
                 "--no-sync", "--checkpoint=fast",
                 "--dbname=host=" + primary.dir + " port=" + std::to_string(primary.port) +
                     " user=" + user + " application_name=" + name});
        configure();
        Start();
    } catch (...) {
        discard();
        throw;
    }
}

PostgresNode::~PostgresNode() {
    discard();
}

void PostgresNode::discard() {
    // The server has to be down before its files go, and the lock is released last, so the
    // directory stays marked as in use until it has been removed.
    Stop(true);
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
    if (lockFd >= 0)
        ::close(lockFd);
    lockFd = -1;
}

std::unique_ptr<PostgresNode> PostgresNode::Standby(const std::string& name) const {
    std::unique_ptr<PostgresNode> standby(new PostgresNode(*this, name));
    const auto deadline = Clock::now() + streamingTimeout;
    const std::string sql = "SELECT count(*) FROM pg_stat_replication WHERE application_name = '" +
                            name + "' AND state = 'streaming'";
    // A failed query gives "" and is simply tried again. The count must be exactly 1, so name has
    // to be unique among the primary's streaming standbys.
    while (scalar(ConnectionString("postgres"), sql) != "1") {
        if (Clock::now() >= deadline)
            throw std::runtime_error("the standby " + name + " does not stream:\n" +
                                     standby->log());
        std::this_thread::sleep_for(20ms);
    }
    return standby;
}

void PostgresNode::configure() {
    std::ofstream conf(dir + "/data/postgresql.conf", std::ios::app);
    // The last line for a setting wins, so these override initdb's or the copied primary's values,
    // and options.Settings, written afterwards, override these. ConnectionString relies on the
    // socket directory and port set here. Even with fsync=off the data outlives an immediate stop,
    // because the kernel still holds what the server wrote.
    const std::vector<std::string> common = {"unix_socket_directories=" + dir,
                                             "port=" + std::to_string(port),
                                             "listen_addresses=" + options.ListenAddress,
                                             "fsync=off",
                                             "full_page_writes=off",
                                             "shared_buffers=16MB",
                                             "max_connections=50"};
    for (const auto& s : common)
        conf << settingLine(s);
    for (const auto& s : options.Settings)
        conf << settingLine(s);
}

void PostgresNode::Start() {
    if (running)
        return;
    mustRun("pg_ctl", {"start", "--wait", "--timeout=60", "--pgdata=" + dir + "/data",
                       "--log=" + dir + "/server.log"});
    running = true;
}

void PostgresNode::Stop(bool immediate) {
    if (!running)
        return;
    (void)run("pg_ctl", {"stop", "--wait", "--timeout=60", "--pgdata=" + dir + "/data",
                         "--mode=" + std::string(immediate ? "immediate" : "fast")});
    running = false;
}

void PostgresNode::Promote() {
    // pg_ctl fails on a server that is stopped or not a standby, and mustRun turns that into an
    // exception.
    mustRun("pg_ctl", {"promote", "--wait", "--timeout=60", "--pgdata=" + dir + "/data"});
}

std::string PostgresNode::NewDatabase() {
    // Counting first means a failed attempt uses up its number; the first name is test_1.
    const std::string name = "test_" + std::to_string(++databases);
    PGconn* conn = PQconnectdb(ConnectionString("postgres").c_str());
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            error = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    if (!error.empty())
        throw std::runtime_error("cannot create database " + name + ": " + error);
    return name;
}

std::string PostgresNode::ConnectionString(std::string_view database) const {
    return "host=" + dir + " port=" + std::to_string(port) + " dbname=" + std::string(database) +
           " user=" + user;
}

ProcessResult PostgresNode::run(std::string_view program,
                                const std::vector<std::string>& args) const {
    std::vector<std::string> command{binDir + "/" + std::string(program)};
    command.insert(command.end(), args.begin(), args.end());
    return runIn(options.Namespace, command);
}

void PostgresNode::mustRun(std::string_view program, const std::vector<std::string>& args) const {
    const auto got = run(program, args);
    // A program killed by a signal or at the deadline has ExitCode -1, so it counts as failed too.
    if (got.ExitCode != 0)
        throw std::runtime_error(std::string(program) + " failed: " + got.Stdout + got.Stderr +
                                 "\n" + log());
}

std::string PostgresNode::log() const {
    // Before the first start there is no log file and this gives "", so mustRun can also use it
    // for initdb.
    std::ifstream in(dir + "/server.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvel::support
