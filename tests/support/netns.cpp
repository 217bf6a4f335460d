#include "support/netns.hpp"

#include "support/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace quorvel::support {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view namePrefix = "quorvel-";
constexpr auto commandTimeout = 30s;

// The first of the usual system folders holding program, or "".
std::string findProgram(std::string_view program) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + std::string(program);
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// Runs program with args, throwing with its output when it fails.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    const auto got = RunProcess(program, args, {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                commandTimeout);
    if (got.ExitCode != 0) {
        std::string command = program;
        for (const auto& a : args)
            command += " " + a;
        throw std::runtime_error(command + " failed: " + got.Stdout + got.Stderr);
    }
    return got.Stdout;
}

// Ends the processes in namespace name, then removes it; quietly, for cleaning up.
void removeNamespace(const std::string& name) {
    const std::string ip = findProgram("ip");
    const auto pids = RunProcess(ip, {"netns", "pids", name}, {"LC_ALL=C"}, commandTimeout);
    std::istringstream each(pids.Stdout);
    for (pid_t pid = 0; each >> pid;) {
        if (pid > 1 && pid != ::getpid())
            ::kill(pid, SIGKILL);
    }
    (void)RunProcess(ip, {"netns", "delete", name}, {"LC_ALL=C"}, commandTimeout);
}

// Removes the namespaces of test processes now dead: each is named after its process.
void removeAbandoned() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(namePrefix))
            continue;
        const pid_t owner = std::atoi(name.c_str() + namePrefix.size());
        if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH))
            continue;
        removeNamespace(name);
    }
}

}  // namespace

std::vector<std::string> InNamespace(const std::string& name) {
    return {findProgram("ip"), "netns", "exec", name};
}

std::string NetworkNamespace::Missing() {
    if (::geteuid() != 0)
        return "making a network namespace takes root";
    if (findProgram("ip").empty() || findProgram("nft").empty())
        return "ip (iproute2) and nft (nftables) are not installed; scripts/bootstrap installs "
               "them";
    return "";
}

NetworkNamespace::NetworkNamespace() {
    if (const auto why = Missing(); !why.empty())
        throw std::runtime_error(why);
    removeAbandoned();
    const pid_t self = ::getpid();
    name = std::string(namePrefix) + std::to_string(self);
    // Interface names take 15 characters at most.
    const std::string outer = "qv" + std::to_string(self);
    // A /30 of the benchmarking range 198.18.0.0/15 per process, so that test processes
    // running at once do not share addresses.
    const unsigned slot = static_cast<unsigned>(self) % (1u << 15);
    const std::string net =
        "198." + std::to_string(18 + (slot >> 14)) + "." + std::to_string((slot >> 6) & 0xff) + ".";
    const unsigned host = (slot & 0x3f) * 4;
    const std::string outside = net + std::to_string(host + 1);
    inside = net + std::to_string(host + 2);
    const std::string ip = findProgram("ip");
    try {
        run(ip, {"netns", "add", name});
        run(ip, {"link", "add", outer, "type", "veth", "peer", "name", "qv0", "netns", name});
        run(ip, {"addr", "add", outside + "/30", "dev", outer});
        run(ip, {"link", "set", outer, "up"});
        run(ip, {"-n", name, "addr", "add", inside + "/30", "dev", "qv0"});
        run(ip, {"-n", name, "link", "set", "qv0", "up"});
        run(ip, {"-n", name, "link", "set", "lo", "up"});
    } catch (...) {
        removeNamespace(name);
        (void)RunProcess(ip, {"link", "delete", outer}, {"LC_ALL=C"}, commandTimeout);
        throw;
    }
}

NetworkNamespace::~NetworkNamespace() {
    // The veth pair goes with the namespace that holds one of its ends, the table with the
    // namespace it was made in.
    removeNamespace(name);
}

void NetworkNamespace::nft(const std::string& commands) const {
    auto args = InNamespace(name);
    const std::string ip = args.front();
    args.erase(args.begin());
    args.insert(args.end(), {findProgram("nft"), commands});
    run(ip, args);
}

void NetworkNamespace::Partition() {
    if (partitioned)
        return;
    nft("add table inet partition; "
        "add chain inet partition in { type filter hook input priority 0; policy drop; }; "
        "add chain inet partition out { type filter hook output priority 0; policy drop; }; "
        "add rule inet partition in iif lo accept; "
        "add rule inet partition out oif lo accept");
    partitioned = true;
}

void NetworkNamespace::Heal() {
    if (!partitioned)
        return;
    nft("delete table inet partition");
    partitioned = false;
}

}  // namespace quorvel::support
