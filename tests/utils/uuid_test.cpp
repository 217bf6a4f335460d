/*
 * Checks the text form of random ids, single and in batches, and what comes out when the random
 * source fails. A source is a callable that fills a span and returns whether it succeeded; tests
 * pass their own to fix the bytes, count the draws or force a failure, and leave it out to use the
 * default. isVersion4 judges the shape, and a set of the results shows repeats.
 */
#include "utils/uuid.hpp"

#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quorvel::utils {
namespace {

// Whether id reads xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx in lower-case hex,
// with y one of 8, 9, a and b.
bool isVersion4(std::string_view id) {
    // Checked first, because the fixed positions read below need all 36 characters.
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both for a missing hyphen and for one in the wrong place.
        if (hyphen != (c == '-'))
            return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NewUUID, IsARandomVersion4Text) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewUUID();
        ASSERT_TRUE(isVersion4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUUID, MarksVersionAndVariantOverTheRandomBytes) {
    struct Case {
        std::string_view name;
        std::array<unsigned char, 16> bytes;
        std::string_view want;
    };

    // Only the high half of byte 6 and the top two bits of byte 8 are replaced. In the last case
    // 0xde becomes 0x4e, and 0x7f becomes 0x80 | 0x3f = 0xbf.
    const Case cases[] = {
        {"all zero", {}, "00000000-0000-4000-8000-000000000000"},
        {"all ones",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF},
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {"counting",
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
          0x0f},
         "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {"version and variant bits replaced",
         {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x7f, 0x40, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5,
          0xf6},
         "12345678-9abc-4ef0-bf40-a1b2c3d4e5f6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = [&](std::span<unsigned char> out) {
            if (out.size() != c.bytes.size())
                return false;
            std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
            return true;
        };
        const std::string id = NewUUID(source);
        EXPECT_EQ(id, c.want);
        EXPECT_TRUE(isVersion4(id));
    }
}

TEST(NewUUID, FallsBackToAFixedTextWhenTheSourceFails) {
    const auto failing = [](std::span<unsigned char> out) {
        // Writes before failing, so that bytes left by a failed source would show up as abab in
        // the id.
        std::fill(out.begin(), out.end(), 0xAB);
        return false;
    };
    EXPECT_EQ(NewUUID(failing), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(NewUUID(failing), NewUUID(failing));
}

TEST(NewUUIDs, FillsABatchFromOneDraw) {
    struct Case {
        std::string_view name;
        std::size_t count;
        bool sourceWorks;
    };

    const Case cases[] = {
        {"none", 0, true},
        {"one", 1, true},
        {"a block", 1024, true},
        {"failing source", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        const auto source = [&](std::span<unsigned char> out) {
            ++calls;
            // A single draw covers the whole batch at 16 bytes an id, which is 16384 for the block
            // of 1024.
            EXPECT_EQ(out.size(), 16 * c.count);
            return c.sourceWorks && base::RandomBytes(out);
        };
        // The old text shows whether each entry is overwritten, also when the source fails.
        std::vector<std::string> ids(c.count, "stale");
        NewUUIDs(ids, source);
        EXPECT_EQ(calls, c.count == 0 ? 0 : 1);
        const std::set<std::string> distinct(ids.begin(), ids.end());
        for (const auto& id : ids) {
            if (c.sourceWorks)
                EXPECT_TRUE(isVersion4(id)) << id;
            else
                EXPECT_EQ(id, FallbackUUID);
        }
        // After a failure all five ids are the same fallback, so one distinct text remains.
        EXPECT_EQ(distinct.size(), c.sourceWorks ? c.count : 1);
    }
}

TEST(NewUUIDs, UsesTheSecureSourceByDefault) {
    std::vector<std::string> ids(300);
    NewUUIDs(ids);
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    for (const auto& id : ids)
        EXPECT_TRUE(isVersion4(id)) << id;
}

}  // namespace
}  // namespace quorvel::utils
