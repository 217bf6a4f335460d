/*
 * Tells directories of dead test processes from those of live ones by trying their lock, and looks
 * up system accounts by name.
 */
#include "support/owned_dirs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace quorvel::support {

void RemoveAbandoned(std::string_view prefix, std::string_view marker,
                     const std::function<void(const std::filesystem::path&)>& before) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
        // symlink_status does not follow links, so a symlink in /tmp is passed over even when it
        // points to a directory.
        if (!entry.path().filename().string().starts_with(prefix) ||
            !std::filesystem::is_directory(entry.symlink_status(ec)) ||
            !std::filesystem::exists(entry.path() / marker, ec))
            continue;
        const int fd =
            ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A live owner makes this fail at once instead of waiting. The lock is kept through before
        // and remove_all, so no second process cleans the same directory.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (before)
                before(entry.path());
            std::filesystem::remove_all(entry.path(), ec);
        }
        ::close(fd);
    }
}

std::optional<Account> LookUpAccount(const char* name) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid};
}

}  // namespace quorvel::support
