#pragma once

// A network namespace of the test's own, joined to the test's namespace by a veth pair, that a
// test runs a server in and cuts off from the network at will:
//
//     if (const auto why = support::NetworkNamespace::Missing(); !why.empty())
//         GTEST_SKIP() << why;
//     support::NetworkNamespace ns;   // ns.Address() is its end of the pair
//     ns.Partition();                 // every packet in or out dropped, none answered
//     ns.Heal();
//
// The namespace is named after the test process, and everything in it (its end of the pair and
// with it the other end, its firewall table) goes with it; one left by a test process that died
// is removed, with the processes still in it, by the next namespace made on the machine. A
// process holds one at a time.

#include <string>
#include <vector>

namespace quorvel::support {

class NetworkNamespace {
public:
    // Why no namespace can be made here (not root, ip or nft missing); empty when one can.
    static std::string Missing();

    // Removes what dead test processes left, makes the namespace and the veth pair, and gives
    // the two ends addresses of a private range. Throws std::runtime_error, with the commands'
    // output, when a step fails, leaving nothing behind.
    NetworkNamespace();

    // Ends the processes still in the namespace and removes it, with all it holds.
    ~NetworkNamespace();

    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Drops every packet that enters or leaves the namespace, but those of its loopback, without
    // answering any: to whoever talks to it, the host has vanished. Throws when nft fails.
    void Partition();

    // Lets the packets through again. Throws when nft fails.
    void Heal();

    // The namespace, as `ip netns` names it.
    const std::string& Name() const { return name; }

    // The namespace's address, reachable from the test's namespace while not partitioned.
    const std::string& Address() const { return inside; }

private:
    // Runs nft with commands in the namespace; throws when it fails.
    void nft(const std::string& commands) const;

    std::string name;
    std::string inside;
    bool partitioned = false;
};

// The words that run a program in the namespace name when put before it: `ip netns exec name`.
std::vector<std::string> InNamespace(const std::string& name);

}  // namespace quorvel::support
