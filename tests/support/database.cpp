/*
 * Opens a fresh connection for each call, with 5 s to connect and 10 s to run.
 */
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::support {

base::Result<postgres::Result> RunSQL(const std::string& url, const std::string& sql) {
    using namespace std::chrono_literals;
    auto conn = postgres::Connection::Open(url, 5s);
    if (!conn)
        return conn.error();
    return conn->Run(sql, postgres::Clock::now() + 10s);
}

std::string ValueOf(const std::string& url, const std::string& sql) {
    const auto got = RunSQL(url, sql);
    EXPECT_TRUE(got) << got.error().Message();
    // A failed statement, several rows, no rows and an absent value all come out as "".
    return got && got->Rows() == 1 ? std::string(got->Get(0, 0).value_or("")) : "";
}

}  // namespace quorvel::support
