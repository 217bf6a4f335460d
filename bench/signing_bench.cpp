// What one token signature costs: a one-off HMAC that sets the key up on
// every call, a shared prepared key copied for each signature, and a prepared
// key per thread restored for each signature (what tokens use); then whole
// tokens issued and verified. Run with several threads, since every event-loop
// thread signs at once.

#include "base/signing.hpp"
#include "config/config.hpp"
#include "utils/jwt.hpp"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::utils {
namespace {

constexpr std::string_view key = "a-deployment-secret-of-forty-two-bytes-xyz";

// The unsigned text of a reader's token.
constexpr std::string_view unsignedText =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJleHAiOjE3MDAwMDcyMDAsInJvbGUiOiJSZWFkZXIiLCJ1c2VySWQiOjEsInVzZXJOYW1lIjoicmVhZGVyIn0";

void oneShotHMAC(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(base::HMACSHA256(key, unsignedText));
}

BENCHMARK(oneShotHMAC)->Threads(1)->Threads(4)->UseRealTime();

// One keyed context shared read-only by every thread, duplicated for each
// signature; written out here with OpenSSL, as the service does not use it.
EVP_MAC_CTX* sharedContext() {
    static EVP_MAC_CTX* const shared = [] {
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
        EVP_MAC_free(hmac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                           key.size(), params) != 1)
            std::abort();
        return ctx;
    }();
    return shared;
}

void sharedKeyCopiedPerSignature(benchmark::State& state) {
    EVP_MAC_CTX* shared = sharedContext();
    for (auto _ : state) {
        unsigned char mac[32];
        std::size_t length = 0;
        EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(shared);
        EVP_MAC_update(copy, reinterpret_cast<const unsigned char*>(unsignedText.data()),
                       unsignedText.size());
        EVP_MAC_final(copy, mac, &length, sizeof mac);
        EVP_MAC_CTX_free(copy);
        benchmark::DoNotOptimize(mac);
    }
}

BENCHMARK(sharedKeyCopiedPerSignature)->Threads(1)->Threads(4)->UseRealTime();

void preparedKeyPerThread(benchmark::State& state) {
    base::HMACSHA256Key prepared(key);
    for (auto _ : state)
        benchmark::DoNotOptimize(prepared.Sum(unsignedText));
}

BENCHMARK(preparedKeyPerThread)->Threads(1)->Threads(4)->UseRealTime();

void setKey(const benchmark::State&) {
    config::SetAPIKey(key);
}

const base::Time issuedAt{std::chrono::seconds(1700000000)};

void generateToken(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(GenerateToken("reader", 1, "Reader", issuedAt));
}

BENCHMARK(generateToken)->Setup(setKey)->Threads(1)->Threads(4)->UseRealTime();

void verifyToken(benchmark::State& state) {
    const auto token = GenerateToken("reader", 1, "Reader", issuedAt);
    if (!token)
        return state.SkipWithError("no token");
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifyToken(*token, issuedAt));
}

BENCHMARK(verifyToken)->Setup(setKey)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace quorvel::utils
