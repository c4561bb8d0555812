#include <arith_uint256.h>
#include <uint256.h>

#include <streams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Seq(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

TEST(Uint256Test, HexIsLastByteFirst)
{
    const uint256 a{Seq(32)};
    EXPECT_EQ(a.GetHex(), "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    EXPECT_EQ(a.ToString(), a.GetHex());
    EXPECT_EQ(a.HexText(), a.GetHex());
    const uint160 b{Seq(20)};
    EXPECT_EQ(b.GetHex(), "131211100f0e0d0c0b0a09080706050403020100");
    EXPECT_EQ(uint256::ONE.GetHex(), std::string(63, '0') + "1");
    EXPECT_TRUE(uint256::ZERO.IsNull());
    EXPECT_FALSE(uint256::ONE.IsNull());
}

TEST(Uint256Test, FromHexAndLiteral)
{
    const std::string hex = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
    const auto parsed = uint256::FromHex(hex);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, uint256{Seq(32)});
    constexpr uint256 lit{"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"};
    EXPECT_EQ(lit, *parsed);
    // Upper case is accepted; anything but exactly 64 hex digits is not.
    EXPECT_EQ(uint256::FromHex("1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100"), parsed);
    for (const std::string& bad : {std::string{}, hex.substr(1), hex + "0", "0x" + hex.substr(2), hex.substr(0, 63) + "g",
                                  " " + hex.substr(1)}) {
        EXPECT_FALSE(uint256::FromHex(bad).has_value()) << bad;
    }
    EXPECT_EQ(uint160::FromHex("131211100f0e0d0c0b0a09080706050403020100"), uint160{Seq(20)});
}

TEST(Uint256Test, SetHexLenient)
{
    struct Case {
        std::string in;
        std::string hex;
    };
    const std::string full = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
    const Case cases[] = {
        {full, full},
        {"  0x" + full, full},
        {"0X" + full, full},
        {"1", std::string(63, '0') + "1"},
        {"abc", std::string(61, '0') + "abc"},
        {"12zz34", std::string(62, '0') + "12"},
        {"ff" + full, full},  // excess leading digits are dropped
        {"", std::string(64, '0')},
        {"0x", std::string(64, '0')},
        {"xyz", std::string(64, '0')},
    };
    for (const auto& c : cases) {
        uint256 v{Seq(32)};
        v.SetHexLenient(c.in);
        EXPECT_EQ(v.GetHex(), c.hex) << c.in;
    }
    uint256 r;
    r.SetHexLenient(full);
    EXPECT_EQ(r, uint256{Seq(32)});
}

TEST(Uint256Test, CompareIsMemcmpOrder)
{
    std::vector<unsigned char> lo(32, 0), hi(32, 0);
    lo[31] = 0xff; // a large last byte does not outweigh the first byte
    hi[0] = 0x01;
    const uint256 a{lo}, b{hi};
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
    EXPECT_EQ(a.Compare(a), 0);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 32) < 0, a < b);
    EXPECT_NE(a, b);
    uint256 c = b;
    c.SetNull();
    EXPECT_TRUE(c.IsNull());
    EXPECT_EQ(c, uint256::ZERO);
}

TEST(Uint256Test, GetUint64IsLittleEndianWords)
{
    const uint256 a{Seq(32)};
    EXPECT_EQ(a.GetUint64(0), 0x0706050403020100ULL);
    EXPECT_EQ(a.GetUint64(3), 0x1f1e1d1c1b1a1918ULL);
}

TEST(Uint256Test, SerializesStoredBytesUnreversed)
{
    const uint256 a{Seq(32)};
    DataStream ds;
    ds << a;
    ASSERT_EQ(ds.size(), 32u);
    const auto seq = Seq(32);
    EXPECT_TRUE(std::equal(ds.begin(), ds.end(), std::as_bytes(std::span{seq}).begin()));
    uint256 b;
    ds >> b;
    EXPECT_EQ(a, b);
}

TEST(Uint256DeathTest, WrongLengthVectorAborts)
{
    const auto v = Seq(31);
    EXPECT_DEATH(uint256{v}, "vch.size\\(\\) == WIDTH");
}

arith_uint256 FromHexArith(const std::string& hex) { return UintToArith256(*uint256::FromHex(hex)); }

TEST(ArithUint256Test, ConversionsKeepByteZeroLeastSignificant)
{
    const uint256 blob{Seq(32)};
    const arith_uint256 a = UintToArith256(blob);
    EXPECT_EQ(a.GetLow64(), 0x0706050403020100ULL);
    EXPECT_EQ(a.GetHex(), blob.GetHex());
    EXPECT_EQ(ArithToUint256(a), blob);
    EXPECT_EQ(ArithToBlob256(BlobToArith256(blob)), blob);
    EXPECT_EQ(UintToArith256(uint256::ONE), arith_uint256{1});
}

TEST(ArithUint256Test, ArithmeticWraps)
{
    const arith_uint256 max = ~arith_uint256{0};
    EXPECT_EQ(max.GetHex(), std::string(64, 'f'));
    EXPECT_EQ(max + 1, arith_uint256{0});
    EXPECT_EQ(arith_uint256{0} - 1, max);
    arith_uint256 m = max;
    m *= 2u; // wraps: all ones but the lowest bit
    EXPECT_EQ(m, max - 1);
    EXPECT_EQ(max * max, arith_uint256{1}); // (-1)^2 mod 2^256
    const arith_uint256 big = FromHexArith("8000000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(big * arith_uint256{2}, arith_uint256{0});
    arith_uint256 big2 = big;
    EXPECT_EQ(big2.MultiplyBy32(2), arith_uint256{0});
    arith_uint256 inc = max;
    ++inc;
    EXPECT_EQ(inc, 0);
    --inc;
    EXPECT_EQ(inc, max);
    // A known product crossing limbs: (2^64 + 3) * (2^64 + 5) = 2^128 + 8 * 2^64 + 15.
    const arith_uint256 p = (arith_uint256{1} << 64) + 3;
    const arith_uint256 q = (arith_uint256{1} << 64) + 5;
    EXPECT_EQ((p * q).GetHex(), std::string(31, '0') + "1" + "0000000000000008" + "000000000000000f");
}

TEST(ArithUint256Test, DivisionAndShifts)
{
    const arith_uint256 a = FromHexArith("00000000000000000000000000000000000000000000000000000000deadbeef");
    EXPECT_EQ(a / 0x10, arith_uint256{0xdeadbeef / 0x10});
    EXPECT_EQ(a / a, 1);
    EXPECT_EQ(arith_uint256{5} / arith_uint256{7}, 0);
    const arith_uint256 huge = ~arith_uint256{0};
    EXPECT_EQ((huge / (arith_uint256{1} << 128)).GetHex(), std::string(32, '0') + std::string(32, 'f'));
    try {
        a / arith_uint256{0};
        FAIL() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    EXPECT_EQ(arith_uint256{1} << 255 >> 255, 1);
    EXPECT_EQ(arith_uint256{1} << 256, 0);
    EXPECT_EQ(huge >> 256, 0);
    EXPECT_EQ(huge >> 2016, 0);
    EXPECT_EQ((arith_uint256{0xabc} << 100 >> 100), 0xabc);
    EXPECT_EQ((arith_uint256{0xabc} << 36).GetHex(), std::string(52, '0') + "abc000000000");
    EXPECT_EQ((arith_uint256{1} << 100).bits(), 101u);
    EXPECT_EQ(arith_uint256{0}.bits(), 0u);
    EXPECT_EQ(arith_uint256{1}.bits(), 1u);
    EXPECT_LT(arith_uint256{1} << 200, arith_uint256{1} << 201);
    EXPECT_EQ((arith_uint256{1} << 32).Compare(arith_uint256{0xffffffff}), 1);
    EXPECT_DOUBLE_EQ((arith_uint256{1} << 100).getdouble(), 1267650600228229401496703205376.0);
}

TEST(ArithUint256Test, CompactTable)
{
#define ZEROS58 "0000000000000000000000000000000000000000000000000000000000"
    struct Case {
        uint32_t compact;
        const char* value_hex; // low part of the value in hex
        bool negative;
        bool overflow;
        uint32_t recompact; // GetCompact(negative) of the decoded value
    };
    const Case cases[] = {
        {0x00000000, "0", false, false, 0x00000000},
        {0x00123456, "0", false, false, 0x00000000},
        {0x01003456, "0", false, false, 0x00000000},
        {0x02000056, "0", false, false, 0x00000000},
        {0x03000000, "0", false, false, 0x00000000},
        {0x04000000, "0", false, false, 0x00000000},
        {0x00923456, "0", true, false, 0x00000000},
        {0x01803456, "0", true, false, 0x00000000},
        {0x02800056, "0", true, false, 0x00000000},
        {0x03800000, "0", false, false, 0x00000000},
        {0x04800000, "0", false, false, 0x00000000},
        {0x01123456, "12", false, false, 0x01120000},
        {0x01fedcba, "7e", true, false, 0x01fe0000},
        {0x02123456, "1234", false, false, 0x02123400},
        {0x03123456, "123456", false, false, 0x03123456},
        {0x04123456, "12345600", false, false, 0x04123456},
        {0x04923456, "12345600", true, false, 0x04923456},
        {0x05009234, "92340000", false, false, 0x05009234},
        {0x20123456, "123456" ZEROS58, false, false, 0x20123456},
    };
#undef ZEROS58
    for (const auto& c : cases) {
        arith_uint256 v;
        bool negative = !c.negative, overflow = true;
        v.SetCompact(c.compact, &negative, &overflow);
        arith_uint256 expected;
        std::string hex = c.value_hex;
        expected = FromHexArith(std::string(64 - hex.size(), '0') + hex);
        EXPECT_EQ(v, expected) << std::hex << c.compact;
        EXPECT_EQ(negative, c.negative) << std::hex << c.compact;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.compact;
        EXPECT_EQ(v.GetCompact(negative), c.recompact) << std::hex << c.compact;
    }
    // Overflow: more than 256 bits, including sizes whose shift exceeds the width many times over.
    for (const uint32_t compact : {0xff123456U, 0x23000001U, 0x22000100U, 0x21010000U}) {
        bool negative = false, overflow = false;
        arith_uint256 v;
        v.SetCompact(compact, &negative, &overflow);
        EXPECT_TRUE(overflow) << std::hex << compact;
    }
    for (const uint32_t compact : {0x22000001U, 0x21000100U, 0x20010000U}) {
        bool overflow = true;
        arith_uint256 v;
        v.SetCompact(compact, nullptr, &overflow);
        EXPECT_FALSE(overflow) << std::hex << compact;
    }
    EXPECT_EQ(arith_uint256{0x80}.GetCompact(), 0x02008000U);
    EXPECT_EQ(arith_uint256{0x80}.GetCompact(true), 0x02808000U);
    EXPECT_EQ(arith_uint256{0}.GetCompact(true), 0U);
    EXPECT_EQ(arith_uint256{~arith_uint256{0}}.GetCompact(), 0x2100ffffU);
}

} // namespace
