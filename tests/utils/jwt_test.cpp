/*
 * Pins down the exact text of issued tokens and the outcome of verifying good, damaged and expired
 * ones. Times are passed in, apart from one test on the system clock, so expected texts and errors
 * can be exact. The helpers sign chosen segments with a direct HMAC call, so a test can reach the
 * checks behind the signature with any claims. The signing key is shared state: the fixture sets
 * it before each test and clears it afterwards. The error cases also fix the order of checks: key,
 * number of dots, signature, base64, JSON, role, userId, expiry.
 */
#include "utils/jwt.hpp"

#include "base/signing.hpp"
#include "config/config.hpp"
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::utils {
namespace {

using std::chrono::seconds;

constexpr std::string_view testKey = "test-signing-key";
constexpr std::string_view headerSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr std::int64_t issuedAt = 1700000000;  // 2023-11-14T22:13:20Z

// In base64url order, so the index of a character is the six-bit value it stands for; the tests
// that alter tokens do arithmetic on that index.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

base::Time at(std::int64_t unixSeconds) {
    return base::Time(seconds(unixSeconds));
}

// Works out the signature without calling GenerateToken, so that the two can be compared. The MAC
// is raw bytes, viewed as characters because the encoder takes text.
std::string signWith(std::string_view key, std::string_view unsignedText) {
    const auto mac = base::HMACSHA256(key, unsignedText);
    return base::Base64URLEncode(
        std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// A token over the given segments, correctly signed with key.
std::string signedToken(std::string_view header, std::string_view claimsSegment,
                        std::string_view key = testKey) {
    std::string unsignedText = std::string(header) + "." + std::string(claimsSegment);
    return unsignedText + "." + signWith(key, unsignedText);
}

// A correctly signed token carrying claimsText as its claims.
std::string signedClaims(std::string_view claimsText) {
    return signedToken(headerSegment, base::Base64URLEncode(claimsText));
}

struct Segments {
    std::string header;
    std::string claims;
    std::string signature;
};

// Expects two dots. For a.b.c they are at 1 and 3, so the claims are one character from 2 and the
// signature starts at 4.
Segments split(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return {token.substr(0, first), token.substr(first + 1, second - first - 1),
            token.substr(second + 1)};
}

class JWT : public testing::Test {
protected:
    // The key outlives a single test, so each one starts from testKey even when the previous test
    // changed it.
    void SetUp() override { config::SetAPIKey(testKey); }

    void TearDown() override { config::SetAPIKey(""); }

    // Uses EXPECT because ASSERT works only in functions that return void; a failed issue gives
    // the caller an empty string.
    static std::string readerToken() {
        auto token = GenerateToken("reader", 1, "Reader", at(issuedAt));
        EXPECT_TRUE(token);
        return token ? *token : std::string();
    }
};

TEST_F(JWT, ReaderTokenTextIsExact) {
    const std::string token = readerToken();
    const Segments s = split(token);

    EXPECT_EQ(s.header, headerSegment);
    const auto header = base::Base64URLDecode(s.header);
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(header->size(), 27u);

    const auto claims = base::Base64URLDecode(s.claims);
    ASSERT_TRUE(claims);
    // The keys come in alphabetical order without spaces, and exp is 1700000000 + 7200.
    EXPECT_EQ(*claims, R"({"exp":1700007200,"role":"Reader","userId":1,"userName":"reader"})");

    // A 32-byte MAC is 256 bits, which takes 43 characters of six bits and no padding.
    EXPECT_EQ(s.signature.size(), 43u);
    EXPECT_EQ(s.signature, signWith(testKey, s.header + "." + s.claims));
}

// Angle brackets and the ampersand are written as Unicode escapes, which a JSON reader turns back
// into the same characters, and a negative id keeps its sign.
TEST_F(JWT, ClaimsAreWrittenByTheJSONWriter) {
    const auto token = GenerateToken("<a&b>", -7, "Admin", at(issuedAt));
    ASSERT_TRUE(token);
    const auto claims = base::Base64URLDecode(split(*token).claims);
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims,
              R"({"exp":1700007200,"role":"Admin","userId":-7,"userName":"\u003ca\u0026b\u003e"})");
}

// exp holds whole seconds, so an issue time 999 ms later still gives 1700007200 and the same
// token, while one second later gives 1700007201 and changes claims and signature.
TEST_F(JWT, IssuingIsDeterministicWithinASecond) {
    const auto first = GenerateToken("admin", 2, "Admin", at(issuedAt));
    const auto later =
        GenerateToken("admin", 2, "Admin", at(issuedAt) + std::chrono::milliseconds(999));
    const auto next = GenerateToken("admin", 2, "Admin", at(issuedAt + 1));
    ASSERT_TRUE(first && later && next);
    EXPECT_EQ(*first, *later);
    EXPECT_NE(*first, *next);
}

// A token is refused once now, cut to whole seconds, is greater than exp. So 7200.999 s after
// issue counts as 7200 and passes, and 7201 fails.
TEST_F(JWT, ValidUntilTwoHoursAfterIssueToTheSecond) {
    struct Case {
        std::string_view name;
        base::Time now;
        bool valid;
    };

    const Case cases[] = {
        {"at issue", at(issuedAt), true},
        {"an hour later", at(issuedAt + 3600), true},
        {"last valid second", at(issuedAt + 7200), true},
        {"end of the last valid second", at(issuedAt + 7200) + std::chrono::milliseconds(999),
         true},
        {"one second past", at(issuedAt + 7201), false},
        {"a day past", at(issuedAt + 86400), false},
    };
    const std::string token = readerToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = VerifyToken(token, c.now);
        if (c.valid) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, (Claims{.UserID = 1, .Role = "Reader"}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), "token expired");
        }
    }
}

TEST_F(JWT, VerifiesWithTheSystemClock) {
    const auto token = GenerateToken("admin", 2, "Admin");
    ASSERT_TRUE(token);
    const auto got = VerifyToken(*token);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, (Claims{.UserID = 2, .Role = "Admin"}));
}

TEST_F(JWT, ReadsClaimsInOrderAndConvertsNumbers) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

    struct Case {
        std::string_view name;
        std::string claims;
        std::string_view wantError;  // empty: valid
        Claims want;
    };

    const std::string exp = std::to_string(issuedAt);
    // Fractions are cut toward zero, so 1.9 gives 1 and -1.5 gives -1. A number outside the int64
    // range becomes the lowest value: 9223372036854775807 has no exact double and rounds up to
    // 2^63, which is one too many. For exp the same rule turns 1e300 into a time long past, so a
    // huge expiry refuses the token instead of making it last. A missing claim and one of the
    // wrong type fail alike, and for exp that failure reads as expiry.
    const Case cases[] = {
        {"exp equal to now",
         R"({"exp":)" + exp + R"(,"role":"Reader","userId":1})",
         "",
         {1, "Reader"}},
        {"exp one second before now",
         R"({"exp":)" + std::to_string(issuedAt - 1) + R"(,"role":"Reader","userId":1})",
         "token expired"},
        {"fractional exp truncated toward zero",
         R"({"exp":)" + exp + R"(.9,"role":"Reader","userId":1})",
         "",
         {1, "Reader"}},
        {"userId 1.9", R"({"exp":)" + exp + R"(,"role":"Reader","userId":1.9})", "", {1, "Reader"}},
        {"userId -1.5",
         R"({"exp":)" + exp + R"(,"role":"Reader","userId":-1.5})",
         "",
         {-1, "Reader"}},
        {"userId beyond range",
         R"({"exp":)" + exp + R"(,"role":"Admin","userId":1e300})",
         "",
         {lowest, "Admin"}},
        {"userId 2^63 is already beyond range",
         R"({"exp":)" + exp + R"(,"role":"Admin","userId":9223372036854775807})",
         "",
         {lowest, "Admin"}},
        {"userId -2^63 is in range",
         R"({"exp":)" + exp + R"(,"role":"Admin","userId":-9223372036854775808})",
         "",
         {lowest, "Admin"}},
        {"exp 1e300 counts as long past", R"({"exp":1e300,"role":"Reader","userId":1})",
         "token expired"},
        {"exp -1e300", R"({"exp":-1e300,"role":"Reader","userId":1})", "token expired"},
        {"unknown role passes",
         R"({"exp":)" + exp + R"(,"role":"Guest","userId":3})",
         "",
         {3, "Guest"}},
        {"extra claims ignored",
         R"({"exp":)" + exp + R"(,"iss":"x","nbf":9e18,"role":"Reader","userId":1,"userName":5})",
         "",
         {1, "Reader"}},
        {"later duplicate wins",
         R"({"exp":)" + exp + R"(,"role":"Admin","role":"Reader","userId":1})",
         "",
         {1, "Reader"}},
        {"claims null", "null", "invalid role claim"},
        {"empty object", "{}", "invalid role claim"},
        {"role missing", R"({"exp":)" + exp + R"(,"userId":1})", "invalid role claim"},
        {"role a number", R"({"exp":)" + exp + R"(,"role":1,"userId":1})", "invalid role claim"},
        {"role null", R"({"exp":)" + exp + R"(,"role":null,"userId":1})", "invalid role claim"},
        {"role checked before userId", R"({"role":1,"userId":"1"})", "invalid role claim"},
        {"userId missing", R"({"exp":)" + exp + R"(,"role":"Reader"})", "invalid userId claim"},
        {"userId as text", R"({"exp":)" + exp + R"(,"role":"Reader","userId":"1"})",
         "invalid userId claim"},
        {"userId checked before exp", R"({"role":"Reader","userId":true})", "invalid userId claim"},
        {"exp missing", R"({"role":"Reader","userId":1})", "token expired"},
        {"exp as text", R"({"exp":")" + exp + R"(","role":"Reader","userId":1})", "token expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signed properly, so the outcome depends on the claims alone.
        const auto got = VerifyToken(signedClaims(c.claims), at(issuedAt));
        if (c.wantError.empty()) {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
        }
    }
}

TEST_F(JWT, PassesDecodingErrorsOnUnchanged) {
    struct Case {
        std::string_view name;
        std::string claimsSegment;
        std::string_view wantError;
    };

    // The positions count from zero within the claims segment, not the whole token. An encoded {}
    // is the three characters e30, so an extra = or + is found at 3. In e30AA the first four
    // characters form a full group and the fifth, at 4, carries six bits, too few for a byte.
    const Case cases[] = {
        {"padded claims segment", base::Base64URLEncode("{}") + "=",
         "illegal base64 data at input byte 3"},
        {"standard alphabet", "e30+", "illegal base64 data at input byte 3"},
        {"lone final character", "e30AA", "illegal base64 data at input byte 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = VerifyToken(signedToken(headerSegment, c.claimsSegment), at(issuedAt));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantError);
    }
}

TEST_F(JWT, PassesJSONErrorsOnUnchanged) {
    // Each text is either broken JSON or something other than a single object. A plain null is not
    // in the list, because it fails later, at the role claim.
    for (std::string_view claims : {"[]", "1", R"("text")", "{} {}", R"({"exp":)", "", "nul"}) {
        SCOPED_TRACE(claims);
        // The expected message comes from the reader itself, so this test holds even when its
        // wording changes.
        const auto readerError = json::UnmarshalMap(claims);
        ASSERT_FALSE(readerError);
        const auto got = VerifyToken(signedClaims(claims), at(issuedAt));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), readerError.error().Message());
    }
}

// The header counts only as signed text. Its alg is ignored, so naming none or RS256 neither
// switches the check off nor changes it, and a header that is empty or not base64 passes as long
// as the signature covers it.
TEST_F(JWT, NeverReadsTheHeaderSegment) {
    const std::string claims = base::Base64URLEncode(R"({"exp":)" + std::to_string(issuedAt) +
                                                     R"(,"role":"Admin","userId":2})");
    for (std::string header :
         {base::Base64URLEncode(R"({"alg":"none"})"), base::Base64URLEncode(R"({"alg":"RS256"})"),
          std::string("!!not base64 at all=="), std::string()}) {
        SCOPED_TRACE(header);
        const auto got = VerifyToken(signedToken(header, claims), at(issuedAt));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, (Claims{.UserID = 2, .Role = "Admin"}));
    }
}

TEST_F(JWT, RejectsMalformedAndAlteredTokens) {
    const std::string token = readerToken();
    const Segments s = split(token);

    // The last signature character carries two unused bits; flipping one spells
    // the same bytes differently.
    std::string otherSpelling = token;
    // XOR with 1 moves to the neighbour within a pair, so the index stays below 64 and only the
    // lowest of the six bits changes.
    otherSpelling.back() = alphabet[alphabet.find(token.back()) ^ 1];
    // Shows that the decoder takes both spellings, so comparing decoded bytes would accept the
    // altered token; the signature text itself has to match.
    ASSERT_EQ(*base::Base64URLDecode(split(otherSpelling).signature),
              *base::Base64URLDecode(s.signature));

    std::string otherSignature = token;
    otherSignature.back() = otherSignature.back() == 'A' ? 'B' : 'A';

    struct Case {
        std::string_view name;
        std::string token;
        std::string_view wantError;
    };

    // The number of dots decides which error comes. Anything but two is an invalid token; with
    // two, even three empty segments go on to the signature check and fail there. The one-byte key
    // is the first letter of testKey, so a mere prefix of the key must not be enough.
    const Case cases[] = {
        {"empty", "", "invalid token"},
        {"no dot", "abc", "invalid token"},
        {"one dot", s.header + "." + s.claims, "invalid token"},
        {"trailing dot", token + ".", "invalid token"},
        {"three dots", s.header + "." + s.claims + "." + s.signature + ".x", "invalid token"},
        {"only dots", "..", "invalid signature"},
        {"padding on the signature", token + "=", "invalid signature"},
        {"same bytes spelled differently", otherSpelling, "invalid signature"},
        {"other signature", otherSignature, "invalid signature"},
        {"signature missing", s.header + "." + s.claims + ".", "invalid signature"},
        {"signature truncated", token.substr(0, token.size() - 1), "invalid signature"},
        {"another key", signedToken(s.header, s.claims, "another-key"), "invalid signature"},
        {"one-byte key", signedToken(s.header, s.claims, "t"), "invalid signature"},
        {"other header",
         base::Base64URLEncode(R"({"alg":"none"})") + "." + s.claims + "." + s.signature,
         "invalid signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = VerifyToken(c.token, at(issuedAt));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantError);
    }
}

TEST_F(JWT, ChecksTheSignatureBeforeDecodingClaims) {
    const std::string token = readerToken();
    const Segments s = split(token);
    const std::size_t start = s.header.size() + 1;
    // Every character of the claims segment, swapped for another base64url
    // character, even where that makes the claims undecodable.
    for (std::size_t i = 0; i < s.claims.size(); ++i) {
        SCOPED_TRACE(i);
        std::string altered = token;
        // Takes the next character in the alphabet, the last wrapping round to the first: _ at 63
        // becomes (63 + 1) % 64 = 0, which is A. Each position is thus sure to change.
        altered[start + i] = alphabet[(alphabet.find(token[start + i]) + 1) % alphabet.size()];
        const auto got = VerifyToken(altered, at(issuedAt));
        ASSERT_FALSE(got);
        // A decoding or JSON message here would mean that claims had been read before their
        // signature was checked.
        EXPECT_EQ(got.error().Message(), "invalid signature");
    }
}

// HMAC-SHA256 works on 64-byte blocks: a shorter key is padded with zeros and a longer one is
// hashed first. One byte and 200 bytes take both paths.
TEST_F(JWT, AnyKeyLengthSigns) {
    for (const std::string& key : {std::string("k"), std::string(200, 'x')}) {
        SCOPED_TRACE(key.size());
        config::SetAPIKey(key);
        const auto token = GenerateToken("admin", 2, "Admin", at(issuedAt));
        ASSERT_TRUE(token);
        EXPECT_EQ(split(*token).signature,
                  signWith(key, split(*token).header + "." + split(*token).claims));
        EXPECT_TRUE(VerifyToken(*token, at(issuedAt)));
    }
}

TEST_F(JWT, NothingWorksWithoutAKey) {
    // Made while the key is still set, so that a well-formed token is among those refused below.
    const std::string token = readerToken();
    config::SetAPIKey("");

    const auto issued = GenerateToken("reader", 1, "Reader", at(issuedAt));
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().Message(), "API key is not set in the configuration");

    // Checked before the token is looked at, so malformed tokens fail the same way.
    for (const std::string& t : {token, std::string(), std::string("a.b"), std::string("..")}) {
        SCOPED_TRACE(t);
        const auto got = VerifyToken(t, at(issuedAt));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "API key is not set in the configuration");
    }
}

TEST_F(JWT, ChangingTheKeyInvalidatesEarlierTokens) {
    const std::string token = readerToken();
    config::SetAPIKey("rotated-key");
    const auto got = VerifyToken(token, at(issuedAt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid signature");

    // A key of the same length, then the first key again: each signs as itself.
    config::SetAPIKey("rotated-kez");
    const auto other = GenerateToken("reader", 1, "Reader", at(issuedAt));
    ASSERT_TRUE(other);
    EXPECT_EQ(split(*other).signature,
              signWith("rotated-kez", split(*other).header + "." + split(*other).claims));
    config::SetAPIKey(testKey);
    // The first key accepts its own token again but not the one signed in between, so nothing of
    // the other key may linger.
    EXPECT_TRUE(VerifyToken(token, at(issuedAt)));
    EXPECT_FALSE(VerifyToken(*other, at(issuedAt)));
}

TEST_F(JWT, AKeptTokenExpiresToTheSecond) {
    const std::string token = readerToken();
    ASSERT_TRUE(VerifyToken(token, at(issuedAt)));
    ASSERT_GE(verifiedTokensKept(), 1u);  // kept now, so the next checks use it

    // Keeping a token must not freeze the answer: expiry is compared with now on each call. The
    // late call comes first and an earlier time second, so a refusal for age must not stick
    // either.
    const auto late = VerifyToken(token, at(issuedAt + 7201));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "token expired");
    const auto last = VerifyToken(token, at(issuedAt + 7200) + std::chrono::milliseconds(999));
    ASSERT_TRUE(last) << last.error().Message();
    EXPECT_EQ(*last, (Claims{.UserID = 1, .Role = "Reader"}));
}

TEST_F(JWT, AKeptTokenIsCheckedAgainWithANewKey) {
    const std::string token = readerToken();
    ASSERT_TRUE(VerifyToken(token, at(issuedAt)));

    config::SetAPIKey("rotated-key");
    // Setting another key leaves nothing kept, since a token accepted under the old key says
    // nothing about the new one.
    EXPECT_EQ(verifiedTokensKept(), 0u);
    const auto got = VerifyToken(token, at(issuedAt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid signature");

    // Back to the first key: the token verifies again, from its signature.
    config::SetAPIKey(testKey);
    EXPECT_EQ(verifiedTokensKept(), 0u);
    EXPECT_TRUE(VerifyToken(token, at(issuedAt)));
}

TEST_F(JWT, KeepsAFewTokensAndOnlyVerifiedOnes) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 40; ++i) {
        const auto token = GenerateToken("user" + std::to_string(i), i, "Reader", at(issuedAt));
        ASSERT_TRUE(token);
        tokens.push_back(*token);
        ASSERT_TRUE(VerifyToken(*token, at(issuedAt)));
    }
    // Only the bounds are checked, so the size of the store can change as long as this run leaves
    // between 1 and 39 tokens in it.
    const std::size_t kept = verifiedTokensKept();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, tokens.size());

    // Every token still verifies as itself, kept or not.
    for (int i = 0; i < 40; ++i) {
        const auto got = VerifyToken(tokens[static_cast<std::size_t>(i)], at(issuedAt));
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->UserID, i);
    }

    // A kept token with its last signature character changed, or cut short, is not it.
    std::string altered = tokens.back();
    altered.back() = altered.back() == 'A' ? 'B' : 'A';
    const auto forged = VerifyToken(altered, at(issuedAt));
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().Message(), "invalid signature");
    EXPECT_FALSE(VerifyToken(std::string_view(tokens.back()).substr(0, tokens.back().size() - 1),
                             at(issuedAt)));
    // Refused tokens are never kept.
    EXPECT_LE(verifiedTokensKept(), kept);
}

TEST_F(JWT, ManyThreadsSignAndVerifyAtOnce) {
    constexpr int threads = 8;
    constexpr int tokensEach = 200;
    // Sized before the threads start and not resized later, so each thread can append to its own
    // inner vector without a lock.
    std::vector<std::vector<std::string>> issued(threads);
    std::atomic<int> failures{0};
    {
        // Each jthread joins when this vector goes out of scope, so failures and issued are read
        // only after all writes are done.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < tokensEach; ++i) {
                    const auto token =
                        GenerateToken("user" + std::to_string(i), t, "Reader", at(issuedAt));
                    // A failed issue is carried on as an error result, so the one check below
                    // counts both kinds of failure. Threads share user names but not ids, so
                    // claims mixed up between threads are caught by UserID.
                    const auto claims = token ? VerifyToken(*token, at(issuedAt))
                                              : base::Result<Claims>(token.error());
                    if (!claims || claims->UserID != t)
                        ++failures;
                    issued[static_cast<std::size_t>(t)].push_back(token ? *token : "");
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // Every signature is the one a fresh one-off HMAC gives.
    for (const auto& tokens : issued) {
        ASSERT_EQ(tokens.size(), static_cast<std::size_t>(tokensEach));
        for (const auto& token : tokens) {
            const Segments s = split(token);
            ASSERT_EQ(s.signature, signWith(testKey, s.header + "." + s.claims));
        }
    }
}

}  // namespace
}  // namespace quorvel::utils
