#include "http/server.hpp"
#include "support/client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::http {
namespace {

using support::Connection;

// Holds the handlers that pass it until the test opens it, and tells the
// test when they have arrived. Every wait ends after the client's time-out,
// so that a failing test ends instead of hanging.
class Gate {
public:
    // Reports the arrival first and then waits, so that Arrived can see handlers that are still
    // held. wait_for gives up mu while it sleeps, which lets further handlers in and lets the test
    // call Open. Handlers and test share one condition variable, so notify_all is needed:
    // notify_one could wake another handler instead of the test.
    void Pass() {
        std::unique_lock lock(mu);
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, support::ClientTimeout, [&] { return open; });
    }

    // Whether n handlers have arrived in time.
    bool Arrived(int n) {
        std::unique_lock lock(mu);
        // Returns at once if n handlers have already arrived, and gives false if the count is
        // still short when the time is up.
        return changed.wait_for(lock, support::ClientTimeout, [&] { return arrived >= n; });
    }

    // The gate is not closed again, so handlers that come later pass without waiting.
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mu;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};

// What the handlers did, in order, and on which thread.
class Journal {
public:
    struct Entry {
        std::string What;
        std::thread::id Thread;
    };

    void Add(std::string what) {
        std::lock_guard lock(mu);
        entries.push_back({std::move(what), std::this_thread::get_id()});
    }

    // Hands out a copy, so that the test can read it without the lock while handlers go on adding.
    std::vector<Entry> Entries() {
        std::lock_guard lock(mu);
        return entries;
    }

    // Leaves the locking to Entries: a std::mutex must not be locked twice by the same thread.
    std::vector<std::string> Whats() {
        std::vector<std::string> whats;
        for (const auto& e : Entries())
            whats.push_back(e.What);
        return whats;
    }

private:
    std::mutex mu;
    std::vector<Entry> entries;
};

bool startsWithWait(const Request& r) {
    return r.Path.starts_with("/wait");
}

std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(ServerBlocking, AWaitingHandlerHoldsUpNoOtherConnectionOfItsLoop) {
    // Both are declared before the server so that they outlive it; its handlers hold references to
    // them.
    Gate gate;
    Journal journal;
    // With a single loop, a handler waiting on it would hold up /quick as well. An answer to
    // /quick while both /wait handlers are held therefore shows that they run elsewhere.
    support::TestServer server({.Handler =
                                    [&](ResponseWriter& w, const Request& r) {
                                        journal.Add(r.Path);
                                        if (r.Path == "/wait")
                                            gate.Pass();
                                        w.Write(r.Path);
                                    },
                                .Blocking = startsWithWait,
                                .Loops = 1});
    // Two at once: the pool runs more than one handler at a time.
    Connection first(server.Port());
    Connection second(server.Port());
    first.WriteRaw(get("/wait"));
    second.WriteRaw(get("/wait"));
    // Besides proving that two handlers run at once, this fixes the journal's order: both /wait
    // entries are in before /quick is sent.
    ASSERT_TRUE(gate.Arrived(2));

    const auto quick = support::Do(server.Port(), {.Target = "/quick"});
    EXPECT_EQ(quick.Status, 200) << quick.Error;
    EXPECT_EQ(quick.Body, "/quick");

    gate.Open();
    for (auto* c : {&first, &second}) {
        const auto waited = c->Read();
        EXPECT_EQ(waited.Status, 200) << waited.Error;
        EXPECT_EQ(waited.Body, "/wait");
        // The connection reads on once its answer is back.
        const auto after = c->Do({.Target = "/after"});
        EXPECT_EQ(after.Status, 200) << after.Error;
        EXPECT_EQ(after.Body, "/after");
    }
    // Two waits, one /quick and one /after for each of the two connections make five.
    const auto entries = journal.Entries();
    ASSERT_EQ(entries.size(), 5u);
    const auto loopThread = entries[2].Thread;  // "/quick"
    EXPECT_NE(entries[0].Thread, loopThread);
    EXPECT_NE(entries[1].Thread, loopThread);
    EXPECT_EQ(entries[3].Thread, loopThread);  // "/after", not blocking
}

TEST(ServerBlocking, AnswersPipelinedRequestsInOrder) {
    Gate gate;
    Journal journal;
    support::TestServer server({.Handler =
                                    [&](ResponseWriter& w, const Request& r) {
                                        journal.Add(r.Path);
                                        if (r.Path == "/wait/1")
                                            gate.Pass();
                                        w.Write(r.Body.empty() ? r.Path : r.Body);
                                        journal.Add(r.Path + " done");
                                    },
                                .Blocking = startsWithWait,
                                .Loops = 1});
    Connection c(server.Port());
    // Sent together, so the second and third requests are already on their way while the first is
    // held. The last one carries a body, which its handler echoes, and asks for the connection to
    // be closed, so that ReadUntilClosed below has an end to wait for.
    c.WriteRaw(get("/wait/1") + get("/quick") +
               "POST /wait/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n"
               "Connection: close\r\n\r\npayload");
    ASSERT_TRUE(gate.Arrived(1));
    gate.Open();
    for (const std::string_view want : {"/wait/1", "/quick", "payload"}) {
        SCOPED_TRACE(want);
        const auto response = c.Read();
        EXPECT_EQ(response.Status, 200) << response.Error;
        EXPECT_EQ(response.Body, want);
    }
    const auto rest = c.ReadUntilClosed(support::ClientTimeout);
    EXPECT_TRUE(rest.Closed);
    EXPECT_EQ(rest.Bytes, "");
    // Nothing else of the connection ran while a request was on a worker.
    const std::vector<std::string> want{"/wait/1",     "/wait/1 done", "/quick",
                                        "/quick done", "/wait/2",      "/wait/2 done"};
    EXPECT_EQ(journal.Whats(), want);
}

TEST(ServerBlocking, StopReturnsWhileAWorkerWaits) {
    Gate gate;
    Journal journal;
    // Declared outside the block so that both connections outlive the server and can show how it
    // closed them. They are optional because the port is not known until Listen has bound one:
    // port 0 lets the system choose.
    std::optional<Connection> running;
    std::optional<Connection> queued;
    {
        // One worker: the second request waits in the pool's queue, and is
        // dropped when the server stops.
        Server server({.Address = "127.0.0.1:0",
                       .Handler =
                           [&](ResponseWriter& w, const Request& r) {
                               journal.Add(r.Path);
                               gate.Pass();
                               w.Write(r.Path);
                           },
                       .Blocking = [](const Request&) { return true; },
                       .Workers = 1,
                       .Loops = 1});
        ASSERT_TRUE(server.Listen());
        // Serve runs until Stop is called, so it needs a thread of its own. The join below comes
        // back while the first handler is still held at the gate, which is the point of the test.
        std::thread serving([&] { (void)server.Serve(); });
        running.emplace(server.Port());
        running->WriteRaw(get("/running"));
        // Kept for later instead of asserted here: ASSERT_TRUE would return with the thread still
        // joinable, and destroying such a thread ends the program.
        const bool arrived = gate.Arrived(1);
        queued.emplace(server.Port());
        queued->WriteRaw(get("/queued"));
        server.Stop();
        serving.join();
        EXPECT_TRUE(arrived);
        // Has to come before the closing brace, where the server is destroyed and waits for the
        // held handler; otherwise that wait would last until the gate's time-out.
        gate.Open();
    }
    // The server waited for the running handler and closed both connections
    // without an answer; the queued request never reached its handler.
    for (auto* c : {&*running, &*queued}) {
        const auto got = c->ReadUntilClosed(support::ClientTimeout);
        EXPECT_TRUE(got.Closed);
        EXPECT_EQ(got.Bytes, "");
    }
    EXPECT_EQ(journal.Whats(), std::vector<std::string>{"/running"});
}

TEST(ServerBlocking, ExtraAddressesServeEveryRequestOnTheLoop) {
    Journal asked;
    const auto answer = [](std::string text) {
        return [text](ResponseWriter& w, const Request&) { w.Write(text); };
    };
    support::TestServer server({.Handler = answer("main"),
                                .Blocking =
                                    [&](const Request& r) {
                                        // Records which requests the server asks about. The
                                        // request to the extra address is missing from the journal
                                        // at the end, so Blocking was not consulted for it.
                                        asked.Add(r.Path);
                                        return true;
                                    },
                                .Loops = 1,
                                .Extra = {{.Address = "127.0.0.1:0", .Handler = answer("extra")}}});
    EXPECT_EQ(support::Do(server.ExtraPort(0), {.Target = "/x"}).Body, "extra");
    EXPECT_EQ(support::Do(server.Port(), {.Target = "/y"}).Body, "main");
    EXPECT_EQ(asked.Whats(), std::vector<std::string>{"/y"});
}

}  // namespace
}  // namespace quorvel::http
