#include "http/internal/body_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::http::internal {

namespace {

// Writes all of bytes at offset; false on any failure.
bool writeAll(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// One body's file. The owner is only watched: the file is a copy, so it
// never keeps the body's owner (a whole dataset, say) alive.
struct entry {
    std::weak_ptr<const std::string> owner;
    const std::string* body = nullptr;
    std::string tail;
    std::shared_ptr<const BodyFile> file;

    // Whether this is the file of body (held by the caller, so alive) and tail.
    // Owners compare by their control block, which a live weak_ptr keeps from
    // being reused, so a new body at a freed one's address never matches.
    bool Holds(const std::shared_ptr<const std::string>& b, std::string_view t) const {
        return file && body == b.get() && tail == t && !owner.owner_before(b) &&
               !b.owner_before(owner);
    }
};

// Every live body's file, shared by all loops; touched only when a loop
// meets a body its own few entries do not hold.
struct sharedTable {
    std::mutex mu;
    std::vector<entry> entries;

    void forgetReplaced() {
        std::erase_if(entries, [](const entry& e) { return e.owner.expired(); });
    }
};

sharedTable& table() {
    static sharedTable t;
    return t;
}

// The files this thread sent last, looked up without a lock.
struct recentFiles {
    static constexpr std::size_t size = 4;
    std::array<entry, size> entries;
    std::size_t next = 0;  // the slot the next new entry takes

    void add(entry e) {
        entries[next] = std::move(e);
        next = (next + 1) % size;
    }
};

thread_local recentFiles recent;

std::shared_ptr<const BodyFile> sharedFileFor(const std::shared_ptr<const std::string>& body,
                                              std::string_view tail) {
    sharedTable& t = table();
    {
        std::lock_guard lock(t.mu);
        for (const entry& e : t.entries) {
            if (e.Holds(body, tail))
                return e.file;
        }
    }
    // Made outside the lock: a large body takes a while to write, and other
    // loops need the table meanwhile. Two loops may both make one; the first
    // in the table wins.
    auto file = BodyFile::Make(*body, tail);
    if (!file)
        return nullptr;
    std::lock_guard lock(t.mu);
    t.forgetReplaced();
    for (const entry& e : t.entries) {
        if (e.Holds(body, tail))
            return e.file;
    }
    t.entries.push_back({body, body.get(), std::string(tail), file});
    return file;
}

}  // namespace

std::shared_ptr<const BodyFile> BodyFile::Make(std::string_view head, std::string_view tail) {
    const int fd = ::memfd_create("quorvel-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<const BodyFile>(fd, head.size() + tail.size());
    if (!writeAll(fd, head, 0) || !writeAll(fd, tail, static_cast<off_t>(head.size())))
        return nullptr;
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (::fcntl(fd, F_ADD_SEALS, seals) != 0)
        return nullptr;
    return file;
}

BodyFile::~BodyFile() {
    ::close(fd);
}

std::shared_ptr<const BodyFile> FileFor(const std::shared_ptr<const std::string>& body,
                                        std::string_view tail) {
    // Without an owner there is no telling when the bytes go away; a body
    // that only this answer holds (a page made for one request) goes away
    // with it, so a file would be made for one send.
    if (!body || body.use_count() < 2 || tail.size() > TailAtMost)
        return nullptr;
    const std::size_t size = body->size() + tail.size();
    if (size < FileAbove || size > FileAtMost)
        return nullptr;
    for (const entry& e : recent.entries) {
        if (e.Holds(body, tail))
            return e.file;
    }
    auto file = sharedFileFor(body, tail);
    if (file)
        recent.add({body, body.get(), std::string(tail), file});
    return file;
}

void ForgetReplacedFiles() {
    for (entry& e : recent.entries) {
        if (e.file && e.owner.expired())
            e = entry{};
    }
    sharedTable& t = table();
    std::lock_guard lock(t.mu);
    t.forgetReplaced();
}

}  // namespace quorvel::http::internal
