// The caches along the listing path, through the real server: a read that one of them answers,
// then a write or a reset, then the same read must show the change. README, "Caches", names them.

#include "support/client.hpp"
#include "support/postgres.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {
namespace {

using support::Rows;

// The number that first group of pattern matches in text; 0 when there is none.
std::size_t numberIn(const std::string& text, const std::regex& pattern) {
    std::smatch m;
    return std::regex_search(text, m, pattern) ? std::stoul(m[1]) : 0;
}

// The rows a listing's body holds.
std::size_t rowsIn(const support::Response& got) {
    std::size_t n = 0;
    for (auto at = got.Body.find("\"id\":"); at != std::string::npos;
         at = got.Body.find("\"id\":", at + 1))
        ++n;
    return n;
}

std::size_t totalOf(const support::Response& got) {
    return numberIn(std::string(got.Header.Get("X-Total-Count")), std::regex("^(\\d+)$"));
}

class Caches : public testing::TestWithParam<Rows> {
protected:
    void SetUp() override {
        if (GetParam() == Rows::SharedThroughPostgres && support::SharedPostgres() == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
        // One loop: every read lands on the thread whose caches the reads before filled.
        auto started = support::StartService({.Where = GetParam(), .Loops = 1, .Ops = true});
        ASSERT_TRUE(started) << started.error().Message();
        service = std::move(*started);
    }

    support::Response Do(const support::RequestSpec& request, bool ops = false) {
        return support::Do(ops ? service.Server->ExtraPort(0) : service.Server->Port(), request);
    }

    support::Service service;
};

TEST_P(Caches, EachIsDroppedByAWriteAndByAReset) {
    const std::string admin = support::TokenOf(Do(support::LoginRequest("admin", "admin-pw")));
    const std::string reader = support::TokenOf(Do(support::LoginRequest("reader", "reader-pw")));
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(reader.empty());

    struct Read {
        std::string_view cache;  // the one answering this read unless dropped, besides the dataset
        support::RequestSpec request;
        bool ops;
        std::function<std::size_t(const support::Response&)> rows;  // the rows the answer shows
    };

    const Read reads[] = {
        {"the thread's dataset alone (store/memory.cpp)",
         {.Target = "/metrics"},
         true,
         [](const support::Response& got) {
             return numberIn(got.Body, std::regex("\nquorvel_dataset_rows (\\d+)\n"));
         }},
        {"the whole listing's JSON (store/internal.hpp) and its body file (http/internal)",
         {.Target = "/demo/registrations"},
         false,
         rowsIn},
        {"the same behind a verified token (utils/jwt.cpp)",
         {.Target = "/api/v1/registrations", .Header = {{"Authorization", reader}}},
         false,
         rowsIn},
        {"a kept answer (handlers/listing.cpp)",
         {.Target = "/demo/registrations?limit=5&offset=540"},
         false,
         totalOf},
        {"a kept answer behind a verified token",
         {.Target = "/api/v1/registrations?limit=5", .Header = {{"Authorization", reader}}},
         false,
         totalOf},
        {"the health answer (handlers/health.cpp)",
         {.Target = "/health"},
         false,
         [](const support::Response& got) {
             return numberIn(got.Body, std::regex("^\\{\"dataset_count\":(\\d+),"));
         }},
    };

    const support::RequestSpec create{
        .Method = "POST",
        .Target = "/api/v1/registrations",
        .Header = {{"Authorization", admin}, {"Content-Type", "application/json"}},
        .Body = R"({"location":"Tórshavn","abuse_type":"digital"})"};
    const support::RequestSpec reset{
        .Method = "POST", .Target = "/api/v1/reset", .Header = {{"Authorization", admin}}};

    struct Write {
        std::string_view name;
        const support::RequestSpec& request;
        int status;
        std::function<std::size_t(std::size_t)> rowsAfter;  // of the rows before
    };

    const Write writes[] = {
        {"a create", create, 201, [](std::size_t before) { return before + 1; }},
        {"a reset", reset, 200, [](std::size_t) { return std::size_t{546}; }},
    };
    // A create first, so that the reset has rows other than a fresh sample's to drop.
    ASSERT_EQ(Do(create).Status, 201);
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        std::vector<std::size_t> before;
        for (const auto& read : reads) {
            SCOPED_TRACE(read.cache);
            // The first read fills the caches, the second is answered from them.
            const std::size_t filled = read.rows(Do(read.request, read.ops));
            EXPECT_GT(filled, 546u);
            EXPECT_EQ(read.rows(Do(read.request, read.ops)), filled);
            before.push_back(filled);
        }
        const auto written = Do(write.request);
        ASSERT_EQ(written.Status, write.status) << written.Body;
        for (std::size_t i = 0; i < std::size(reads); ++i) {
            SCOPED_TRACE(reads[i].cache);
            EXPECT_EQ(reads[i].rows(Do(reads[i].request, reads[i].ops)),
                      write.rowsAfter(before[i]));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Caches, testing::Values(Rows::InMemory, Rows::SharedThroughPostgres),
                         [](const testing::TestParamInfo<Rows>& info) {
                             return support::RowsName(info.param);
                         });

}  // namespace
}  // namespace quorvel
