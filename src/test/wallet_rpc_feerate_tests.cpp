// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The wallet's own fee rate set over RPC, settxfee in COIN/kvB and setfeerate in token/vB, called through
// the wallet command table (every reply checked against its description) on a wallet of a regtest
// node whose relay minimum, wallet minimum and maximum fee the cases choose.

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/rpc_table_caller.h>
#include <test/util/wallet_requests.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_rpc_feerate_tests {
namespace {

using wallet::CWallet;

void RegisterFeeRateRows(RPCCommandTable& table)
{
    for (const CRPCCommand& row : wallet::WalletRPCCommands()) table.appendCommand(row.name, &row);
}

/** A wallet "w" of a node relaying from 1 token/vB, with a wallet minimum of 2 token/vB unless a case
 *  lowers it, and a maximum transaction fee of 0.1 COIN. */
class FeeRateRpcTest : public ::testing::Test, protected WalletRequestFixture
{
protected:
    FeeRateRpcTest() : WalletRequestFixture{0}
    {
        // The test node's pool takes the default options; a relay minimum makes the bound testable.
        node.Context().mempool->m_opts.min_relay_feerate = CFeeRate{1000};
        w = CreateNew("w", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
        Assert(w);
        w->m_default_max_tx_fee = COIN / 10;
    }

    UniValue Execute(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.strMethod = method;
        request.params = std::move(params);
        request.URI = "/wallet/w";
        request.m_wallet_restriction = "";
        request.context = &context;
        return caller.Table().execute(request);
    }

    /** The reply's JSON text, or "code message" of the error. */
    std::string Outcome(const std::string& method, const UniValue& argument)
    {
        UniValue params{UniValue::VARR};
        params.push_back(argument);
        try {
            return Execute(method, std::move(params)).write();
        } catch (const UniValue& error) {
            return error["code"].write() + " " + error["message"].get_str();
        }
    }

    CAmount PayTxFee() { return WITH_LOCK(w->cs_wallet, return w->m_pay_tx_fee.GetFeePerK()); }

    std::shared_ptr<CWallet> w;
    RpcTableCaller caller{&RegisterFeeRateRows};
};

TEST_F(FeeRateRpcTest, SettxfeeBoundsInCoinPerKvb)
{
    // Fractions go as text, which the amount argument takes too: a double would not hold them exactly.
    struct Case {
        UniValue amount;
        CAmount min_fee;        //!< the wallet's minimum, per kvB
        std::string outcome;
        CAmount pay_tx_fee;     //!< the setting afterwards (it starts at 5000)
    };
    const std::vector<Case> cases{
        {0, 2000, "true", 0},
        {"0", 2000, "true", 0},
        {"0.00002", 2000, "true", 2000},
        {"0.00001", 0, "true", 1000},
        {"0.00000999", 0, "-8 txfee cannot be less than min relay tx fee (0.00001000 COIN/kvB)", 5000},
        {"0.00001999", 2000, "-8 txfee cannot be less than wallet min fee (0.00002000 COIN/kvB)", 5000},
        // The maximum fee is read as a rate per 1000 virtual bytes.
        {"0.1", 2000, "true", COIN / 10},
        {"0.10000001", 2000, "-8 txfee cannot be more than wallet max tx fee (0.10000000 COIN/kvB)", 5000},
        {"-0.00002", 2000, "-3 Amount out of range", 5000},
        {"0.000000001", 2000, "-3 Invalid amount", 5000},
        {true, 2000, "-3 Amount is not a number or string", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount.write());
        {
            LOCK(w->cs_wallet);
            w->m_pay_tx_fee = CFeeRate{5000};
            w->m_min_fee = CFeeRate{c.min_fee};
        }
        EXPECT_EQ(Outcome("settxfee", c.amount), c.outcome);
        EXPECT_EQ(PayTxFee(), c.pay_tx_fee);
    }
}

TEST_F(FeeRateRpcTest, SetfeerateRepliesWithResultOrError)
{
    const std::string UNSET{"Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be used."};
    const std::string SET{"Fee rate for transactions with this wallet successfully set to "};
    struct Case {
        UniValue amount;
        CAmount before; //!< the setting before, per kvB
        std::string outcome;
        CAmount after;
    };
    const auto reply{[](const std::string& fee_rate, const std::string& key, const std::string& text) {
        return R"({"wallet_name":"w","fee_rate":)" + fee_rate + R"(,")" + key + R"(":")" + text + R"("})";
    }};
    const std::vector<Case> cases{
        {0, 3000, reply("0.000", "result", UNSET), 0},
        {"0", 3000, reply("0.000", "result", UNSET), 0},
        {2, 0, reply("2.000", "result", SET + "2.000 token/vB"), 2000},
        // Digits past the third are dropped.
        {"2.3456", 0, reply("2.345", "result", SET + "2.345 token/vB"), 2345},
        {"10000", 0, reply("10000.000", "result", SET + "10000.000 token/vB"), 10000000},
        // Below 0.001 token/vB a request would unset the rate: refused.
        {"0.0001", 3000, "-3 Invalid amount", 3000},
        {"0.0009", 3000, "-3 Invalid amount", 3000},
        {"0.999", 0,
         reply("0.000", "error", "The requested fee rate of 0.999 token/vB cannot be less than the minimum relay fee rate of "
                                 "1.000 token/vB. The current setting of 0 (unset) for this wallet remains unchanged."),
         0},
        {"0.999", 3000,
         reply("3.000", "error", "The requested fee rate of 0.999 token/vB cannot be less than the minimum relay fee rate of "
                                 "1.000 token/vB. The current setting of 3.000 token/vB for this wallet remains unchanged."),
         3000},
        {"1.999", 3000,
         reply("3.000", "error", "The requested fee rate of 1.999 token/vB cannot be less than the wallet min fee rate of "
                                 "2.000 token/vB. The current setting of 3.000 token/vB for this wallet remains unchanged."),
         3000},
        {"10000.001", 3000,
         reply("3.000", "error", "The requested fee rate of 10000.001 token/vB cannot be greater than the wallet max fee "
                                 "rate of 10000.000 token/vB. The current setting of 3.000 token/vB for this wallet remains unchanged."),
         3000},
        {-1, 3000, "-3 Amount out of range", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount.write());
        {
            LOCK(w->cs_wallet);
            w->m_pay_tx_fee = CFeeRate{c.before};
            w->m_min_fee = CFeeRate{2000};
        }
        EXPECT_EQ(Outcome("setfeerate", c.amount), c.outcome);
        EXPECT_EQ(PayTxFee(), c.after);
    }
}

TEST_F(FeeRateRpcTest, SettingsEndWithTheWallet)
{
    ASSERT_EQ(Outcome("setfeerate", 5), R"({"wallet_name":"w","fee_rate":5.000,"result":"Fee rate for transactions with this wallet successfully set to 5.000 token/vB"})");
    ASSERT_EQ(PayTxFee(), 5000);
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_EQ(PayTxFee(), 0);
    ASSERT_EQ(Outcome("settxfee", 0.0001), "true");
    Unload(std::move(w));
    w = Load("w");
    ASSERT_TRUE(w) << error.original;
    EXPECT_EQ(PayTxFee(), 0);
}

} // namespace
} // namespace wallet_rpc_feerate_tests
