#include "base/log.hpp"
#include "handlers/handlers.hpp"
#include "handlers/response.hpp"
#include "models/user.hpp"
#include "utils/jwt.hpp"

namespace quorvel::handlers {

void Handler::Login(http::ResponseWriter& w, const http::Request& r) const {
    models::ValidateUser user;
    if (const auto decoded = DecodeJSON(r, user); !decoded) {
        base::Printf("Error parsing request data: %v", decoded.error());
        return WriteJSON(w, 400, Message("Could not parse request data."));
    }
    if (const auto valid = auth::ValidateCredentials(*users, user); !valid) {
        base::Printf("Error validating credentials: %v", valid.error());
        return WriteJSON(w, 401, Message("Could not authenticate user."));
    }
    const auto token = utils::GenerateToken(user.UserName, user.ID, user.Role);
    if (!token) {
        base::Printf("Error generating token: %v", token.error());
        return WriteJSON(w, 500, Message("Could not authenticate user."));
    }
    WriteJSON(
        w, 200,
        std::map<std::string, std::string>{{"message", "Login successful!"}, {"token", *token}});
}

}  // namespace quorvel::handlers
