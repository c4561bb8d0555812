// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/fees.h>

#include <addresstype.h>
#include <common/messages.h>
#include <consensus/consensus.h>
#include <key.h>
#include <policy/fees.h>
#include <policy/feerate.h>
#include <policy/fee_detail.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/forwarding_chain.h>
#include <test/util/keyhash_spend.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <txmempool.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_fees_tests {

using wallet::CCoinControl;
using wallet::CWallet;

/** A wallet on a regtest node whose fee answers the test sets. */
class WalletFeesTest : public ::testing::Test
{
protected:
    // The declaration order matters: the chain wraps the node's chain and the wallet holds a
    // pointer to that wrapper, so members are built in this order and destroyed in reverse, the
    // wallet first. GoogleTest builds a new fixture for each test, so rates set in one test do not
    // reach the next.
    WalletTestNode node;
    SetFeesChain chain{node.Chain()};
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("fees", &chain)};
};

/** The wallet's fee options; each case states the ones it relies on. */
struct WalletFeeSettings {
    // Rates are amounts per 1000 vB. Zero here means that no wallet-wide rate is set, so the
    // choice moves on to the estimate.
    CAmount pay_tx_fee{0};
    CAmount min_fee{0};
    // Zero leaves the wallet without a fallback: when there is no estimate either, the resulting
    // rate is 0.
    CAmount fallback_fee{0};
    // Together with signal_rbf below, this default is why rows without their own target or mode
    // expect the request (6, false).
    unsigned int confirm_target{6};
    bool signal_rbf{true};
};

// Overwrites all five options, including those a caller left at their defaults, so a wallet reused
// across cases keeps nothing from the previous one. The discard rate is not among them and has to
// be set separately.
void ApplySettings(CWallet& wallet, const WalletFeeSettings& settings)
{
    wallet.m_pay_tx_fee = CFeeRate{settings.pay_tx_fee};
    wallet.m_min_fee = CFeeRate{settings.min_fee};
    wallet.m_fallback_fee = CFeeRate{settings.fallback_fee};
    wallet.m_confirm_target = settings.confirm_target;
    wallet.m_signal_rbf = settings.signal_rbf;
}

// With override_rate false the rate can still be lifted to the required rate, as 50 becomes 100
// under a relay minimum of 100. With true it is taken as given, even when it is 0.
CCoinControl ExplicitRate(CAmount rate, bool override_rate)
{
    CCoinControl control;
    control.m_fee_rate = CFeeRate{rate};
    control.m_override_fee_rate = override_rate;
    return control;
}

// A target set here replaces the wallet's confirm_target and also makes the wallet pass over its
// own fixed rate in favour of an estimate.
CCoinControl WithTarget(unsigned int target)
{
    CCoinControl control;
    control.m_conf_target = target;
    return control;
}

// A mode named ECONOMICAL or CONSERVATIVE settles the estimator's conservative flag by itself.
// Under the other modes tested the flag follows replaceability, where a value given here outranks
// the wallet's signal_rbf: not replaceable asks conservatively, replaceable does not.
CCoinControl WithMode(FeeEstimateMode mode, std::optional<bool> replaceable)
{
    CCoinControl control;
    control.m_estimate_mode = mode;
    control.m_replaceable = replaceable;
    return control;
}

// Checks which source supplies the rate, which floors may then raise it, and what the estimator
// was asked. The order is explicit rate, wallet-wide rate, estimate, then fallback. The reported
// reason names the source unless a floor raised the rate, in which case it names the last floor
// that did.
TEST_F(WalletFeesTest, MinimumFeeRatePrecedence)
{
    // An estimate of 0 stands for an estimator without an answer. The rate and the reason are the
    // expected results, and the other amounts are inputs.
    struct Case {
        std::string name;
        CCoinControl control;
        WalletFeeSettings settings;
        CAmount estimate, mempool_min, relay_min;
        CAmount rate;
        std::string reason;
        //! The estimator's (target, conservative) request; none when it must not be asked.
        std::optional<std::pair<int, bool>> asked;
    };
    // After the settings the numbers run: estimate, mempool minimum, relay minimum, expected rate.
    // The recurring 84 is one unit per 12 vB, 1000 / 12 = 83.33, rounded up. Floors apply in
    // sequence: an estimate of 50 rises to a mempool minimum of 70 and then to 84. The mempool
    // minimum touches only estimates and fallbacks, and an explicit rate escapes the 84 as well,
    // so 50 stays 50 over a relay minimum of 10.
    const std::vector<Case> cases{
        {"explicit rate with override skips every floor", ExplicitRate(50, true), {.pay_tx_fee = 90}, 2000, 3000, 1000, 50,
         "PayTxFee set", std::nullopt},
        {"explicit rate raised to the required rate", ExplicitRate(50, false), {}, 2000, 3000, 100, 100, "Minimum Required Fee",
         std::nullopt},
        {"explicit rate not raised to the consensus floor", ExplicitRate(50, false), {}, 0, 0, 10, 50, "PayTxFee set", std::nullopt},
        {"explicit rate beats -paytxfee", ExplicitRate(500, false), {.pay_tx_fee = 900}, 0, 0, 10, 500, "PayTxFee set",
         std::nullopt},
        {"-mintxfee as the required rate", ExplicitRate(50, false), {.min_fee = 700}, 0, 0, 10, 700, "Minimum Required Fee",
         std::nullopt},
        {"-paytxfee below the consensus floor", CCoinControl{}, {.pay_tx_fee = 60}, 2000, 0, 10, 84, "Minimum Required Fee",
         std::nullopt},
        {"-paytxfee above it", CCoinControl{}, {.pay_tx_fee = 90}, 2000, 0, 10, 90, "PayTxFee set", std::nullopt},
        {"-paytxfee ignores the mempool minimum", CCoinControl{}, {.pay_tx_fee = 90}, 2000, 5000, 10, 90, "PayTxFee set",
         std::nullopt},
        {"a confirmation target disables -paytxfee", WithTarget(3), {.pay_tx_fee = 90}, 2000, 0, 10, 2000,
         "Target 85% Threshold", std::make_pair(3, false)},
        {"no estimate and no fallback give 0 despite the relay minimum", CCoinControl{}, {}, 0, 3000, 1000, 0, "Fallback fee",
         std::make_pair(6, false)},
        {"no estimate: the fallback rate", CCoinControl{}, {.fallback_fee = 2000}, 0, 0, 1000, 2000, "Fallback fee",
         std::make_pair(6, false)},
        {"fallback raised to the mempool minimum", CCoinControl{}, {.fallback_fee = 2000}, 0, 2500, 1000, 2500,
         "Mempool Min Fee", std::make_pair(6, false)},
        {"estimate raised to the mempool minimum", CCoinControl{}, {}, 2000, 3000, 1000, 3000, "Mempool Min Fee",
         std::make_pair(6, false)},
        {"estimate raised past the mempool minimum to the floor", CCoinControl{}, {}, 50, 70, 10, 84, "Minimum Required Fee",
         std::make_pair(6, false)},
        {"estimate raised to -mintxfee", CCoinControl{}, {.min_fee = 5000}, 2000, 0, 1000, 5000, "Minimum Required Fee",
         std::make_pair(6, false)},
        {"estimate as it is", CCoinControl{}, {.confirm_target = 25}, 4000, 1000, 1000, 4000, "Target 85% Threshold",
         std::make_pair(25, false)},
        {"a wallet without replaceability asks conservatively", CCoinControl{}, {.signal_rbf = false}, 4000, 0, 1000, 4000,
         "Target 85% Threshold", std::make_pair(6, true)},
        {"not replaceable by coin control", WithMode(FeeEstimateMode::UNSET, false), {}, 4000, 0, 1000, 4000,
         "Target 85% Threshold", std::make_pair(6, true)},
        {"replaceable by coin control", WithMode(FeeEstimateMode::UNSET, true), {.signal_rbf = false}, 4000, 0, 1000, 4000,
         "Target 85% Threshold", std::make_pair(6, false)},
        {"economical by name", WithMode(FeeEstimateMode::ECONOMICAL, false), {}, 4000, 0, 1000, 4000, "Target 85% Threshold",
         std::make_pair(6, false)},
        {"conservative by name", WithMode(FeeEstimateMode::CONSERVATIVE, true), {}, 4000, 0, 1000, 4000,
         "Target 85% Threshold", std::make_pair(6, true)},
        {"a display mode decides by replaceability", WithMode(FeeEstimateMode::TOKEN_VB, false), {}, 4000, 0, 1000, 4000,
         "Target 85% Threshold", std::make_pair(6, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplySettings(*wallet, c.settings);
        chain.estimate = CFeeRate{c.estimate};
        chain.mempool_min = CFeeRate{c.mempool_min};
        chain.relay_min = CFeeRate{c.relay_min};
        // Cleared so that an expected nullopt proves the estimator was not consulted for this row,
        // rather than matching or missing a request left by the row before.
        chain.last_estimate_request.reset();
        FeeEstimateDetail detail;
        EXPECT_EQ(wallet::GetMinimumFeeRate(*wallet, c.control, &detail), CFeeRate{c.rate});
        EXPECT_EQ(common::FeeReasonString(detail.reason), c.reason);
        EXPECT_EQ(chain.last_estimate_request, c.asked);
        // Without a record to fill the rate is the same.
        EXPECT_EQ(wallet::GetMinimumFeeRate(*wallet, c.control, nullptr), CFeeRate{c.rate});
    }
}

TEST_F(WalletFeesTest, FeesForASize)
{
    // The two candidates differ so that the result shows which one won: 2500 beats the relay
    // minimum of 1000 here, and raising the latter to 4000 below reverses it.
    ApplySettings(*wallet, {.min_fee = 2500});
    chain.relay_min = CFeeRate{1000};
    // The required rate takes the larger of the relay minimum and -mintxfee, rounded up, without the consensus floor.
    EXPECT_EQ(wallet::GetRequiredFeeRate(*wallet), CFeeRate{2500});
    // 2500 * 141 / 1000 = 352.5, which rounds up to 353.
    EXPECT_EQ(wallet::GetRequiredFee(*wallet, 141), 353);
    chain.relay_min = CFeeRate{4000};
    EXPECT_EQ(wallet::GetRequiredFeeRate(*wallet), CFeeRate{4000});
    // Empty settings put the minimum rate back to 0. With the relay minimum also 0, the required
    // fee for 1200 bytes is 0, although one unit per 12 vB would come to 100. That floor enters
    // through GetMinimumFee, not here.
    ApplySettings(*wallet, {});
    chain.relay_min = CFeeRate{0};
    EXPECT_EQ(wallet::GetRequiredFee(*wallet, 1200), 0);

    // A fallback of 50 floored to 84 for the wallet's own choice.
    ApplySettings(*wallet, {.fallback_fee = 50});

    struct Case {
        std::string name;
        CCoinControl control;
        uint32_t bytes;
        CAmount fee;
    };
    // The fee is the larger of the rate's fee, rounded up, and bytes / 12, rounded down. In the
    // first row 84 * 120 / 1000 = 10.08 gives 11 against 10. In the third, 131 / 12 = 10.9 gives
    // 10. In the fourth, 100000 * 250 / 1000 = 25000 far exceeds 20.
    const std::vector<Case> cases{
        {"84 per kvB on 120 vB: 10.08 rounds up above 120 / 12", CCoinControl{}, 120, 11},
        {"an overriding zero rate still pays one token per 12 vB", ExplicitRate(0, true), 120, 10},
        {"the consensus minimum rounds down", ExplicitRate(0, true), 131, 10},
        {"a high rate dominates", ExplicitRate(100000, true), 250, 25000},
        {"nothing for no bytes", ExplicitRate(0, true), 0, 0},
    };
    // Without an estimate the row with a default coin control has to use the fallback of 50. The
    // relay minimum is still 0 from above, so only the consensus floor lifts it.
    chain.estimate = CFeeRate{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::GetMinimumFee(*wallet, c.bytes, c.control, nullptr), c.fee);
    }
}

// The rate is the smaller of estimate and discard rate, then raised to the dust rate if that is
// higher. With no estimate the discard rate stands in for it: 0, 3000 and 5000 give 3000 and then
// 5000.
TEST_F(WalletFeesTest, DiscardRate)
{
    struct Case {
        std::string name;
        CAmount estimate, discard, dust, rate;
    };
    const std::vector<Case> cases{
        {"the smaller of estimate and -discardfee", 20000, 10000, 3000, 10000},
        {"a low estimate wins", 2000, 10000, 1000, 2000},
        {"no estimate: -discardfee", 0, 10000, 3000, 10000},
        {"no estimate and the dust rate above -discardfee", 0, 3000, 5000, 5000},
        {"the dust rate lifts a low estimate", 2000, 10000, 2500, 2500},
        {"no consensus floor", 20, 10000, 0, 20},
    };
    // The longest target the chain reports, which has to come back as the target of each request
    // checked below.
    chain.max_blocks = 1008;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.estimate = CFeeRate{c.estimate};
        wallet->m_discard_rate = CFeeRate{c.discard};
        chain.dust_relay = CFeeRate{c.dust};
        chain.last_estimate_request.reset();
        EXPECT_EQ(wallet::GetDiscardRate(*wallet), CFeeRate{c.rate});
        // An economical estimate at the estimator's longest target.
        EXPECT_EQ(chain.last_estimate_request, std::make_pair(1008, false));
    }
}

/**
 * A wallet on a regtest node whose fee estimator learns from the pool and the blocks: transactions at
 * one rate enter the pool and are mined in the next block, round after round.
 */
class WalletNodeEstimatorTest : public ::testing::Test
{
protected:
    // Declared first, so it is in place before the key below derives its public key and outlives
    // the members that follow.
    SigningContextGuard signing;
    WalletTestNode node{0, {.fee_estimator = true}};
    WalletTestDir dir;
    // Connected to the node's own chain instead of a SetFeesChain, so estimates come from the
    // running estimator.
    std::unique_ptr<CWallet> wallet{dir.MakeWallet("estimated", &node.Chain())};
    //! The key of the outputs the pool transactions spend.
    CKey key{WalletTestRootKey(4).key};
    // Initialised from the key, which therefore has to be declared before it.
    CScript key_script{ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})};
    //! Outputs of key_script, one per transaction to come.
    std::vector<COutPoint> spendable;

    void SetUp() override
    {
        // Mining COINBASE_MATURITY + 1 blocks makes the coinbase of block 1, paid to key_script,
        // old enough to spend in the next block.
        ASSERT_TRUE(node.Mine(COINBASE_MATURITY + 1, key_script));
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        // The signature commits to the amount and script of the output being spent, so the output
        // itself is needed and not just its outpoint.
        const CTxOut mature{node.ReadBlock(*node.At(1)).vtx[0]->vout[0]};
        CMutableTransaction fan_out;
        fan_out.vin.emplace_back(COutPoint{node.ReadBlock(*node.At(1)).vtx[0]->GetHash(), 0});
        // One coinbase becomes 100 equal outputs, 25 COIN in total, and whatever is left of its
        // value goes to the fee. The test spends 80 of them, so more rounds or larger ones need a
        // larger number here.
        fan_out.vout.assign(100, CTxOut{COIN / 4, key_script});
        SignKeyHashWitnessInputs(fan_out, {mature}, key);
        const CTransactionRef fan_out_tx{MakeTransactionRef(std::move(fan_out))};
        // Handed straight to the block instead of through SubmitToPool, so the pool sees only
        // transactions at the rates the test chooses. Once mined, the outputs are confirmed and
        // their spends do not depend on one another.
        ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {fan_out_tx}), nullptr);
        for (uint32_t i = 0; i < fan_out_tx->vout.size(); ++i) spendable.emplace_back(fan_out_tx->GetHash(), i);
    }

    /** One of the spendable outputs paid to a foreign script with a fee of exactly `rate` per 1000 vB. */
    CTransactionRef SpendAtRate(CAmount rate)
    {
        // The output is used up even if no stable size is found. The caller has to make sure the
        // list is not empty.
        const COutPoint spend{spendable.back()};
        spendable.pop_back();
        // Starting at 0, the first attempt pays no fee and serves only to measure the size. If it
        // measures 110 vB, the next attempt at rate 20000 pays 2200 and is returned if it also
        // measures 110.
        int64_t vsize{0};
        for (uint32_t attempt = 0; attempt < 30; ++attempt) {
            // The signature's length may differ by a byte with the message signed: the lock time
            // varies it until the fee paid for a size comes out with that size.
            CMutableTransaction mtx;
            // Lock times stay below 30, under a chain height already past 100, so none of them
            // delays the transaction.
            mtx.nLockTime = attempt;
            mtx.vin.emplace_back(spend);
            // The amount has a fixed width, so changing the fee does not itself change the size.
            mtx.vout.emplace_back(COIN / 4 - rate * vsize / 1000, WalletTestForeignScript(3));
            SignKeyHashWitnessInputs(mtx, {CTxOut{COIN / 4, key_script}}, key);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const int64_t signed_vsize{TxVirtualSize(*tx, 0, 0)};
            if (signed_vsize == vsize) return tx;
            vsize = signed_vsize;
        }
        // ASSERT macros need a void function, so the failure is recorded here and the null result
        // makes Round stop.
        ADD_FAILURE() << "no stable size";
        return nullptr;
    }

    /** `count` transactions of `rate` into the pool, then a block that mines them. */
    void Round(int count, CAmount rate)
    {
        // A failed ASSERT leaves only this function, not the test that called it.
        for (int i = 0; i < count; ++i) {
            ASSERT_FALSE(spendable.empty());
            const CTransactionRef tx{SpendAtRate(rate)};
            ASSERT_NE(tx, nullptr);
            ASSERT_EQ(node.SubmitToPool(tx), "");
        }
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(9)));
        // An empty pool shows that the block took every transaction of the round, so each one
        // confirmed at the first opportunity.
        ASSERT_EQ(WITH_LOCK(node.Context().mempool->cs_pool, return node.Context().mempool->size()), 0U);
    }
};

TEST_F(WalletNodeEstimatorTest, WalletRateFollowsTheNodeEstimate)
{
    // A fallback far from the 20000 used in the rounds makes it plain which source answered. The
    // other defaults, target 6 and replaceable, lead to the same request that is put to the
    // estimator directly below.
    ApplySettings(*wallet, {.fallback_fee = 2000});
    // Nothing learnt yet: the fallback.
    FeeEstimateDetail before;
    EXPECT_EQ(wallet::GetMinimumFeeRate(*wallet, CCoinControl{}, &before), CFeeRate{2000});
    EXPECT_EQ(common::FeeReasonString(before.reason), "Fallback fee");

    for (int round = 0; round < 20; ++round) Round(4, 20000);
    // Comes between the last block and the first query, so the result does not hinge on
    // notifications still waiting to be handled.
    node.SyncNotifications();

    FeeEstimateDetail node_detail;
    const CFeeRate node_estimate{node.Context().fee_estimator->estimateFeeWithFallback(6, &node_detail, /*conservative=*/false)};
    // An exact match is possible because every transaction paid the same rate. It is asserted
    // first so that the wallet is then compared with a known value.
    ASSERT_EQ(node_estimate, CFeeRate{20000});
    FeeEstimateDetail detail;
    EXPECT_EQ(wallet::GetMinimumFeeRate(*wallet, CCoinControl{}, &detail), CFeeRate{20000});
    EXPECT_EQ(detail.reason, node_detail.reason);
    EXPECT_NE(common::FeeReasonString(detail.reason), "Fallback fee");
    EXPECT_EQ(detail.requestedTarget, 6);
    EXPECT_EQ(detail.usedTarget, node_detail.usedTarget);
    // The estimate also bounds the discard rate from above.
    wallet->m_discard_rate = CFeeRate{30000};
    // With a discard rate of 30000 and an estimate of 20000, the smaller one wins.
    EXPECT_EQ(wallet::GetDiscardRate(*wallet), CFeeRate{20000});
}

} // namespace wallet_fees_tests
