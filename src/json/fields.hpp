#pragma once

// How a record names its members in JSON, once, beside its definition. The
// writer and the reader both walk this table, so the names and their order
// cannot drift apart:
//
//   struct Registration { std::string ID; std::string RegisteredAt; std::string Secret; };
//   constexpr auto Fields(const Registration&) {
//       return std::tuple{json::Field{"id", &Registration::ID},
//                         json::Field{"registered_at", &Registration::RegisteredAt}};
//   }
//
// Fields lives in the record's own namespace and is found by argument-dependent
// lookup. A member left out of the table (Secret above) is never written or read.

#include <string_view>
#include <tuple>

namespace quorvel::json {

// One member of a record and the name it has in JSON.
template <class Record, class Member>
struct Field {
    std::string_view Name;
    Member Record::*Pointer;
};

// Lets json::Field{"id", &Registration::ID} deduce its types from the pointer.
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// A type that declares its JSON fields with a Fields(const T&) found by lookup.
template <class T>
concept Record = requires(const T& t) {
    Fields(t);
};

}  // namespace quorvel::json
