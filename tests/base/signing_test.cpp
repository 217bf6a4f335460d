/*
 * Checks the primitives for signing: HMAC-SHA256, unpadded base64url and byte comparison. Digests
 * are turned into hex and compared with known vectors, and the one-shot function and the reusable
 * HMACSHA256Key are held to the same answers. The base64 tests cover each direction with fixed
 * pairs, then the error positions, and finally join encoder and decoder in a round trip. Strings
 * with zero bytes inside are built with an explicit length, since a plain literal would end at the
 * first zero.
 */
#include "base/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvel::base {
namespace {

// The high four bits come first, so 0x0b becomes "0b" and 32 bytes give 64 lowercase digits, the
// form of the expected values below.
std::string hex(const std::array<unsigned char, 32>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

TEST(HMACSHA256, MatchesPublishedVectors) {
    struct Case {
        std::string_view name;
        std::string key;
        std::string data;
        std::string_view want;
    };

    // SHA-256 works on 64-byte blocks. HMAC pads a shorter key with zeros and hashes a longer one
    // first, so the 4-byte and 131-byte keys take different paths.
    const Case cases[] = {
        {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2, short key", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 6, key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"empty key and data", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(HMACSHA256(c.key, c.data)), c.want);
        // The prepared key must give the same digest as the one-shot call for each vector.
        HMACSHA256Key prepared(c.key);
        EXPECT_EQ(hex(prepared.Sum(c.data)), c.want) << "prepared key";
    }
}

TEST(HMACSHA256Key, EverySumStartsFromTheKeyAlone) {
    // Each sum must not carry anything over from the one before it.
    HMACSHA256Key prepared("Jefe");
    // The first text comes back at the end, after an empty one and shorter ones, so state left
    // behind by any of them would change its digest.
    const std::string_view texts[] = {"what do ya want for nothing?", "", "x",
                                      std::string_view("a\0b", 3), "what do ya want for nothing?"};
    // The second round goes on with the same object, making ten sums from one key.
    for (int round = 0; round < 2; ++round) {
        for (const auto text : texts) {
            SCOPED_TRACE(text);
            EXPECT_EQ(prepared.Sum(text), HMACSHA256("Jefe", text));
        }
    }
    EXPECT_NE(HMACSHA256Key("k").Sum("x"), HMACSHA256Key(std::string("k\0a", 3)).Sum("x"));
}

// HMAC pads short keys with zero bytes, so "k" and "k\0" would give equal digests by design. The
// 'a' after the zero is what makes the two keys truly different.
TEST(HMACSHA256, KeyBytesAreUsedAsGiven) {
    // A key with a zero byte inside is not cut short at it.
    EXPECT_NE(HMACSHA256(std::string("k\0a", 3), "x"), HMACSHA256("k", "x"));
    EXPECT_NE(HMACSHA256("k", "x"), HMACSHA256("", "x"));
}

TEST(Base64URL, EncodesWithTheURLAlphabetAndNoPadding) {
    struct Case {
        std::string bytes;
        std::string_view want;
    };

    // Three bytes make four characters, and a last group of one or two bytes makes two or three.
    // The bytes FB FF split into 62, 63 and 60, the last filled with two zero bits, which gives
    // "-_8" and shows both characters that differ from standard base64.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {"\xfb\xff\xbf", "-_-_"},
        {std::string("\0\0\0", 3), "AAAA"},
        {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(Base64URLEncode(c.bytes), c.want);
    }
}

TEST(Base64URL, DecodesUnpaddedText) {
    struct Case {
        std::string_view text;
        std::string want;
    };

    // In "Zh" the values are 25 and 33. The first eight of their twelve bits are 0x66, 'f', and
    // the remaining 0001 is dropped, so it decodes like "Zg".
    const Case cases[] = {
        {"", ""},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"-_8", "\xfb\xff"},
        {"-_-_", "\xfb\xff\xbf"},
        // The unused low bits of a last character are ignored.
        {"Zh", "f"},
        {"Zm9", "fo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = Base64URLDecode(c.text);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(Base64URL, RejectsBytesOutsideTheAlphabetAndLoneCharacters) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };

    // The position is a byte offset from zero. For a foreign byte it is that byte's place, and
    // padding counts as foreign. A single character left after the groups of four holds only six
    // bits, less than a byte, so its own place is reported: 8 for the nine characters of
    // "Zm9vYmFyZ".
    const Case cases[] = {
        {"Zg==", "illegal base64 data at input byte 2"},
        {"Zm9v=", "illegal base64 data at input byte 4"},
        {"Zm+v", "illegal base64 data at input byte 2"},
        {"Zm/v", "illegal base64 data at input byte 2"},
        {"Zm9 v", "illegal base64 data at input byte 3"},
        {"Zm9v\n", "illegal base64 data at input byte 4"},
        {"Zm9v.", "illegal base64 data at input byte 4"},
        {"A", "illegal base64 data at input byte 0"},
        {"Zm9vY", "illegal base64 data at input byte 4"},
        {"Zm9vYmFyZ", "illegal base64 data at input byte 8"},
        {"Zm\xc3\xa9v", "illegal base64 data at input byte 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = Base64URLDecode(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

TEST(Base64URL, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // Every length modulo 3, so each kind of final group is exercised.
    for (std::size_t length : {256u, 255u, 254u}) {
        // 256 bytes end in a group of one, 255 in a full group of three, and 254 in a group of
        // two.
        SCOPED_TRACE(length);
        const std::string bytes = all.substr(0, length);
        const std::string text = Base64URLEncode(bytes);
        // npos means that no character lies outside the alphabet, which also rules out '='
        // padding.
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        const auto back = Base64URLDecode(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes);
    }
}

TEST(ConstantTimeEqual, IsExactByteEquality) {
    struct Case {
        std::string_view name;
        std::string a;
        std::string b;
        bool want;
    };

    const Case cases[] = {
        {"same text", "s3cret", "s3cret", true},
        {"both empty", "", "", true},
        {"first byte differs", "x3cret", "s3cret", false},
        {"last byte differs", "s3creT", "s3cret", false},
        {"prefix", "s3cre", "s3cret", false},
        {"trailing space", "s3cret ", "s3cret", false},
        {"empty against text", "", "s3cret", false},
        {"zero byte inside", std::string("a\0b", 3), std::string("a\0c", 3), false},
        {"letter case", "Reader", "reader", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both orders are tried, because a comparison that took its length from one side could
        // accept "s3cre" against "s3cret" one way round.
        EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
        EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want);
    }
}

}  // namespace
}  // namespace quorvel::base
