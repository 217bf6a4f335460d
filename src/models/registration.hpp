#pragma once

// The registration record, its JSON form, and the normalisation that turns
// client input into a storable record:
//
//   models::Registration input{.Location = " tórshavn", .AbuseType = "PHYSICAL"};
//   if (auto ok = models::NormalizeRegistration(input); !ok)
//       return ok.error();  // one of the five validation messages
//   // input.Location == "Tórshavn", input.Gender == "unknown", ...

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "json/fields.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvel::models {

// One registered case. A stored row always holds an id from NewUUID, a time
// in the stored form (1989-05-17T08:30:00Z) and an entry of each vocabulary;
// a decoded request body may hold anything until it is normalised.
struct Registration {
    std::string ID{};
    std::string RegisteredAt{};
    std::string Gender{};
    std::string Location{};
    std::string AbuseType{};
    std::string Status{};

    bool operator==(const Registration&) const = default;
};

// The JSON keys of a registration, in the order they are written.
constexpr auto Fields(const Registration&) {
    return std::tuple{
        json::Field{"id", &Registration::ID},
        json::Field{"registered_at", &Registration::RegisteredAt},
        json::Field{"gender", &Registration::Gender},
        json::Field{"location", &Registration::Location},
        json::Field{"abuse_type", &Registration::AbuseType},
        json::Field{"status", &Registration::Status},
    };
}

// The messages NormalizeRegistration fails with, one per field in the order it checks them.
inline constexpr std::array<std::string_view, 5> ValidationMessages{
    "registered_at must be RFC3339 or YYYY-MM-DD",
    "gender must be one of: female, male, non_binary, unknown",
    "location must be one of the allowed Faroese towns/villages",
    "abuse_type must be one of the allowed categories",
    "status must be one of: new, open, referred, closed",
};

// Rewrites every field but ID into its stored form, checking the fields in
// the order registered_at, gender, location, abuse_type, status; the first
// failure is returned as the message a client sees, and leaves the fields
// before it rewritten. An empty time becomes now; empty gender and status
// become "unknown" and "new".
base::Result<void> NormalizeRegistration(Registration& record, base::Time now);

// NormalizeRegistration with the system clock as now.
base::Result<void> NormalizeRegistration(Registration& record);

// Reads a client's time, trimmed: RFC 3339 with an upper-case T and Z or a
// numeric offset, or a date alone as midnight UTC. Any fraction is kept.
// Error "invalid time".
base::Result<base::Time> ParseInputTime(std::string_view text);

// The entry of FaroeLocations that text names once trimmed and lower-cased,
// spelled as the list spells it; nullopt when none does.
std::optional<std::string_view> CanonicalLocation(std::string_view text);

// Whether text equals an entry of list once both are trimmed and lower-cased.
bool ContainsFold(std::span<const std::string_view> list, std::string_view text);

}  // namespace quorvel::models
