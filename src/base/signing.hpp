#pragma once

// The primitives behind signed tokens: HMAC-SHA-256, unpadded base64url
// (RFC 4648 section 5) and a comparison that leaks no position of difference.
//
//   base::HMACSHA256Key prepared(key);               // once per key and thread
//   const auto mac = prepared.Sum(unsignedText);     // or base::HMACSHA256(key, unsignedText)
//   const std::string signature = base::Base64URLEncode({(const char*)mac.data(), mac.size()});
//   if (!base::ConstantTimeEqual(signature, received)) return base::NewError("invalid signature");

#include "base/error.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::base {

// The 32-byte HMAC-SHA-256 of data keyed with the bytes of key; an empty key is
// allowed, a key longer than the hash block is hashed first.
std::array<unsigned char, 32> HMACSHA256(std::string_view key, std::string_view data);

// HMAC-SHA-256 under one key, set up once: the key is hashed (when longer
// than a block) and the padded inner and outer states are computed when the
// object is made, and each Sum starts again from those states. Sum works on
// the object's own context, so one object serves one thread at a time; give
// each signing thread its own. Sums equal HMACSHA256(key, data).
class HMACSHA256Key {
public:
    explicit HMACSHA256Key(std::string_view key);
    ~HMACSHA256Key();

    HMACSHA256Key(const HMACSHA256Key&) = delete;
    HMACSHA256Key& operator=(const HMACSHA256Key&) = delete;

    // The 32-byte HMAC-SHA-256 of data under the key.
    std::array<unsigned char, 32> Sum(std::string_view data);

private:
    struct context;  // the inner and outer states after the padded key
    std::unique_ptr<context> keyed;
};

// bytes in the URL-safe base64 alphabet (A-Z a-z 0-9 - _) without "=" padding.
std::string Base64URLEncode(std::string_view bytes);

// Decodes unpadded base64url. A "=" or any byte outside the alphabet, or a final
// group of one character, is an error naming the offending input byte; unused
// low bits of the last character are ignored.
base::Result<std::string> Base64URLDecode(std::string_view text);

// Whether a and b hold the same bytes. Texts of different lengths differ at once;
// texts of equal length are read to the end, so the time taken does not tell
// where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quorvel::base
