#pragma once

// Header fields of a request or an answer: ordered name/value pairs whose
// names compare without regard to ASCII letter case. Repeated fields keep the
// order in which they arrived, so Get returns the first one.
//
// The server reuses one Header per connection: Clear keeps the fields' text
// buffers for the next request, so a steady stream of requests of the same
// shape allocates nothing here.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {

class Header {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of name, or "" when absent.
    std::string_view Get(std::string_view name) const;

    // Whether any field has name.
    bool Has(std::string_view name) const;

    // Every value of name, in arrival order.
    std::vector<std::string_view> Values(std::string_view name) const;

    // Replaces every field of name with one field holding value.
    void Set(std::string_view name, std::string_view value);

    // Appends a field, keeping earlier ones of the same name.
    void Add(std::string_view name, std::string_view value);

    // Removes every field of name.
    void Del(std::string_view name);

    // Removes every field, keeping their storage for later ones.
    void Clear();

    const std::vector<Field>& Fields() const { return fields; }

    bool operator==(const Header& other) const { return fields == other.fields; }

    Header() = default;
    Header(const Header& other);
    Header& operator=(const Header& other);
    Header(Header&&) noexcept = default;
    Header& operator=(Header&&) noexcept = default;

private:
    // A field whose strings may come from spare.
    Field& append();

    // Moves the fields from first to the end into spare.
    void release(std::vector<Field>::iterator first);

    std::vector<Field> fields;
    std::vector<Field> spare;  // emptied fields whose buffers Add reuses
};

}  // namespace quorvel::http
