#pragma once

// What the test servers share for the directories they make under /tmp and the account they run
// as. A test process holds a lock on each directory it made for as long as it lives, and writes
// a marker file into it only once it holds the lock, so a directory with the marker and a free
// lock has no owner any more.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace quorvel::support {

// Removes each directory /tmp/<prefix>* that holds marker and whose lock is free, calling
// before(directory) first when given (to stop what still runs from it).
void RemoveAbandoned(std::string_view prefix, std::string_view marker,
                     const std::function<void(const std::filesystem::path&)>& before = {});

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The ids of the account name; nullopt when there is none.
std::optional<Account> LookUpAccount(const char* name);

}  // namespace quorvel::support
