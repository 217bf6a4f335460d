#pragma once

// The JSON writer: compact output, byte for byte what clients see. Records keep
// their declared field order; maps are written with their keys in ascending
// byte order. Strings are escaped so that the output is safe inside HTML and
// always valid UTF-8:
//
//   std::string body = json::Marshal(json::Object{{"message", "Not found."}});
//   // {"message":"Not found."}
//
// Marshal adds no trailing newline; whoever sends the bytes decides on one.

#include "json/fields.hpp"

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvel::json {

// A value in a map whose values have mixed types.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string>;

// A map built for one answer; written with its keys sorted by bytes.
using Object = std::map<std::string, Value>;

// Already-encoded JSON, written verbatim (an empty one is written null, the
// only choice that keeps the output valid).
struct RawMessage {
    std::string_view Bytes;
};

// Appends text as a quoted JSON string: \" \\ \n \r \t \b \f, other bytes
// below 0x20 as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, each byte outside valid UTF-8 as \ufffd; all else raw.
void AppendString(std::string& out, std::string_view text);

namespace detail {

template <class T>
inline constexpr bool alwaysFalse = false;

template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
struct isOptional : std::false_type {};

template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isSequence : std::false_type {};

template <class T, class A>
struct isSequence<std::vector<T, A>> : std::true_type {};

template <class T, std::size_t N>
struct isSequence<std::span<T, N>> : std::true_type {};

template <class T, std::size_t N>
struct isSequence<std::array<T, N>> : std::true_type {};

// Only maps ordered by plain byte comparison of their keys, so that the
// order on the wire is the one clients rely on.
template <class T>
struct isStringMap : std::false_type {};

template <class K, class V, class A>
requires std::is_convertible_v<const K&, std::string_view>

struct isStringMap<std::map<K, V, std::less<K>, A>> : std::true_type {
};

template <class K, class V, class A>
requires std::is_convertible_v<const K&, std::string_view>

struct isStringMap<std::map<K, V, std::less<>, A>> : std::true_type {
};

template <integer T>
void appendInteger(std::string& out, T value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace detail

// Appends the JSON form of value: text, bool, integers, nullptr, Value,
// RawMessage, records (fields in declared order), maps with text keys (keys in
// byte order), vectors, spans and arrays, and optionals (nullopt is null, so an
// absent list is null while an empty one is []).
template <class T>
void Append(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        out += "null";
    } else if constexpr (detail::integer<T>) {
        detail::appendInteger(out, value);
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, std::string_view>) {
        if (value == nullptr)
            out += "null";
        else
            AppendString(out, value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        AppendString(out, value);
    } else if constexpr (std::is_same_v<T, RawMessage>) {
        out += value.Bytes.empty() ? std::string_view("null") : value.Bytes;
    } else if constexpr (std::is_same_v<T, Value>) {
        std::visit([&out](const auto& held) { Append(out, held); }, value);
    } else if constexpr (Record<T>) {
        out.push_back('{');
        std::apply(
            [&](const auto&... field) {
                bool first = true;
                const auto member = [&](const auto& f) {
                    if (!first)
                        out.push_back(',');
                    first = false;
                    AppendString(out, f.Name);
                    out.push_back(':');
                    Append(out, value.*(f.Pointer));
                };
                (member(field), ...);
            },
            Fields(value));
        out.push_back('}');
    } else if constexpr (detail::isStringMap<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first)
                out.push_back(',');
            first = false;
            AppendString(out, key);
            out.push_back(':');
            Append(out, item);
        }
        out.push_back('}');
    } else if constexpr (detail::isOptional<T>::value) {
        if (!value)
            out += "null";
        else
            Append(out, *value);
    } else if constexpr (detail::isSequence<T>::value) {
        using Element = std::remove_cv_t<typename T::value_type>;
        out.push_back('[');
        bool first = true;
        // Element is named so that the proxies of std::vector<bool> become bools.
        for (const auto& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            Append<Element>(out, item);
        }
        out.push_back(']');
    } else {
        static_assert(detail::alwaysFalse<T>, "json: this type has no JSON form");
    }
}

// The compact JSON form of value, without a trailing newline.
template <class T>
std::string Marshal(const T& value) {
    std::string out;
    Append(out, value);
    return out;
}

}  // namespace quorvel::json
