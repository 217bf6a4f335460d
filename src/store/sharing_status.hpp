#pragma once

// What the layer that shares a store's rows with other processes reports of
// them, for whoever watches the service (the operators' metrics): it is made
// by that layer and read by watchers that know nothing of how it shares.

#include <chrono>
#include <cstdint>

namespace quorvel::store {

struct SharingStatus {
    bool Connected = false;               // the database is in reach
    std::uint64_t Version = 0;            // the shared version applied to the store
    std::uint64_t Lag = 0;                // newer versions heard of and not yet applied
    std::uint64_t FullLoads = 0;          // times every row was read again
    std::uint64_t CatchUps = 0;           // times the changes since the version applied were read
    std::uint64_t UnavailableWrites = 0;  // writes and asked-for resets refused as unavailable
    std::uint64_t Losses = 0;             // times the database went out of reach
    std::chrono::nanoseconds SinceContact{};  // since the database last answered
};

}  // namespace quorvel::store
