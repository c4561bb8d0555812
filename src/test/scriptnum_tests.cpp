/*
 * Checks the conversion between int64_t and the byte form of script numbers, then clamping and
 * arithmetic. Encode and Decode compare against fixed byte strings, and the round trip test joins
 * the two directions around the byte boundaries. Two kinds of failure are kept apart: bad input
 * bytes raise scriptnum_error, while arithmetic that leaves the 64-bit range fails an internal
 * check.
 */
#include <script/script.h>

#include <crypto/hex_base.h>
#include <test/util/check_failure.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// The form is a little-endian magnitude with the sign in the top bit of the last byte, and zero is
// empty. -127 is 7f with that bit set, ff. 128 already uses the bit, so it becomes 80 00, and -128
// becomes 80 80.
TEST(ScriptNumTest, Encode)
{
    const std::vector<std::pair<int64_t, std::string>> cases{
        {0, ""},
        {1, "01"},
        {-1, "81"},
        {127, "7f"},
        {-127, "ff"},
        {128, "8000"},
        {-128, "8080"},
        {255, "ff00"},
        {-255, "ff80"},
        {256, "0001"},
        {-256, "0081"},
        {32767, "ff7f"},
        {32768, "008000"},
        {-32768, "008080"},
        {2147483647, "ffffff7f"},
        {-2147483647, "ffffffff"},
        {2147483648LL, "0000008000"},
        {549755813887LL, "ffffffff7f"},
        {-549755813887LL, "ffffffffff"},
        {I64_MAX, "ffffffffffffff7f"},
        {I64_MIN + 1, "ffffffffffffffff"},
        {I64_MIN, "000000000000008080"},
    };
    for (const auto& [value, hex] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(HexStr(CScriptNum::Encode(value)), hex);
        EXPECT_EQ(HexStr(CScriptNum(value).ToBytes()), hex);
    }
}

// Covers the size limit and the minimal rule separately, since a caller chooses both.
TEST(ScriptNumTest, Decode)
{
    struct Case {
        std::string hex;
        bool require_minimal;
        size_t max_size;
        // Optional because 0 is a valid result and cannot also mean that decoding throws.
        std::optional<int64_t> value; // none: throws
        std::string error;
    };
    const std::string overflow = "script number overflow";
    const std::string nonminimal = "non-minimally encoded script number";
    // Under the minimal rule the last byte may not hold just a sign that the byte before it could
    // carry. 0580 is refused because -5 fits as 85, while ff80 is needed for -255, since ff
    // already uses its top bit. The lax form accepts 0580 as -5 and reads 80, a negative zero, as
    // 0.
    const std::vector<Case> cases{
        {"", true, 4, 0, ""},
        {"80", true, 4, {}, nonminimal},
        {"00", true, 4, {}, nonminimal},
        {"0100", true, 4, {}, nonminimal},
        {"0580", true, 4, {}, nonminimal},
        {"00000000", true, 4, {}, nonminimal},
        {"80", false, 4, 0, ""},
        {"00", false, 4, 0, ""},
        {"0100", false, 4, 1, ""},
        {"0580", false, 4, -5, ""},
        {"ff80", true, 4, -255, ""},
        {"8000", true, 4, 128, ""},
        {"8080", true, 4, -128, ""},
        {"ffffffff", true, 4, -2147483647, ""},
        {"ffffff7f", true, 4, 2147483647, ""},
        {"0000000001", false, 4, {}, overflow},
        {"0000000001", true, 4, {}, overflow},
        {"0000000000", false, 4, {}, overflow},
        {"0000000001", true, 5, 4294967296LL, ""},
        {"ffffffff7f", true, 5, 549755813887LL, ""},
        {"ffffffffff", true, 5, -549755813887LL, ""},
        {"0000000000", true, 5, {}, nonminimal},
        {"0000000080", false, 5, 0, ""},
        {"000000000000", false, 5, {}, overflow},
        {"ffffffffffffff7f", true, 8, I64_MAX, ""},
        {"ffffffffffffffff", true, 8, I64_MIN + 1, ""},
        // Nine bytes cannot be held in 64 bits, even when a caller allows them.
        {"000000000000008080", false, 9, {}, overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex + (c.require_minimal ? " minimal" : " lax") + " max " + std::to_string(c.max_size));
        const auto bytes = ParseHex(c.hex);
        if (c.value) {
            const CScriptNum num(bytes, c.require_minimal, c.max_size);
            EXPECT_EQ(num.GetInt64(), *c.value);
        } else {
            try {
                CScriptNum num(bytes, c.require_minimal, c.max_size);
                ADD_FAILURE() << "decoded to " << num.GetInt64();
            } catch (const scriptnum_error& e) {
                // Both failures use the same exception type, so only the text tells them apart.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    // The default limit is 4 bytes.
    EXPECT_THROW(CScriptNum(ParseHex("0000000001"), false), scriptnum_error);
    EXPECT_EQ(CScriptNum(ParseHex("ffffff7f"), true).GetInt64(), 2147483647);
}

TEST(ScriptNumTest, RoundTripWithinLimits)
{
    // Around every byte boundary, positive and negative: Encode gives the minimal form that decodes back.
    std::vector<int64_t> values{0, 1, -1};
    for (int bits = 1; bits <= 39; ++bits) {
        const int64_t p = int64_t{1} << bits;
        for (int64_t v : {p - 1, p, p + 1}) {
            // 549755813887 is 2^39 - 1, the largest magnitude that five bytes hold beside the sign
            // bit. For bits = 39 only p - 1 passes.
            if (v <= 549755813887LL) {
                values.push_back(v);
                values.push_back(-v);
            }
        }
    }
    for (int64_t v : values) {
        SCOPED_TRACE(v);
        const auto bytes = CScriptNum::Encode(v);
        ASSERT_LE(bytes.size(), 5u);
        EXPECT_EQ(CScriptNum(bytes, true, 5).GetInt64(), v);
        // A value that needs five bytes must be refused under the four-byte limit, so the limit
        // works on the encoded size.
        if (bytes.size() <= 4) {
            EXPECT_EQ(CScriptNum(bytes, true, 4).GetInt64(), v);
        } else {
            EXPECT_THROW(CScriptNum(bytes, true, 4), scriptnum_error);
        }
        // One byte of padding is always refused under the minimal rule.
        auto padded = bytes;
        // Padding must keep the value, so a negative number moves its sign to the new byte: 85
        // becomes 05 80. Without the move the old sign bit would be read as part of the magnitude.
        // Other values just gain a 00.
        if (!padded.empty() && (padded.back() & 0x80)) {
            padded.back() &= 0x7f;
            padded.push_back(0x80);
        } else {
            padded.push_back(0x00);
        }
        // Padding a five-byte value gives six bytes, which would fail on size and not on the
        // minimal rule.
        if (padded.size() <= 5) {
            EXPECT_THROW(CScriptNum(padded, true, 5), scriptnum_error);
            EXPECT_EQ(CScriptNum(padded, false, 5).GetInt64(), v);
        }
    }
}

// Values outside the int32_t range stop at the nearest end instead of losing their high bits: 2^40
// gives 2147483647, not 0.
TEST(ScriptNumTest, Int32Clamp)
{
    const std::vector<std::pair<int64_t, int32_t>> cases{
        {0, 0},
        {-5, -5},
        {2147483647, 2147483647},
        {2147483648LL, 2147483647},
        {int64_t{1} << 40, 2147483647},
        {-2147483648LL, -2147483647 - 1},
        {-2147483649LL, -2147483647 - 1},
        {I64_MIN, -2147483647 - 1},
        {I64_MAX, 2147483647},
    };
    for (const auto& [value, clamped] : cases) {
        EXPECT_EQ(CScriptNum(value).GetInt32(), clamped) << value;
    }
}

TEST(ScriptNumTest, Arithmetic)
{
    CScriptNum a(5);
    a += 3;
    EXPECT_EQ(a, 8);
    a -= 10;
    EXPECT_EQ(a, -2);
    EXPECT_EQ(-a, 2);
    EXPECT_EQ(CScriptNum(7) + CScriptNum(-9), -2);
    EXPECT_EQ(CScriptNum(7) - CScriptNum(-9), 16);
    EXPECT_TRUE(CScriptNum(3) < CScriptNum(4));
    EXPECT_TRUE(CScriptNum(3) >= 3);
    EXPECT_TRUE(CScriptNum(-1) < 0);
    EXPECT_FALSE(CScriptNum(1) == CScriptNum(2));

    // Results exactly at the ends of the range are allowed.
    EXPECT_EQ(CScriptNum(I64_MAX - 1) + 1, I64_MAX);
    EXPECT_EQ(CScriptNum(I64_MIN + 1) - 1, I64_MIN);
    EXPECT_EQ(CScriptNum(I64_MAX) + 0, I64_MAX);
    EXPECT_EQ(CScriptNum(I64_MIN) - 0, I64_MIN);
    EXPECT_EQ(CScriptNum(1) + I64_MIN, I64_MIN + 1);
    EXPECT_EQ(-CScriptNum(I64_MAX), I64_MIN + 1);

    // Leaving the range is a programming error that the checks catch.
    ChecksThrow guard;
    // While guard is alive a failed check throws, which lets the test observe it. The negation has
    // no result because 2^63 is one more than the largest int64_t.
    EXPECT_THROW(-CScriptNum(I64_MIN), NonFatalCheckError);
    EXPECT_THROW(CScriptNum(I64_MAX) += 1, NonFatalCheckError);
    EXPECT_THROW(CScriptNum(I64_MIN) += -1, NonFatalCheckError);
    EXPECT_THROW(CScriptNum(I64_MIN) -= 1, NonFatalCheckError);
    EXPECT_THROW(CScriptNum(I64_MAX) -= -1, NonFatalCheckError);
    // Starting from 0 does not help: the result would be 2^63. The check cannot simply negate the
    // operand either, since that negation overflows too.
    EXPECT_THROW(CScriptNum(0) -= I64_MIN, NonFatalCheckError);
    EXPECT_THROW(CScriptNum(I64_MAX) + CScriptNum(I64_MAX), NonFatalCheckError);
}

} // namespace
