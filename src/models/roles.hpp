#pragma once

// The roles an account can hold. Tokens carry them and the permission table lists them, always
// compared byte for byte: any other text is a role that no permission names.
//
//   {.ID = 1, .UserName = "reader", .Role = std::string(models::ReaderRole)}

#include <array>
#include <string_view>

namespace quorvel::models {

// May read and filter registrations.
inline constexpr std::string_view ReaderRole = "Reader";

// May also create, replace, delete and reset.
inline constexpr std::string_view AdminRole = "Admin";

// Every role an account can hold.
inline constexpr std::array<std::string_view, 2> Roles{ReaderRole, AdminRole};

}  // namespace quorvel::models
