/*
 * Compares the files embedded in the program with the ones on disk, path by path and byte by byte.
 * walk flattens an embedded tree into a map from path to bytes and fromDisk builds the same kind
 * of map from the source folder, so one comparison catches missing, extra and changed files. The
 * last test does this for a fixture folder, reading the generated list directly instead of through
 * a tree.
 */
#include "web/web.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web {

namespace fixture {
// Generated from tests/web/testdata/embed by cmake/embed.cmake.
std::span<const base::FileEntry> embeddedFiles();
}  // namespace fixture

namespace {

// Set by tests/web/CMakeLists.txt.
const std::filesystem::path webDir = WEB_SOURCE_DIR;
const std::filesystem::path fixtureDir = EMBED_FIXTURE_DIR;

std::string readDisk(const std::filesystem::path& path) {
    // Binary mode keeps line endings as they are, which a byte comparison needs.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of tree with its bytes, by path from the tree's root.
std::map<std::string, std::string> walk(const base::FileTree& tree,
                                        const std::string& folder = "") {
    std::map<std::string, std::string> found;
    const auto entries = tree.ReadDir(folder.empty() ? "." : folder);
    EXPECT_TRUE(entries) << folder;
    if (!entries)
        return found;
    for (const auto& entry : *entries) {
        // Paths carry no leading slash, so css in the root stays css and a file in it becomes
        // css/style.css.
        const std::string path =
            folder.empty() ? std::string(entry.Name) : folder + "/" + std::string(entry.Name);
        if (entry.IsFolder) {
            // Keys hold the whole path, so files with the same name in different folders do not
            // clash in the merge.
            found.merge(walk(tree, path));
            continue;
        }
        const auto bytes = tree.ReadFile(path);
        EXPECT_TRUE(bytes) << path;
        found[path] = std::string(bytes.value_or(""));
    }
    return found;
}

std::map<std::string, std::string> fromDisk(const std::filesystem::path& base,
                                            const std::vector<std::string>& paths) {
    std::map<std::string, std::string> files;
    for (const auto& path : paths)
        files[path] = readDisk(base / path);
    return files;
}

TEST(Embedded, AssetsAndTemplatesHoldExactlyThePageFilesAsOnDisk) {
    EXPECT_EQ(walk(Assets()), fromDisk(webDir, {"favicon.ico", "static/css/style.css",
                                                "static/js/app.js", "static/js/theme.js"}));
    EXPECT_EQ(walk(Templates()), fromDisk(webDir, {"templates/index.html"}));
}

TEST(Embedded, StaticFSIsTheStaticFolderOnly) {
    const auto tree = StaticFS();
    ASSERT_TRUE(tree) << tree.error().Message();
    EXPECT_EQ(tree->ReadDir("."), (std::vector<base::DirEntry>{{"css", true}, {"js", true}}));
    EXPECT_EQ(walk(*tree),
              fromDisk(webDir / "static", {"css/style.css", "js/app.js", "js/theme.js"}));
    // The icon lies beside the static folder, not in it, so this tree must not reach it.
    EXPECT_FALSE(tree->Stat("favicon.ico"));
}

TEST(Embedded, FaviconIsTheIconOnDisk) {
    const auto icon = Favicon();
    ASSERT_TRUE(icon) << icon.error().Message();
    EXPECT_FALSE(icon->empty());
    EXPECT_EQ(*icon, readDisk(webDir / "favicon.ico"));
}

TEST(EmbedStep, KeepsEveryFileByteForByteUnderItsPath) {
    std::map<std::string, std::string> onDisk;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtureDir)) {
        if (entry.is_regular_file())
            onDisk[entry.path().lexically_relative(fixtureDir).generic_string()] =
                readDisk(entry.path());
    }
    // Without these files the comparison below could pass while covering neither the binary nor
    // the empty case.
    ASSERT_TRUE(onDisk.contains("bytes.bin"));
    ASSERT_EQ(onDisk["bytes.bin"].size(), 256u);
    ASSERT_TRUE(onDisk.contains("empty"));

    std::map<std::string, std::string> embedded;
    // emplace refuses a path already present, so a file listed twice fails here instead of
    // vanishing in the map.
    for (const auto& file : fixture::embeddedFiles())
        EXPECT_TRUE(embedded.emplace(file.Path, file.Bytes).second) << file.Path;
    EXPECT_EQ(embedded, onDisk);
}

}  // namespace
}  // namespace quorvel::web
