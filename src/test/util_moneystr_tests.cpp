/*
 * Checks the conversion of integer amounts to decimal text and back, the valid money range, and
 * the JSON form. Formatting works for any 64-bit amount, negative ones included, whereas parsing
 * accepts only non-negative values up to MAX_MONEY. The two therefore round-trip only inside that
 * range, which the parse test confirms on sample values.
 */
#include <consensus/amount.h>
#include <util/moneystr.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

TEST(UtilMoneystr, FormatAmount)
{
    // Trailing zeros are dropped down to two decimals: 10000 gives "0.0001", yet 50000000 stays
    // "0.50". The smallest int64_t is listed because its magnitude does not fit the signed type,
    // so simply negating it would overflow.
    const struct {
        CAmount n;
        std::string_view want;
    } cases[] = {
        {100000000, "1.00"},
        {50000000, "0.50"},
        {10000000, "0.10"},
        {10000, "0.0001"},
        {1000, "0.00001"},
        {100, "0.000001"},
        {84, "0.00000084"},
        {0, "0.00"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {-150000000, "-1.50"},
        {123456789, "1.23456789"},
        {MAX_MONEY, "21000000.00"},
        {COIN * 1000000 + 10, "1000000.0000001"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormatAmount(tc.n), tc.want) << tc.n;
        EXPECT_EQ(FormatMoney(tc.n), tc.want);
    }
}

TEST(UtilMoneystr, ParseAmount)
{
    // Whitespace is ignored at the ends but not inside. Digits may be missing before the point
    // (".5") but not after it ("1."), and a ninth decimal is refused even though the number is
    // tiny. "21000000.00000001" is a single unit above MAX_MONEY. The last row has an explicit
    // length so that its NUL is part of the text.
    const struct {
        std::string_view text;
        std::optional<CAmount> want;
    } cases[] = {
        {"0", 0},
        {"0.0", 0},
        {"1", COIN},
        {"1.5", 150000000},
        {".5", 50000000},
        {"0.00000001", 1},
        {"12345.6789", 1234567890000},
        {" 1.00 ", COIN},
        {"\t\n1\r\v\f", COIN},
        {"0001.10000000", 110000000},
        {"21000000", MAX_MONEY},
        {"21000000.00000000", MAX_MONEY},
        {"21000000.00000001", std::nullopt},
        {"9999999999.99999999", std::nullopt},
        {"99999999999", std::nullopt},
        {"0.000000001", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"1.", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1e3", std::nullopt},
        {"1 0", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {std::string_view{"1\0", 2}, std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(ParseAmount(tc.text), tc.want) << "\"" << tc.text << "\"";
        EXPECT_EQ(ParseMoney(tc.text), tc.want);
    }
    // Formatting and parsing agree over the valid range.
    for (const CAmount n : {CAmount{0}, CAmount{1}, CAmount{84}, COIN, CAmount{123456789}, MAX_MONEY}) {
        EXPECT_EQ(ParseAmount(FormatAmount(n)), n);
    }
}

TEST(UtilMoneystr, MoneyRange)
{
    // 21,000,000 coins of 100,000,000 units each.
    EXPECT_EQ(MAX_MONEY, 2'100'000'000'000'000);
    EXPECT_TRUE(MoneyRange(0));
    // Both ends of the range are valid.
    EXPECT_TRUE(MoneyRange(MAX_MONEY));
    EXPECT_FALSE(MoneyRange(-1));
    EXPECT_FALSE(MoneyRange(MAX_MONEY + 1));
}

TEST(UtilMoneystr, AmountToJson)
{
    // Unlike FormatAmount, this form keeps all eight decimals, so COIN gives "1.00000000" and not
    // "1.00". Amounts outside the money range are written too.
    const struct { CAmount amount; const char* json; } cases[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {COIN, "1.00000000"},
        {21 * COIN + 5, "21.00000005"},
        {MAX_MONEY, "21000000.00000000"},
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
    };
    for (const auto& tc : cases) {
        const UniValue v = AmountToJson(tc.amount);
        // The value must be a JSON number, not a string, and write() must keep its trailing zeros.
        EXPECT_TRUE(v.isNum());
        EXPECT_EQ(v.write(), tc.json) << tc.amount;
    }
}
