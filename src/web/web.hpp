#pragma once

// The landing page's files, compiled into the binary so the service needs no
// files on disk. The trees are built on first use and shared afterwards.

#include "base/error.hpp"
#include "base/files.hpp"

#include <string_view>

namespace quorvel::web {

// The page's templates: "templates/index.html".
const base::FileTree& Templates();

// What the page loads: "favicon.ico" and everything under "static/".
const base::FileTree& Assets();

// The part of Assets below "static" ("css/style.css", "js/app.js", ...),
// for the static file server. Error when Assets holds no "static" folder.
base::Result<base::FileTree> StaticFS();

// The bytes of "favicon.ico" from Assets. Error when it is not there.
base::Result<std::string_view> Favicon();

}  // namespace quorvel::web
