/*
 * Limits clients by address, keeping for each tracked one a single 64-bit word that says when its
 * budget is full again. Admit hashes the address to a set of eight slots, then refuses the
 * request, lets it through untracked or takes one charge in advance. The resulting Admission goes
 * back in afterwards: Release returns an advance charge, while CountFailure lets it stand or, if
 * there was none, makes the charge then. Threads share the slots without a lock; each update is
 * one compare-and-exchange of a whole word, so relaxed ordering is enough.
 */
#include "http/throttle.hpp"

#include "base/crypto.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>

namespace quorvel::http {

namespace {

namespace ip = boost::asio::ip;

// A slot holds the address's fingerprint above the time, in milliseconds since the throttle
// started, at which its budget is full again; 0 is a free slot.
constexpr int dueBits = 42;
// 42 bits of milliseconds last about 139 years and leave 22 bits for the fingerprint.
constexpr std::uint64_t dueMask = (std::uint64_t{1} << dueBits) - 1;
constexpr std::uint32_t fingerprintMask = (std::uint32_t{1} << (64 - dueBits)) - 1;

constexpr std::uint32_t fingerprintOf(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> dueBits);
}

constexpr std::int64_t dueOf(std::uint64_t word) {
    return static_cast<std::int64_t>(word & dueMask);
}

constexpr std::uint64_t slotWord(std::uint32_t fingerprint, std::int64_t due) {
    return (std::uint64_t{fingerprint} << dueBits) | (static_cast<std::uint64_t>(due) & dueMask);
}

// The finaliser of MurmurHash3: every input bit reaches every output bit.
constexpr std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Milliseconds for one charge to wear off: 30 per minute gives 2000. The clamp rules out a
// division by zero and an interval of 0.
std::int64_t intervalOf(const ThrottleOptions& options) {
    constexpr std::int64_t minute = 60'000;
    return minute / std::clamp<std::int64_t>(options.PerMinute, 1, minute);
}

// How far ahead of now a due time may lie before requests are refused. One interval is left out
// because Admit checks before it charges: a burst of 5 at 2000 ms gives 8000, so a fifth charge at
// the same instant fits and a sixth does not.
std::int64_t toleranceOf(const ThrottleOptions& options) {
    const std::int64_t burst = options.Burst > 0 ? options.Burst : options.PerMinute;
    return (std::max<std::int64_t>(burst, 1) - 1) * intervalOf(options);
}

// A power of two, so that hash & mask picks a set: 100 addresses need 13 sets of eight and get 16.
std::size_t setsOf(const ThrottleOptions& options) {
    return std::bit_ceil(std::max<std::size_t>((options.Addresses + 7) / 8, 1));
}

}  // namespace

Throttle::Throttle(ThrottleOptions options)
    : interval(intervalOf(options))
    , tolerance(toleranceOf(options))
    , mask(setsOf(options) - 1)
    , proxies(std::move(options.Proxies))
    , clock(options.Now ? std::move(options.Now)
                        : std::function<std::chrono::steady_clock::time_point()>(
                              std::chrono::steady_clock::now))
    , start(clock())
    , sets(std::make_unique<set[]>(mask + 1)) {
    // A secret seed keeps clients from choosing addresses that share a slot.
    std::array<unsigned char, sizeof seed> bytes{};
    if (!base::RandomBytes(bytes))
        bytes.fill(0x5a);
    std::memcpy(seed, bytes.data(), sizeof seed);
    for (std::size_t i = 0; i <= mask; ++i) {
        for (auto& slot : sets[i].slots)
            slot.store(0, std::memory_order_relaxed);
    }
}

// Held at 0 or above even if a supplied clock steps back behind start: slotWord would mask a
// negative time into one far ahead.
std::int64_t Throttle::nowMillis() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start);
    return std::max<std::int64_t>(since.count(), 0);
}

Throttle::Admission Throttle::Admit(const Request& r) {
    const auto client = ClientAddress(r, proxies);
    if (!client)
        return {};
    return Admit(*client);
}

Throttle::Admission Throttle::Admit(const ip::address& client) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // An IPv4 address and its IPv4-mapped IPv6 form get the same key, hence one budget.
    if (client.is_v4() || client.to_v6().is_v4_mapped()) {
        const auto v4 =
            client.is_v4() ? client.to_v4() : ip::make_address_v4(ip::v4_mapped, client.to_v6());
        low = 0xffff'0000'0000ULL | v4.to_uint();
    } else {
        // Only the first 64 bits enter the key, so all addresses of a /64 network share one
        // budget.
        const auto bytes = client.to_v6().to_bytes();
        for (std::size_t i = 0; i < 8; ++i)
            high = (high << 8) | bytes[i];
    }
    const std::uint64_t h = mix(mix(high ^ seed[0]) ^ low ^ seed[1]);

    Admission admitted;
    admitted.set = h & mask;
    admitted.fingerprint = static_cast<std::uint32_t>(h >> dueBits) & fingerprintMask;
    // A free slot reads as fingerprint 0, so no address may have it.
    if (admitted.fingerprint == 0)
        admitted.fingerprint = 1;
    const std::int64_t now = nowMillis();
    auto& slots = sets[admitted.set].slots;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t word = slots[i].load(std::memory_order_relaxed);
        // A failed exchange reloads word, so owner and due time are both checked again before the
        // next try.
        while (fingerprintOf(word) == admitted.fingerprint) {
            const std::int64_t due = dueOf(word);
            if (due <= now)
                return admitted;  // nothing spent: as if untracked
            if (due - now > tolerance) {
                admitted.Admitted = false;
                const std::int64_t wait = due - now - tolerance;
                // Rounded up, so that a client waiting this long does not return early: 1 ms
                // becomes 1 s, 2000 ms stays 2 s.
                admitted.RetryAfter = std::chrono::seconds((wait + 999) / 1000);
                refused.Add(0, 1);
                return admitted;
            }
            // Charged before the outcome is known, so that concurrent requests see each other's
            // charges.
            const std::uint64_t charged = slotWord(admitted.fingerprint, due + interval);
            if (slots[i].compare_exchange_weak(word, charged, std::memory_order_relaxed)) {
                admitted.reserved = i;
                return admitted;
            }
        }
    }
    return admitted;
}

void Throttle::Release(const Admission& admitted) {
    if (!admitted.Admitted || admitted.reserved < 0)
        return;
    auto& slot = sets[admitted.set].slots[admitted.reserved];
    std::uint64_t word = slot.load(std::memory_order_relaxed);
    // A slot taken over meanwhile by another address is left alone.
    while (fingerprintOf(word) == admitted.fingerprint) {
        // The floor of 0 keeps a negative due time out of slotWord.
        const std::int64_t due = std::max<std::int64_t>(dueOf(word) - interval, 0);
        if (slot.compare_exchange_weak(word, slotWord(admitted.fingerprint, due),
                                       std::memory_order_relaxed))
            return;
    }
}

void Throttle::CountFailure(const Admission& admitted) {
    // An advance charge already pays for this failure; charging again would count it twice.
    if (!admitted.Admitted || admitted.fingerprint == 0 || admitted.reserved >= 0)
        return;
    charge(admitted.set, admitted.fingerprint);
}

void Throttle::charge(std::size_t setIndex, std::uint32_t fingerprint) {
    auto& slots = sets[setIndex].slots;
    for (;;) {
        const std::int64_t now = nowMillis();
        // The slot to take when the address has none: a free one, one whose budget is full
        // again, or else the one with the most budget left.
        int victim = 0;
        std::uint64_t victimWord = 0;
        std::int64_t victimRank = std::numeric_limits<std::int64_t>::max();
        bool changed = false;
        for (int i = 0; i < 8 && !changed; ++i) {
            std::uint64_t word = slots[i].load(std::memory_order_relaxed);
            if (fingerprintOf(word) == fingerprint) {
                // Budget that has refilled does not pile up: with due 5000, now 9000 and interval
                // 2000 the new due is 11000, not 7000.
                const std::int64_t due = std::max(dueOf(word), now) + interval;
                if (slots[i].compare_exchange_strong(word, slotWord(fingerprint, due),
                                                     std::memory_order_relaxed))
                    return;
                // The slot may have changed owner, so the whole set is scanned again.
                changed = true;
                continue;
            }
            // Free and refilled slots rank -1, ahead of those still in debt; among these the
            // earliest due time goes, and its address's remaining debt is forgotten.
            const std::int64_t rank = word == 0 || dueOf(word) <= now ? -1 : dueOf(word);
            if (rank < victimRank) {
                victim = i;
                victimWord = word;
                victimRank = rank;
            }
        }
        if (changed)
            continue;
        // Succeeds only if the slot still holds the word ranked above; otherwise the scan restarts
        // with a fresh time.
        if (slots[victim].compare_exchange_strong(victimWord, slotWord(fingerprint, now + interval),
                                                  std::memory_order_relaxed))
            return;
    }
}

}  // namespace quorvel::http
