#include "middlewares/authenticate.hpp"

#include "base/text.hpp"
#include "http/derive.hpp"
#include "respond/respond.hpp"
#include "respond/texts.hpp"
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

// The value of type T under key, copied; nullopt when there is none of that type.
template <class T>
std::optional<T> copyOf(const http::Context& context, const contextKey& key) {
    const T* value = context.Value<T>(key);
    if (value == nullptr)
        return std::nullopt;
    return *value;
}

// The one answer to every failed authentication, so it tells nothing about the cause.
void notAuthorized(http::ResponseWriter& w) {
    respond::WriteJSON(w, 401, respond::Message(respond::NotAuthorized));
}

}  // namespace

http::HandlerFunc Authenticate(http::HandlerFunc next) {
    return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
        std::string_view token = base::TrimSpace(r.Header.Get("Authorization"));
        if (token.empty())
            return notAuthorized(w);
        // Only the exact prefix, once; a bare token is accepted as it is.
        if (token.starts_with(bearerPrefix))
            token.remove_prefix(bearerPrefix.size());
        auto claims = utils::VerifyToken(token);
        if (!claims)
            return notAuthorized(w);

        http::ServeWithContext(
            next, w, r,
            r.Context.With(roleKey, std::move(claims->Role)).With(userIDKey, claims->UserID));
    };
}

std::optional<std::string> RoleFromContext(const http::Context& context) {
    return copyOf<std::string>(context, roleKey);
}

std::optional<std::int64_t> UserIDFromContext(const http::Context& context) {
    return copyOf<std::int64_t>(context, userIDKey);
}

}  // namespace quorvel::middlewares
