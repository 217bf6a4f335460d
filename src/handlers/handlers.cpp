#include "handlers/handlers.hpp"

namespace quorvel::handlers {

Handler::Handler(const Dependencies& deps)
    : store(deps.Store)
    , users(deps.Users)
    , version(deps.Version)
    , appName(deps.AppName)
    , baseURL(deps.BaseURL) {}

base::Result<std::shared_ptr<const Handler>> New(const Dependencies& deps) {
    return std::make_shared<const Handler>(deps);
}

}  // namespace quorvel::handlers
