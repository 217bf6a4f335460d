/*
 * Tests FileTree over one small set of entries. The tree is given files alone; folders follow from
 * the slashes in their paths, so Stat, ReadDir and Sub are checked against folders that no entry
 * names. Sub gives a tree whose paths start at the chosen folder and which answers the same calls.
 * Entries that contradict each other or have a malformed path end the process, which the death
 * test covers.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::base {
namespace {

// "js" and names sorting between "js" and "js/" ('-' and '.' come before
// '/') check that a folder's entries come out in name order.
constexpr std::array<FileEntry, 6> files{{
    {"static/js/theme.js", "theme();"},
    {"favicon.ico", std::string_view("\0\1icon", 6)},
    {"static/css/style.css", "body {}"},
    {"static/js/app.js", "app();"},
    {"static/js-legacy.js", "old();"},
    {"static/js.txt", ""},
}};

TEST(FileTree, ReadFileReturnsTheGivenBytesWithoutCopying) {
    const FileTree tree(files);
    for (const auto& file : files) {
        SCOPED_TRACE(file.Path);
        const auto got = tree.ReadFile(file.Path);
        ASSERT_TRUE(got);
        // favicon.ico starts with a zero byte and its entry states the length 6, so code that
        // treated the bytes as a C string would see nothing.
        EXPECT_EQ(*got, file.Bytes);
        // Equal pointers prove that the answer is a view of the entry's own bytes, which must
        // therefore outlive its use.
        EXPECT_EQ(got->data(), file.Bytes.data());
    }
}

TEST(FileTree, StatTellsFilesFromFoldersAndRejectsUncleanPaths) {
    const FileTree tree(files);

    struct Case {
        std::string_view path;
        std::optional<FileInfo> want;
    };

    // Both "." and "" mean the root. Elsewhere an empty, "." or ".." part is refused and not
    // tidied up, so static/../favicon.ico finds nothing though the file exists. An empty file
    // still counts as a file (js.txt, size 0), and "stat" fails because a name must match whole,
    // not by prefix.
    const Case cases[] = {
        {".", FileInfo{.IsFolder = true, .Size = 0}},
        {"", FileInfo{.IsFolder = true, .Size = 0}},
        {"static", FileInfo{.IsFolder = true, .Size = 0}},
        {"static/js", FileInfo{.IsFolder = true, .Size = 0}},
        {"static/css/style.css", FileInfo{.IsFolder = false, .Size = 7}},
        {"favicon.ico", FileInfo{.IsFolder = false, .Size = 6}},
        {"static/js.txt", FileInfo{.IsFolder = false, .Size = 0}},
        {"static/missing.css", std::nullopt},
        {"stat", std::nullopt},
        {"Static", std::nullopt},
        {"/static", std::nullopt},
        {"static/", std::nullopt},
        {"static//css", std::nullopt},
        {"./static", std::nullopt},
        {"static/./css", std::nullopt},
        {"static/../favicon.ico", std::nullopt},
        {"..", std::nullopt},
        {"static\\css", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tree.Stat(c.path), c.want);
    }
}

TEST(FileTree, ReadFileFindsNoFolderAndNoMissingFile) {
    const FileTree tree(files);
    for (const std::string_view path : {".", "static", "static/css", "static/css/style", "nope"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(tree.ReadFile(path));
    }
}

TEST(FileTree, ReadDirListsOnlyDirectEntriesSortedByName) {
    const FileTree tree(files);

    struct Case {
        std::string_view path;
        std::optional<std::vector<DirEntry>> want;
    };

    // Order is by entry name and not by full path: among paths, static/js-legacy.js sorts before
    // static/js/app.js, since '-' is below '/', yet "js" must come first. The folder js holds two
    // files and appears once.
    const Case cases[] = {
        {".", std::vector<DirEntry>{{"favicon.ico", false}, {"static", true}}},
        {"static",
         std::vector<DirEntry>{
             {"css", true}, {"js", true}, {"js-legacy.js", false}, {"js.txt", false}}},
        {"static/js", std::vector<DirEntry>{{"app.js", false}, {"theme.js", false}}},
        {"static/css/style.css", std::nullopt},
        {"static/img", std::nullopt},
        {"static/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tree.ReadDir(c.path), c.want);
    }
}

TEST(FileTree, SubSeesOnlyWhatLiesBelowItsFolder) {
    const FileTree tree(files);
    const auto sub = tree.Sub("static");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->ReadFile("css/style.css"), std::optional<std::string_view>("body {}"));
    EXPECT_EQ(sub->ReadDir("."),
              (std::vector<DirEntry>{
                  {"css", true}, {"js", true}, {"js-legacy.js", false}, {"js.txt", false}}));
    // Paths are relative to the new root, so the old names "static" and "static/js" no longer
    // resolve, and ".." cannot climb back out.
    for (const std::string_view outside :
         {"favicon.ico", "../favicon.ico", "static", "static/js"}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(sub->Stat(outside));
    }

    const auto js = sub->Sub("js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->ReadFile("app.js"), std::optional<std::string_view>("app();"));
    EXPECT_EQ(js->ReadDir("."), (std::vector<DirEntry>{{"app.js", false}, {"theme.js", false}}));
    EXPECT_FALSE(js->Stat("css"));

    const auto same = tree.Sub(".");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->ReadDir("."), tree.ReadDir("."));
}

TEST(FileTree, SubOfAFileOrAMissingFolderIsAnError) {
    const FileTree tree(files);
    for (const std::string_view folder :
         {"favicon.ico", "static/css/style.css", "img", "static/"}) {
        SCOPED_TRACE(folder);
        const auto sub = tree.Sub(folder);
        ASSERT_FALSE(sub);
        // The message repeats the argument as given, trailing slash included: "static/ is not a
        // folder".
        EXPECT_EQ(sub.error().Message(), std::string(folder) + " is not a folder");
    }
}

TEST(FileTree, AnEmptyTreeHoldsOnlyItsRoot) {
    // A default tree and one built from no entries must behave alike.
    for (const FileTree& tree : {FileTree(), FileTree(std::span<const FileEntry>())}) {
        EXPECT_EQ(tree.Stat("."), (FileInfo{.IsFolder = true, .Size = 0}));
        EXPECT_EQ(tree.ReadDir("."), std::vector<DirEntry>{});
        EXPECT_FALSE(tree.Stat("a"));
        EXPECT_FALSE(tree.Sub("a"));
    }
}

TEST(FileTreeDeathTest, ContradictoryEntriesAbort) {
    struct Case {
        std::string_view name;
        std::vector<FileEntry> files;
        const char* message;
    };

    const Case cases[] = {
        {"same file twice", {{"a.txt", "1"}, {"a.txt", "2"}}, "given twice"},
        {"file and folder", {{"a", "1"}, {"a/b", "2"}}, "both a file and a folder"},
        {"leading slash", {{"/a", "1"}}, "invalid path"},
        {"dot dot", {{"a/../b", "1"}}, "invalid path"},
        {"root", {{".", "1"}}, "invalid path"},
        {"trailing slash", {{"a/", "1"}}, "invalid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_DEATH runs the constructor in a child process and matches the message against
        // what it wrote to stderr, so the loop can go on to the next row.
        EXPECT_DEATH(FileTree{c.files}, c.message);
    }
}

}  // namespace
}  // namespace quorvel::base
