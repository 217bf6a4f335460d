#pragma once

// The two account records: User, an account as the account store keeps it,
// and ValidateUser, the body of a login request.
//
//   models::ValidateUser login;  // decoded from {"user_name": ..., "password": ...}
//   if (auth::ValidateCredentials(*users, login)) issue(login.UserName, login.ID, login.Role);

#include "json/fields.hpp"

#include <cstdint>
#include <string>
#include <tuple>

namespace quorvel::models {

// One account. Password is deliberately absent from the JSON form, both ways.
struct User {
    std::int64_t ID = 0;
    std::string UserName;
    std::string Password;
    std::string Role;

    bool operator==(const User&) const = default;
};

// The JSON keys of an account, in the order they are written.
constexpr auto Fields(const User&) {
    return std::tuple{
        json::Field{"id", &User::ID},
        json::Field{"user_name", &User::UserName},
        json::Field{"role", &User::Role},
    };
}

// A login request. ID and Role are whatever the client sent until a successful
// credential check overwrites them with the account's.
struct ValidateUser {
    std::int64_t ID = 0;
    std::string UserName;
    std::string Password;
    std::string Role;

    bool operator==(const ValidateUser&) const = default;
};

// The JSON keys of a login request, in the order they are written.
constexpr auto Fields(const ValidateUser&) {
    return std::tuple{
        json::Field{"id", &ValidateUser::ID},
        json::Field{"user_name", &ValidateUser::UserName},
        json::Field{"password", &ValidateUser::Password},
        json::Field{"role", &ValidateUser::Role},
    };
}

}  // namespace quorvel::models
