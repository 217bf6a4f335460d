#pragma once

// Helpers shared by the http sources; not part of the module's interface.

#include <string>
#include <string_view>

namespace quorvel::http::internal {

// path cleaned lexically, as a rooted path: "//" collapses, "." segments go,
// ".." drops the segment before it but never climbs above the root, and no
// slash ends the result except for "/" itself. Escapes are left as they are.
std::string cleanPath(std::string_view path);

}  // namespace quorvel::http::internal
