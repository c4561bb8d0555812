/*
 * Checks the hex encoder, the hex digit decoder and the memory wipe against fixed expected values;
 * the tests share no state.
 */
#include <crypto/cleanse.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

TEST(HexBase, HexStr)
{
    EXPECT_EQ(HexStr(std::span<const uint8_t>{}), "");
    const std::vector<uint8_t> bytes{0x0a, 0xff};
    EXPECT_EQ(HexStr(bytes), "0aff");
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    // Two digits per byte make 512, so the last four bytes, 0xfc to 0xff, start at digit 504.
    const std::string hex = HexStr(all);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(504), "fcfdfeff");
}

TEST(HexBase, HexDigitValue)
{
    // '/' and ':' sit directly beside '0' and '9' in ASCII, and 0xff is negative where char is
    // signed.
    const struct { char c; int want; } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {static_cast<char>(0xff), -1}, {'/', -1}, {':', -1},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(HexDigitValue(tc.c), tc.want) << "char " << int(static_cast<unsigned char>(tc.c));
    }
}

TEST(HexBase, CleanseMemory)
{
    // The outer two bytes are guards around the 31 wiped ones.
    std::array<uint8_t, 33> buf;
    buf.fill(0xa5);
    CleanseMemory(buf.data() + 1, 31);
    EXPECT_EQ(buf[0], 0xa5);
    for (size_t i = 1; i < 32; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[32], 0xa5);
    CleanseMemory(buf.data(), 0); // a zero length writes nothing
    EXPECT_EQ(buf[0], 0xa5);
}
