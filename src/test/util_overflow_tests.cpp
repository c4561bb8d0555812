/*
 * Probes the overflow-aware arithmetic helpers at the edges of their types: the checked forms
 * return nullopt when the result does not fit, and the saturating forms stop at the nearest limit.
 */
#include <util/overflow.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(UtilOverflow, AddAndShift)
{
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    constexpr auto i64min = std::numeric_limits<int64_t>::min();
    constexpr auto u32max = std::numeric_limits<uint32_t>::max();
    EXPECT_FALSE(AdditionOverflow<int64_t>(i64max, 0));
    EXPECT_TRUE(AdditionOverflow<int64_t>(i64max, 1));
    // Passing below the minimum counts as overflow as well.
    EXPECT_TRUE(AdditionOverflow<int64_t>(i64min, -1));
    EXPECT_TRUE(AdditionOverflow<uint32_t>(u32max, 1));
    EXPECT_EQ(CheckedAdd<int64_t>(i64max - 1, 1), i64max);
    EXPECT_EQ(CheckedAdd<int64_t>(i64max, 1), std::nullopt);
    EXPECT_EQ(SaturatingAdd<int64_t>(i64max, 5), i64max);
    EXPECT_EQ(SaturatingAdd<int64_t>(i64min, -5), i64min);
    EXPECT_EQ(SaturatingAdd<uint32_t>(u32max, 5), u32max);
    EXPECT_EQ(SaturatingAdd<int32_t>(-3, 5), 2);
    // 65536 * 32768 is 2^31, one more than int32_t holds; the next line's product, 2147450880,
    // fits.
    EXPECT_EQ(CheckedMul<int32_t>(65536, 32768), std::nullopt);
    EXPECT_EQ(CheckedMul<int32_t>(65535, 32768), 65535 * 32768);
    EXPECT_EQ(CeilDiv(7u, 2u), 4u);
    EXPECT_EQ(CeilDiv(8u, 2u), 4u);
    EXPECT_EQ(CeilDiv(0u, 3u), 0u);
    EXPECT_EQ(CheckedLeftShift<uint8_t>(1, 7), 128);
    // 2 << 7 is 256, just above the uint8_t maximum of 255.
    EXPECT_EQ(CheckedLeftShift<uint8_t>(2, 7), std::nullopt);
    EXPECT_EQ(CheckedLeftShift<int32_t>(1, 31), std::nullopt);
    EXPECT_EQ(CheckedLeftShift<int32_t>(1, 30), 1 << 30);
    // Refused although -2 would fit the type.
    EXPECT_EQ(CheckedLeftShift<int32_t>(-1, 1), std::nullopt);
    EXPECT_EQ(CheckedLeftShift<uint64_t>(1, 64), std::nullopt);
    // Zero survives a shift by the full width, where the built-in operator would be undefined.
    EXPECT_EQ(CheckedLeftShift<uint64_t>(0, 64), 0u);
    EXPECT_EQ(SaturatingLeftShift<int32_t>(3, 30), std::numeric_limits<int32_t>::max());
    // -3 * 2^30 is -3221225472, below the minimum of -2147483648.
    EXPECT_EQ(SaturatingLeftShift<int32_t>(-3, 30), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(SaturatingLeftShift<uint16_t>(3, 2), 12);
}
