#pragma once

namespace quorvel::main {

// The build's version text, e.g. "version [1a2b3c4-main]. git is [clean].", fixed when the
// executable is built.
extern const char* const Version;

}  // namespace quorvel::main
