#pragma once

// The service as main puts it together, for the integration tests: a store of 546 rows (its own,
// or shared through a fresh database of the test binary's PostgreSQL), the two accounts, the
// handler set and the real route table on a TestServer, with the operators' listener beside it
// when asked for; and the login every test of the API starts with.
//
//   auto service = support::StartService({.Where = support::Rows::InMemory});
//   ASSERT_TRUE(service) << service.error().Message();
//   const auto login = support::Do(service->Server->Port(), support::LoginRequest("reader",
//                                                                                 "reader-pw"));
//   const std::string token = support::TokenOf(login);

#include "base/error.hpp"
#include "postgres/shared_rows.hpp"
#include "store/memory.hpp"
#include "support/client.hpp"
#include "support/test_server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::support {

// Where the rows of a test's service live.
enum class Rows { InMemory, SharedThroughPostgres };

// The parameter's name in a test's name.
std::string RowsName(Rows rows);

struct ServiceOptions {
    Rows Where = Rows::InMemory;
    std::string Version = "version [test]. git is [clean].";  // the handler set's version text
    std::string ShortVersion = "0.0.0-test";                  // the operators' build_info's
    unsigned Loops = 2;                                       // the server's event loops
    bool Ops = false;  // also serve the operators' listener, at Server->ExtraPort(0)
    std::chrono::nanoseconds Interval = std::chrono::minutes(10);  // the reset interval
};

// A running service. The server is declared last, so it stops before the rows it serves go.
struct Service {
    std::shared_ptr<store::MemoryStore> Store;
    std::shared_ptr<postgres::SharedRows> Shared;  // set for shared rows
    std::unique_ptr<TestServer> Server;
};

// Sets the passwords of the two accounts (reader-pw, admin-pw) and the signing key, then builds
// and starts the service. Shared rows need SharedPostgres(): a test skips before asking for them
// where it is nullptr. Error: a part could not be built.
base::Result<Service> StartService(const ServiceOptions& options);

// A login as user with password, as a client sends it.
RequestSpec LoginRequest(std::string_view user, std::string_view password);

// The token of a successful login's answer; "" for any other answer.
std::string TokenOf(const Response& login);

}  // namespace quorvel::support
