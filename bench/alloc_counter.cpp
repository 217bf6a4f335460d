// An LD_PRELOAD shim that counts heap allocations: every call of malloc, calloc, realloc,
// posix_memalign, aligned_alloc and memalign made anywhere in the process. operator new in
// libstdc++ allocates through malloc, so each new is counted there.
//
// With ALLOC_COUNT_FILE set, a background thread writes the running total as one decimal line to
// that file every 100 ms (written to a side file and renamed, so a reader never sees half a
// number). bench/bench-http reads it before and after a load run and divides by the requests.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <type_traits>
#include <unistd.h>

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using AlignedAllocFn = void* (*)(std::size_t, std::size_t);

std::atomic<std::uint64_t> allocations{0};

MallocFn realMalloc = nullptr;
CallocFn realCalloc = nullptr;
ReallocFn realRealloc = nullptr;
FreeFn realFree = nullptr;
PosixMemalignFn realPosixMemalign = nullptr;
AlignedAllocFn realAlignedAlloc = nullptr;
AlignedAllocFn realMemalign = nullptr;

std::atomic<bool> resolving{false};

// dlsym allocates (calloc for its error state) before the real functions are known, and other
// libraries' constructors may allocate before ours runs. Those few early blocks come from this
// buffer, each behind a header that holds its size, and are never given back.
constexpr std::size_t earlyHeader = alignof(std::max_align_t);
alignas(std::max_align_t) unsigned char earlyArena[64 * 1024];
std::atomic<std::size_t> earlyUsed{0};

bool isEarly(const void* p) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    return bytes >= earlyArena && bytes < earlyArena + sizeof earlyArena;
}

void* earlyAlloc(std::size_t size) {
    const std::size_t rounded = (size + earlyHeader - 1) / earlyHeader * earlyHeader;
    const std::size_t need = earlyHeader + rounded;
    const std::size_t at = earlyUsed.fetch_add(need);
    if (at + need > sizeof earlyArena)
        return nullptr;
    std::memcpy(earlyArena + at, &size, sizeof size);
    return earlyArena + at + earlyHeader;
}

std::size_t earlySize(const void* p) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<const unsigned char*>(p) - earlyHeader, sizeof size);
    return size;
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Looks up the allocator that the shim stands in front of. A call that arrives while the lookup
// is under way (dlsym's own) finds the pointers still null and is served from the early buffer.
void resolve() {
    if (resolving.exchange(true))
        return;
    realCalloc = next<CallocFn>("calloc");
    realMalloc = next<MallocFn>("malloc");
    realRealloc = next<ReallocFn>("realloc");
    realFree = next<FreeFn>("free");
    realPosixMemalign = next<PosixMemalignFn>("posix_memalign");
    realAlignedAlloc = next<AlignedAllocFn>("aligned_alloc");
    realMemalign = next<AlignedAllocFn>("memalign");
    resolving = false;
}

void tally() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counts a call and hands it on; failed is the answer when the real function cannot be found.
template <typename Fn, typename... Args>
std::invoke_result_t<Fn, Args...> counted(Fn& real, std::invoke_result_t<Fn, Args...> failed,
                                          Args... args) {
    if (!real)
        resolve();
    if (!real)
        return failed;
    tally();
    return real(args...);
}

char countPath[4096];
char sidePath[4096 + 8];

// Formats value as decimal digits and a line feed without touching the heap.
std::size_t formatCount(std::uint64_t value, char* out) {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    out[n] = '\n';
    return n + 1;
}

void writeCount() {
    char line[32];
    const std::size_t length = formatCount(allocations.load(std::memory_order_relaxed), line);
    const int fd = open(sidePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = write(fd, line, length) == static_cast<ssize_t>(length);
    close(fd);
    if (written)
        rename(sidePath, countPath);
}

void* reportLoop(void*) {
    const timespec pause{.tv_sec = 0, .tv_nsec = 100'000'000};
    for (;;) {
        writeCount();
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

__attribute__((constructor)) void startReporter() {
    if (!realMalloc)
        resolve();
    const char* path = std::getenv("ALLOC_COUNT_FILE");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof countPath)
        return;
    std::memcpy(countPath, path, std::strlen(path) + 1);
    std::memcpy(sidePath, countPath, std::strlen(countPath));
    std::memcpy(sidePath + std::strlen(countPath), ".part", sizeof ".part");
    writeCount();
    pthread_t reporter;
    if (pthread_create(&reporter, nullptr, reportLoop, nullptr) == 0)
        pthread_detach(reporter);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    if (!realMalloc) {
        resolve();
        if (!realMalloc)
            return earlyAlloc(size);
    }
    tally();
    return realMalloc(size);
}

void* calloc(std::size_t number, std::size_t size) noexcept {
    if (!realCalloc) {
        resolve();
        if (!realCalloc) {
            if (size != 0 && number > SIZE_MAX / size)
                return nullptr;
            // The arena is static, so its bytes start as zero and are never reused.
            return earlyAlloc(number * size);
        }
    }
    tally();
    return realCalloc(number, size);
}

void* realloc(void* p, std::size_t size) noexcept {
    if (p != nullptr && isEarly(p)) {
        void* moved = malloc(size);
        if (moved != nullptr) {
            const std::size_t old = earlySize(p);
            std::memcpy(moved, p, old < size ? old : size);
        }
        return moved;
    }
    if (!realRealloc) {
        resolve();
        if (!realRealloc)
            return p == nullptr ? earlyAlloc(size) : nullptr;
    }
    tally();
    return realRealloc(p, size);
}

void free(void* p) noexcept {
    if (p == nullptr || isEarly(p))
        return;
    if (!realFree)
        resolve();
    if (realFree)
        realFree(p);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    return counted(realPosixMemalign, ENOMEM, out, alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return counted(realAlignedAlloc, nullptr, alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    return counted(realMemalign, nullptr, alignment, size);
}

}  // extern "C"
