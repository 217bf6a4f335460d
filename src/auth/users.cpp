#include "auth/users.hpp"

#include "base/env.hpp"
#include "base/signing.hpp"
#include "models/roles.hpp"

#include <shared_mutex>
#include <string>

namespace quorvel::auth {

namespace {

// Exact byte equality in constant time, lengths included: both sides are compared as
// fixed-size digests, so the time taken tells neither where they differ nor how long the
// stored password is.
bool samePassword(std::string_view given, std::string_view stored) {
    // Prepared once per thread: keying a MAC costs more than using it.
    thread_local base::HMACSHA256Key digest("quorvel password check");
    const auto a = digest.Sum(given);
    const auto b = digest.Sum(stored);
    return base::ConstantTimeEqual(
        std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

std::shared_ptr<UserStore> NewStaticUserStore() {
    auto store = std::make_shared<UserStore>();
    const models::User accounts[] = {
        {.ID = 1,
         .UserName = "reader",
         .Password = base::TrimmedEnv("READER_PASSWORD"),
         .Role = std::string(models::ReaderRole)},
        {.ID = 2,
         .UserName = "admin",
         .Password = base::TrimmedEnv("ADMIN_PASSWORD"),
         .Role = std::string(models::AdminRole)},
    };
    // Not shared yet, so no lock: the exclusive side of mu is never needed.
    for (const auto& account : accounts)
        store->users.emplace(account.UserName, account);
    return store;
}

base::Result<void> ValidateCredentials(const UserStore& store, models::ValidateUser& user) {
    std::shared_lock lock(store.mu);
    const auto found = store.users.find(user.UserName);
    // One message for every cause, so a caller cannot learn which names exist.
    if (found == store.users.end() || found->second.Password.empty() ||
        !samePassword(user.Password, found->second.Password))
        return base::NewError("credentials invalid");
    user.ID = found->second.ID;
    user.Role = found->second.Role;
    return {};
}

}  // namespace quorvel::auth
