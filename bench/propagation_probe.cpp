// Measures how long a write answered by one replica takes to become visible on another.
//
//     propagation_probe WRITE_PORT READ_PORT COUNT [LATENCIES_FILE]
//
// With the admin token in PROBE_TOKEN, it creates COUNT rows, one after the other, with
// POST /api/v1/registrations on 127.0.0.1:WRITE_PORT; after each 201 it asks
// GET /api/v1/registrations/<id> on 127.0.0.1:READ_PORT again and again, with no pause, until that
// answers 200. A row's propagation time runs from the moment the whole 201 was read to the moment
// the whole 200 was read, so it is at most one poll's round trip above the true time. Both
// connections stay open (keep-alive) and use TCP_NODELAY, so a poll takes tens of microseconds.
//
// Prints one line that bench/bench-http reads:
//   PROPAGATION writes=N p50_us=N p99_us=N max_us=N polls=N poll_us=N write_p50_us=N
// where polls is the number of GETs on the reading replica and poll_us the mean time of one. With
// LATENCIES_FILE, each row's propagation time in microseconds goes there, one a line. Exits 1,
// saying why on standard error, when an answer is not the one expected or a row is not visible
// within 10 seconds.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr auto visibleWithin = std::chrono::seconds(10);
constexpr std::string_view body = R"({"location":"Tórshavn","abuse_type":"physical"})";

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "propagation_probe: %s\n", why.c_str());
    std::exit(1);
}

// One keep-alive connection to a replica on 127.0.0.1.
class Replica {
public:
    Replica(asio::io_context& io, unsigned short port)
        : socket(io) {
        beast::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (ec)
            fail("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        socket.set_option(tcp::no_delay(true), ec);
    }

    // Sends request and reads the whole answer; fails the program when either cannot be done.
    bhttp::response<bhttp::string_body> Do(const bhttp::request<bhttp::string_body>& request) {
        beast::error_code ec;
        bhttp::write(socket, request, ec);
        if (ec)
            fail("cannot send: " + ec.message());
        bhttp::response<bhttp::string_body> answer;
        bhttp::read(socket, buffer, answer, ec);
        if (ec)
            fail("cannot read an answer: " + ec.message());
        return answer;
    }

private:
    tcp::socket socket;
    beast::flat_buffer buffer;
};

std::int64_t micros(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The value at fraction q of the sorted values (nearest rank).
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double q) {
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

unsigned short portOf(const char* text) {
    const long port = std::strtol(text, nullptr, 10);
    if (port <= 0 || port > 65535)
        fail(std::string("not a port: ") + text);
    return static_cast<unsigned short>(port);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5)
        fail("usage: propagation_probe WRITE_PORT READ_PORT COUNT [LATENCIES_FILE]");
    const unsigned short writePort = portOf(argv[1]);
    const unsigned short readPort = portOf(argv[2]);
    const long count = std::strtol(argv[3], nullptr, 10);
    if (count <= 0)
        fail(std::string("not a positive count: ") + argv[3]);
    const char* token = std::getenv("PROBE_TOKEN");
    if (token == nullptr || *token == '\0')
        fail("PROBE_TOKEN (an admin token) is not set");
    const std::string authorization = std::string("Bearer ") + token;

    asio::io_context io;
    Replica writer(io, writePort);
    Replica reader(io, readPort);

    bhttp::request<bhttp::string_body> create{bhttp::verb::post, "/api/v1/registrations", 11};
    create.set(bhttp::field::host, "127.0.0.1");
    create.set(bhttp::field::authorization, authorization);
    create.set(bhttp::field::content_type, "application/json");
    create.body() = body;
    create.prepare_payload();

    std::vector<std::int64_t> latencies;
    std::vector<std::int64_t> writes;
    latencies.reserve(static_cast<std::size_t>(count));
    writes.reserve(static_cast<std::size_t>(count));
    std::int64_t polls = 0;
    Clock::duration polling{};
    for (long i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        const auto created = writer.Do(create);
        const auto answered = Clock::now();
        if (created.result_int() != 201)
            fail("a create answered " + std::to_string(created.result_int()) + ": " +
                 created.body());
        boost::system::error_code ec;
        const boost::json::value row = boost::json::parse(created.body(), ec);
        const boost::json::string* id = nullptr;
        if (!ec && row.is_object()) {
            if (const auto* field = row.as_object().if_contains("id"))
                id = field->if_string();
        }
        if (id == nullptr)
            fail("a create's answer holds no id: " + created.body());

        bhttp::request<bhttp::string_body> look{
            bhttp::verb::get, "/api/v1/registrations/" + std::string(id->c_str()), 11};
        look.set(bhttp::field::host, "127.0.0.1");
        look.set(bhttp::field::authorization, authorization);
        for (;;) {
            const auto asked = Clock::now();
            const auto seen = reader.Do(look);
            const auto now = Clock::now();
            ++polls;
            polling += now - asked;
            if (seen.result_int() == 200)
                break;
            if (seen.result_int() != 404)
                fail("a read of a new row answered " + std::to_string(seen.result_int()));
            if (now - answered > visibleWithin)
                fail("row " + std::string(id->c_str()) + " was not visible on the reading " +
                     "replica within 10 seconds");
        }
        latencies.push_back(micros(Clock::now() - answered));
        writes.push_back(micros(answered - sent));
    }

    if (argc == 5) {
        std::ofstream out(argv[4]);
        for (const auto us : latencies)
            out << us << '\n';
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(writes.begin(), writes.end());
    std::printf(
        "PROPAGATION writes=%ld p50_us=%lld p99_us=%lld max_us=%lld polls=%lld poll_us=%.1f "
        "write_p50_us=%lld\n",
        count, static_cast<long long>(percentile(latencies, 0.5)),
        static_cast<long long>(percentile(latencies, 0.99)),
        static_cast<long long>(latencies.back()), static_cast<long long>(polls),
        static_cast<double>(micros(polling)) / static_cast<double>(polls),
        static_cast<long long>(percentile(writes, 0.5)));
    return 0;
}
