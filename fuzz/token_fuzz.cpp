// Three ways into token checking, chosen by the input's last byte:
//   - arbitrary text as a token and as base64url;
//   - a token made by GenerateToken for fuzzed claims, which must verify to
//     those claims until it expires, and then mutated, which must not verify;
//   - fuzzed header and claims bytes signed with the right key, so that the
//     decoding behind the signature check is reached: such a token verifies
//     exactly when its claims name a text role, a numeric user id and an
//     expiry not yet past.

#include "base/signing.hpp"
#include "config/config.hpp"
#include "json/read.hpp"
#include "utils/jwt.hpp"
#include "valid_utf8.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

namespace quorvel::fuzz {
namespace {

using std::chrono::seconds;

void require(bool holds) {
    if (!holds)
        std::abort();
}

constexpr std::string_view key = "fuzz-signing-key";

constexpr std::int64_t nowSeconds = 1'700'000'000;

const base::Time now = base::Time(seconds(nowSeconds));

void checkText(std::string_view text) {
    (void)utils::VerifyToken(text, now);
    if (const auto bytes = base::Base64URLDecode(text)) {
        require(bytes->size() == text.size() * 6 / 8);
        require(base::Base64URLDecode(base::Base64URLEncode(*bytes)).value() == *bytes);
    }
    const auto again = base::Base64URLDecode(base::Base64URLEncode(text));
    require(again.has_value() && *again == text);
}

void checkGenerated(FuzzedDataProvider& input) {
    const std::string userName = input.ConsumeRandomLengthString(32);
    const std::string role = input.ConsumeRandomLengthString(32);
    const auto userID = input.ConsumeIntegral<std::int64_t>();
    const auto token = utils::GenerateToken(userName, userID, role, now);
    require(token.has_value());

    const auto claims = utils::VerifyToken(*token, now);
    require(claims.has_value());
    if (ValidUTF8(role))
        require(claims->Role == role);
    // Numbers travel as doubles, exact up to 2^53.
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (userID >= -exact && userID <= exact)
        require(claims->UserID == userID);
    require(utils::VerifyToken(*token, now + seconds(7200)).has_value());
    require(!utils::VerifyToken(*token, now + seconds(7201)).has_value());

    std::string mutated = *token;
    const int edits = input.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < edits && !mutated.empty(); ++i) {
        const auto at = input.ConsumeIntegralInRange<std::size_t>(0, mutated.size() - 1);
        const auto byte = input.ConsumeIntegral<char>();
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0:
                mutated[at] = byte;
                break;
            case 1:
                mutated.insert(at, 1, byte);
                break;
            default:
                mutated.erase(at, 1);
                break;
        }
    }
    if (mutated != *token)
        require(!utils::VerifyToken(mutated, now).has_value());
}

// Whether claims alone (the signature being right) make a token valid now.
bool claimsAccepted(std::string_view claimsText) {
    const auto claims = json::UnmarshalMap(claimsText);
    if (!claims)
        return false;
    const auto isA = [&](std::string_view name, json::Any::Kind kind) {
        const auto found = claims->find(std::string(name));
        return found != claims->end() && found->second.Type == kind;
    };
    if (!isA("role", json::Any::Kind::String) || !isA("userId", json::Any::Kind::Number) ||
        !isA("exp", json::Any::Kind::Number))
        return false;
    // Expiry seconds beyond int64 count as long past.
    const double exp = claims->at("exp").Number;
    return exp >= static_cast<double>(nowSeconds) && exp < 9223372036854775808.0;
}

void checkSigned(FuzzedDataProvider& input) {
    std::string header = input.ConsumeRandomLengthString(32);
    std::erase(header, '.');
    const bool encodeClaims = input.ConsumeBool();
    const std::string claimsText = input.ConsumeRemainingBytesAsString();
    std::string claimsPart = claimsText;
    if (encodeClaims)
        claimsPart = base::Base64URLEncode(claimsText);
    std::erase(claimsPart, '.');
    const std::string unsignedText = header + "." + claimsPart;
    const auto mac = base::HMACSHA256(key, unsignedText);
    const std::string token = unsignedText + "." +
                              base::Base64URLEncode(std::string_view(
                                  reinterpret_cast<const char*>(mac.data()), mac.size()));

    const auto claims = utils::VerifyToken(token, now);
    const auto decoded = base::Base64URLDecode(claimsPart);
    const bool accepted = decoded.has_value() && claimsAccepted(*decoded);
    require(claims.has_value() == accepted);
    if (claims)
        require(claims->Role == json::UnmarshalMap(*decoded)->at("role").String);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvel::config::SetAPIKey(quorvel::fuzz::key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            quorvel::fuzz::checkText(input.ConsumeRemainingBytesAsString());
            break;
        case 1:
            quorvel::fuzz::checkGenerated(input);
            break;
        default:
            quorvel::fuzz::checkSigned(input);
            break;
    }
    return 0;
}
