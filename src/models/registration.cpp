/*
 * Turns client input into the stored form of a registration and holds the lookups for that.
 * NormalizeRegistration takes one field at a time: it folds or parses the text, checks it against
 * its vocabulary and only then writes it back, so a failing field keeps the client's text.
 */
#include "models/registration.hpp"

#include "base/text.hpp"
#include "models/vocabularies.hpp"

#include <chrono>

namespace quorvel::models {

namespace {

// The trimmed, lower-cased text, or fallback when that is empty.
std::string foldOr(std::string_view text, std::string_view fallback) {
    std::string folded = base::ToLower(base::TrimSpace(text));
    if (folded.empty())
        folded = fallback;
    return folded;
}

}  // namespace

base::Result<void> NormalizeRegistration(Registration& record, base::Time now) {
    // This view points into record.RegisteredAt, so it must not be used once that field is
    // assigned below.
    const std::string_view at = base::TrimSpace(record.RegisteredAt);
    base::Time when = now;
    if (!at.empty()) {
        const auto parsed = ParseInputTime(at);
        if (!parsed)
            return base::NewError(std::string(ValidationMessages[0]));
        when = *parsed;
    }
    // The date "1989-05-17" becomes "1989-05-17T00:00:00Z" here.
    record.RegisteredAt = base::FormatRFC3339(when);

    std::string gender = foldOr(record.Gender, "unknown");
    if (!ContainsFold(Genders, gender))
        return base::NewError(std::string(ValidationMessages[1]));
    // Stored lower-cased, unlike the location, which takes the list's own spelling.
    record.Gender = std::move(gender);

    const auto location = CanonicalLocation(record.Location);
    if (!location)
        return base::NewError(std::string(ValidationMessages[2]));
    record.Location = *location;

    // There is no default category: an empty text stays empty and has to pass the list check
    // itself.
    std::string abuseType = foldOr(record.AbuseType, "");
    if (!ContainsFold(AbuseCategories, abuseType))
        return base::NewError(std::string(ValidationMessages[3]));
    record.AbuseType = std::move(abuseType);

    std::string status = foldOr(record.Status, "new");
    if (!ContainsFold(Statuses, status))
        return base::NewError(std::string(ValidationMessages[4]));
    record.Status = std::move(status);
    return {};
}

base::Result<void> NormalizeRegistration(Registration& record) {
    return NormalizeRegistration(record, std::chrono::system_clock::now());
}

base::Result<base::Time> ParseInputTime(std::string_view text) {
    const std::string_view trimmed = base::TrimSpace(text);
    // A full timestamp is tried first; a date alone fails here and is read by ParseDate.
    if (auto instant = base::ParseRFC3339(trimmed))
        return instant;
    if (auto midnight = base::ParseDate(trimmed))
        return midnight;
    return base::NewError("invalid time");
}

std::optional<std::string_view> CanonicalLocation(std::string_view text) {
    const std::string wanted = base::ToLower(base::TrimSpace(text));
    for (const std::string_view entry : FaroeLocations) {
        // Lower-casing is idempotent, so folding both sides equals folding the entry.
        if (base::EqualFold(entry, wanted))
            return entry;
    }
    return std::nullopt;
}

bool ContainsFold(std::span<const std::string_view> list, std::string_view text) {
    const std::string wanted = base::ToLower(base::TrimSpace(text));
    for (const std::string_view entry : list) {
        if (base::EqualFold(base::TrimSpace(entry), wanted))
            return true;
    }
    return false;
}

}  // namespace quorvel::models
