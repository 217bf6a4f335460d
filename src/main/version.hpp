#pragma once

namespace quorvel::main {

// The build's version text, e.g. "version [1a2b3c4-main]. git is [clean].", fixed when the
// executable is built.
extern const char* const Version;

// The version alone, e.g. "0.1.0": the project's, which the Debian package carries too.
extern const char* const ShortVersion;

// The short commit hash and the branch of Version, each on its own ("unknown" outside git).
extern const char* const Revision;
extern const char* const Branch;

}  // namespace quorvel::main
