#include "base/process_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

TEST(ReadProcessStats, TellsWhatTheKernelKnowsOfThisProcess) {
    const auto before = ReadProcessStats();
    ASSERT_TRUE(before) << before.error().Message();
    EXPECT_GT(before->ResidentBytes, 0u);
    EXPECT_GE(before->OpenFiles, 3u) << "standard input, output and error";
    EXPECT_LE(before->OpenFiles, before->MaxFiles);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(before->MaxFiles, files.rlim_cur);
    // The test binary started a moment ago, not in the future.
    const auto now = std::chrono::system_clock::now();
    EXPECT_LE(before->Started, now + 1s);
    EXPECT_GT(before->Started, now - 10min);

    // Descriptors opened are counted, and CPU time only grows.
    std::vector<int> opened;
    for (int i = 0; i < 3; ++i) {
        opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(opened.back(), 0);
    }
    // 50 ms of this process's own CPU time, however busy the machine is.
    const auto cpu = [] {
        timespec used{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    };
    const auto until = cpu() + 50ms;
    while (cpu() < until) {
    }
    const auto after = ReadProcessStats();
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->OpenFiles, before->OpenFiles + 3);
    EXPECT_GT(after->CPUSeconds, before->CPUSeconds);
    // The start is kept in clock ticks; each read reckons it from the clocks anew.
    EXPECT_LT(std::chrono::abs(after->Started - before->Started), 20ms);
    for (const int fd : opened)
        ::close(fd);
}

}  // namespace
}  // namespace quorvel::base
