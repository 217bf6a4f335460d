#include "json/read.hpp"

#include "base/ascii.hpp"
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

// The word error messages use for a JSON value of kind.
std::string_view kindWord(Any::Kind kind) {
    switch (kind) {
        case Any::Kind::Null:
            return "null";
        case Any::Kind::Bool:
            return "bool";
        case Any::Kind::Number:
            return "number";
        case Any::Kind::String:
            return "string";
        case Any::Kind::Array:
            return "array";
        case Any::Kind::Object:
            return "object";
    }
    return "value";
}

base::Error syntaxError(const error_code& ec) {
    if (ec == boost::json::error::incomplete)
        return base::NewError("unexpected end of JSON input");
    return base::NewError("invalid JSON input: " + ec.message());
}

// The code unit of the escape "\uXXXX" at text[at], or -1 when no such escape
// starts there.
int unicodeEscape(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = base::HexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// text with each escape of a lone UTF-16 surrogate (a high one not directly
// followed by the escape of a low one, or a low one without a high one before
// it) written \ufffd, which decodes to U+FFFD; Boost's parser refuses lone
// surrogates, while JSON writers emit them for text cut in the middle of a
// pair. The replacement is as long as the escape it replaces, so the parser's
// byte counts hold for text too. Backslashes occur only inside strings, where
// each starts an escape, so stepping from one escape to the next finds every
// escape of a well-formed prefix; where the prefix is malformed, the parser
// stops before what was rewritten. Returns text when nothing is lone, else
// the rewritten copy held in scratch.
std::string_view withoutLoneSurrogates(std::string_view text, std::string& scratch) {
    bool rewritten = false;
    for (std::size_t at = text.find('\\'); at != std::string_view::npos;) {
        const int unit = unicodeEscape(text, at);
        std::size_t next = unit < 0 ? at + 2 : at + 6;
        if (isHighSurrogate(unit) && isLowSurrogate(unicodeEscape(text, at + 6))) {
            next = at + 12;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            if (!rewritten)
                scratch.assign(text);
            rewritten = true;
            scratch.replace(at + 2, 4, "fffd");
        }
        at = text.find('\\', next);
    }
    return rewritten ? std::string_view(scratch) : text;
}

// A member's number as the parser read it: as written, as an int64 when it is
// an integer in that range, and as the parser's double (its only use is to
// tell overflow from underflow).
struct numberRead {
    std::string_view written;
    std::optional<std::int64_t> integer;
    double parsed = 0;
};

// What a reader's target shares: the first value that did not fit.
class targetBase {
public:
    void fail(std::string message) {
        if (!firstError)
            firstError = base::NewError(std::move(message));
    }

    std::optional<base::Error> firstError;
};

// The parser's handler for either target. It keeps the nesting level and
// whether the document is an object, gathers the pieces of each top-level
// member's key and value, and hands whole keys and values to Target; what is
// nested inside a member is skipped. Every event returns true: a value that
// does not fit is remembered, not a reason to stop, so that malformed input
// later in the text still reports as malformed, which takes precedence.
template <class Target>
class reader {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    template <class... Args>
    explicit reader(Args&&... args)
        : target(std::forward<Args>(args)...) {}

    bool on_document_begin(error_code&) { return true; }

    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code&) {
        if (level == 0)
            topObject = true;
        else if (atMember())
            target.nested(Any::Kind::Object);
        ++level;
        return true;
    }

    bool on_object_end(std::size_t, error_code&) {
        --level;
        return true;
    }

    bool on_array_begin(error_code&) {
        if (level == 0)
            failTop(Any::Kind::Array);
        else if (atMember())
            target.nested(Any::Kind::Array);
        ++level;
        return true;
    }

    bool on_array_end(std::size_t, error_code&) {
        --level;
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
        target.key(base::ToValidUTF8(std::move(key)));
        key.clear();
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        if (atMember())
            text.append(s.data(), s.size());
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code&) {
        if (level == 0)
            return failTop(Any::Kind::String);
        if (!atMember())
            return true;
        text.append(s.data(), s.size());
        target.text(base::ToValidUTF8(std::move(text)));
        text.clear();
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        if (atMember())
            number.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t i, string_view s, error_code&) {
        return onNumber(s, i, static_cast<double>(i));
    }

    bool on_uint64(std::uint64_t u, string_view s, error_code&) {
        return onNumber(s, std::nullopt, static_cast<double>(u));
    }

    bool on_double(double d, string_view s, error_code&) { return onNumber(s, std::nullopt, d); }

    bool on_bool(bool b, error_code&) {
        if (level == 0)
            return failTop(Any::Kind::Bool);
        if (atMember())
            target.boolean(b);
        return true;
    }

    // A null document is an empty one for both targets.
    bool on_null(error_code&) {
        if (atMember())
            target.null();
        return true;
    }

    bool on_comment_part(string_view, error_code&) { return true; }

    bool on_comment(string_view, error_code&) { return true; }

    Target target;

private:
    // Whether the value being parsed is a member of the top-level object.
    bool atMember() const { return level == 1 && topObject; }

    bool failTop(Any::Kind kind) {
        target.fail("json: cannot unmarshal " + std::string(kindWord(kind)) + " into " +
                    std::string(Target::into));
        return true;
    }

    bool onNumber(string_view last, std::optional<std::int64_t> integer, double parsed) {
        if (level == 0)
            return failTop(Any::Kind::Number);
        if (!atMember())
            return true;
        number.append(last.data(), last.size());
        target.number({.written = number, .integer = integer, .parsed = parsed});
        number.clear();
        return true;
    }

    std::size_t level = 0;
    bool topObject = false;
    std::string key;
    std::string text;
    std::string number;
};

// A field's value as read, before it is stored.
using held = std::variant<std::monostate, std::string, std::int64_t, bool>;

// Fills the slots of one record. Values are held back until the whole value
// proved well-formed, so malformed input leaves the record as it was.
class fieldsTarget : public targetBase {
public:
    static constexpr std::string_view into = "an object";

    explicit fieldsTarget(std::span<const detail::slot> s)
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

    void key(const std::string& name) {
        current = find(name);
        if (current == nullptr)
            fail("json: unknown field \"" + name + "\"");
    }

    void nested(Any::Kind kind) { wrongKind(kind); }

    void text(std::string value) {
        if (holds(detail::slotKind::text))
            hold(std::move(value));
        else
            wrongKind(Any::Kind::String);
    }

    // Integers beyond int64 and anything written with a fraction or an
    // exponent fit no integer field.
    void number(const numberRead& n) {
        if (holds(detail::slotKind::integer) && n.integer)
            hold(*n.integer);
        else
            wrongKind(Any::Kind::Number);
    }

    void boolean(bool b) {
        if (holds(detail::slotKind::boolean))
            hold(b);
        else
            wrongKind(Any::Kind::Bool);
    }

    // Null leaves a field as it was.
    void null() {}

private:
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

    bool holds(detail::slotKind kind) const { return current != nullptr && current->kind == kind; }

    // A later value of the same field replaces an earlier one.
    void hold(held value) {
        values[static_cast<std::size_t>(current - slots.data())] = std::move(value);
    }

    // A member value that does not suit its field. Values of unknown keys are
    // skipped without a word.
    void wrongKind(Any::Kind kind) {
        if (current == nullptr)
            return;
        fail("json: cannot unmarshal " + std::string(kindWord(kind)) + " into field " +
             std::string(current->name) + " of type " + std::string(kindName(current->kind)));
    }

    std::span<const detail::slot> slots;
    std::vector<held> values;  // by slot; monostate: nothing read
    const detail::slot* current = nullptr;
};

// Collects the top-level members of an object into a map.
class mapTarget : public targetBase {
public:
    static constexpr std::string_view into = "a map";

    void key(std::string name) { currentKey = std::move(name); }

    void nested(Any::Kind kind) { set({.Type = kind}); }

    void text(std::string value) { set({.Type = Any::Kind::String, .String = std::move(value)}); }

    // Every number is read again from its text, so that it is the double
    // nearest to what was written. Boost's own value only tells overflow, an
    // error, from underflow, which is zero.
    void number(const numberRead& n) {
        const std::string_view written = n.written;
        double value = 0;
        const auto [end, ec] =
            std::from_chars(written.data(), written.data() + written.size(), value);
        if (ec == std::errc::result_out_of_range) {
            if (std::isinf(n.parsed) || std::abs(n.parsed) >= 1)
                fail("json: cannot unmarshal number " + std::string(written) + " into a float64");
            else
                value = written.front() == '-' ? -0.0 : 0.0;
        }
        set({.Type = Any::Kind::Number, .Number = value});
    }

    void boolean(bool b) { set({.Type = Any::Kind::Bool, .Bool = b}); }

    void null() { set({}); }

    AnyMap members;

private:
    void set(Any value) { members.insert_or_assign(currentKey, std::move(value)); }

    std::string currentKey;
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
    std::string scratch;
    text = withoutLoneSurrogates(text, scratch);
    boost::json::basic_parser<reader<fieldsTarget>> parser(readOptions(), slots);
    error_code ec;
    // With more data promised, the parser stops right after the first value;
    // when that value ran to the end of text (or text holds none yet), a final
    // call with nothing more completes it or reports it incomplete.
    parse(parser, text, true, ec);
    if (!ec && !parser.done())
        parse(parser, std::string_view(), false, ec);
    if (ec)
        return syntaxError(ec);
    fieldsTarget& target = parser.handler().target;
    target.commit();
    if (target.firstError)
        return *target.firstError;
    return {};
}

}  // namespace detail

base::Result<AnyMap> UnmarshalMap(std::string_view text) {
    std::string scratch;
    text = withoutLoneSurrogates(text, scratch);
    boost::json::basic_parser<reader<mapTarget>> parser(readOptions());
    error_code ec;
    const std::size_t used = parse(parser, text, false, ec);
    if (ec)
        return syntaxError(ec);
    if (used != text.size())
        return base::NewError("invalid character after top-level value");
    mapTarget& target = parser.handler().target;
    if (target.firstError)
        return *target.firstError;
    return std::move(target.members);
}

}  // namespace quorvel::json
