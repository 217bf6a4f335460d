/*
 * Writes values as COPY text fields and takes such lines apart again. AppendCopyField turns each
 * tab and line feed inside a value into an escape, so a raw tab in a line can only be a separator.
 * SplitCopyLine relies on that: it cuts at tabs first and unescapes each piece afterwards.
 */
#include "postgres/copy_text.hpp"

#include "base/ascii.hpp"

namespace quorvel::postgres {

// Appends only the field: the caller adds tabs and the line feed. A value of backslash and N gets
// its backslash doubled, so it reads back as text, not NULL.
void AppendCopyField(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// Unescapes one field's text into out.
base::Result<void> unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return base::NewError("a copy field ends in a backslash");
        const char c = text[i];
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x': {
                int value = 0;
                std::size_t digits = 0;
                // Takes at most two digits: \x41g gives 4, then 4 * 16 + 1 = 65, and leaves g as
                // plain text.
                while (digits < 2 && i + 1 < text.size() && base::HexDigitValue(text[i + 1]) >= 0) {
                    value = value * 16 + base::HexDigitValue(text[++i]);
                    ++digits;
                }
                if (digits == 0)
                    out += 'x';
                else
                    out += static_cast<char>(value);
                break;
            }
            default:
                if (isOctal(c)) {
                    // Up to three octal digits: \101 gives 1, 8, then 65. \777 gives 511, of which
                    // the cast keeps the low byte, 255.
                    int value = c - '0';
                    for (int digits = 1; digits < 3 && i + 1 < text.size() && isOctal(text[i + 1]);
                         ++digits)
                        value = value * 8 + (text[++i] - '0');
                    out += static_cast<char>(value);
                } else {
                    out += c;  // any other escaped byte stands for itself
                }
        }
    }
    return {};
}

}  // namespace

base::Result<void> SplitCopyLine(std::string_view line,
                                 std::vector<std::optional<std::string>>& fields) {
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(line.find('\t', start), line.size());
        const std::string_view text = line.substr(start, end - start);
        if (count == fields.size())
            fields.emplace_back();
        auto& field = fields[count++];
        // Compared before unescaping, while NULL still differs from an escaped backslash followed
        // by N.
        if (text == "\\N") {
            field.reset();
        } else {
            if (!field)
                field.emplace();
            if (auto ok = unescape(text, *field); !ok)
                return ok.error();
        }
        // A line ending in a tab goes round once more and yields a last empty field; an empty line
        // yields one empty field.
        if (end == line.size())
            break;
        start = end + 1;
    }
    // Drops slots left over from an earlier, longer line.
    fields.resize(count);
    return {};
}

}  // namespace quorvel::postgres
