#pragma once

// The service's two accounts and the check of a login against them.
//
//   auto users = auth::NewStaticUserStore();  // once, at start
//   if (auto ok = auth::ValidateCredentials(*users, login); !ok)
//       return ok.error();  // "credentials invalid", whatever the cause

#include "base/error.hpp"
#include "base/sharded_mutex.hpp"
#include "models/user.hpp"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace quorvel::auth {

class UserStore;

// A store holding reader (id 1, role Reader) and admin (id 2, role Admin), their
// passwords taken from READER_PASSWORD and ADMIN_PASSWORD, trimmed. An account
// whose setting is unset or blank has no password and accepts no login.
std::shared_ptr<UserStore> NewStaticUserStore();

// Checks user's name and password against the store: exact bytes for both, the
// password compared in constant time. On success copies the account's ID and
// Role into user; otherwise returns "credentials invalid" and leaves user as it
// was, whether the name is unknown, the account has no password or the
// password differs.
base::Result<void> ValidateCredentials(const UserStore& store, models::ValidateUser& user);

// The accounts, keyed by user name. Filled once by NewStaticUserStore before
// it is shared; afterwards only read, under the shared side of mu.
class UserStore {
public:
    UserStore() = default;
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

private:
    friend std::shared_ptr<UserStore> NewStaticUserStore();
    friend base::Result<void> ValidateCredentials(const UserStore& store,
                                                  models::ValidateUser& user);

    // Locking is not a change of the accounts, so a const store can be checked.
    // Sharded, so that logins on different cores do not contend for it.
    mutable base::ShardedSharedMutex mu;
    std::map<std::string, models::User> users;
};

}  // namespace quorvel::auth
