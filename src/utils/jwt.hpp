#pragma once

// Bearer tokens: HS256 JSON Web Tokens signed with config::ApiKey(), valid
// until two hours after issue, to the second. Nothing is stored: a token stays
// valid until it expires or the key changes.
//
//   auto token = utils::GenerateToken("reader", 1, "Reader");
//   if (!token) return token.error();  // no key configured
//   auto claims = utils::VerifyToken(*token);
//   if (claims) use(claims->UserID, claims->Role);

#include "base/error.hpp"
#include "base/timefmt.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::utils {

// What a verified token says about its bearer. The role is returned as the
// token holds it; whether it is a known role is the permission check's concern.
struct Claims {
    std::int64_t UserID = 0;
    std::string Role;

    bool operator==(const Claims&) const = default;
};

// A token for the account, expiring 7200 seconds after the current second.
// Error when no signing key is configured. Tokens issued within the same
// second for the same account are identical.
base::Result<std::string> GenerateToken(std::string_view userName, std::int64_t userID,
                                        std::string_view role);

// GenerateToken as issued at now.
base::Result<std::string> GenerateToken(std::string_view userName, std::int64_t userID,
                                        std::string_view role, base::Time now);

// The claims of a token signed with the current key and not expired at the
// current second. Errors: no key, "invalid token", "invalid signature", a
// decoding or JSON error, "invalid role claim", "invalid userId claim",
// "token expired". The header segment is never read; only its bytes are signed.
base::Result<Claims> VerifyToken(std::string_view token);

// VerifyToken as checked at now. Each thread keeps the last few tokens it verified with the
// current key, so a repeated token is not signed again; its expiry is compared with now on
// every use.
base::Result<Claims> VerifyToken(std::string_view token, base::Time now);

// How many verified tokens the calling thread keeps for the current key. Private to the
// module; declared here for its tests.
std::size_t verifiedTokensKept();

}  // namespace quorvel::utils
