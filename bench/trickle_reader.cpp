// Clients that read a large listing slowly while the service resets its rows, and what that
// costs the service in memory.
//
//     trickle_reader PORT PID READERS EVERY_MS RATE SECONDS [TARGET]
//
// Opens READERS connections to 127.0.0.1:PORT, one every EVERY_MS milliseconds, each asking
// GET TARGET (default /demo/registrations) and then taking at most RATE bytes a second with a
// 4 KB receive buffer. Meanwhile it asks GET /health every half second, which performs any due
// reset and tells when the last one took place, and samples the resident memory of process PID
// every 50 ms. Each reader stops when its answer is whole, when the service closes it, or
// SECONDS after the first reader started; with no readers, the run lasts SECONDS. Prints one line
// that bench/trickle-readers reads:
//   TRICKLE idle_mb=N peak_mb=N end_mb=N readers=N whole=N cut=N open=N resets=N seconds=N
//   alive=0|1 first_whole_seconds=N
// where whole counts answers read to their Content-Length, cut the connections the service
// closed before (or could not reach), open those still reading at the end, resets the distinct
// last_reset values /health gave after the start, and alive whether PID still ran at the end.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "trickle_reader: %s\n", why.c_str());
    std::exit(1);
}

int connectTo(unsigned short port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket: " + std::string(std::strerror(errno)));
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;  // the service has gone
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// The resident memory of pid in MB; -1 once it has gone.
long residentMB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
    }
    return -1;
}

enum class Outcome { whole, cut, open };

struct Reader {
    Outcome outcome = Outcome::open;
    double seconds = 0;  // until whole
};

// Reads one answer at rate bytes a second until whole, closed or until stop.
Reader readSlowly(unsigned short port, const std::string& target, std::size_t rate,
                  Clock::time_point stop) {
    const int fd = connectTo(port, 4096);
    const auto start = Clock::now();
    Reader result;
    if (fd < 0) {
        result.outcome = Outcome::cut;
        return result;
    }
    if (!sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n")) {
        ::close(fd);
        result.outcome = Outcome::cut;
        return result;
    }
    std::string head;
    std::size_t length = 0;
    bool inBody = false;
    std::size_t body = 0;
    std::vector<char> buffer(std::max<std::size_t>(rate, 1));
    // Takes rate bytes in each second, as they come within it.
    for (auto second = start; Clock::now() < stop; second += std::chrono::seconds(1)) {
        std::size_t taken = 0;
        while (taken < rate && Clock::now() < std::min(stop, second + std::chrono::seconds(1))) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(stop, second + std::chrono::seconds(1)) - Clock::now());
            pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer.data(), rate - taken, 0);
            if (n <= 0) {
                ::close(fd);
                result.outcome = Outcome::cut;
                return result;
            }
            taken += static_cast<std::size_t>(n);
            std::size_t used = 0;
            if (!inBody) {
                head.append(buffer.data(), static_cast<std::size_t>(n));
                const auto end = head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const auto field = head.find("Content-Length: ");
                length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
                body = head.size() - end - 4;
                inBody = true;
                used = static_cast<std::size_t>(n);
            }
            if (used == 0)
                body += static_cast<std::size_t>(n);
            if (inBody && body >= length) {
                ::close(fd);
                result.outcome = Outcome::whole;
                result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                return result;
            }
        }
        std::this_thread::sleep_until(std::min(stop, second + std::chrono::seconds(1)));
    }
    ::close(fd);
    return result;
}

// GET /health on a connection of its own; the last_reset value, or "" when there is none.
std::string lastReset(unsigned short port) {
    const int fd = connectTo(port, 0);
    if (fd < 0)
        return "";
    std::string got;
    if (sendAll(fd, "GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto at = got.find("\"last_reset\":\"");
    return at == std::string::npos ? "" : got.substr(at + 14, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7)
        fail("usage: trickle_reader PORT PID READERS EVERY_MS RATE SECONDS [TARGET]");
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int pid = std::atoi(argv[2]);
    const int readers = std::atoi(argv[3]);
    const auto every = std::chrono::milliseconds(std::atoi(argv[4]));
    const auto rate = static_cast<std::size_t>(std::atol(argv[5]));
    const auto seconds = std::chrono::seconds(std::atoi(argv[6]));
    const std::string target = argc > 7 ? argv[7] : "/demo/registrations";
    ::signal(SIGPIPE, SIG_IGN);

    const long idle = residentMB(pid);
    if (idle < 0)
        fail("no process " + std::to_string(pid));
    const auto start = Clock::now();
    const auto stop = start + seconds;
    std::atomic<long> peak{idle};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            const long now = residentMB(pid);
            if (now < 0)
                return;
            peak.store(std::max(peak.load(), now));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string first = lastReset(port);
    std::set<std::string> resets;
    std::thread health([&] {
        while (!done.load() && residentMB(pid) >= 0) {
            const std::string seen = lastReset(port);
            if (!seen.empty() && seen != first)
                resets.insert(seen);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    std::mutex mu;
    std::vector<Reader> results;
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        std::this_thread::sleep_until(start + i * every);
        threads.emplace_back([&] {
            const Reader r = readSlowly(port, target, rate, stop);
            std::lock_guard lock(mu);
            results.push_back(r);
        });
    }
    for (auto& t : threads)
        t.join();
    // Without readers the run watches the resets alone, for as long.
    if (readers == 0)
        std::this_thread::sleep_until(stop);
    done.store(true);
    sampler.join();
    health.join();
    // Whatever the readers let go has had a moment to be given back.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long end = residentMB(pid);
    int whole = 0, cut = 0, open = 0;
    double firstWhole = 0;
    for (const auto& r : results) {
        if (r.outcome == Outcome::whole) {
            firstWhole = whole == 0 ? r.seconds : std::min(firstWhole, r.seconds);
            ++whole;
        }
        cut += r.outcome == Outcome::cut;
        open += r.outcome == Outcome::open;
    }
    std::printf(
        "TRICKLE idle_mb=%ld peak_mb=%ld end_mb=%ld readers=%d whole=%d cut=%d open=%d resets=%zu "
        "seconds=%.0f alive=%d first_whole_seconds=%.1f\n",
        idle, peak.load(), end, readers, whole, cut, open, resets.size(),
        std::chrono::duration<double>(Clock::now() - start).count(), end >= 0 ? 1 : 0, firstWhole);
    return 0;
}
