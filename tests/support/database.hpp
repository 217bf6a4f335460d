#pragma once

// Statements a test runs on its database past the service, as a person at
// psql would, each on a connection of its own:
//
//     ASSERT_TRUE(support::RunSQL(url, "UPDATE quorvel_registrations SET gender = 'male'"));
//     EXPECT_EQ(support::ValueOf(url, "SELECT count(*) FROM quorvel_registrations"), "546");

#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <string>

namespace quorvel::support {

// The result of the last statement of sql, or why it failed.
base::Result<postgres::Result> RunSQL(const std::string& url, const std::string& sql);

// The one value sql selects, as text; "" when it fails (a test failure) or selects none.
std::string ValueOf(const std::string& url, const std::string& sql);

}  // namespace quorvel::support
