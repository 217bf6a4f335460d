#pragma once

// A proxy between a database client and the test's PostgreSQL server, on a Unix socket in a
// directory of its own, that can cut a connection at the worst moment: after the client's next
// query has reached the server, before (or without) its answer reaching the client. A client
// reaches it with "host=<Directory()> port=<Port()>" in its connection string.
//
//     support::CutProxy proxy(server->Directory(), server->Port());
//     proxy.Arm(support::CutProxy::Cut::BeforeAnswer);
//     ...  // the next query commits, and its sender never hears so
//     ASSERT_TRUE(proxy.Fired());

#include <atomic>
#include <string>
#include <thread>

namespace quorvel::support {

class CutProxy {
public:
    // What an armed proxy does to the connection whose client sends next.
    enum class Cut {
        AfterQuery,    // forwards those bytes, then closes both sides at once
        BeforeAnswer,  // forwards them, and closes both sides when the server first answers
        HoldAnswer,    // forwards them, and keeps every later byte of the server from the client
    };

    // Listens on <new directory>/.s.PGSQL.<port> and forwards each connection to
    // <serverDirectory>/.s.PGSQL.<port>. Throws std::runtime_error when it cannot listen.
    CutProxy(const std::string& serverDirectory, int port);

    // Closes every connection and removes the directory.
    ~CutProxy();

    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    const std::string& Directory() const { return dir; }

    int Port() const { return port; }

    // Arms the proxy for one cut; the connection whose client sends next is the one cut.
    void Arm(Cut how);

    // Whether the cut armed last has been made (for HoldAnswer: the server's first held byte
    // has come).
    bool Fired() const { return fired.load(); }

    // Closes every connection, held ones too.
    void CloseAll();

private:
    void run();

    std::string dir;
    std::string target;
    int port = 0;
    int listener = -1;
    int wake[2] = {-1, -1};  // a pipe: Arm and CloseAll wake the thread, the destructor stops it
    std::atomic<int> armed{-1};  // a Cut, or -1
    std::atomic<bool> fired{false};
    std::atomic<bool> closeAll{false};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace quorvel::support
