#pragma once

// The strict JSON reader. DecodeFirst fills a record from a request body and
// refuses keys the record does not declare; UnmarshalMap reads a loose object
// into a map of generic values:
//
//   Credentials input;
//   if (auto decoded = json::DecodeFirst(r.Body, input); !decoded)
//       return BadRequest(decoded.error());
//
// Invalid text inside strings becomes U+FFFD: bytes that are not valid UTF-8,
// and escapes of lone UTF-16 surrogates such as \ud800 (an escaped pair still
// decodes to its one code point).

#include "base/error.hpp"
#include "json/fields.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quorvel::json {

namespace detail {

// The member types a record may have in the reader's eyes.
enum class slotKind { text, integer, boolean };

// One field of the record being filled, with its type erased.
struct slot {
    std::string_view name;
    slotKind kind;
    void* target;
};

template <class T>
inline constexpr bool unreadable = false;

template <class Owner, class Member>
slot makeSlot(Owner& record, const Field<Owner, Member>& field) {
    Member* target = &(record.*(field.Pointer));
    if constexpr (std::is_same_v<Member, std::string>)
        return {field.Name, slotKind::text, target};
    else if constexpr (std::is_same_v<Member, std::int64_t>)
        return {field.Name, slotKind::integer, target};
    else if constexpr (std::is_same_v<Member, bool>)
        return {field.Name, slotKind::boolean, target};
    else
        static_assert(unreadable<Member>,
                      "json: fields read are std::string, std::int64_t or bool");
}

// Parses text and assigns to the slots, with DecodeFirst's rules.
base::Result<void> decodeFirst(std::string_view text, std::span<const slot> slots);

}  // namespace detail

// Decodes the first JSON value of text into target; anything after that value
// is ignored. The value must be an object or null (null leaves target as it
// was). Keys match field names exactly, or else without regard to case; an
// unknown key, a value of the wrong type, an int64 field given a fraction, an
// exponent or an out-of-range number are errors. Decoding still goes on to the
// end of the object and the first such error is returned, so later fields may
// have been filled. Null member values leave their fields unchanged. Malformed
// or empty input is an error and leaves target as it was.
template <Record T>
base::Result<void> DecodeFirst(std::string_view text, T& target) {
    const auto slots = std::apply(
        [&](const auto&... field) {
            return std::array<detail::slot, sizeof...(field)>{detail::makeSlot(target, field)...};
        },
        Fields(std::as_const(target)));
    return detail::decodeFirst(text, slots);
}

// A value in a generic map. Arrays and objects keep only their kind.
struct Any {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind Type = Kind::Null;
    bool Bool = false;
    double Number = 0;  // every JSON number as a 64-bit float
    std::string String{};

    bool operator==(const Any&) const = default;
};

using AnyMap = std::map<std::string, Any>;

// Reads text, which must be exactly one JSON value with only white space
// around it: an object, whose top-level members land in the map (a repeated
// key keeps its last value), or null, which gives an empty map. Anything else,
// trailing data, or a number beyond the range of a double, is an error.
base::Result<AnyMap> UnmarshalMap(std::string_view text);

}  // namespace quorvel::json
