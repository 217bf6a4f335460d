// Listings read slowly while the rows are replaced, over real HTTP on loopback: a client too
// slow for the pace loses its answer of replaced rows, one fast enough gets it whole.

#include "support/slow_reader.hpp"

#include "auth/users.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "routes/routes.hpp"
#include "store/memory.hpp"
#include "support/client.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Rows enough for listings far larger than the socket buffers, made in well under a second.
constexpr std::int64_t rows = 30000;

struct Listing {
    std::string_view name;
    std::string target;
    models::RegistrationFilter filter;
};

// The whole listing goes out from its kept body file, a large page from the rows piece by piece.
const Listing listings[] = {
    {"the whole listing", "/demo/registrations", {}},
    {"a large page", "/demo/registrations?limit=25000&offset=10", {.Limit = 25000, .Offset = 10}},
};

// The service's routes over a store of its own, paced at 128 KB a second after 200ms: a pace
// that a client with a tiny receive buffer keeps with ease even on a busy machine.
class SlowReaders : public testing::Test {
protected:
    void SetUp() override {
        config::SetAPIKey("integration-test-key");
        auto h = handlers::New({.Store = store,
                                .Users = auth::NewStaticUserStore(),
                                .Version = "test",
                                .AppName = "quorvel",
                                .BaseURL = "http://localhost:8080"});
        ASSERT_TRUE(h);
        auto table = routes::RegisterRoutes(*h);
        ASSERT_TRUE(table) << table.error().Message();
        server = std::make_unique<support::TestServer>(http::ServerConfig{
            .Handler = std::move(*table),
            .ReadHeaderTimeout = 5s,
            .ReplacedAnswerRate = 128 << 10,
            .ReplacedAnswerGrace = 200ms,
            .Loops = 2,
        });
    }

    // The listing's body as the current rows give it.
    std::string current(const Listing& l) { return *store->ListView(l.filter).JSON() + "\n"; }

    std::string request(const Listing& l) {
        return "GET " + l.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }

    std::shared_ptr<store::MemoryStore> store = store::NewMemoryStore(rows, 10min);
    std::unique_ptr<support::TestServer> server;
};

TEST_F(SlowReaders, ATooSlowReaderLosesItsAnswerOnceTheRowsAreReset) {
    for (const auto& l : listings) {
        SCOPED_TRACE(l.name);
        const std::string before = current(l);
        support::SlowReader slow(server->Port());
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(slow.Send(request(l)));
        ASSERT_EQ(slow.ReadHeader(before.size()), "");
        std::string got = slow.Read(10000);
        ASSERT_TRUE(store->Reset());
        // The grace and two ticks of the loop pass; then the connection is closed.
        std::this_thread::sleep_for(1200ms);
        got += slow.Read(before.size());
        EXPECT_GE(got.size(), 10000u);
        EXPECT_LT(got.size(), before.size());
        EXPECT_TRUE(before.starts_with(got)) << "the answer changed on its way";

        // A reader after the reset gets the new rows, whole.
        const auto fresh = support::Do(server->Port(), {.Target = l.target});
        EXPECT_EQ(fresh.Status, 200) << fresh.Error;
        EXPECT_TRUE(fresh.Body == current(l)) << fresh.Body.size() << " bytes";
        EXPECT_NE(fresh.Body, before);
    }
}

TEST_F(SlowReaders, AReaderThatKeepsThePaceGetsTheWholeAnswerAcrossAReset) {
    for (const auto& l : listings) {
        SCOPED_TRACE(l.name);
        const std::string before = current(l);
        support::SlowReader reader(server->Port());
        ASSERT_TRUE(reader.Connected());
        ASSERT_TRUE(reader.Send(request(l)));
        ASSERT_EQ(reader.ReadHeader(before.size()), "");
        ASSERT_TRUE(store->Reset());
        // Up to 3 MB a second, far above the pace.
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (got.size() < before.size()) {
            const std::string piece =
                reader.Read(std::min<std::size_t>(32 << 10, before.size() - got.size()));
            if (piece.empty())
                break;
            got += piece;
            std::this_thread::sleep_until(start + std::chrono::microseconds(got.size() / 3));
        }
        EXPECT_TRUE(got == before) << got.size() << " bytes of " << before.size();
    }
}

TEST_F(SlowReaders, ASlowReaderOfCurrentRowsGetsTheWholeAnswer) {
    const Listing& l = listings[1];
    const std::string body = current(l);
    support::SlowReader slow(server->Port());
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(slow.Send(request(l)));
    ASSERT_EQ(slow.ReadHeader(body.size()), "");
    std::string got = slow.Read(10000);
    // Far slower than the pace, for longer than the grace, but no reset comes.
    std::this_thread::sleep_for(1200ms);
    got += slow.Read(body.size());
    EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size();
}

}  // namespace
}  // namespace quorvel
