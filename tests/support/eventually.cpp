#include "support/eventually.hpp"

#include <chrono>
#include <thread>

namespace quorvel::support {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

}  // namespace quorvel::support
