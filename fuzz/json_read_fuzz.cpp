// Feeds arbitrary bytes to both JSON readers. Besides never crashing, they must
// agree: when the text is one object that both accept, each field the record
// got from exactly one string or number member holds what the map holds.

#include "base/text.hpp"
#include "json/read.hpp"
#include "valid_utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvel::fuzz {
namespace {

struct sample {
    std::string Name;
    std::string Note;
    std::int64_t Count = 0;
};

constexpr auto Fields(const sample&) {
    return std::tuple{
        json::Field{"name", &sample::Name},
        json::Field{"note", &sample::Note},
        json::Field{"count", &sample::Count},
    };
}

void require(bool holds) {
    if (!holds)
        std::abort();
}

// The one member of members whose key matches name as DecodeFirst matches
// keys (exactly or in any letter case); nullptr when none or several do.
const json::Any* onlyMember(const json::AnyMap& members, std::string_view name) {
    const json::Any* found = nullptr;
    for (const auto& [key, value] : members) {
        if (!base::EqualFold(key, name))
            continue;
        if (found != nullptr)
            return nullptr;
        found = &value;
    }
    return found;
}

void checkText(const json::AnyMap& members, std::string_view name, const std::string& got) {
    const json::Any* member = onlyMember(members, name);
    if (member != nullptr && member->Type == json::Any::Kind::String)
        require(got == member->String);
}

void readJSON(std::string_view text) {
    sample record{.Name = "before", .Note = {}, .Count = 7};
    const auto decoded = json::DecodeFirst(text, record);
    // Bad bytes inside strings become U+FFFD, whatever else went wrong.
    require(ValidUTF8(record.Name) && ValidUTF8(record.Note));

    const auto members = json::UnmarshalMap(text);
    if (members) {
        for (const auto& [key, value] : *members)
            require(ValidUTF8(key) && ValidUTF8(value.String));
    }
    if (!decoded || !members)
        return;
    checkText(*members, "name", record.Name);
    checkText(*members, "note", record.Note);
    const json::Any* count = onlyMember(*members, "count");
    if (count != nullptr && count->Type == json::Any::Kind::Number)
        require(static_cast<double>(record.Count) == count->Number);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::readJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
