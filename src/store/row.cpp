#include "store/row.hpp"

#include "json/write.hpp"
#include "models/vocabularies.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <functional>
#include <string>

namespace quorvel::store {

namespace {

// The second that holds base::Time's earliest instant. Stored times are whole
// seconds of instants base::Time holds, so this is the only stored second
// that starts before base::Time can count.
constexpr std::int64_t firstSecond =
    std::chrono::floor<std::chrono::seconds>(base::Time::min()).time_since_epoch().count();

// The code of text: its position in list. The record was normalised, which leaves only
// entries of the vocabularies in its coded fields.
template <class List>
std::uint8_t codeIn(const List& list, std::string_view text) {
    return static_cast<std::uint8_t>(std::find(list.begin(), list.end(), text) - list.begin());
}

// A row made by a write, and the JSON it points to.
struct writtenRow {
    Row row;
    std::string json;
};

// The seconds of RegisteredAt in a normalised record.
std::int64_t secondsOf(std::string_view registeredAt) {
    // A normalised time is the text of a whole second; only the first second
    // does not parse back, since it starts before base::Time does.
    const auto at = base::ParseRFC3339(registeredAt);
    return at ? std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count()
              : firstSecond;
}

// Appends the stored text of a time of seconds: the first second is written
// from the earliest instant, which lies in it.
void appendStoredTime(std::string& out, std::int64_t seconds) {
    base::AppendRFC3339(out, seconds <= firstSecond ? base::Time::min()
                                                    : base::Time(std::chrono::seconds(seconds)));
}

}  // namespace

std::optional<base::Time> Row::At() const {
    if (Seconds <= firstSecond)
        return std::nullopt;
    return base::Time(std::chrono::seconds(Seconds));
}

models::Registration Row::Record() const {
    models::Registration out;
    CopyTo(out);
    return out;
}

void Row::CopyTo(models::Registration& out) const {
    out.ID.assign(IDText());
    out.RegisteredAt.clear();
    appendStoredTime(out.RegisteredAt, Seconds);
    out.Gender.assign(models::Genders[Gender]);
    out.Location.assign(models::FaroeLocations[Location]);
    out.AbuseType.assign(models::AbuseCategories[AbuseType]);
    out.Status.assign(models::Statuses[Status]);
}

std::uint32_t hashID(std::string_view id) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

std::shared_ptr<Row> makeRow(const models::Registration& record) {
    auto block = std::make_shared<writtenRow>();
    block->json = json::Marshal(record);
    assert(record.ID.size() == Row::IDSize &&
           block->json.compare(Row::idOffset, Row::IDSize, record.ID) == 0);
    Row& row = block->row;
    fillCoded(row, record);
    row.JSONData = block->json.data();
    row.JSONSize = static_cast<std::uint32_t>(block->json.size());
    return std::shared_ptr<Row>(std::move(block), &row);
}

void fillCoded(Row& row, const models::Registration& record) {
    row.Gender = codeIn(models::Genders, record.Gender);
    row.Location = codeIn(models::FaroeLocations, record.Location);
    row.AbuseType = codeIn(models::AbuseCategories, record.AbuseType);
    row.Status = codeIn(models::Statuses, record.Status);
    row.Seconds = secondsOf(record.RegisteredAt);
}

base::Result<void> fillStored(Row& row, const models::Registration& record) {
    // Identifiers are written into JSON unescaped, so only the characters
    // NewUUID makes are taken.
    if (record.ID.size() != Row::IDSize ||
        record.ID.find_first_not_of(StoredIDCharacters) != std::string::npos)
        return base::NewError("id is not a stored identifier");
    fillCoded(row, record);
    if (row.Gender >= models::Genders.size())
        return base::NewError("gender is not a stored gender");
    if (row.Location >= models::FaroeLocations.size())
        return base::NewError("location is not a stored location");
    if (row.AbuseType >= models::AbuseCategories.size())
        return base::NewError("abuse_type is not a stored category");
    if (row.Status >= models::Statuses.size())
        return base::NewError("status is not a stored status");
    // A stored time is the text its seconds are written back as.
    thread_local std::string written;
    written.clear();
    appendStoredTime(written, row.Seconds);
    if (written != record.RegisteredAt)
        return base::NewError("registered_at is not a stored time");
    return {};
}

std::string FirstStoredTime() {
    std::string out;
    appendStoredTime(out, firstSecond);
    return out;
}

std::string LastStoredTime() {
    return base::FormatRFC3339(base::Time::max());
}

base::Result<void> checkStored(const models::Registration& record) {
    Row scratch;
    return fillStored(scratch, record);
}

}  // namespace quorvel::store
