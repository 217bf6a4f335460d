#pragma once

// Reading the process environment, where settings arrive padded as often as not.
//
//   const std::string password = base::TrimmedEnv("READER_PASSWORD");  // "" when unset or blank

#include <string>
#include <string_view>

namespace quorvel::base {

// The value of the environment variable key without leading and trailing white space (as
// TrimSpace); empty when it is unset, so unset and blank read the same.
std::string TrimmedEnv(std::string_view key);

}  // namespace quorvel::base
