#include "base/process_stats.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace quorvel::base {

namespace {

// Fields of /proc/self/stat, counting from 1 as proc(5) does.
constexpr int utimeField = 14;
constexpr int stimeField = 15;
constexpr int starttimeField = 22;
constexpr int rssField = 24;

// Reads the whole of a small file into buffer; the bytes read, or -1.
ssize_t readSmallFile(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t used = 0;
    while (used < size) {
        const ssize_t got = ::read(fd, buffer + used, size - used);
        if (got < 0) {
            ::close(fd);
            return -1;
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return static_cast<ssize_t>(used);
}

// The open descriptors, the one that reads them left out; -1 when they
// cannot be listed.
std::int64_t countOpenFiles() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const int own = ::dirfd(dir);
    std::int64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec == std::errc() && end == name.data() + name.size() && fd != own)
            ++count;
    }
    ::closedir(dir);
    return count;
}

std::chrono::nanoseconds sinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
    // The line is a few hundred bytes; the command name, in parentheses,
    // may hold spaces and parentheses itself, so fields count from the last ')'.
    char line[1024];
    const ssize_t size = readSmallFile("/proc/self/stat", line, sizeof line);
    if (size <= 0)
        return NewError("cannot read /proc/self/stat");
    const std::string_view text(line, static_cast<std::size_t>(size));
    const auto name = text.rfind(')');
    if (name == std::string_view::npos)
        return NewError("/proc/self/stat is not understood");

    std::uint64_t fields[rssField + 1] = {};
    const char* at = text.data() + name + 1;
    const char* const end = text.data() + text.size();
    // Field 3, the state, is a letter; the numbers from field 4 on are read.
    for (int field = 3; field <= rssField; ++field) {
        while (at < end && *at == ' ')
            ++at;
        const char* start = at;
        while (at < end && *at != ' ' && *at != '\n')
            ++at;
        if (start == at)
            return NewError("/proc/self/stat is not understood");
        if (field == 3)
            continue;
        // rss is signed in the kernel; a negative one is read as none.
        if (*start == '-') {
            fields[field] = 0;
            continue;
        }
        const auto [stop, ec] = std::from_chars(start, at, fields[field]);
        if (ec != std::errc() || stop != at)
            return NewError("/proc/self/stat is not understood");
    }

    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::int64_t open = countOpenFiles();
    rlimit files{};
    if (ticks <= 0 || page <= 0 || open < 0 || ::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return NewError("cannot read the process's limits");

    // The start is kept in ticks since boot; the wall clock at boot is now
    // less the time since boot, as the kernel's own boot time is reckoned.
    const auto startedAfterBoot =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
            static_cast<double>(fields[starttimeField]) / static_cast<double>(ticks)));
    const Time bootedAt =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot());
    return ProcessStats{
        .CPUSeconds = static_cast<double>(fields[utimeField] + fields[stimeField]) /
                      static_cast<double>(ticks),
        .ResidentBytes = fields[rssField] * static_cast<std::uint64_t>(page),
        .OpenFiles = static_cast<std::uint64_t>(open),
        .MaxFiles = static_cast<std::uint64_t>(files.rlim_cur),
        .Started = bootedAt + std::chrono::duration_cast<Time::duration>(startedAfterBoot),
    };
}

}  // namespace quorvel::base
