#include "middlewares/authenticate.hpp"

#include "base/text.hpp"
#include "handlers/response.hpp"
#include "utils/jwt.hpp"

#include <string_view>
#include <utility>

namespace quorvel::middlewares {

namespace {

// A key type no other module can name, so nobody else can read or overwrite
// these entries by using the same text.
struct contextKey {
    std::string_view Name;

    bool operator==(const contextKey&) const = default;
};

constexpr contextKey roleKey{"role"};
constexpr contextKey userIDKey{"userId"};

constexpr std::string_view bearerPrefix = "Bearer ";

}  // namespace

http::HandlerFunc Authenticate(http::HandlerFunc next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        std::string_view token = base::TrimSpace(r.Header.Get("Authorization"));
        if (token.empty())
            return handlers::WriteJSON(w, 401, handlers::Message("Not authorized."));
        // Only the exact prefix, once; a bare token is accepted as it is.
        if (token.starts_with(bearerPrefix))
            token.remove_prefix(bearerPrefix.size());
        auto claims = utils::VerifyToken(token);
        if (!claims)
            return handlers::WriteJSON(w, 401, handlers::Message("Not authorized."));

        http::Request authenticated = r;
        authenticated.Context =
            r.Context.With(roleKey, std::move(claims->Role)).With(userIDKey, claims->UserID);
        next(w, authenticated);
    };
}

std::optional<std::string> RoleFromContext(const http::Context& context) {
    const std::string* role = context.Value<std::string>(roleKey);
    if (role == nullptr)
        return std::nullopt;
    return *role;
}

std::optional<std::int64_t> UserIDFromContext(const http::Context& context) {
    const std::int64_t* id = context.Value<std::int64_t>(userIDKey);
    if (id == nullptr)
        return std::nullopt;
    return *id;
}

}  // namespace quorvel::middlewares
