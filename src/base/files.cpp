/*
 * Indexes a fixed list of files as one vector sorted by path, with a node for each folder the
 * paths imply, and answers lookups by binary search. The constructor checks and builds that vector
 * once; copies and Sub trees share it and differ only in prefix, which find puts before the path
 * asked for. Stat, ReadDir and Sub deal with the root before they call find, because the root has
 * no node.
 */
#include "base/files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorvel::base {

namespace {

bool isRoot(std::string_view path) {
    return path.empty() || path == ".";
}

// text compared with head followed by tail, as std::string_view::compare would
// compare it with the two joined.
int compareJoined(std::string_view text, std::string_view head, std::string_view tail) {
    const std::size_t shared = std::min(text.size(), head.size());
    if (const int c = text.substr(0, shared).compare(head.substr(0, shared)); c != 0)
        return c;
    // The shared bytes match, so a text that ends inside head sorts first: "static" against
    // "static/" plus "css" gives -1.
    if (text.size() < head.size())
        return -1;
    return text.substr(head.size()).compare(tail);
}

[[noreturn]] void badTree(std::string_view path, const char* why) {
    // A view need not end in a null byte, so its length goes along as the precision.
    std::fprintf(stderr, "files: \"%.*s\": %s\n", static_cast<int>(path.size()), path.data(), why);
    std::abort();
}

}  // namespace

bool IsTreePath(std::string_view path) {
    if (path.empty())
        return false;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view element = path.substr(0, slash);
        if (element.empty() || element == "." || element == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        // After a trailing slash nothing is left, and the next round refuses the empty element:
        // "css/" fails that way.
        path.remove_prefix(slash + 1);
    }
}

// An empty vector rather than a null pointer, since the lookups dereference nodes without a test.
FileTree::FileTree()
    : nodes(std::make_shared<const std::vector<node>>()) {}

FileTree::FileTree(std::span<const FileEntry> files) {
    std::vector<node> all;
    for (const auto& file : files) {
        if (!IsTreePath(file.Path))
            badTree(file.Path, "invalid path");
        // "static/css/style.css" adds three nodes: the file, then the folders "static" and
        // "static/css". Folders that several files share are added once per file and merged below.
        all.push_back(node{.path = file.Path, .folder = false, .bytes = file.Bytes});
        // Each folder is a prefix of a file's path, so it can point into the
        // same static text.
        for (std::size_t slash = file.Path.find('/'); slash != std::string_view::npos;
             slash = file.Path.find('/', slash + 1))
            all.push_back(node{.path = file.Path.substr(0, slash), .folder = true, .bytes = {}});
    }
    // Puts equal paths side by side, which the merge below relies on, as it compares a node with
    // the last one kept.
    std::sort(all.begin(), all.end(), [](const node& a, const node& b) {
        return a.path != b.path ? a.path < b.path : a.folder < b.folder;
    });
    std::vector<node> unique;
    unique.reserve(all.size());
    for (const auto& n : all) {
        if (!unique.empty() && unique.back().path == n.path) {
            // Two folder nodes of one path are the same folder reached through different files; a
            // pair with a file in it is fatal.
            if (!unique.back().folder || !n.folder)
                badTree(n.path, unique.back().folder || n.folder ? "both a file and a folder"
                                                                 : "given twice");
            continue;
        }
        unique.push_back(n);
    }
    nodes = std::make_shared<const std::vector<node>>(std::move(unique));
}

const FileTree::node* FileTree::find(std::string_view path) const {
    if (!IsTreePath(path))
        return nullptr;
    // Nodes are named from the first root: compared with prefix and path as
    // if joined, so that a lookup builds no text.
    const auto it = std::lower_bound(
        nodes->begin(), nodes->end(), path,
        [this](const node& n, std::string_view p) { return compareJoined(n.path, prefix, p) < 0; });
    // lower_bound gives the first node not sorted before the path, which may be a different one,
    // so equality is checked separately.
    if (it == nodes->end() || compareJoined(it->path, prefix, path) != 0)
        return nullptr;
    return &*it;
}

std::optional<std::string_view> FileTree::ReadFile(std::string_view path) const {
    const node* n = find(path);
    if (n == nullptr || n->folder)
        return std::nullopt;
    return n->bytes;
}

std::optional<FileInfo> FileTree::Stat(std::string_view path) const {
    if (isRoot(path))
        return FileInfo{.IsFolder = true, .Size = 0};
    const node* n = find(path);
    if (n == nullptr)
        return std::nullopt;
    return FileInfo{.IsFolder = n->folder, .Size = n->folder ? 0 : n->bytes.size()};
}

std::optional<std::vector<DirEntry>> FileTree::ReadDir(std::string_view path) const {
    std::string below = prefix;
    if (!isRoot(path)) {
        const node* n = find(path);
        if (n == nullptr || !n->folder)
            return std::nullopt;
        // The node's path already includes prefix, so it replaces below instead of extending it.
        // The slash keeps out the folder itself and siblings: "static/css/" does not match
        // "static/css2".
        below = std::string(n->path) + "/";
    }
    // Everything below a folder sorts together, and its children come in
    // the order of their names; deeper entries are skipped.
    std::vector<DirEntry> entries;
    auto it = std::lower_bound(nodes->begin(), nodes->end(), below,
                               [](const node& n, std::string_view p) { return n.path < p; });
    for (; it != nodes->end() && it->path.starts_with(below); ++it) {
        const std::string_view name = it->path.substr(below.size());
        if (name.find('/') == std::string_view::npos)
            entries.push_back(DirEntry{.Name = name, .IsFolder = it->folder});
    }
    return entries;
}

Result<FileTree> FileTree::Sub(std::string_view folder) const {
    if (isRoot(folder))
        return *this;
    const node* n = find(folder);
    if (n == nullptr || !n->folder)
        return NewError(std::string(folder) + " is not a folder");
    FileTree sub = *this;
    // Built from the node's full path, so nesting works: Sub("css") on a tree with prefix
    // "static/" gives "static/css/".
    sub.prefix = std::string(n->path) + "/";
    return sub;
}

}  // namespace quorvel::base
