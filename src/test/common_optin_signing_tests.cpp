#include <chainparams.h>
#include <common/args.h>
#include <common/optin_signing.h>

#include <gtest/gtest.h>

TEST(OptInSigningDeathTest, EnabledNeedsASelectedChain)
{
    // Re-run in a fresh process, where no chain has been selected yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OptInSigningEnabled(), "Assertion");
    EXPECT_EQ(OptInSigningCheck(), 1);
}

TEST(OptInSigningTest, OptInRulesOnEveryNetwork)
{
    ArgsManager args;
    args.ForceSetting("-chain", SettingsValue{"regtest"}); // options do not change the answer
    for (const ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        const auto params{CreateChainParams(args, chain)};
        EXPECT_EQ(OptInSigningEnabledFor(args, *params), 1);
        SelectChainParams(chain);
        EXPECT_EQ(Params().GetChainType(), chain);
        EXPECT_EQ(OptInSigningEnabled(), 1);
    }
    EXPECT_EQ(OptInSigningCheck(), 1);
}
