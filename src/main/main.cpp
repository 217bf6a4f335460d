// quorvel: the service's entry point. Reads flags and settings, builds the store, the accounts and
// the handler set, and serves HTTP until the process is killed.
//
// The texts of the override lines, the start-up line ("starting Quorvel on port %s") and the fatal
// lines for the handler set, the static files and the listener ("ERROR: Failed to start server:
// %v") are what operators' alerts and scripts grep for: they stay as they are, word for word.

#include "auth/users.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "http/access_log.hpp"
#include "http/metrics.hpp"
#include "http/server.hpp"
#include "http/throttle.hpp"
#include "main/version.hpp"
#include "ops/ops.hpp"
#include "postgres/shared_rows.hpp"
#include "routes/routes.hpp"
#include "store/memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

int run(int argc, char** argv) {
    // A reset frees a whole dataset at once. glibc raises its mmap threshold
    // each time it frees a large block, after which such blocks come from the
    // heap and are not given back; a fixed threshold keeps them mapped, so
    // the memory of a replaced dataset returns to the system.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    base::FlagSet flags(argc > 0 ? argv[0] : "quorvel");
    const bool* showVersion =
        flags.Bool("version", false, "show binary version and shut down programme");
    const std::string* portFlag =
        flags.String("port", "", "override api.port from config (e.g. ':8080')");
    const std::string* envFlag =
        flags.String("env", "", "override environment from config (e.g. 'prod', 'dev')");
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (flags.Parse(args, std::cerr)) {
        case base::FlagSet::Outcome::Parsed:
            break;
        case base::FlagSet::Outcome::Help:
            return 0;
        case base::FlagSet::Outcome::Failed:
            return 2;
    }

    if (*showVersion) {
        std::fputs("version matching git tag and branch: ", stdout);
        std::fputs(main::Version, stdout);
        std::fflush(stdout);
        return 0;
    }

    config::Config cfg = config::LoadConfig();
    if (!portFlag->empty()) {
        base::Printf("Overriding api.port from config (%s) with flag value (%s)", cfg.API.Port,
                     *portFlag);
        cfg.API.Port = *portFlag;
    }
    if (!envFlag->empty()) {
        base::Printf("Overriding environment from config (%s) with flag value (%s)",
                     cfg.Environment, *envFlag);
        cfg.Environment = *envFlag;
    }
    config::SetAPIKey(cfg.Auth.JWTSecret);

    // With a database the rows are shared with every replica that names it;
    // without, they are this process's own and no database code runs.
    std::shared_ptr<store::MemoryStore> registrations;
    std::shared_ptr<postgres::SharedRows> sharedRows;
    if (cfg.Database.URL.empty()) {
        registrations = store::NewMemoryStore(cfg.Dataset.Size, cfg.Dataset.ResetInterval);
    } else {
        registrations = store::NewSharedMemoryStore(cfg.Dataset.Size, cfg.Dataset.ResetInterval);
        // In whole milliseconds, rounded up: a deadline under one still gives a write one.
        const auto writeDeadline =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(cfg.Database.WriteDeadline), 1ms);
        auto shared = postgres::Share(registrations,
                                      {.URL = cfg.Database.URL, .WriteDeadline = writeDeadline});
        if (!shared)
            base::Fatalf("ERROR: Failed to open the shared store: %v", shared.error());
        sharedRows = std::move(*shared);
        base::Printf("shared store: serving the rows of the database in DATABASE_URL");
    }
    auto accounts = auth::NewStaticUserStore();
    std::shared_ptr<http::Throttle> logins;
    if (cfg.Auth.LoginLimit > 0) {
        logins = std::make_shared<http::Throttle>(
            http::ThrottleOptions{.PerMinute = cfg.Auth.LoginLimit,
                                  .Proxies = http::TrustedProxies::Parse(cfg.HTTP.TrustedProxies)});
    }
    auto handler = handlers::New({
        .Store = registrations,
        .Users = std::move(accounts),
        .Version = main::Version,
        .AppName = cfg.API.Name,
        .BaseURL = cfg.API.BaseURL,
        .LoginThrottle = logins,
    });
    if (!handler)
        base::Fatalf("Failed to initialize handlers: %v", handler.error());

    // With an operators' listener the main listener's requests are counted for it.
    const bool ops = !cfg.API.OpsAddr.empty();
    std::shared_ptr<http::RouteMetrics> requests;
    std::shared_ptr<base::ThreadCounters> connections;
    if (ops) {
        requests = std::make_shared<http::RouteMetrics>(routes::MetricLabels());
        connections = std::make_shared<base::ThreadCounters>(1);
    }

    auto serviceHandler = routes::RegisterRoutes(
        *handler, {.AccessLog = cfg.HTTP.AccessLog ? http::LineSink(base::WriteRawLine) : nullptr,
                   .Metrics = requests});
    if (!serviceHandler)
        base::Fatalf("failed to initialize embedded static assets: %v", serviceHandler.error());

    http::ServerConfig server{
        .Address = cfg.API.Port,
        .Handler = std::move(*serviceHandler),
        .ReadHeaderTimeout = 5s,
        .ReplacedAnswerRate = static_cast<std::uint64_t>(cfg.HTTP.ReplacedAnswerRate),
        .Loops = static_cast<unsigned>(cfg.HTTP.Loops),
        // A loop that has stopped reading lets replaced rows go within a tick.
        .OnLoopIdle = [registrations] { registrations->ForgetOldRows(); },
        .Connections = connections,
    };
    if (sharedRows) {
        // What may wait on the database runs on workers, so that no loop's
        // other connections wait with it.
        server.Blocking = [registrations](const http::Request& r) {
            return registrations->MayWait(r.Method);
        };
        // Writes wait on workers for the commit of their group: the more of
        // them wait together, the more one commit holds.
        server.Workers = 256;
    }
    if (ops) {
        std::function<store::SharingStatus()> sharing;
        if (sharedRows)
            sharing = [sharedRows] { return postgres::StatusOf(*sharedRows); };
        auto opsHandler = ops::NewHandler({.Store = registrations,
                                           .Requests = requests,
                                           .Connections = connections,
                                           .Logins = logins,
                                           .Sharing = std::move(sharing),
                                           .Version = main::ShortVersion,
                                           .Revision = main::Revision,
                                           .Branch = main::Branch});
        if (!opsHandler)
            base::Fatalf("Failed to describe the API for the operators' listener: %v",
                         opsHandler.error());
        server.Extra.push_back(
            {.Address = cfg.API.OpsAddr, .Handler = std::move(*opsHandler), .Name = "OPS_ADDR"});
    }
    // Start-up line, 100 ms wait, then the listener: the documented start-up order. The line is
    // written even when listening then fails, and connections are refused during the wait.
    base::Printf("starting Quorvel on port %s", cfg.API.Port);
    std::this_thread::sleep_for(100ms);
    const auto served = http::ListenAndServe(std::move(server), [&] {
        if (ops)
            base::Printf("operators' listener (/metrics, /openapi.json) on %s", cfg.API.OpsAddr);
    });
    if (!served)
        base::Fatalf("ERROR: Failed to start server: %v", served.error());
    base::Fatalf("ERROR: Failed to start server: %v", base::NewError("server stopped"));
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
