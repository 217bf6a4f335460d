/*
 * Splits the embedded files into two trees by path prefix. Each tree is built on the first call
 * that needs it, and StaticFS and Favicon both read from Assets.
 */
#include "web/web.hpp"

#include <span>
#include <vector>

namespace quorvel::web {

// Defined in the source that cmake/embed.cmake generates from this folder.
std::span<const base::FileEntry> embeddedFiles();

namespace {

constexpr std::string_view templatesFolder = "templates/";

std::vector<base::FileEntry> pick(bool templates) {
    std::vector<base::FileEntry> picked;
    for (const auto& file : embeddedFiles()) {
        // Comparing with the flag lets one loop serve both trees, and a file lands in exactly one
        // of them.
        if (file.Path.starts_with(templatesFolder) == templates)
            picked.push_back(file);
    }
    return picked;
}

}  // namespace

const base::FileTree& Templates() {
    // Initialisation of a function-local static is thread-safe, so concurrent first calls build
    // one tree.
    static const base::FileTree tree(pick(true));
    return tree;
}

const base::FileTree& Assets() {
    static const base::FileTree tree(pick(false));
    return tree;
}

base::Result<base::FileTree> StaticFS() {
    return Assets().Sub("static");
}

base::Result<std::string_view> Favicon() {
    const auto icon = Assets().ReadFile("favicon.ico");
    if (!icon)
        return base::NewError("favicon.ico is not embedded");
    return *icon;
}

}  // namespace quorvel::web
