#pragma once

// Large shared answer bodies as sealed in-memory files, so that the socket
// takes their pages with sendfile instead of a copy per answer. A body gets
// one file for as long as its owner (the shared_ptr it came in) lives; every
// loop sends from that file, and a send in flight keeps it, not the owner.
//
//   if (auto file = internal::FileFor(body, "\n"))  // body, then "\n"
//       out.AppendFile(std::move(file));
//   internal::ForgetReplacedFiles();                 // on each loop tick

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::http::internal {

// An anonymous file holding one body, sealed against every change once
// written, so pages the kernel still sends never change under it.
class BodyFile {
public:
    // A file holding head followed by tail; nullptr when the system could not
    // make or seal one (the caller then sends from memory).
    static std::shared_ptr<const BodyFile> Make(std::string_view head, std::string_view tail);

    // Takes over descriptor, a file of length bytes, and closes it when done.
    BodyFile(int descriptor, std::size_t length)
        : fd(descriptor)
        , size(length) {}

    ~BodyFile();

    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    int Descriptor() const { return fd; }

    std::size_t Size() const { return size; }

private:
    int fd;
    std::size_t size;
};

// Bodies from this size on go out from a file: below it one copy next to the
// header costs less than the extra system call. Measured with bench/bench-http.
inline constexpr std::size_t FileAbove = 10 * 1024;

// Bodies above this stay in memory, so that a huge listing is not held twice.
inline constexpr std::size_t FileAtMost = 16 * 1024 * 1024;

// Tails longer than this are not folded into a body's file.
inline constexpr std::size_t TailAtMost = 64;

// The file of body followed by tail, made on first use and shared by every
// thread while body's owner lives; nullptr when body has no owner or none
// but the caller (it will not be sent again), is outside the sizes above, or
// no file could be made.
std::shared_ptr<const BodyFile> FileFor(const std::shared_ptr<const std::string>& body,
                                        std::string_view tail);

// Lets go of the calling thread's files whose owners are gone, and of the
// shared table's. Called on every loop's tick.
void ForgetReplacedFiles();

}  // namespace quorvel::http::internal
