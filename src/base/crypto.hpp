#pragma once

// Cryptographic primitives from OpenSSL, behind plain signatures so that no
// caller includes OpenSSL headers.

#include <span>

namespace quorvel::base {

// Fills out from the operating system's secure random source (OpenSSL's
// RAND_bytes). False when the source could not deliver; out is then garbage.
bool RandomBytes(std::span<unsigned char> out);

}  // namespace quorvel::base
