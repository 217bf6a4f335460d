#pragma once

// The criteria of a registration listing, filled from a query string.

#include "base/timefmt.hpp"

#include <cstdint>
#include <string>

namespace quorvel::models {

// What a listing keeps, and which page of it. Texts match in any letter case
// and with white space around them; an empty text matches every row.
struct RegistrationFilter {
    std::string Location{};   // whole place name
    std::string AbuseType{};  // whole category
    std::string Gender{};     // whole gender
    std::string Status{};     // whole status
    std::string Search{};     // substring of id, location, abuse type, gender and status
    base::Time From{};        // earliest registration time kept, if HasFrom
    base::Time To{};          // latest registration time kept, if HasTo
    bool HasFrom = false;
    bool HasTo = false;
    std::int64_t Limit = 0;   // at most this many rows; 0 or less: all
    std::int64_t Offset = 0;  // rows skipped first; 0 or less: none

    bool operator==(const RegistrationFilter&) const = default;
};

}  // namespace quorvel::models
