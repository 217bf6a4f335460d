/*
 * Holds cleanPath to a table of paths and their cleaned forms, comparing the text as it stands.
 */
#include "http/internal/path.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::http::internal {
namespace {

TEST(cleanPath, CleansLexicallyAndStaysBelowTheRoot) {
    struct Case {
        std::string_view path;
        std::string_view want;
    };

    // Escapes are not decoded, so %2F.. is one plain name and not a step up; leading .. segments
    // drop away at the root.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//a///b", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/../../a", "/a"},
        {"/a/..", "/"},
        {"/a/b/", "/a/b"},
        {"/a%2F../b", "/a%2F../b"},
        {"/x/../a%20b", "/a%20b"},
        {"/...", "/..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanPath(c.path), c.want);
    }
}

}  // namespace
}  // namespace quorvel::http::internal
