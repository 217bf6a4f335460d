#pragma once

// PostgreSQL servers that a test stops hard, promotes to primary or cuts off from the network,
// which the one server a test binary shares (postgres.hpp) is not for: each is a cluster in a
// directory of its own under /tmp, run by pg_ctl, reachable through a Unix socket in that
// directory and, when asked, over TCP from a network namespace (netns.hpp):
//
//     support::PostgresNode primary(binDir, {.Settings = {"synchronous_standby_names=standby"}});
//     auto standby = primary.Standby("standby");   // streams from primary, which waits for it
//     primary.Stop(true);                          // immediate: no shutdown checkpoint
//     standby->Promote();
//
// Under root the servers run as the `postgres` account, as PostgresServer's do. A server
// outlives a test process that dies; the directory it leaves behind, and the server in it, are
// removed by the next node made on the machine.

#include "support/process.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::support {

struct NodeOptions {
    std::vector<std::string> Settings;  // server settings, "name=value"
    std::string Namespace;              // the network namespace to run in; "" for the test's own
    std::string ListenAddress;          // an address to take TCP connections on; "" for none
};

class PostgresNode {
public:
    // Removes what dead test processes left, makes the directory, runs initdb and starts the
    // server. Throws std::runtime_error, with the programs' output, when a step fails, leaving
    // nothing behind.
    PostgresNode(std::string binDir, NodeOptions options);

    // Stops the server at once if it runs and removes the directory.
    ~PostgresNode();

    PostgresNode(const PostgresNode&) = delete;
    PostgresNode& operator=(const PostgresNode&) = delete;

    // A streaming standby of this server, copied from it by pg_basebackup and known to it as
    // name (its application_name), started and streaming. Throws when that fails.
    std::unique_ptr<PostgresNode> Standby(const std::string& name) const;

    // Creates an empty database under a name not used before and returns the name.
    std::string NewDatabase();

    // "host=<directory> port=<port> dbname=<database> user=<superuser>".
    std::string ConnectionString(std::string_view database) const;

    // Stops the server and waits until it has exited: immediate ends it without a shutdown
    // checkpoint, as a crash would; else a fast shutdown. Does nothing when it is stopped.
    void Stop(bool immediate);

    // Starts the server again on its data and waits until it runs. Does nothing when it runs.
    // Throws, with the server's log, when it cannot start.
    void Start();

    // Makes a standby the primary, waiting until it accepts writes. Throws when that fails.
    void Promote();

    // The directory holding the socket; the host of a Unix-socket connection string.
    const std::string& Directory() const { return dir; }

    int Port() const { return port; }

private:
    // A node whose data pg_basebackup copies from primary, not yet started.
    PostgresNode(const PostgresNode& primary, const std::string& name);

    // Makes and locks the directory.
    void makeDirectory();

    // Stops the server at once if it runs and removes the directory, if any.
    void discard();

    // Appends the settings to the server's configuration, where they take precedence.
    void configure();

    // Runs a server program of binDir as the server's account, in its namespace.
    ProcessResult run(std::string_view program, const std::vector<std::string>& args) const;

    // run, throwing with the output and the server's log when the program fails.
    void mustRun(std::string_view program, const std::vector<std::string>& args) const;

    std::string log() const;

    std::string binDir;
    NodeOptions options;
    std::string dir;
    std::string user = "postgres";
    int port = 5432;  // names the socket file only, so any port is free in a directory of our own
    bool running = false;
    int lockFd = -1;  // held while the node's test process lives
    unsigned databases = 0;
};

}  // namespace quorvel::support
