#include "base/signing.hpp"

// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP,
// whose context copies allocate; they remain part of its stable interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quorvel::base {

namespace {

// The value of each base64url character; -1 for bytes outside the alphabet.
constexpr std::array<signed char, 256> decodeTable = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}();

// OpenSSL reads a null key pointer as "no key given", so an empty key still
// gets a valid pointer.
const unsigned char* keyBytes(std::string_view key) {
    static constexpr unsigned char noKey[1] = {0};
    return key.empty() ? noKey : reinterpret_cast<const unsigned char*>(key.data());
}

// Only an allocation failure inside OpenSSL fails a MAC. Handing back a fixed
// value would let anyone forge a signature, so stop instead.
void require(bool done) {
    if (!done)
        std::abort();
}

Error illegalByte(std::size_t offset) {
    return NewError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::array<unsigned char, 32> HMACSHA256(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> mac{};
    unsigned int length = 0;
    const unsigned char* done =
        HMAC(EVP_sha256(), keyBytes(key), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
    require(done != nullptr && length == mac.size());
    return mac;
}

// The two SHA-256 states of HMAC after absorbing the padded key. The
// low-level SHA-256 state is a plain struct, so each Sum starts from a copy
// of it: no allocation, and no reference counts shared between threads as
// copying an EVP context would take.
struct HMACSHA256Key::context {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

HMACSHA256Key::HMACSHA256Key(std::string_view key)
    : keyed(std::make_unique<context>()) {
    constexpr std::size_t block = 64;
    std::array<unsigned char, block> padded{};
    if (key.size() > block) {
        SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), padded.data());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    std::array<unsigned char, block> pad{};
    for (std::size_t i = 0; i < block; ++i)
        pad[i] = padded[i] ^ 0x36;
    require(SHA256_Init(&keyed->inner) == 1 &&
            SHA256_Update(&keyed->inner, pad.data(), block) == 1);
    for (std::size_t i = 0; i < block; ++i)
        pad[i] = padded[i] ^ 0x5c;
    require(SHA256_Init(&keyed->outer) == 1 &&
            SHA256_Update(&keyed->outer, pad.data(), block) == 1);
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(pad.data(), pad.size());
}

HMACSHA256Key::~HMACSHA256Key() {
    OPENSSL_cleanse(keyed.get(), sizeof(context));
}

std::array<unsigned char, 32> HMACSHA256Key::Sum(std::string_view data) {
    std::array<unsigned char, 32> mac{};
    SHA256_CTX state = keyed->inner;
    require(SHA256_Update(&state, data.data(), data.size()) == 1 &&
            SHA256_Final(mac.data(), &state) == 1);
    state = keyed->outer;
    require(SHA256_Update(&state, mac.data(), mac.size()) == 1 &&
            SHA256_Final(mac.data(), &state) == 1);
    return mac;
}

std::string Base64URLEncode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = decodeTable[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return illegalByte(i);
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // One character of a group carries only six bits, less than a byte.
    if (text.size() % 4 == 1)
        return illegalByte(text.size() - 1);
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quorvel::base
