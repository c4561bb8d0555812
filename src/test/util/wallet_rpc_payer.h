// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_RPC_PAYER_H
#define TARNWICK_TEST_UTIL_WALLET_RPC_PAYER_H

#include <addresstype.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <outputtype.h>
#include <sync.h>
#include <test/util/peerman_fixture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_rpc_caller.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/result.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

/**
 * A regtest node out of initial download whose descriptor wallet "payer" holds ten mature coinbases
 * of 50 COIN, with the clock just after the tip; a peer manager that is never started takes the
 * wallet's broadcasts into the mempool. More wallets can be made beside it; the wallet command table
 * is reached through each wallet's endpoint.
 */
class FundedPayerRpcTest : public ::testing::Test, protected WalletRpcCaller
{
protected:
    FundedPayerRpcTest() : WalletRpcCaller{0} {}

    void SetUp() override
    {
        peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, ::Params());
        // Keys born at the chain's time, so that the wallet takes the blocks mined below as its own.
        SetMockTime(node.Tip()->GetBlockTime());
        payer = CreateNew("payer", wallet::WALLET_FLAG_DESCRIPTORS);
        ASSERT_TRUE(payer) << error.original;
        SetMockTime(0);
        const util::Result<CTxDestination> dest{payer->GetNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(dest);
        for (int i = 0; i < 10; ++i) ASSERT_NE(node.MineBlock(ScriptForDestination(*dest), {}), nullptr);
        ASSERT_NE(node.MineBranch(*node.Tip(), COINBASE_MATURITY, WalletTestForeignScript(9), /*salt=*/0), nullptr);
        SetMockTime(node.Tip()->GetBlockTime() + 60);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        node.SyncNotifications();
    }

    void TearDown() override
    {
        payer.reset();
        EXPECT_TRUE(UnloadAllWallets(context));
        peers.Release();
        SetMockTime(0);
    }

    /** JSON text as a value (a test's arguments are easiest to read written out). */
    static UniValue Json(const std::string& text)
    {
        UniValue value;
        EXPECT_TRUE(value.read(text)) << text;
        return value;
    }

    /** The reply of a call whose parameters are written as JSON text; an error is reported as a test
     *  failure and gives null. */
    UniValue Call(const std::string& wallet_name, const std::string& method, const std::string& params)
    {
        try {
            return CallWallet(wallet_name, method, Json(params));
        } catch (const UniValue& e) {
            ADD_FAILURE() << method << " " << params << ": " << e.write();
            return UniValue{};
        }
    }

    /** (code, message) of a call, parameters written as JSON text, that must fail. */
    std::pair<int, std::string> Error(const std::string& wallet_name, const std::string& method, const std::string& params)
    {
        return WalletError(wallet_name, method, Json(params));
    }

    /** A destination no wallet owns. */
    static std::string ForeignAddress(unsigned char fill)
    {
        return EncodeAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}});
    }

    PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
    std::shared_ptr<wallet::CWallet> payer;
};

#endif // TARNWICK_TEST_UTIL_WALLET_RPC_PAYER_H
