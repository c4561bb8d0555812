/*
 * Pins the number and name of each listed chain type, checks that both name lookups invert the
 * naming, and covers names and a value that must be refused.
 */
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <string_view>

TEST(UtilChainType, NamesRoundTrip)
{
    const struct {
        ChainType chain;
        int value;
        std::string_view name;
    } cases[] = {
        {ChainType::MAIN, 0, "main"},
        {ChainType::TESTNET, 1, "test"},
        {ChainType::SIGNET, 2, "signet"},
        {ChainType::REGTEST, 3, "regtest"},
        {ChainType::TESTNET4, 4, "testnet4"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(static_cast<int>(tc.chain), tc.value);
        EXPECT_EQ(ChainTypeToString(tc.chain), tc.name);
        EXPECT_EQ(ChainTypeFromName(tc.name), tc.chain);
        EXPECT_EQ(ParseChainType(tc.name), tc.chain);
    }
    // Matching is exact: case and spaces count, and "testnet" is refused because that chain's name
    // is "test".
    for (const std::string_view bad : {"Main", "MAIN", "", "testnet", "main ", " main", "regtest4", "mainnet"}) {
        EXPECT_EQ(ChainTypeFromName(bad), std::nullopt) << "\"" << bad << "\"";
    }
    // The explicit length 5 keeps the NUL, so a comparison that stopped there would wrongly find
    // "main".
    EXPECT_EQ(ChainTypeFromName(std::string_view{"main\0", 5}), std::nullopt);
}

TEST(UtilChainType, UnknownValueAborts)
{
    // 5 is one past the highest value in the table above.
    EXPECT_DEATH((void)ChainTypeToString(static_cast<ChainType>(5)), "Assertion `known chain type' failed");
}
