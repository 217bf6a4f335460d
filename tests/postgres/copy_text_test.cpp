/*
 * Checks that AppendCopyField and SplitCopyLine undo each other for PostgreSQL's COPY text format,
 * and that the splitter reads further escapes a server may send.
 */
#include "postgres/copy_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::postgres {
namespace {

TEST(CopyText, FieldsSurviveTheTripThroughALine) {
    const std::vector<std::string> values{
        "",    "plain", "Syðradalur (Streymoy)", "tab\there", "line\nfeed", "back\\slash", "\r",
        "\\N", "N",
    };
    std::string line;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            line += '\t';
        AppendCopyField(line, values[i]);
    }
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The old element shows that the split replaces what the vector held: nine values must give
    // nine fields.
    std::vector<std::optional<std::string>> fields{std::string("left over")};
    ASSERT_TRUE(SplitCopyLine(line, fields));
    ASSERT_EQ(fields.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(fields[i], values[i]) << i;
}

TEST(CopyText, ReadsWhatTheServerWrites) {
    // A bare \N is null, while an escaped backslash before N is text. \101 is octal and \x41 hex
    // for A; an unknown \q is just q.
    const struct {
        std::string line;
        std::vector<std::optional<std::string>> want;
    } cases[] = {
        {"1\t\\N\tx", {"1", std::nullopt, "x"}},
        {"\\b\\f\\v\\101\\x41\\q", {std::string("\b\f\vAAq")}},
        {"\t", {"", ""}},
        {"\\\\N", {"\\N"}},
    };

    for (const auto& c : cases) {
        std::vector<std::optional<std::string>> fields;
        ASSERT_TRUE(SplitCopyLine(c.line, fields)) << c.line;
        EXPECT_EQ(fields, c.want) << c.line;
    }
    std::vector<std::optional<std::string>> fields;
    // A backslash at the end has nothing to escape.
    EXPECT_FALSE(SplitCopyLine("dangling\\", fields));
}

}  // namespace
}  // namespace quorvel::postgres
