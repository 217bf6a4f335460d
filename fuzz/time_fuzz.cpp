// Reads arbitrary text as instants, dates and durations, and normalises a
// registration built from pieces of the input. Every value read must survive
// its round trip through the matching writer, and a normalised record must
// hold only vocabulary entries and a stored time, and stay as it is when
// normalised again.

#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "models/registration.hpp"
#include "models/vocabularies.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::fuzz {
namespace {

using std::chrono::seconds;

void require(bool holds) {
    if (!holds)
        std::abort();
}

// A fixed "now", so that the same input always gives the same record.
const base::Time fixedNow = base::Time(seconds(1'700'000'000));

std::int64_t wholeSeconds(base::Time t) {
    return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

// An instant's text reads back as that instant to the second, unless the
// second itself lies before the earliest instant Time holds.
void checkFormatted(base::Time t) {
    const std::string text = base::FormatRFC3339(t);
    require(text.size() == 20);
    const auto again = base::ParseRFC3339(text);
    constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min() / 1'000'000'000;
    if (!again) {
        require(wholeSeconds(t) < earliest);
        return;
    }
    require(*again == base::Time(seconds(wholeSeconds(t))));
}

void checkDuration(base::Duration d) {
    const std::string text = base::FormatDuration(d);
    const auto again = base::ParseDuration(text);
    require(again.has_value() && *again == d);
}

bool contains(std::span<const std::string_view> list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void checkTimes(std::string_view text) {
    if (const auto instant = base::ParseRFC3339(text)) {
        checkFormatted(*instant);
        const auto input = models::ParseInputTime(text);
        require(input.has_value() && *input == *instant);
    }
    if (const auto midnight = base::ParseDate(text)) {
        require(base::FormatRFC3339(*midnight) == std::string(text) + "T00:00:00Z");
        const auto input = models::ParseInputTime(text);
        require(input.has_value() && *input == *midnight);
    }
    if (const auto input = models::ParseInputTime(text))
        checkFormatted(*input);
    if (const auto d = base::ParseDuration(text))
        checkDuration(*d);
}

void checkRegistration(FuzzedDataProvider& input) {
    models::Registration record{
        .ID = "id-1",
        .RegisteredAt = input.ConsumeRandomLengthString(40),
        .Gender = input.ConsumeRandomLengthString(16),
        .Location = input.ConsumeRandomLengthString(40),
        .AbuseType = input.ConsumeRandomLengthString(16),
        .Status = input.ConsumeRandomLengthString(16),
    };
    const auto at = models::ParseInputTime(record.RegisteredAt);
    const bool noTime = base::TrimSpace(record.RegisteredAt).empty();
    if (!models::NormalizeRegistration(record, fixedNow))
        return;
    require(record.ID == "id-1");
    require(noTime || at.has_value());
    require(record.RegisteredAt == base::FormatRFC3339(noTime ? fixedNow : *at));
    require(contains(models::Genders, record.Gender));
    require(contains(models::FaroeLocations, record.Location));
    require(contains(models::AbuseCategories, record.AbuseType));
    require(contains(models::Statuses, record.Status));

    models::Registration again = record;
    require(models::NormalizeRegistration(again, fixedNow).has_value() && again == record);
}

void checkAll(FuzzedDataProvider& input) {
    // Taken from the end, so it leaves the text at the front alone.
    const auto ticks = input.ConsumeIntegral<std::int64_t>();
    checkDuration(base::Duration(ticks));
    checkFormatted(base::Time(base::Duration(ticks)));
    checkTimes(input.ConsumeRandomLengthString(64));
    checkRegistration(input);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    quorvel::fuzz::checkAll(input);
    return 0;
}
