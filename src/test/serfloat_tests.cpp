/*
 * Checks the conversion between a double and its 64-bit pattern in both directions, first against
 * a table of fixed patterns and then against std::bit_cast for 100000 generated ones. NaN is kept
 * out of the exact comparisons; the table test only asks that it comes back as some NaN.
 */
#include <util/serfloat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

TEST(SerfloatTest, KnownPatterns)
{
    struct Case {
        double d;
        uint64_t bits;
    };
    const Case cases[] = {
        {0.0, 0x0000000000000000},
        {-0.0, 0x8000000000000000},
        {1.0, 0x3ff0000000000000},
        {-2.0, 0xc000000000000000},
        {0.5, 0x3fe0000000000000},
        {0.1, 0x3fb999999999999a},
        {std::numeric_limits<double>::infinity(), 0x7ff0000000000000},
        {-std::numeric_limits<double>::infinity(), 0xfff0000000000000},
        {std::numeric_limits<double>::max(), 0x7fefffffffffffff},
        {std::numeric_limits<double>::min(), 0x0010000000000000},
        {std::numeric_limits<double>::denorm_min(), 0x0000000000000001},
        {-std::numeric_limits<double>::denorm_min(), 0x8000000000000001},
        {std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min(), 0x000fffffffffffff},
        {9007199254740993.0, 0x4340000000000000}, // rounds to 2^53
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DoubleToBits(c.d), c.bits) << c.d;
        const double back = BitsToDouble(c.bits);
        // Compared as bits, since 0.0 == -0.0 would hide a lost sign.
        EXPECT_EQ(std::bit_cast<uint64_t>(back), c.bits) << c.d;
    }
    EXPECT_TRUE(std::isnan(BitsToDouble(0x7ff8000000000000)));
    // An infinity's exponent with a nonzero fraction is a NaN, even when only the lowest bit is
    // set.
    EXPECT_TRUE(std::isnan(BitsToDouble(0xfff0000000000001)));
    EXPECT_TRUE(std::isnan(BitsToDouble(DoubleToBits(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(SerfloatTest, MatchesMachineRepresentation)
{
    // On this platform the machine representation is IEEE-754, so every non-NaN pattern must match.
    std::mt19937_64 rng{42};
    for (int i = 0; i < 100000; ++i) {
        uint64_t bits = rng();
        // Keeps the sign and the 52 fraction bits and clears the exponent. A plain random pattern
        // has a zero exponent only about once in 2048 draws.
        if (i % 4 == 0) bits &= 0x800fffffffffffff; // subnormals
        const double d = std::bit_cast<double>(bits);
        if (std::isnan(d)) continue;
        ASSERT_EQ(DoubleToBits(d), bits) << std::hex << bits;
        ASSERT_EQ(std::bit_cast<uint64_t>(BitsToDouble(bits)), bits) << std::hex << bits;
    }
}

} // namespace
