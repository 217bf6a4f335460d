/*
 * Assembles the service from the bottom up: store, handler set, route table, optional operators'
 * handler, and last the server that takes them all. Each part that cannot be built ends
 * StartService early with that part's error. LoginRequest and TokenOf are the two halves of a
 * login, building the request and reading the token from its answer.
 */
#include "support/service.hpp"

#include "auth/users.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "ops/ops.hpp"
#include "routes/routes.hpp"
#include "support/postgres.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <utility>

namespace quorvel::support {

std::string RowsName(Rows rows) {
    return rows == Rows::InMemory ? "InMemory" : "SharedThroughPostgres";
}

base::Result<Service> StartService(const ServiceOptions& options) {
    using namespace std::chrono_literals;
    ::setenv("READER_PASSWORD", "reader-pw", 1);
    ::setenv("ADMIN_PASSWORD", "admin-pw", 1);
    // This key and the passwords above are process-wide, so they stay set after the service is
    // gone.
    config::SetAPIKey("integration-test-key");

    Service service;
    if (options.Where == Rows::SharedThroughPostgres) {
        PostgresServer* pg = SharedPostgres();
        if (pg == nullptr)
            return base::NewError(std::string(PostgresMissing));
        service.Store = store::NewSharedMemoryStore(546, options.Interval);
        // Each service gets a database of its own, so services in one test binary do not share
        // rows. NewDatabase throws on failure instead of returning an error.
        auto shared = postgres::Share(service.Store, {.URL = pg->NewDatabase()});
        if (!shared)
            return shared.error();
        service.Shared = std::move(*shared);
    } else {
        service.Store = store::NewMemoryStore(546, options.Interval);
    }
    auto handler = handlers::New({.Store = service.Store,
                                  .Users = auth::NewStaticUserStore(),
                                  .Version = options.Version,
                                  .AppName = "quorvel",
                                  .BaseURL = "http://localhost:8080"});
    if (!handler)
        return handler.error();
    auto table = routes::RegisterRoutes(*handler);
    if (!table)
        return table.error();
    http::ServerConfig config{
        .Handler = std::move(*table),
        .ReadHeaderTimeout = 5s,
        .Loops = options.Loops,
    };
    if (options.Ops) {
        // Stays empty for in-memory rows. Otherwise the lambda holds its own shared_ptr, because
        // the local service is moved out on return and a reference to it would dangle.
        std::function<store::SharingStatus()> sharing;
        if (service.Shared)
            sharing = [shared = service.Shared] { return postgres::StatusOf(*shared); };
        auto ops = ops::NewHandler({.Store = service.Store,
                                    .Sharing = std::move(sharing),
                                    .Version = options.ShortVersion});
        if (!ops)
            return ops.error();
        // Port 0 lets the system pick a free one. This has to happen before config is moved into
        // the server.
        config.Extra.push_back({.Address = "127.0.0.1:0", .Handler = std::move(*ops)});
    }
    service.Server = std::make_unique<TestServer>(std::move(config));
    return service;
}

RequestSpec LoginRequest(std::string_view user, std::string_view password) {
    return {.Method = "POST",
            .Target = "/login",
            .Header = {{"Content-Type", "application/json"}},
            .Body = R"({"user_name":")" + std::string(user) + R"(","password":")" +
                    std::string(password) + R"("})"};
}

std::string TokenOf(const Response& login) {
    // The whole body must match, newline included: {"message":"Login successful!","token":"abc"}
    // and a newline give abc, while an extra field gives "".
    static const std::regex answer(
        R"re(^\{"message":"Login successful!","token":"([^"]+)"\}\n$)re");
    std::smatch m;
    if (login.Status != 200 || !std::regex_match(login.Body, m, answer))
        return "";
    return m[1];
}

}  // namespace quorvel::support
