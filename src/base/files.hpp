#pragma once

// A read-only tree of files held in memory, for files compiled into the
// binary. The tree refers to the bytes and paths it was given and copies
// neither, so both must outlive it (they live in static storage).
//
//   const base::FileTree tree(embeddedFiles);  // {"static/css/style.css", bytes}, ...
//   base::Result<base::FileTree> css = tree.Sub("static/css");
//   std::optional<std::string_view> sheet = css->ReadFile("style.css");
//
// Paths are slash-separated and relative: no leading or trailing slash, no
// empty, "." or ".." element. "." (or "") names the tree's root. A path that
// breaks these rules names nothing.

#include "base/error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

// Whether path is one a FileTree names things by (see above): relative, with no
// empty, "." or ".." element. "." and "" name the root but are not such paths.
bool IsTreePath(std::string_view path);

// One file given to a FileTree: its path and its whole content.
struct FileEntry {
    std::string_view Path;
    std::string_view Bytes;
};

// What Stat reports about a path.
struct FileInfo {
    bool IsFolder = false;
    std::size_t Size = 0;  // a file's length in bytes; 0 for a folder

    bool operator==(const FileInfo&) const = default;
};

// One entry of a folder as ReadDir lists it.
struct DirEntry {
    std::string_view Name;  // the last element of its path
    bool IsFolder = false;

    bool operator==(const DirEntry&) const = default;
};

// Files and the folders their paths imply. Copies share one index, so a
// copy or a Sub tree costs a pointer; all members are safe to call from many
// threads at once.
class FileTree {
public:
    // An empty tree: its root folder holds nothing.
    FileTree();

    // Holds files, with every folder their paths imply. An invalid path, the
    // same path twice or a path that is both a file and a folder is a
    // programming error and aborts.
    explicit FileTree(std::span<const FileEntry> files);

    // A file's content; nullopt for a folder or a missing path.
    std::optional<std::string_view> ReadFile(std::string_view path) const;

    // Whether path is a file or a folder, and a file's size; nullopt when
    // it names nothing.
    std::optional<FileInfo> Stat(std::string_view path) const;

    // A folder's entries sorted by name; nullopt when path is no folder.
    std::optional<std::vector<DirEntry>> ReadDir(std::string_view path) const;

    // The tree below folder, whose paths drop the folder's own. Error when
    // folder is no folder of this tree.
    Result<FileTree> Sub(std::string_view folder) const;

private:
    struct node {
        std::string_view path;  // from the tree's first root, e.g. "static/css"
        bool folder = false;
        std::string_view bytes;
    };

    // The node at path, nullptr when none. The root has no node, so callers
    // test for it first.
    const node* find(std::string_view path) const;

    std::shared_ptr<const std::vector<node>> nodes;  // sorted by path
    std::string prefix;                              // "" for the first root, else e.g. "static/"
};

}  // namespace quorvel::base
