#include "utils/jwt.hpp"

#include "base/signing.hpp"
#include "config/config.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace quorvel::utils {

namespace {

// Always this text, so its encoding never changes either.
constexpr std::string_view headerText = R"({"alg":"HS256","typ":"JWT"})";

constexpr std::int64_t validSeconds = 2 * 60 * 60;

// Verified tokens kept per thread, and the longest one kept: a bearer token
// is about 170 bytes.
constexpr std::size_t verifiedKept = 8;
constexpr std::size_t keptTokenAtMost = 512;

base::Result<std::string_view> getAPIKey() {
    const std::string& key = config::ApiKey();
    if (key.empty())
        return base::NewError("API key is not set in the configuration");
    return std::string_view(key);
}

// A token this thread verified, with what it says.
struct verifiedToken {
    std::string Token;
    Claims Verified;
    std::int64_t Expiry = 0;  // the exp claim, in Unix seconds
};

// The HMAC key for apiKey, prepared once per thread, and the tokens last
// verified with it. A prepared key is reused in place, so threads cannot
// share one, and each thread's stays read by that thread alone. Both are made
// again whenever the key text differs from the one they were made for, which
// in service happens only on a thread's first token (the key is set before
// serving); tests change the key between cases.
struct signer {
    std::string preparedFor;
    std::optional<base::HMACSHA256Key> prepared;
    // A client sends the same token with every request; these few spare it
    // the signature and the claims' decoding. Only tokens that passed every
    // check are kept, so the one check left on use is the expiry.
    std::array<verifiedToken, verifiedKept> verified;
    std::size_t next = 0;  // the slot the next verified token takes
};

signer& signerFor(std::string_view apiKey) {
    thread_local signer s;
    if (!s.prepared || s.preparedFor != apiKey) {
        s.prepared.emplace(apiKey);
        s.preparedFor = apiKey;
        s.verified = {};
        s.next = 0;
    }
    return s;
}

base::HMACSHA256Key& preparedKey(std::string_view apiKey) {
    return *signerFor(apiKey).prepared;
}

// The kept entry of token; nullptr when there is none. Compared in constant
// time, so that the time taken tells nothing about how much of a forged token
// matches a kept one.
const verifiedToken* findVerified(const signer& s, std::string_view token) {
    for (const verifiedToken& v : s.verified) {
        if (!v.Token.empty() && base::ConstantTimeEqual(v.Token, token))
            return &v;
    }
    return nullptr;
}

// The unpadded base64url HMAC-SHA-256 of unsignedText: 43 characters.
std::string sign(std::string_view unsignedText, std::string_view apiKey) {
    const auto mac = preparedKey(apiKey).Sum(unsignedText);
    return base::Base64URLEncode(
        std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::int64_t unixSeconds(base::Time t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Claims numbers arrive as doubles. Truncate toward zero; anything the signed
// 64-bit range cannot hold, NaN included, becomes its minimum, which makes an
// out-of-range expiry count as long past. A plain cast would be undefined here.
std::int64_t truncateToInt64(double value) {
    // -2^63 is exact as a double; 2^63 is the first value past the maximum.
    constexpr double lowest = -9223372036854775808.0;
    constexpr double pastHighest = 9223372036854775808.0;
    if (!(value >= lowest && value < pastHighest))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The token's three segments, split at its two dots (empty segments kept);
// nullopt for a token with any other number of dots.
std::optional<std::array<std::string_view, 3>> splitSegments(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    return std::array{token.substr(0, first), token.substr(first + 1, second - first - 1),
                      token.substr(second + 1)};
}

}  // namespace

base::Result<std::string> GenerateToken(std::string_view userName, std::int64_t userID,
                                        std::string_view role) {
    return GenerateToken(userName, userID, role, std::chrono::system_clock::now());
}

base::Result<std::string> GenerateToken(std::string_view userName, std::int64_t userID,
                                        std::string_view role, base::Time now) {
    auto key = getAPIKey();
    if (!key)
        return key.error();
    // A map, so the writer sorts the keys: exp, role, userId, userName.
    const json::Object claims{
        {"exp", unixSeconds(now) + validSeconds},
        {"role", std::string(role)},
        {"userId", userID},
        {"userName", std::string(userName)},
    };
    std::string token = base::Base64URLEncode(headerText);
    token += '.';
    token += base::Base64URLEncode(json::Marshal(claims));
    const std::string signature = sign(token, *key);
    token += '.';
    token += signature;
    return token;
}

base::Result<Claims> VerifyToken(std::string_view token) {
    return VerifyToken(token, std::chrono::system_clock::now());
}

base::Result<Claims> VerifyToken(std::string_view token, base::Time now) {
    auto key = getAPIKey();
    if (!key)
        return key.error();
    signer& s = signerFor(*key);
    if (const verifiedToken* kept = findVerified(s, token)) {
        if (kept->Expiry < unixSeconds(now))
            return base::NewError("token expired");
        return kept->Verified;
    }
    const auto segments = splitSegments(token);
    if (!segments)
        return base::NewError("invalid token");
    const auto& pieces = *segments;
    // The signature text is checked before anything is decoded, so forged
    // claims never reach the decoders, and another spelling of the same bytes
    // (padding, other trailing bits) is refused.
    const std::string_view unsignedText = token.substr(0, pieces[0].size() + 1 + pieces[1].size());
    if (!base::ConstantTimeEqual(sign(unsignedText, *key), pieces[2]))
        return base::NewError("invalid signature");

    auto claimsText = base::Base64URLDecode(pieces[1]);
    if (!claimsText)
        return claimsText.error();
    auto claims = json::UnmarshalMap(*claimsText);
    if (!claims)
        return claims.error();

    const auto role = claims->find("role");
    if (role == claims->end() || role->second.Type != json::Any::Kind::String)
        return base::NewError("invalid role claim");
    const auto userID = claims->find("userId");
    if (userID == claims->end() || userID->second.Type != json::Any::Kind::Number)
        return base::NewError("invalid userId claim");
    const auto exp = claims->find("exp");
    if (exp == claims->end() || exp->second.Type != json::Any::Kind::Number)
        return base::NewError("token expired");
    const std::int64_t expiry = truncateToInt64(exp->second.Number);
    if (expiry < unixSeconds(now))
        return base::NewError("token expired");

    Claims verified{.UserID = truncateToInt64(userID->second.Number), .Role = role->second.String};
    if (!token.empty() && token.size() <= keptTokenAtMost) {
        verifiedToken& slot = s.verified[s.next];
        slot.Token.assign(token);
        slot.Verified = verified;
        slot.Expiry = expiry;
        s.next = (s.next + 1) % s.verified.size();
    }
    return verified;
}

std::size_t verifiedTokensKept() {
    const auto key = getAPIKey();
    if (!key)
        return 0;
    const auto& kept = signerFor(*key).verified;
    return static_cast<std::size_t>(std::count_if(
        kept.begin(), kept.end(), [](const verifiedToken& v) { return !v.Token.empty(); }));
}

}  // namespace quorvel::utils
