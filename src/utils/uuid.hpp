#pragma once

// Record identifiers: random version 4 UUIDs as 36 lower-case hex characters
// in groups of 8-4-4-4-12, e.g. "3f2b8c1e-9d4a-4b7e-8f00-1a2b3c4d5e6f".

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::utils {

// Fills its buffer with random bytes; false when it could not.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// What NewUUID answers while the random source fails: every identifier made
// then is this same text.
inline constexpr std::string_view FallbackUUID = "00000000-0000-4000-8000-000000000000";

// A new random identifier from the secure random source; FallbackUUID when
// that source fails. Safe to call from any thread.
std::string NewUUID();

// NewUUID drawing its 16 bytes from source.
std::string NewUUID(const RandomSource& source);

// Sets each of ids to a new identifier, as NewUUID would, with one draw from
// the secure random source for all of them: the source costs far more per
// call than per byte. All are FallbackUUID when the draw fails.
void NewUUIDs(std::span<std::string> ids);

// NewUUIDs drawing from source.
void NewUUIDs(std::span<std::string> ids, const RandomSource& source);

}  // namespace quorvel::utils
