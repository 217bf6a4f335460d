#pragma once

// What the kernel says of this process, read from /proc/self when asked, for
// the process metrics every Prometheus user expects of a service.
//
//   auto stats = base::ReadProcessStats();
//   if (stats) use(stats->ResidentBytes, stats->OpenFiles);

#include "base/error.hpp"
#include "base/timefmt.hpp"

#include <cstdint>

namespace quorvel::base {

struct ProcessStats {
    double CPUSeconds = 0;            // user and system time of every thread, so far
    std::uint64_t ResidentBytes = 0;  // resident set size
    std::uint64_t OpenFiles = 0;      // open file descriptors
    std::uint64_t MaxFiles = 0;       // the soft limit on them
    Time Started{};                   // when the process started, by the wall clock
};

// Reads the process's statistics; allocates nothing. Error: /proc is not
// mounted, or says something this reader does not understand.
Result<ProcessStats> ReadProcessStats();

}  // namespace quorvel::base
