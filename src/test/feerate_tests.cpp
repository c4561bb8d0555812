/*
 * Checks the arithmetic and text forms of CFeeRate, then the helpers that print milliseconds as
 * seconds and build the path of the estimates file. A fee and a size become a rate per 1000 by
 * truncation, while a rate and a size become a fee by rounding up, so the two directions are not
 * exact inverses. Both are held to the 64-bit limits when the result does not fit. The tests share
 * only the two limit constants and keep no state between them.
 */
#include <common/args.h>
#include <policy/feerate.h>
#include <policy/fees_args.h>

#include <test/util/chainselect.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {
constexpr int64_t I64_MAX{std::numeric_limits<int64_t>::max()};
constexpr int64_t I64_MIN{std::numeric_limits<int64_t>::min()};
} // namespace

TEST(FeeRate, FromFeeAndSizeTruncates)
{
    // The rate is fee * 1000 / size, so 2 over 3 gives 2000 / 3 = 666. A size of 0 yields rate 0
    // for either sign of fee, not a division error.
    const struct {
        CAmount fee;
        uint32_t size;
        CAmount per_k;
    } cases[] = {
        {999, 1000, 999},
        {1, 3, 333},
        {2, 3, 666},
        {-1, 3, -333}, // toward zero, not down
        {123456, 0, 0},
        {-5, 0, 0},
        {0, 250, 0},
        {MAX_MONEY, 1, MAX_MONEY * 1000},
        {MAX_MONEY, UINT32_MAX, MAX_MONEY * 1000 / UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFeeRate(c.fee, c.size).GetFeePerK(), c.per_k) << c.fee << "/" << c.size;
    }
}

TEST(FeeRate, FromFeeAndSizeSaturates)
{
    // fee * 1000 does not fit 64 bits; the rate is the true quotient where it fits, else the limit.
    EXPECT_EQ(CFeeRate(I64_MAX, 1).GetFeePerK(), I64_MAX);
    EXPECT_EQ(CFeeRate(I64_MIN, 1).GetFeePerK(), I64_MIN);
    EXPECT_EQ(CFeeRate(I64_MAX, 1000).GetFeePerK(), I64_MAX);
    // The expected value needs 128 bits because I64_MAX * 1000 overflows int64_t, although the
    // quotient by 1001 fits again.
    EXPECT_EQ(CFeeRate(I64_MAX, 1001).GetFeePerK(), static_cast<int64_t>(static_cast<__int128>(I64_MAX) * 1000 / 1001));
    EXPECT_EQ(CFeeRate(I64_MIN, 2000).GetFeePerK(), I64_MIN / 2);
}

TEST(FeeRate, FeeForRoundsUp)
{
    // The fee is per_k * size / 1000 rounded up: 250 x 98 is 24.5, giving 25. A negative rate
    // whose ceiling would be 0 gives -1 instead, as for -1 x 500, so a nonzero rate never charges
    // nothing unless the size is 0.
    const struct {
        CAmount per_k;
        uint32_t size;
        CAmount fee;
    } cases[] = {
        {1, 1, 1},     {1, 999, 1},    {1, 1000, 1},   {1, 1001, 2},
        {1001, 1, 2},  {1001, 1000, 1001},
        {1000, 250, 250}, {250, 98, 25}, {999, 1, 1},
        {-1, 1, -1},   {-1, 500, -1},  {-1, 1000, -1}, {-1001, 1000, -1001},
        {-1500, 1, -1}, // ceil(-1.5) is -1
        {0, 1, 0},     {0, 1000, 0},
        {1, 0, 0},     {-1, 0, 0},     {I64_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFeeRate(c.per_k).FeeFor(c.size), c.fee) << c.per_k << " x " << c.size;
    }
}

TEST(FeeRate, FeeForSaturates)
{
    EXPECT_EQ(CFeeRate(I64_MAX).FeeFor(UINT32_MAX), I64_MAX);
    EXPECT_EQ(CFeeRate(I64_MIN).FeeFor(UINT32_MAX), I64_MIN);
    // The product leaves 64 bits; the fee does not.
    EXPECT_EQ(CFeeRate(int64_t{1} << 60).FeeFor(16), 18446744073709552); // ceil(2^64 / 1000)
    // The true fee is twice I64_MAX, so here the quotient itself overflows and is clamped.
    EXPECT_EQ(CFeeRate(I64_MAX).FeeFor(2000), I64_MAX);
    // Just inside the 64-bit product the double path of the common case still applies.
    EXPECT_EQ(CFeeRate(I64_MAX).FeeFor(1), static_cast<int64_t>(std::ceil(static_cast<double>(I64_MAX) / 1000.0)));
}

TEST(FeeRate, Texts)
{
    const struct {
        CAmount per_k;
        const char* kvb;
        const char* vb;
    } cases[] = {
        {1, "0.00000001 COIN/kvB", "0.001 token/vB"},
        {1000, "0.00001000 COIN/kvB", "1.000 token/vB"},
        {0, "0.00000000 COIN/kvB", "0.000 token/vB"},
        {123456789012, "1234.56789012 COIN/kvB", "123456789.012 token/vB"},
    };
    for (const auto& c : cases) {
        const CFeeRate rate{c.per_k};
        EXPECT_EQ(rate.ToString(), c.kvb);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::COIN_KVB), c.kvb);
        // A mode that names no unit falls back to the COIN/kvB text.
        EXPECT_EQ(rate.ToString(FeeEstimateMode::ECONOMICAL), c.kvb);
        EXPECT_EQ(rate.ToString(FeeEstimateMode::TOKEN_VB), c.vb);
    }
}

TEST(FeeRate, Ordering)
{
    EXPECT_LT(CFeeRate(1), CFeeRate(2));
    EXPECT_EQ(CFeeRate(999, 1000), CFeeRate(999));
    EXPECT_GT(CFeeRate(0), CFeeRate(-1));
    EXPECT_EQ(CFeeRate{}, CFeeRate(0));
}

TEST(FeeRate, FormatMillisAsSeconds)
{
    // For -5 the whole seconds are 0, so the minus sign cannot come from the integer quotient.
    // I64_MIN has no positive counterpart in 64 bits, so plain negation would overflow.
    const struct {
        int64_t millis;
        const char* text;
    } cases[] = {
        {12345, "12.345"}, {0, "0.000"}, {1, "0.001"}, {1000, "1.000"}, {-5, "-0.005"}, {-1000, "-1.000"},
        {-12345, "-12.345"}, {I64_MAX, "9223372036854775.807"}, {I64_MIN, "-9223372036854775.808"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatMillisAsSeconds(c.millis), c.text) << c.millis;
}

TEST(FeeRate, EstimatesFilePath)
{
    TempDir dir;
    const SelectedChain regtest{ChainType::REGTEST};
    ArgsManager args;
    args.ForceString("-datadir", fs::PathToString(dir.path()));
    // In the network's own directory, not the base one.
    EXPECT_EQ(FeeEstimatesFilePath(args), fs::absolute(dir.path()) / "regtest" / "fee_estimates.dat");
}
