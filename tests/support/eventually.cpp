/*
 * Polls a condition on the calling thread until it holds or a steady-clock deadline passes.
 */
#include "support/eventually.hpp"

#include <chrono>
#include <thread>

namespace quorvel::support {

using namespace std::chrono_literals;

bool Within(std::chrono::milliseconds bound, const std::function<bool()>& done,
            std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(every);
    }
    // One last check covers the final sleep, and makes a zero bound ask once.
    return done();
}

bool Eventually(const std::function<bool()>& done) {
    return Within(20s, done);
}

}  // namespace quorvel::support
