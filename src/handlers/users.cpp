#include "base/log.hpp"
#include "handlers/decode.hpp"
#include "handlers/handlers.hpp"
#include "models/user.hpp"
#include "respond/respond.hpp"
#include "respond/texts.hpp"
#include "utils/jwt.hpp"

#include <string>
#include <tuple>

namespace quorvel::handlers {

namespace {

// The success answer. A record, not a map: its fields stand in the order the
// writer would sort a map's keys, so the bytes are the same without building
// and sorting a map for every login.
struct loginAnswer {
    std::string Message;
    std::string Token;
};

constexpr auto Fields(const loginAnswer&) {
    return std::tuple{json::Field{"message", &loginAnswer::Message},
                      json::Field{"token", &loginAnswer::Token}};
}

// Settles an admitted login once its answer is decided: a refused password counts against the
// client's address, any other answer gives back what admitting it charged.
class settlement {
public:
    settlement(http::Throttle* throttle, const http::Throttle::Admission& admitted)
        : throttle(throttle)
        , admitted(admitted) {}

    settlement(const settlement&) = delete;
    settlement& operator=(const settlement&) = delete;

    ~settlement() {
        if (throttle == nullptr)
            return;
        if (failed)
            throttle->CountFailure(admitted);
        else
            throttle->Release(admitted);
    }

    void Failed() { failed = true; }

private:
    http::Throttle* throttle;
    http::Throttle::Admission admitted;
    bool failed = false;
};

}  // namespace

void Handler::Login(http::ResponseWriter& w, const http::Request& r) const {
    http::Throttle::Admission admitted;
    if (loginThrottle) {
        admitted = loginThrottle->Admit(r);
        if (!admitted.Admitted) {
            w.Header().Set("Retry-After", std::to_string(admitted.RetryAfter.count()));
            return respond::WriteJSON(w, 429, respond::Message(respond::TooManyLogins));
        }
    }
    settlement settle(loginThrottle.get(), admitted);
    models::ValidateUser user;
    if (const auto decoded = DecodeJSON(r, user); !decoded) {
        base::Printf("Error parsing request data: %v", decoded.error());
        return respond::WriteJSON(w, 400, respond::Message(respond::Unreadable));
    }
    if (const auto valid = auth::ValidateCredentials(*users, user); !valid) {
        settle.Failed();
        base::Printf("Error validating credentials: %v", valid.error());
        return respond::WriteJSON(w, 401, respond::Message(respond::NotAuthenticated));
    }
    const auto token = utils::GenerateToken(user.UserName, user.ID, user.Role);
    if (!token) {
        base::Printf("Error generating token: %v", token.error());
        return respond::WriteJSON(w, 500, respond::Message(respond::NotAuthenticated));
    }
    respond::WriteJSON(w, 200,
                       loginAnswer{.Message = std::string(respond::LoggedIn), .Token = *token});
}

}  // namespace quorvel::handlers
