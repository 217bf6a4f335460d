#pragma once

// One stored row: compact, immutable once shared, its JSON made once.

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::store {

// Vocabulary texts are kept as positions in their lists and the record is
// rebuilt on demand. The JSON lives in memory the row does not own: the arena
// of its sample, or the block of a row made by a write.
struct Row {
    const char* JSONData = nullptr;  // the record as the JSON writer writes it
    std::int64_t Seconds = 0;        // RegisteredAt as whole seconds since the epoch
    std::int64_t Order = 0;          // rank in row order; a replaced row keeps it
    std::uint32_t JSONSize = 0;      // bytes at JSONData
    std::uint8_t Gender = 0;         // position in models::Genders
    std::uint8_t Location = 0;       // position in models::FaroeLocations
    std::uint8_t AbuseType = 0;      // position in models::AbuseCategories
    std::uint8_t Status = 0;         // position in models::Statuses

    // Every stored identifier has this many characters.
    static constexpr std::size_t IDSize = 36;

    // The identifier, read from the JSON, which always opens with it:
    // {"id":"<36 characters>", ...
    std::string_view IDText() const { return {JSONData + idOffset, IDSize}; }

    std::string_view JSON() const { return {JSONData, JSONSize}; }

    // RegisteredAt as an instant; nullopt for the one stored second that
    // starts before the earliest instant base::Time holds (its text does not
    // parse either).
    std::optional<base::Time> At() const;

    // The record the row stores.
    models::Registration Record() const;

    // Sets out to Record(), reusing the storage of its texts.
    void CopyTo(models::Registration& out) const;

    static constexpr std::size_t idOffset = std::string_view(R"({"id":")").size();
};

// A row in the row order. A row made by a write owns itself through it; a
// sample row's pointer owns nothing, its dataset holding the whole sample,
// so that copying and dropping chunks of sample rows touches no counts.
using RowPtr = std::shared_ptr<const Row>;

// The hash kept beside each row of the row order, so that lookups compare words.
std::uint32_t hashID(std::string_view id);

// A row for a normalised record with its 36-character ID set: its JSON made,
// its Order left for the caller to set before sharing it.
std::shared_ptr<Row> makeRow(const models::Registration& record);

// Sets the codes and Seconds of row from a normalised record; leaves its JSON
// and Order alone.
void fillCoded(Row& row, const models::Registration& record);

// The characters of a stored identifier: those NewUUID writes, in either case.
inline constexpr std::string_view StoredIDCharacters = "0123456789abcdefABCDEF-";

// The earliest and the latest registered_at a stored row can hold.
std::string FirstStoredTime();
std::string LastStoredTime();

// Whether record is in stored form, as normalisation leaves it and Record
// gives it back: an error names the first field that is not.
base::Result<void> checkStored(const models::Registration& record);

// checkStored, filling the codes and Seconds of row as fillCoded does.
base::Result<void> fillStored(Row& row, const models::Registration& record);

}  // namespace quorvel::store
