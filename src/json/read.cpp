#include "json/read.hpp"

#include "base/text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Deep enough for any document worth reading; Boost's default of 32 would
// refuse ordinary ones. The parser keeps its stack on the heap, so depth costs
// no call stack.
constexpr std::size_t maxDepth = 10000;

boost::json::parse_options readOptions() {
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    // Invalid bytes are let through and replaced by U+FFFD afterwards.
    options.allow_invalid_utf8 = true;
    return options;
}

std::string_view kindName(detail::slotKind kind) {
    switch (kind) {
        case detail::slotKind::text:
            return "string";
        case detail::slotKind::integer:
            return "int64";
        case detail::slotKind::boolean:
            return "bool";
    }
    return "unknown";
}

base::Error syntaxError(const error_code& ec) {
    if (ec == boost::json::error::incomplete)
        return base::NewError("unexpected end of JSON input");
    return base::NewError("invalid JSON input: " + ec.message());
}

// What both readers share: the nesting level, whether the document is an
// object whose members are being read, the text of the current key and value,
// and the first value that did not fit. Every event returns true: a value that
// does not fit is remembered, not a reason to stop, so that malformed input
// later in the text still reports as malformed, which takes precedence.
class handlerBase {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_end(std::size_t, error_code&) {
        --level;
        return true;
    }

    bool on_array_end(std::size_t, error_code&) {
        --level;
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

    std::optional<base::Error> firstError;

protected:
    // Whether the value being parsed is a member of the top-level object.
    bool atMember() const { return level == 1 && topObject; }

    void fail(std::string message) {
        if (!firstError)
            firstError = base::NewError(std::move(message));
    }

    void failTop(std::string_view kind, std::string_view into) {
        fail("json: cannot unmarshal " + std::string(kind) + " into " + std::string(into));
    }

    // Called when an object or array opens, after its kind is checked.
    void open() { ++level; }

    std::size_t level = 0;
    bool topObject = false;
    std::string key;
    std::string text;
};

// A field's value as read, before it is stored.
using held = std::variant<std::monostate, std::string, std::int64_t, bool>;

// Fills the slots of one record. Values are held back until the whole value
// proved well-formed, so malformed input leaves the record as it was.
class fieldsHandler : public handlerBase {
public:
    explicit fieldsHandler(std::span<const detail::slot> s)
        : slots(s)
        , values(s.size()) {}

    // Stores the values read into their fields.
    void commit() {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            void* target = slots[i].target;
            if (auto* t = std::get_if<std::string>(&values[i]))
                *static_cast<std::string*>(target) = std::move(*t);
            else if (auto* n = std::get_if<std::int64_t>(&values[i]))
                *static_cast<std::int64_t*>(target) = *n;
            else if (auto* b = std::get_if<bool>(&values[i]))
                *static_cast<bool*>(target) = *b;
        }
    }

    bool on_object_begin(error_code&) {
        if (level == 0)
            topObject = true;
        else if (atMember())
            wrongKind("object");
        open();
        return true;
    }

    bool on_array_begin(error_code&) {
        if (level == 0)
            failTop("array", "an object");
        else if (atMember())
            wrongKind("array");
        open();
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (atMember())
            key.append(s.data(), s.size());
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        if (!atMember())
            return true;
        key.append(s.data(), s.size());
        key = base::ToValidUTF8(std::move(key));
        current = find(key);
        if (current == nullptr)
            fail("json: unknown field \"" + key + "\"");
        key.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (wantsText())
            text.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        if (level == 0) {
            failTop("string", "an object");
        } else if (wantsText()) {
            text.append(s.data(), s.size());
            hold(base::ToValidUTF8(std::move(text)));
            text.clear();
        } else if (atMember()) {
            wrongKind("string");
        }
        return true;
    }

    bool on_number_part(string_view, error_code&) { return true; }

    bool on_int64(std::int64_t i, string_view, error_code&) {
        if (level == 0)
            failTop("number", "an object");
        else if (atMember() && current != nullptr && current->kind == detail::slotKind::integer)
            hold(i);
        else
            wrongKind("number");
        return true;
    }

    // Integers beyond int64 and anything written with a fraction or an
    // exponent fit no integer field.
    bool on_uint64(std::uint64_t, string_view, error_code&) { return notInteger(); }

    bool on_double(double, string_view, error_code&) { return notInteger(); }

    bool on_bool(bool b, error_code&) {
        if (level == 0)
            failTop("bool", "an object");
        else if (atMember() && current != nullptr && current->kind == detail::slotKind::boolean)
            hold(b);
        else
            wrongKind("bool");
        return true;
    }

    // Null leaves a field, and a record given null, as they were.
    bool on_null(error_code&) { return true; }

private:
    // A later value of the same field replaces an earlier one.
    void hold(held value) {
        values[static_cast<std::size_t>(current - slots.data())] = std::move(value);
    }

    const detail::slot* find(std::string_view name) const {
        for (const auto& s : slots) {
            if (s.name == name)
                return &s;
        }
        for (const auto& s : slots) {
            if (base::EqualFold(s.name, name))
                return &s;
        }
        return nullptr;
    }

    bool wantsText() const {
        return atMember() && current != nullptr && current->kind == detail::slotKind::text;
    }

    bool notInteger() {
        if (level == 0)
            failTop("number", "an object");
        else if (atMember() && current != nullptr)
            fail("json: cannot unmarshal number into field " + std::string(current->name) +
                 " of type " + std::string(kindName(current->kind)));
        return true;
    }

    // A member value that does not suit its field. Values of unknown keys and
    // everything nested inside a member are skipped without a word.
    void wrongKind(std::string_view kind) {
        if (!atMember() || current == nullptr)
            return;
        fail("json: cannot unmarshal " + std::string(kind) + " into field " +
             std::string(current->name) + " of type " + std::string(kindName(current->kind)));
    }

    std::span<const detail::slot> slots;
    std::vector<held> values;  // by slot; monostate: nothing read
    const detail::slot* current = nullptr;
};

// Collects the top-level members of an object into a map.
class mapHandler : public handlerBase {
public:
    bool on_object_begin(error_code&) {
        if (level == 0)
            topObject = true;
        else if (atMember())
            set({.Type = Any::Kind::Object});
        open();
        return true;
    }

    bool on_array_begin(error_code&) {
        if (level == 0)
            failTop("array", "a map");
        else if (atMember())
            set({.Type = Any::Kind::Array});
        open();
        return true;
    }

    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (atMember())
            key.append(s.data(), s.size());
        return true;
    }

    bool on_key(string_view s, std::size_t, error_code&) {
        if (atMember()) {
            key.append(s.data(), s.size());
            currentKey = base::ToValidUTF8(std::move(key));
            key.clear();
        }
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (atMember())
            text.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        if (level == 0) {
            failTop("string", "a map");
        } else if (atMember()) {
            text.append(s.data(), s.size());
            set({.Type = Any::Kind::String, .String = base::ToValidUTF8(std::move(text))});
            text.clear();
        }
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (atMember())
            number.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t, string_view s, error_code&) { return onNumber(s); }

    bool on_uint64(std::uint64_t, string_view s, error_code&) { return onNumber(s); }

    bool on_double(double parsed, string_view s, error_code&) { return onNumber(s, parsed); }

    bool on_bool(bool b, error_code&) {
        if (level == 0)
            failTop("bool", "a map");
        else if (atMember())
            set({.Type = Any::Kind::Bool, .Bool = b});
        return true;
    }

    bool on_null(error_code&) {
        if (atMember())
            set({});
        return true;
    }

    AnyMap members;

private:
    void set(Any value) { members.insert_or_assign(currentKey, std::move(value)); }

    // Every number is read again from its text, so that it is the double
    // nearest to what was written. Boost's own value (when it has one) only
    // tells overflow, an error, from underflow, which is zero.
    bool onNumber(string_view last, double parsed = 0) {
        if (level == 0) {
            failTop("number", "a map");
            return true;
        }
        if (!atMember())
            return true;
        number.append(last.data(), last.size());
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (ec == std::errc::result_out_of_range) {
            if (std::isinf(parsed) || std::abs(parsed) >= 1)
                fail("json: cannot unmarshal number " + number + " into a float64");
            else
                value = number.front() == '-' ? -0.0 : 0.0;
        }
        set({.Type = Any::Kind::Number, .Number = value});
        number.clear();
        return true;
    }

    std::string currentKey;
    std::string number;
};

// Feeds text to parser; more says whether the parser may stop at the end of
// the first value. Returns how many bytes it used.
template <class Handler>
std::size_t parse(boost::json::basic_parser<Handler>& parser, std::string_view text, bool more,
                  error_code& ec) {
    // A default string_view has no data; the parser wants a real pointer.
    const char* data = text.empty() ? "" : text.data();
    return parser.write_some(more, data, text.size(), ec);
}

}  // namespace

namespace detail {

base::Result<void> decodeFirst(std::string_view text, std::span<const slot> slots) {
    boost::json::basic_parser<fieldsHandler> parser(readOptions(), slots);
    error_code ec;
    // With more data promised, the parser stops right after the first value;
    // when that value ran to the end of text (or text holds none yet), a final
    // call with nothing more completes it or reports it incomplete.
    parse(parser, text, true, ec);
    if (!ec && !parser.done())
        parse(parser, std::string_view(), false, ec);
    if (ec)
        return syntaxError(ec);
    parser.handler().commit();
    if (parser.handler().firstError)
        return *parser.handler().firstError;
    return {};
}

}  // namespace detail

base::Result<AnyMap> UnmarshalMap(std::string_view text) {
    boost::json::basic_parser<mapHandler> parser(readOptions());
    error_code ec;
    const std::size_t used = parse(parser, text, false, ec);
    if (ec)
        return syntaxError(ec);
    if (used != text.size())
        return base::NewError("invalid character after top-level value");
    if (parser.handler().firstError)
        return *parser.handler().firstError;
    return std::move(parser.handler().members);
}

}  // namespace quorvel::json
