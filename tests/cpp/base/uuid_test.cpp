/*
 * Checks how version 7 UUIDs are laid out and minted, with time and randomness both passed in so
 * that the expected text is exact. uuid_v7_text is tested on fixed bytes, then mint_uuid_v7 on a
 * counting fake source, on refused times and a failing source, and last on the kernel's random
 * bytes, where only the prefix, variant, uniqueness and order can be checked.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "base/random.hpp"

namespace qvt::base {
namespace {

TEST(UuidV7, LayoutOfTimeVersionVariantAndRandomBits) {
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    // All-one and all-zero random bytes show which bits are forced: ffff becomes 7fff in the
    // version group and bfff in the variant group.
    std::array<std::uint8_t, 16> zeros{};
    // 2^48 - 1 ms, the last representable instant.
    EXPECT_EQ(uuid_v7_text(0xFFFFFFFFFFFFULL, zeros), "ffffffff-ffff-7000-8000-000000000000");
    EXPECT_EQ(uuid_v7_text(0x0102030405ULL, ones), "00010203-0405-7fff-bfff-ffffffffffff");
}

// Counts the draws; fills 0x10, 0x11, ... or fails with `error`.
struct CountedFill {
    // An errno value to fail with; zero means the fill succeeds.
    int error = 0;
    int draws = 0;

    // The returned function holds a pointer to this object, so the object must outlive it.
    [[nodiscard]] RandomFill fill() {
        return [this](std::span<std::uint8_t> bytes) -> std::expected<void, int> {
            ++draws;
            if (error != 0) {
                return std::unexpected(error);
            }
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(0x10U + i);
            }
            return {};
        };
    }
};

TEST(MintUuidV7, TheCallersTimeAndBytesAtBothEndsOfTheRange) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "00000000-0000-7617-9819-1a1b1c1d1e1f"},
        {1'600'000'000'123, "0174876e-807b-7617-9819-1a1b1c1d1e1f"},
        {(std::int64_t{1} << 48) - 1, "ffffffff-ffff-7617-9819-1a1b1c1d1e1f"},
    };
    // Byte 6 of the fill is 0x16 and becomes 76, byte 8 is 0x18 and becomes 98; the time replaces
    // the first six bytes.
    for (const auto& [at, text] : cases) {
        CountedFill source;
        EXPECT_EQ(mint_uuid_v7(at, source.fill()), text) << at;
        EXPECT_EQ(source.draws, 1) << at;
    }
}

// A time outside the identifier's range is refused before any bytes are drawn; a failed draw names
// the system error.
TEST(MintUuidV7, Refusals) {
    const std::pair<std::int64_t, std::string> times[] = {
        {-1, "system clock before Unix epoch: the clock reads before 1970-01-01T00:00:00Z"},
        {std::int64_t{1} << 48, "current time exceeds UUIDv7 timestamp range"},
    };
    for (const auto& [at, text] : times) {
        CountedFill source;
        EXPECT_EQ(mint_uuid_v7(at, source.fill()), std::unexpected(text)) << at;
        EXPECT_EQ(source.draws, 0) << at;
    }
    CountedFill failing{.error = EIO};
    EXPECT_EQ(mint_uuid_v7(1, failing.fill()),
              std::unexpected(std::string("failed to generate commit marker UUID randomness: Input/output error")));
}

// With the kernel's bytes, identifiers minted at one time differ and a later time sorts later.
TEST(MintUuidV7, KernelBytesGiveFreshIdentifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto id = mint_uuid_v7(1'600'000'000'123, &fill_random);
        ASSERT_TRUE(id) << id.error();
        EXPECT_TRUE(id->starts_with("0174876e-807b-7")) << *id;
        // Index 19 is the first digit of the fourth group. Its top two bits are fixed at 10, which
        // leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
        EXPECT_TRUE(seen.insert(*id).second) << "repeated " << *id;
    }
    // The time fills the leading digits, so plain string comparison settles on 7b against 7c
    // before reaching any random bits.
    EXPECT_LT(mint_uuid_v7(1'600'000'000'123, &fill_random).value(),
              mint_uuid_v7(1'600'000'000'124, &fill_random).value());
}

}  // namespace
}  // namespace qvt::base
