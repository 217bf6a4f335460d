#pragma once

// PostgreSQL's COPY text format: one line per row, fields separated by tabs,
// backslash escapes for the bytes that would break a line, \N for NULL.

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::postgres {

// Appends value as one field, escaped.
void AppendCopyField(std::string& out, std::string_view value);

// Splits a line (without its line feed) into fields, unescaped; nullopt for
// NULL. Reuses the storage of fields. Error on a dangling backslash.
base::Result<void> SplitCopyLine(std::string_view line,
                                 std::vector<std::optional<std::string>>& fields);

}  // namespace quorvel::postgres
