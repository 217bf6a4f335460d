/*
 * Turns random bytes into UUID text. The single and batch functions share formatUUID, and the
 * overloads without a source pass base::RandomBytes to those that take one. A failed draw yields
 * FallbackUUID.
 */
#include "utils/uuid.hpp"

#include "base/crypto.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace quorvel::utils {

namespace {

constexpr std::size_t uuidBytes = 16;

// The text form of 16 random bytes, with the version and variant marks set.
void formatUUID(std::span<const unsigned char, uuidBytes> random, std::string& text) {
    std::array<unsigned char, uuidBytes> bytes;
    std::copy(random.begin(), random.end(), bytes.begin());
    // The mask keeps the low four bits and the OR sets the high ones: 0xAB becomes 0x4B, so the
    // third group starts with 4.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4: random
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // the RFC 4122 variant

    static constexpr std::string_view digits = "0123456789abcdef";
    text.clear();
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes 4, 6, 8 and 10 each open a new group: 32 digits and 4 dashes fill the 36
        // characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
}

}  // namespace

std::string NewUUID() {
    return NewUUID(base::RandomBytes);
}

std::string NewUUID(const RandomSource& source) {
    std::array<unsigned char, uuidBytes> random{};
    if (!source(random))
        return std::string(FallbackUUID);
    std::string id;
    formatUUID(random, id);
    return id;
}

void NewUUIDs(std::span<std::string> ids) {
    NewUUIDs(ids, base::RandomBytes);
}

void NewUUIDs(std::span<std::string> ids, const RandomSource& source) {
    if (ids.empty())
        return;
    // Each identifier owns a slice of 16 bytes: ids[2] takes bytes 32 to 47.
    std::vector<unsigned char> random(ids.size() * uuidBytes);
    if (!source(random)) {
        for (std::string& id : ids)
            id = FallbackUUID;
        return;
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        formatUUID(std::span(random).subspan(i * uuidBytes).first<uuidBytes>(), ids[i]);
}

}  // namespace quorvel::utils
