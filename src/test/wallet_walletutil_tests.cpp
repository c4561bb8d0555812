// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/walletutil.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <test/util/chainselect.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace wallet_walletutil_tests {

// The seed is fixed, so each call gives the same key: the test can encode one copy for the
// expected text and pass another to the wallet code.
CExtPubKey TestXpub()
{
    const std::vector<unsigned char> seed{ParseHex("000102030405060708090a0b0c0d0e0f")};
    CExtKey master;
    master.FromSeed(std::as_bytes(std::span{seed}));
    return master.ToExtPubKey();
}

class WalletDescriptorTextTest : public ::testing::Test
{
protected:
    // Constructed before each test body and destroyed after it; TestXpub needs a live signing
    // context to compute a public key from the secret one.
    SigningContextGuard signing;
};

} // namespace wallet_walletutil_tests

using wallet_walletutil_tests::WalletDescriptorTextTest;

TEST(WalletVersionsTest, FeatureSupportAndClosestFeature)
{
    // The wallet's version comes first and the feature's second. Equality counts as support, one
    // below does not.
    EXPECT_TRUE(wallet::IsWalletFeatureSupported(139900, 139900));
    EXPECT_FALSE(wallet::IsWalletFeatureSupported(139899, 139900));
    EXPECT_TRUE(wallet::IsWalletFeatureSupported(169900, wallet::FEATURE_ENCRYPTION));
    struct Case {
        int version;
        int closest;
    };
    // The result is the greatest feature version not above the input: 150000 lies between 139900
    // and 159900 and gives 139900. Inputs below 10500, negative ones included, give 0.
    const std::vector<Case> cases{
        {169900, 169900}, {200000, 169900}, {std::numeric_limits<int>::max(), 169900}, {169899, 159900},
        {150000, 139900}, {139900, 139900}, {139899, 130000}, {130000, 130000}, {100000, 60000},
        {59999, 40000},   {40000, 40000},   {39999, 10500},   {10500, 10500},   {10499, 0},
        {0, 0},           {-1, 0},          {std::numeric_limits<int>::min(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(wallet::ClosestWalletFeature(c.version), c.closest);
    }
}

TEST_F(WalletDescriptorTextTest, DefaultDescriptorTexts)
{
    struct Case {
        OutputType type;
        bool internal;
        std::string prefix;
        std::string path; //!< after the key, with C standing for the coin step
    };
    // The last fixed step is 0 for receiving and 1 for change. LEGACY and MLDSA44 share the 44h
    // paths, so only the wrapper tells them apart.
    const std::vector<Case> cases{
        {OutputType::LEGACY, false, "pkh(", "/44h/C/0h/0/*)"},
        {OutputType::LEGACY, true, "pkh(", "/44h/C/0h/1/*)"},
        {OutputType::P2SH_SEGWIT, false, "sh(wpkh(", "/49h/C/0h/0/*))"},
        {OutputType::P2SH_SEGWIT, true, "sh(wpkh(", "/49h/C/0h/1/*))"},
        {OutputType::BECH32, false, "wpkh(", "/84h/C/0h/0/*)"},
        {OutputType::BECH32, true, "wpkh(", "/84h/C/0h/1/*)"},
        {OutputType::BECH32M, false, "tr(", "/86h/C/0h/0/*)"},
        {OutputType::BECH32M, true, "tr(", "/86h/C/0h/1/*)"},
        {OutputType::MLDSA87, false, "mldsa87(", "/87h/C/0h/0/*)"},
        {OutputType::MLDSA87, true, "mldsa87(", "/87h/C/0h/1/*)"},
        {OutputType::MLDSA44, false, "mldsa(", "/44h/C/0h/0/*)"},
        {OutputType::MLDSA44, true, "mldsa(", "/44h/C/0h/1/*)"},
    };
    struct Network {
        ChainType chain;
        std::string coin;
    };
    for (const Network& net : std::vector<Network>{{ChainType::MAIN, "0h"}, {ChainType::REGTEST, "1h"}, {ChainType::TESTNET, "1h"}, {ChainType::SIGNET, "1h"}}) {
        // Selected before the key is encoded, because the prefix of an extended key depends on the
        // active chain.
        const SelectedChain selected{net.chain};
        const std::string xpub{EncodeExtendedPubKey(wallet_walletutil_tests::TestXpub())};
        for (const Case& c : cases) {
            SCOPED_TRACE(FormatOutputType(c.type) + (c.internal ? " change" : " receive") + " on " + ChainTypeToString(net.chain));
            std::string path{c.path};
            path.replace(path.find('C'), 1, net.coin);
            const std::string text{wallet::DefaultDescriptorText(wallet_walletutil_tests::TestXpub(), c.type, c.internal)};
            EXPECT_EQ(text, c.prefix + xpub + path);
            // Hardened steps are written with h rather than an apostrophe, and no # checksum is
            // appended.
            EXPECT_EQ(text.find('\''), std::string::npos);
            EXPECT_EQ(text.find('#'), std::string::npos);
        }
    }
    SelectChainParams(ChainType::REGTEST);
}

TEST(WalletDescriptorTextDeathTest, UnknownOutputTypeStops)
{
    const SelectedChain regtest{ChainType::REGTEST};
    // The call runs in a child process, so its abort does not end the test run; a normal return
    // would fail the test.
    EXPECT_DEATH(wallet::DefaultDescriptorText(CExtPubKey{}, OutputType::UNKNOWN, false), "");
}
