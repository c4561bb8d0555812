// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/spend.h>

#include <addresstype.h>
#include <chain.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace wallet_spend_create_tests {
namespace {

using wallet::CCoinControl;
using wallet::CRecipient;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;

/** Takes mock time back to the real clock when the test ends. */
struct CreateMockTimeReset {
    ~CreateMockTimeReset() { SetMockTime(0); }
};

CTxDestination ForeignKeyHashDest(unsigned char fill) { return WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, fill)}}; }

/** Text of a failed build, empty on success. */
template <typename T>
std::string BuildErrorText(const util::Result<T>& result)
{
    return result ? std::string{} : util::ErrorString(result).original;
}

/**
 * A descriptor wallet on SQLite with ML-DSA-87, ML-DSA-44 and bech32 receive and change managers,
 * attached to an in-process regtest node whose pool is real. The chain pays each kind two mature
 * coinbases of 50 COIN; the node is out of initial download with the clock just after the tip.
 */
class CreateTxTest : public ::testing::Test
{
protected:
    CreateMockTimeReset mock_time_reset;
    SigningContextGuard signing;
    WalletTestNode node;
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    WalletTestManagers managers{*wallet};
    DescriptorScriptPubKeyMan& mldsa87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(5))};
    DescriptorScriptPubKeyMan& mldsa44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(5))};
    DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(5))};
    DescriptorScriptPubKeyMan& change87{managers.Add(OutputType::MLDSA87, WalletTestRootKey(5), /*internal=*/true)};
    DescriptorScriptPubKeyMan& change44{managers.Add(OutputType::MLDSA44, WalletTestRootKey(5), /*internal=*/true)};
    DescriptorScriptPubKeyMan& change_bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(5), /*internal=*/true)};
    //! The coinbase outpoints paying each kind.
    std::map<OutputType, std::vector<COutPoint>> coins;

    void SetUp() override
    {
        const std::vector<std::pair<OutputType, DescriptorScriptPubKeyMan*>> kinds{
            {OutputType::MLDSA87, &mldsa87}, {OutputType::MLDSA44, &mldsa44}, {OutputType::BECH32, &bech32}};
        for (const auto& [type, spkm] : kinds) {
            for (int i = 0; i < 2; ++i) {
                const CBlockIndex* block{node.MineBlock(WalletTestManagers::AnyScript(*spkm), {})};
                ASSERT_NE(block, nullptr);
                coins[type].emplace_back(node.ReadBlock(*block).vtx[0]->GetHash(), 0);
            }
        }
        ASSERT_NE(node.MineBranch(*node.Tip(), COINBASE_MATURITY + 1, WalletTestForeignScript(9), /*salt=*/0), nullptr);
        SetMockTime(node.Tip()->GetBlockTime() + 60);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        ASSERT_TRUE(AttachTestWallet(wallet, node.Chain()));
        node.SyncNotifications();
    }
    void TearDown() override
    {
        wallet->DetachChainNotifications();
        node.SyncNotifications();
    }

    util::Result<wallet::CreatedTransactionResult> Build(const std::vector<CRecipient>& recipients, const CCoinControl& control,
                                                         std::optional<unsigned int> change_pos = std::nullopt, bool sign = false)
    {
        LOCK(wallet->cs_wallet);
        return wallet::CreateTransactionInternal(*wallet, recipients, change_pos, control, sign);
    }

    /** A coin control that spends exactly the given coins at an explicit rate without floors. */
    static CCoinControl Exactly(const std::vector<COutPoint>& outpoints, CAmount rate)
    {
        CCoinControl control;
        for (const COutPoint& outpoint : outpoints) control.Select(outpoint);
        control.m_add_inputs = false;
        control.m_fee_rate = CFeeRate{rate};
        control.m_override_fee_rate = true;
        return control;
    }

    /** Virtual size of spending outpoint as the wallet estimates it. */
    int InputBytes(const COutPoint& outpoint)
    {
        LOCK(wallet->cs_wallet);
        const CTxOut& out{wallet->GetWalletTx(outpoint.hash)->m_tx->vout[outpoint.n]};
        return wallet::EstimateMaxInputSize(out, *wallet, nullptr);
    }

    /** The largest signed size of a built transaction as the wallet estimates it. */
    wallet::TxSize SignedSize(const CTransaction& tx, const CCoinControl& control)
    {
        LOCK(wallet->cs_wallet);
        return wallet::CalculateMaximumSignedTxSize(tx, *wallet, &control);
    }

    int64_t NextChangeIndex(const DescriptorScriptPubKeyMan& spkm)
    {
        LOCK(spkm.cs_key_manager);
        return spkm.GetWalletDescriptor().next_index;
    }
};

} // namespace
} // namespace wallet_spend_create_tests

using wallet::CCoinControl;
using wallet::CRecipient;
using wallet::CWallet;
using wallet::DescriptorScriptPubKeyMan;
using wallet_spend_create_tests::CreateTxTest;
using wallet_spend_create_tests::BuildErrorText;
using wallet_spend_create_tests::ForeignKeyHashDest;

TEST(SpendRecipients, OutputSizeAndDust)
{
    const CTxDestination bech32{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 1)}}};
    const CTxDestination script_hash{ScriptHash{uint160{std::vector<unsigned char>(20, 2)}}};
    const CTxDestination mldsa87{ModernSigDestination{ModernSigScript(uint256{3}, 1, 2)}};
    const CTxDestination unknown_witness{WitnessUnknown{16, std::vector<unsigned char>(40, 4)}};
    // A raw script of 300 bytes: its length takes 3 bytes.
    const std::vector<unsigned char> nops(300, OP_NOP);
    const CTxDestination raw{CNoDestination{CScript(nops.begin(), nops.end())}};
    const CTxDestination data{CNoDestination{CScript() << OP_RETURN << std::vector<unsigned char>(10, 5)}};
    struct Case {
        const char* name;
        CTxDestination destination;
        int size;
        //! Least amount that is not dust at 3000 per 1000 vB.
        CAmount least_not_dust;
    };
    const std::vector<Case> cases{
        // 8 + 1 + 22; dust below the fee of 31 + 67 witness-input bytes at the rate.
        {"bech32", bech32, 31, 294},
        // 8 + 1 + 23; a script that is no witness program costs 148 bytes to spend.
        {"script hash", script_hash, 32, 540},
        // 8 + 1 + (push of 32, version, kind, opcode).
        {"mldsa87", mldsa87, 45, 579},
        {"unknown witness", unknown_witness, 51, 354},
        {"raw 300 bytes", raw, 311, 1377},
        // Data outputs are never dust.
        {"data", data, 21, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::RecipientOutputSize({c.destination, 1000, false}), c.size);
        if (c.least_not_dust > 0) {
            EXPECT_TRUE(wallet::IsDustRecipient({c.destination, c.least_not_dust - 1, false}, CFeeRate{3000}));
        }
        EXPECT_FALSE(wallet::IsDustRecipient({c.destination, c.least_not_dust, true}, CFeeRate{3000}));
        EXPECT_FALSE(wallet::IsDustRecipient({c.destination, 0, false}, CFeeRate{0}));
    }
}

TEST_F(CreateTxTest, WeightCapsAndChangePosition)
{
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN, false}, {ForeignKeyHashDest(2), COIN, false}};
    const std::string range_error{"Maximum transaction weight must be between 260 and 2392000"};
    struct CapCase {
        int cap;
        bool in_range;
    };
    for (const CapCase& c : {CapCase{259, false}, CapCase{260, true}, CapCase{2392000, true}, CapCase{2392001, false}}) {
        SCOPED_TRACE(c.cap);
        CCoinControl control;
        control.m_max_tx_weight = c.cap;
        const auto result{Build(pay, control)};
        if (c.in_range) {
            EXPECT_NE(BuildErrorText(result), range_error);
        } else {
            EXPECT_EQ(BuildErrorText(result), range_error);
        }
    }
    CCoinControl control;
    control.m_max_tx_weight = 2392000;
    EXPECT_TRUE(Build(pay, control));

    // A given position: equal to the number of outputs puts the change last, one more is refused.
    for (unsigned int pos : {0U, 1U, 2U}) {
        SCOPED_TRACE(pos);
        const auto result{Build(pay, CCoinControl{}, pos)};
        ASSERT_TRUE(result) << BuildErrorText(result);
        ASSERT_EQ(result->change_pos, pos);
        ASSERT_EQ(result->tx->vout.size(), 3U);
        EXPECT_TRUE(change87.IsMine(result->tx->vout[pos].scriptPubKey));
        EXPECT_EQ(result->tx->vout[pos == 0 ? 1 : 0].scriptPubKey, ScriptForDestination(ForeignKeyHashDest(1)));
    }
    EXPECT_EQ(BuildErrorText(Build(pay, CCoinControl{}, 3)), "Transaction change output index out of range");
    // Without a position the change lands anywhere from first to last.
    std::set<unsigned int> positions;
    for (int i = 0; i < 24; ++i) {
        const auto result{Build(pay, CCoinControl{})};
        ASSERT_TRUE(result && result->change_pos);
        EXPECT_TRUE(change87.IsMine(result->tx->vout[*result->change_pos].scriptPubKey));
        positions.insert(*result->change_pos);
    }
    EXPECT_EQ(positions, (std::set<unsigned int>{0, 1, 2}));

    // A build without change ignores the position (even one out of range) and reports none.
    const std::vector<CRecipient> all{{ForeignKeyHashDest(1), 50 * COIN, true}};
    for (unsigned int pos : {0U, 5U}) {
        const auto result{Build(all, Exactly({coins[OutputType::BECH32][0]}, 1000), pos)};
        ASSERT_TRUE(result) << BuildErrorText(result);
        EXPECT_FALSE(result->change_pos.has_value());
        EXPECT_EQ(result->tx->vout.size(), 1U);
    }
}

TEST_F(CreateTxTest, SizeWithoutInputsCountsRecipients)
{
    // One coin alone must cover the payments plus one token per byte of the transaction without
    // inputs: the last token that fits shows the size counted.
    const COutPoint coin{coins[OutputType::BECH32][0]};
    const CAmount brings{50 * COIN - InputBytes(coin)};
    struct Case {
        size_t recipients;
        int noinputs_size;
    };
    for (const Case& c : {Case{252, 11 + 252 * 31}, Case{253, 13 + 253 * 31}}) {
        SCOPED_TRACE(c.recipients);
        std::vector<CRecipient> pay(c.recipients - 1, CRecipient{ForeignKeyHashDest(3), COIN / 10, false});
        const CAmount rest{brings - c.noinputs_size - (static_cast<CAmount>(c.recipients) - 1) * (COIN / 10)};
        pay.push_back({ForeignKeyHashDest(4), rest, false});
        const auto fits{Build(pay, Exactly({coin}, 1000))};
        EXPECT_TRUE(fits) << BuildErrorText(fits);
        pay.back().amount = rest + 1;
        EXPECT_FALSE(Build(pay, Exactly({coin}, 1000)));
    }
}

TEST_F(CreateTxTest, FeeSharedByPayingRecipients)
{
    const COutPoint coin{coins[OutputType::BECH32][0]};
    std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 5 * COIN, false},
                                {ForeignKeyHashDest(2), 20 * COIN, true},
                                {ForeignKeyHashDest(3), 15 * COIN, true},
                                {ForeignKeyHashDest(4), 10 * COIN, true}};
    // At one token per byte the fee is the size; pick the rate whose fee for it is exactly 100.
    const auto probe{Build(pay, Exactly({coin}, 1000))};
    ASSERT_TRUE(probe) << BuildErrorText(probe);
    ASSERT_LT(probe->fee, 1000);
    const CAmount rate{100000 / probe->fee};

    const auto exact{Build(pay, Exactly({coin}, rate))};
    ASSERT_TRUE(exact) << BuildErrorText(exact);
    EXPECT_EQ(exact->fee, 100);
    EXPECT_FALSE(exact->change_pos.has_value());
    std::vector<CAmount> values;
    for (const CTxOut& out : exact->tx->vout) values.push_back(out.nValue);
    EXPECT_EQ(values, (std::vector<CAmount>{5 * COIN, 20 * COIN - 34, 15 * COIN - 33, 10 * COIN - 33}));

    // 150 left over, too little for change: the payments rise by the 50 the fee does not need.
    pay[3].amount -= 150;
    const auto overpaid{Build(pay, Exactly({coin}, rate))};
    ASSERT_TRUE(overpaid) << BuildErrorText(overpaid);
    EXPECT_EQ(overpaid->fee, 100);
    values.clear();
    for (const CTxOut& out : overpaid->tx->vout) values.push_back(out.nValue);
    EXPECT_EQ(values, (std::vector<CAmount>{5 * COIN, 20 * COIN + 18, 15 * COIN + 16, 10 * COIN - 150 + 16}));

    // With change first, the payments keep their order behind it and the change keeps its value.
    pay[3].amount = 5 * COIN;
    const auto with_change{Build(pay, Exactly({coin}, rate), /*change_pos=*/0)};
    ASSERT_TRUE(with_change) << BuildErrorText(with_change);
    ASSERT_EQ(with_change->change_pos, 0U);
    const std::vector<CTxOut>& outs{with_change->tx->vout};
    ASSERT_EQ(outs.size(), 5U);
    EXPECT_EQ(outs[0].nValue, 5 * COIN);
    EXPECT_EQ(outs[1].nValue, 5 * COIN);
    const CAmount fee{with_change->fee};
    EXPECT_EQ(outs[2].nValue, 20 * COIN - fee / 3 - fee % 3);
    EXPECT_EQ(outs[3].nValue, 15 * COIN - fee / 3);
    EXPECT_EQ(outs[4].nValue, 5 * COIN - fee / 3);

    // A payment that cannot carry its share: below zero, or dust once the share is taken.
    struct Case {
        CAmount amount;
        std::string error;
    };
    const auto two{Build({{ForeignKeyHashDest(1), 49 * COIN, false}, {ForeignKeyHashDest(2), COIN, true}}, Exactly({coin}, 1000))};
    ASSERT_TRUE(two) << BuildErrorText(two);
    // 10 tokens left of the payment: below the dust threshold of 25 at 250 per 1000 vB.
    for (const Case& c : {Case{50, "The transaction amount is too small to pay the fee"},
                          Case{two->fee + 10, "The transaction amount is too small to send after the fee has been deducted"}}) {
        SCOPED_TRACE(c.amount);
        const std::vector<CRecipient> small{{ForeignKeyHashDest(1), 50 * COIN - c.amount, false}, {ForeignKeyHashDest(2), c.amount, true}};
        EXPECT_EQ(BuildErrorText(Build(small, Exactly({coin}, 1000))), c.error);
    }
}

TEST_F(CreateTxTest, InputOrderSequencesAndLockTime)
{
    const COutPoint a{coins[OutputType::MLDSA87][0]}, b{coins[OutputType::MLDSA44][0]}, c{coins[OutputType::BECH32][0]};
    // More than the three can pay, so the wallet adds coins of its own behind them.
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 170 * COIN, false}};
    const int tip{node.Tip()->nHeight};
    struct Case {
        const char* name;
        std::optional<uint32_t> sequence_of_a;
        std::optional<uint32_t> lock_time;
        std::optional<bool> replaceable;
        uint32_t default_sequence;
        //! None: anti-fee-sniping, a height at most 99 below the wallet's.
        std::optional<uint32_t> expected_lock_time;
    };
    const std::vector<Case> cases{
        {"defaults", std::nullopt, std::nullopt, std::nullopt, 0xfffffffd, std::nullopt},
        {"not replaceable", std::nullopt, std::nullopt, false, 0xfffffffe, std::nullopt},
        {"own sequence", 0xfffffff0, std::nullopt, std::nullopt, 0xfffffffd, 0},
        {"own lock time", std::nullopt, 500, std::nullopt, 0xfffffffd, 500},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CCoinControl control;
        control.Select(c);
        wallet::PreselectedInput& in_a{control.Select(a)};
        if (k.sequence_of_a) in_a.SetSequence(*k.sequence_of_a);
        control.Select(b);
        control.m_locktime = k.lock_time;
        control.m_replaceable = k.replaceable;
        const auto result{Build(pay, control)};
        ASSERT_TRUE(result) << BuildErrorText(result);
        const std::vector<CTxIn>& vin{result->tx->vin};
        ASSERT_GT(vin.size(), 3U);
        EXPECT_EQ(vin[0].prevout, c);
        EXPECT_EQ(vin[1].prevout, a);
        EXPECT_EQ(vin[2].prevout, b);
        for (size_t i = 0; i < vin.size(); ++i) {
            EXPECT_EQ(vin[i].nSequence, i == 1 && k.sequence_of_a ? *k.sequence_of_a : k.default_sequence);
        }
        if (k.expected_lock_time) {
            EXPECT_EQ(result->tx->nLockTime, *k.expected_lock_time);
        } else {
            EXPECT_LE(result->tx->nLockTime, static_cast<uint32_t>(tip));
            EXPECT_GE(result->tx->nLockTime, static_cast<uint32_t>(tip - 99));
        }
    }
}

TEST_F(CreateTxTest, ChangeSpendSizeByAddressType)
{
    // Change to an address the wallet cannot size: the change kept or dropped shows the spend size
    // assumed, through the least viable change at the discard rate of 10 tokens per vB.
    const COutPoint coin{coins[OutputType::BECH32][0]};
    const CAmount brings{50 * COIN - InputBytes(coin)};
    const CTxDestination mldsa44_change{ModernSigDestination{ModernSigScript(uint256{9}, 1, 1)}};
    struct Case {
        const char* name;
        OutputType default_type;
        CTxDestination change;
        int change_output_size;
        CAmount least_viable_change;
    };
    const std::vector<Case> cases{
        // 1848 vB at 10 per vB, plus one.
        {"mldsa87", OutputType::MLDSA87, ForeignKeyHashDest(7), 31, 18481},
        // 976 vB.
        {"mldsa44", OutputType::MLDSA44, ForeignKeyHashDest(7), 31, 9761},
        // 68 vB gives 681, below the change output's own dust threshold of 980.
        {"bech32", OutputType::BECH32, ForeignKeyHashDest(7), 31, 980},
        // An ML-DSA change script is sized by its own kind whatever the wallet's type.
        {"mldsa44 script", OutputType::MLDSA87, mldsa44_change, 45, 9761},
    };
    wallet->m_discard_rate = CFeeRate{10000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->m_default_address_type = c.default_type;
        CCoinControl control{Exactly({coin}, 1000)};
        control.m_change_destination = c.change;
        // What is left once the payment, the bytes without inputs (10 + 1 + 31) and the change output are paid.
        const auto pay_leaving{[&](CAmount left) {
            return std::vector<CRecipient>{{ForeignKeyHashDest(1), brings - 42 - c.change_output_size - left, false}};
        }};
        const auto kept{Build(pay_leaving(c.least_viable_change), control)};
        ASSERT_TRUE(kept) << BuildErrorText(kept);
        EXPECT_TRUE(kept->change_pos.has_value());
        const auto dropped{Build(pay_leaving(c.least_viable_change - 1), control)};
        ASSERT_TRUE(dropped) << BuildErrorText(dropped);
        EXPECT_FALSE(dropped->change_pos.has_value());
    }
}

TEST_F(CreateTxTest, MinimumFeeAndMaximumFee)
{
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN, false}};
    const CCoinControl at84{Exactly({coins[OutputType::BECH32][0]}, 84)};
    const auto passes{Build(pay, at84)};
    ASSERT_TRUE(passes) << BuildErrorText(passes);
    ASSERT_TRUE(passes->change_pos.has_value());
    const int64_t vsize{SignedSize(*passes->tx, at84).vsize};
    EXPECT_GE(passes->fee, vsize / 12);
    EXPECT_EQ(passes->fee, CFeeRate{84}.FeeFor(vsize));

    // 50 per 1000 vB falls short of one token per 12 vB, an explicit rate being taken as it is.
    const std::string minimum{strprintf("The chain has a minimum fee of 1 token per 12 vB, totaling %d tokens for your transaction.", vsize / 12)};
    const CCoinControl at50{Exactly({coins[OutputType::BECH32][0]}, 50)};
    EXPECT_EQ(BuildErrorText(Build(pay, at50)), minimum);

    const std::string maximum{"Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"};
    wallet->m_default_max_tx_fee = passes->fee;
    EXPECT_TRUE(Build(pay, at84));
    wallet->m_default_max_tx_fee = passes->fee - 1;
    EXPECT_EQ(BuildErrorText(Build(pay, at84)), maximum);
    // Both broken: the consensus minimum is reported.
    wallet->m_default_max_tx_fee = 1;
    EXPECT_EQ(BuildErrorText(Build(pay, at50)), minimum);
}

TEST_F(CreateTxTest, ChangeAddressKeptOnlyOnSuccess)
{
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN, false}};
    const int64_t first{NextChangeIndex(change87)};
    wallet->m_default_max_tx_fee = 1;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(BuildErrorText(Build(pay, CCoinControl{})), "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
        EXPECT_EQ(NextChangeIndex(change87), first);
    }
    wallet->m_default_max_tx_fee = COIN;
    const auto built{Build(pay, CCoinControl{})};
    ASSERT_TRUE(built && built->change_pos);
    EXPECT_EQ(NextChangeIndex(change87), first + 1);
    const auto again{Build(pay, CCoinControl{})};
    ASSERT_TRUE(again && again->change_pos);
    EXPECT_EQ(NextChangeIndex(change87), first + 2);
    EXPECT_NE(again->tx->vout[*again->change_pos].scriptPubKey, built->tx->vout[*built->change_pos].scriptPubKey);

    // No manager gives the asked change type: only a build that needs change fails, with the reason.
    CCoinControl control{Exactly({coins[OutputType::BECH32][0]}, 1000)};
    control.m_change_type = OutputType::BECH32M;
    const std::string error{BuildErrorText(Build(pay, control))};
    EXPECT_EQ(error.rfind("Transaction needs a change address, but we can't generate it. ", 0), 0U) << error;
    EXPECT_GT(error.size(), std::string{"Transaction needs a change address, but we can't generate it. "}.size());
    EXPECT_TRUE(Build({{ForeignKeyHashDest(1), 50 * COIN, true}}, control));
}

TEST_F(CreateTxTest, SignedBuildsEnterThePool)
{
    // Each kind alone at the wallet's own rate, then one payment that needs coins of every kind.
    std::vector<CCoinControl> controls;
    for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
        CCoinControl control;
        control.Select(coins[type][0]);
        control.m_add_inputs = false;
        controls.push_back(control);
    }
    for (size_t i = 0; i < controls.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 3 * COIN, false}, {ForeignKeyHashDest(2), 7 * COIN, false}};
        const auto result{Build(pay, controls[i], std::nullopt, /*sign=*/true)};
        ASSERT_TRUE(result) << BuildErrorText(result);
        EXPECT_EQ(node.SubmitToPool(result->tx), "");
        // The wallet's own floor of 84 per 1000 vB, on the real signed size.
        EXPECT_GE(result->fee, CFeeRate{84}.FeeFor(TxVirtualSize(*result->tx, 0, 0)));
        ASSERT_TRUE(result->change_pos.has_value());
        EXPECT_FALSE(IsDustOutput(result->tx->vout[*result->change_pos], node.Chain().relayDustFee()));
    }
    // The other coin of each kind (the pool's transactions spend the first ones).
    CCoinControl second_coins;
    for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) second_coins.Select(coins[type][1]);
    second_coins.m_add_inputs = false;
    const auto mixed{Build({{ForeignKeyHashDest(3), 140 * COIN, false}}, second_coins, std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(mixed) << BuildErrorText(mixed);
    EXPECT_EQ(node.SubmitToPool(mixed->tx), "");
    EXPECT_GE(mixed->fee, CFeeRate{84}.FeeFor(TxVirtualSize(*mixed->tx, 0, 0)));
}

TEST_F(CreateTxTest, ConsolidatesThreeHundredCoins)
{
    // 300 coins to one bech32 address, confirmed.
    const CScript mine{WalletTestManagers::AnyScript(bech32)};
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(mine, dest));
    const auto fan_out{Build(std::vector<CRecipient>(300, CRecipient{dest, COIN / 10, false}),
                             Exactly({coins[OutputType::MLDSA87][0]}, 1000), std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(fan_out) << BuildErrorText(fan_out);
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {fan_out->tx}), nullptr);
    node.SyncNotifications();
    std::vector<COutPoint> small;
    for (uint32_t i = 0; i < fan_out->tx->vout.size(); ++i) {
        if (fan_out->tx->vout[i].scriptPubKey == mine) small.emplace_back(fan_out->tx->GetHash(), i);
    }
    ASSERT_EQ(small.size(), 300U);

    // At one token per vB each input's fee is exact, so the wider input count must be paid for.
    const CCoinControl control{Exactly(small, 1000)};
    const auto merged{Build({{ForeignKeyHashDest(5), 20 * COIN, false}}, control, std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(merged) << BuildErrorText(merged);
    EXPECT_EQ(merged->tx->vin.size(), 300U);
    EXPECT_EQ(node.SubmitToPool(merged->tx), "");
    EXPECT_GE(merged->fee, TxVirtualSize(*merged->tx, 0, 0));
    EXPECT_EQ(merged->fee, SignedSize(*merged->tx, control).vsize);
}

TEST_F(CreateTxTest, RefusesEmptyNegativeAndUnpayablePaymentsBeforeLocking)
{
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder{[&] {
        LOCK(wallet->cs_wallet);
        locked.set_value();
        release.get_future().wait();
    }};
    locked.get_future().wait();
    struct Case {
        const char* name;
        std::vector<CRecipient> recipients;
        std::string error;
        CTxDestination change{};
    };
    // Outputs the chain can never accept, named by address or script: a payment to one would be stored
    // and never mined.
    const std::string only{" cannot be paid on this chain: only key-hash witness and ML-DSA outputs are allowed"};
    const CTxDestination pkh{PKHash{uint160{std::vector<unsigned char>(20, 3)}}};
    const CTxDestination sh{ScriptHash{uint160{std::vector<unsigned char>(20, 4)}}};
    const CTxDestination wsh{WitnessV0ScriptHash{uint256{std::vector<unsigned char>(32, 5)}}};
    const CTxDestination tr{WitnessV1Taproot{XOnlyPubKey{std::vector<unsigned char>(32, 6)}}};
    const CScript bare_key{CScript() << std::vector<unsigned char>(33, 0x02) << OP_CHECKSIG};
    const CRecipient good{ForeignKeyHashDest(1), COIN, false};
    const std::vector<Case> cases{
        {"empty", {}, "Transaction must have at least one recipient"},
        {"negative", {good, {ForeignKeyHashDest(2), -1, false}}, "Transaction amounts must not be negative"},
        {"key hash", {{pkh, COIN, false}}, "Address " + EncodeAddress(pkh) + only},
        {"script hash after a good payment", {good, {sh, COIN, true}}, "Address " + EncodeAddress(sh) + only},
        {"witness script hash", {{wsh, COIN, false}}, "Address " + EncodeAddress(wsh) + only},
        {"taproot", {{tr, COIN, false}}, "Address " + EncodeAddress(tr) + only},
        {"data", {good, {CNoDestination{CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}}, 0, false}},
         "Data outputs cannot be created on this chain"},
        {"bare key", {{CNoDestination{bare_key}, COIN, false}},
         "Output script " + HexStr(std::span<const unsigned char>{bare_key.data(), bare_key.size()}) + only},
        {"change to a script hash", {good}, "Address " + EncodeAddress(sh) + only, sh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl control;
        control.m_change_destination = c.change;
        // With the wallet held by another thread, only a check made before locking can answer.
        auto answer{std::async(std::launch::async, [&] {
            return BuildErrorText(wallet::CreateTransaction(*wallet, c.recipients, std::nullopt, control, /*sign=*/false));
        })};
        const bool answered{answer.wait_for(std::chrono::seconds{20}) == std::future_status::ready};
        EXPECT_TRUE(answered);
        if (!answered) release.set_value();
        EXPECT_EQ(answer.get(), c.error);
        if (!answered) break;
    }
    try {
        release.set_value();
    } catch (const std::future_error&) {
    }
    holder.join();
    // A zero amount goes on to the build, which finds it too small.
    EXPECT_EQ(BuildErrorText(wallet::CreateTransaction(*wallet, {{ForeignKeyHashDest(1), 0, false}}, std::nullopt, CCoinControl{}, false)),
              "Transaction amount too small");
    // Every kind the chain accepts is paid in one build.
    std::vector<uint256> key_hashes;
    for (unsigned char i = 1; i <= 3; ++i) key_hashes.push_back(uint256{std::vector<unsigned char>(32, i)});
    const std::vector<CRecipient> accepted{
        good,
        {ModernSigDestination{ModernSigScript(key_hashes[0], 1, 1)}, COIN, false},
        {ModernSigDestination{ModernSigScript(key_hashes[1], 1, 2)}, COIN, false},
        {ModernSigDestination{*ModernPolicyScript(2, key_hashes, 1, 2)}, COIN, false},
    };
    EXPECT_EQ(BuildErrorText(wallet::CreateTransaction(*wallet, accepted, std::nullopt, CCoinControl{}, /*sign=*/true)), "");
}

TEST_F(CreateTxTest, GroupedBuildWithinExtraFee)
{
    // A second wallet holding 0.6 and 0.6 COIN on one address and 0.3 COIN on another: paying 0.5
    // takes one coin, or both coins of the first address when outputs are grouped.
    std::shared_ptr<CWallet> other{dir.MakeWallet("other", &node.Chain())};
    WalletTestManagers other_managers{*other};
    DescriptorScriptPubKeyMan& receive{other_managers.Add(OutputType::BECH32, WalletTestRootKey(6))};
    DescriptorScriptPubKeyMan& change{other_managers.Add(OutputType::BECH32, WalletTestRootKey(6), /*internal=*/true)};
    const auto scripts{receive.GetScriptPubKeys()};
    ASSERT_GE(scripts.size(), 2U);
    CTxDestination a, b;
    ASSERT_TRUE(ExtractDestination(*scripts.begin(), a));
    ASSERT_TRUE(ExtractDestination(*std::next(scripts.begin()), b));
    const auto funding{Build({{a, 6 * COIN / 10, false}, {a, 6 * COIN / 10, false}, {b, 3 * COIN / 10, false}},
                             Exactly({coins[OutputType::BECH32][0]}, 1000), std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(funding) << BuildErrorText(funding);
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {funding->tx}), nullptr);
    ASSERT_TRUE(AttachTestWallet(other, node.Chain()));
    node.SyncNotifications();

    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN / 2, false}};
    CCoinControl control;
    control.m_fee_rate = CFeeRate{20000};
    control.m_avoid_partial_spends = false;
    const auto create{[&](const CCoinControl& used) {
        auto result{wallet::CreateTransaction(*other, pay, std::nullopt, used, /*sign=*/false)};
        EXPECT_TRUE(result) << BuildErrorText(result);
        return result ? result->fee : CAmount{-1};
    }};
    other->m_max_aps_fee = -1;
    const CAmount single{create(control)};
    CCoinControl grouped_control{control};
    grouped_control.m_avoid_partial_spends = true;
    const CAmount grouped{create(grouped_control)};
    // The grouped build spends one more input.
    ASSERT_GT(grouped, single);

    struct Case {
        CAmount max_aps_fee;
        const CCoinControl* control;
        CAmount fee;
        std::optional<std::string> log_line;
    };
    const std::string both{strprintf("Fee non-grouped = %lld, grouped = %lld, using ", single, grouped)};
    const std::vector<Case> cases{
        {-1, &control, single, std::nullopt},
        {1000000, &grouped_control, grouped, std::nullopt},
        {0, &control, single, both + "non-grouped"},
        {grouped - single - 1, &control, single, both + "non-grouped"},
        {grouped - single, &control, grouped, both + "grouped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_aps_fee);
        other->m_max_aps_fee = c.max_aps_fee;
        const int64_t change_index{NextChangeIndex(change)};
        LogCapture log;
        EXPECT_EQ(create(*c.control), c.fee);
        EXPECT_EQ(log.Contains("Fee non-grouped"), c.log_line.has_value());
        if (c.log_line) {
            EXPECT_TRUE(log.Contains(*c.log_line)) << log.Text();
        }
        // Both builds pay change to the one address the first reserved.
        EXPECT_EQ(NextChangeIndex(change), change_index + 1);
    }
    other->DetachChainNotifications();
}

TEST_F(CreateTxTest, FundKeepsTheGivenTransaction)
{
    CMutableTransaction given;
    given.version = 3;
    given.nLockTime = 500;
    given.vin.emplace_back(coins[OutputType::BECH32][0], CScript{}, 0xfffffff0);
    given.vin.emplace_back(coins[OutputType::MLDSA44][0], CScript{}, 0xfffffffe);
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 120 * COIN, false}};
    const auto funded{wallet::FundTransaction(*wallet, given, pay, std::nullopt, /*lock_unspents=*/false, CCoinControl{})};
    ASSERT_TRUE(funded) << BuildErrorText(funded);
    const CTransaction& tx{*funded->tx};
    EXPECT_EQ(tx.version, 3U);
    EXPECT_EQ(tx.nLockTime, 500U);
    ASSERT_GE(tx.vin.size(), 3U);
    EXPECT_EQ(tx.vin[0].prevout, given.vin[0].prevout);
    EXPECT_EQ(tx.vin[0].nSequence, 0xfffffff0U);
    EXPECT_EQ(tx.vin[1].prevout, given.vin[1].prevout);
    EXPECT_EQ(tx.vin[1].nSequence, 0xfffffffeU);
    // Never signed.
    for (const CTxIn& in : tx.vin) EXPECT_TRUE(in.scriptWitness.IsNull());

    // Without inputs the wallet pays it all; the lock time is still the given one.
    CMutableTransaction empty;
    empty.nLockTime = 7;
    const auto from_wallet{wallet::FundTransaction(*wallet, empty, pay, std::nullopt, false, CCoinControl{})};
    ASSERT_TRUE(from_wallet) << BuildErrorText(from_wallet);
    EXPECT_GE(from_wallet->tx->vin.size(), 3U);
    EXPECT_EQ(from_wallet->tx->nLockTime, 7U);
    EXPECT_EQ(from_wallet->tx->version, 2U);
}

TEST_F(CreateTxTest, FundExternalInputsAndLocks)
{
    // A coinbase of the chain that no wallet owns, sized by a weight the caller gives.
    const COutPoint external{node.ReadBlock(*node.At(8)).vtx[0]->GetHash(), 0};
    ASSERT_EQ(node.ReadBlock(*node.At(8)).vtx[0]->vout[0].scriptPubKey, WalletTestForeignScript(9));
    CMutableTransaction given;
    given.vin.emplace_back(external, CScript{}, 0xfffffffd);
    CCoinControl control;
    control.SetInputWeight(external, 272);
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 60 * COIN, false}};
    const auto funded{wallet::FundTransaction(*wallet, given, pay, std::nullopt, /*lock_unspents=*/true, control)};
    ASSERT_TRUE(funded) << BuildErrorText(funded);
    ASSERT_GE(funded->tx->vin.size(), 2U);
    EXPECT_EQ(funded->tx->vin[0].prevout, external);
    {
        LOCK(wallet->cs_wallet);
        for (const CTxIn& in : funded->tx->vin) {
            EXPECT_TRUE(wallet->IsLockedCoin(in.prevout));
            // In memory only: a restart forgets them.
            EXPECT_FALSE(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::LOCKED_UTXO, in.prevout).has_value());
        }
    }

    // Neither in the pool nor in the UTXO set: nothing built, nothing locked.
    WITH_LOCK(wallet->cs_wallet, wallet->UnlockAllCoins());
    CMutableTransaction missing;
    missing.vin.emplace_back(WalletTestForeignOutpoint(3), CScript{}, 0xfffffffd);
    missing.vin.emplace_back(coins[OutputType::MLDSA87][1], CScript{}, 0xfffffffd);
    EXPECT_EQ(BuildErrorText(wallet::FundTransaction(*wallet, missing, pay, std::nullopt, true, CCoinControl{})),
              "Unable to find UTXO for external input");
    std::vector<COutPoint> locked;
    WITH_LOCK(wallet->cs_wallet, wallet->ListLockedCoins(locked));
    EXPECT_TRUE(locked.empty());
}

TEST_F(CreateTxTest, EarlyFailuresInOrder)
{
    const COutPoint coin{coins[OutputType::BECH32][0]};
    const CTxDestination data{CNoDestination{CScript() << OP_RETURN << std::vector<unsigned char>(4, 7)}};
    const std::vector<CRecipient> one_coin{{ForeignKeyHashDest(1), COIN, false}};
    const auto with_rate{[](CAmount rate) {
        CCoinControl control;
        control.m_fee_rate = CFeeRate{rate};
        return control;
    }};
    const auto zero_rate{[] {
        CCoinControl control;
        control.m_fee_rate = CFeeRate{0};
        control.m_override_fee_rate = true;
        return control;
    }};
    const auto selecting{[](CCoinControl control, const COutPoint& outpoint) {
        control.Select(outpoint);
        return control;
    }};
    struct Case {
        const char* name;
        std::vector<CRecipient> recipients;
        CCoinControl control;
        CAmount min_fee;
        bool allow_fallback;
        //! Empty: the build succeeds.
        std::string error;
    };
    const std::string below_minimum{"Fee rate (0.050 token/vB) is lower than the minimum fee rate setting (2.000 token/vB)"};
    const std::string no_fallback{"Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."};
    const std::string nothing_to_fund{"Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input"};
    const std::vector<Case> cases{
        {"explicit rate below -mintxfee", one_coin, with_rate(50), 2000, true, below_minimum},
        {"explicit rate at -mintxfee", one_coin, with_rate(2000), 2000, true, ""},
        // 10 tokens are dust at the relay dust rate of 250 per 1000 vB.
        {"a dust payment before the rate", {{ForeignKeyHashDest(1), 10, false}}, with_rate(50), 2000, true, "Transaction amount too small"},
        // The node in this fixture has no fee estimator: the wallet falls back to -fallbackfee (84).
        {"fallback refused", one_coin, CCoinControl{}, 0, false, no_fallback},
        {"fallback refused but a rate given", one_coin, with_rate(3000), 0, false, ""},
        // The fallback raised to -mintxfee is the required rate, not the fallback.
        {"fallback refused but below -mintxfee", one_coin, CCoinControl{}, 1000, false, ""},
        {"fallback refused before the empty target", {{data, 0, true}}, CCoinControl{}, 0, false, no_fallback},
        {"zero payment bearing the fee", {{data, 0, true}}, CCoinControl{}, 1000, true, nothing_to_fund},
        {"zero payment at a zero rate", {{data, 0, false}}, zero_rate(), 1000, true, nothing_to_fund},
        // With a preselected input the build goes on, and the empty payment cannot bear the fee.
        {"zero payment with a preselected input", {{data, 0, true}}, selecting(CCoinControl{}, coin), 1000, true,
         "The transaction amount is too small to pay the fee"},
        {"preselected input unknown", {{data, 0, true}}, selecting(CCoinControl{}, WalletTestForeignOutpoint(3)), 1000, true,
         "Not found pre-selected input " + WalletTestForeignOutpoint(3).ToString()},
        {"preselected index beyond the outputs", one_coin, selecting(CCoinControl{}, COutPoint{coin.hash, 7}), 1000, true,
         "Invalid pre-selected input " + COutPoint{coin.hash, 7}.ToString()},
        {"more than the wallet holds", {{ForeignKeyHashDest(1), 1000 * COIN, false}}, CCoinControl{}, 1000, true, "Insufficient funds"},
        // The selection's own message passes through unchanged.
        {"preselected coins short without other inputs", {{ForeignKeyHashDest(1), 60 * COIN, false}}, Exactly({coin}, 1000), 1000, true,
         "The preselected coins total amount does not cover the transaction target. Please allow other inputs to be automatically "
         "selected or include more coins manually"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->m_min_fee = CFeeRate{c.min_fee};
        wallet->m_allow_fallback_fee = c.allow_fallback;
        const int64_t change_index{NextChangeIndex(change87)};
        const auto result{Build(c.recipients, c.control)};
        EXPECT_EQ(BuildErrorText(result), c.error);
        // A failed build gives its change address back.
        if (!result) {
            EXPECT_EQ(NextChangeIndex(change87), change_index);
        }
    }
}

TEST_F(CreateTxTest, CoinsTheWalletCannotSizeOrSign)
{
    // A key-hash script the wallet counts as its own but cannot solve (no key is known for the hash),
    // and a key-hash descriptor of which it holds only the public key: each gets one confirmed coin.
    DescriptorScriptPubKeyMan& raw{managers.AddText("raw(0014" + std::string(40, '4') + ")")};
    const std::string xpub{EncodeExtendedPubKey(WalletTestRootKey(8).ToExtPubKey())};
    DescriptorScriptPubKeyMan& public_only{managers.AddText("wpkh(" + xpub + "/0/*)")};
    const CScript unsolvable{WalletTestManagers::AnyScript(raw)};
    const CScript watched{WalletTestManagers::AnyScript(public_only)};
    ASSERT_EQ(unsolvable, WalletTestForeignScript(0x44));
    CTxDestination unsolvable_dest, watched_dest;
    ASSERT_TRUE(ExtractDestination(unsolvable, unsolvable_dest));
    ASSERT_TRUE(ExtractDestination(watched, watched_dest));
    const auto funding{Build({{unsolvable_dest, 10 * COIN, false}, {watched_dest, 10 * COIN, false}},
                             Exactly({coins[OutputType::BECH32][0]}, 1000), std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(funding) << BuildErrorText(funding);
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {funding->tx}), nullptr);
    node.SyncNotifications();
    std::map<CScript, COutPoint> coin_of;
    for (uint32_t i = 0; i < funding->tx->vout.size(); ++i) coin_of[funding->tx->vout[i].scriptPubKey] = COutPoint{funding->tx->GetHash(), i};
    ASSERT_TRUE(coin_of.contains(unsolvable) && coin_of.contains(watched));
    {
        // Every other coin out of the way, so the listing offers only these two.
        LOCK(wallet->cs_wallet);
        for (const auto& [type, outpoints] : coins) {
            for (const COutPoint& outpoint : outpoints) wallet->LockCoin(outpoint);
        }
        if (funding->change_pos) wallet->LockCoin(COutPoint{funding->tx->GetHash(), *funding->change_pos});
    }

    // Listed as spendable, the unsolvable coin is chosen and then cannot be sized.
    CCoinControl listed;
    listed.m_fee_rate = CFeeRate{1000};
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), 15 * COIN, false}};
    EXPECT_EQ(BuildErrorText(Build(pay, listed)), "Missing solving data for estimating transaction size");
    // Preselected, it is refused before selection.
    EXPECT_EQ(BuildErrorText(Build({{ForeignKeyHashDest(1), COIN, false}}, Exactly({coin_of[unsolvable]}, 1000))),
              "Not solvable pre-selected input " + coin_of[unsolvable].ToString());

    // The public-only coin is sized and built, but not signed.
    const CCoinControl watched_only{Exactly({coin_of[watched]}, 1000)};
    const std::vector<CRecipient> small{{ForeignKeyHashDest(1), COIN, false}};
    EXPECT_TRUE(Build(small, watched_only, std::nullopt, /*sign=*/false));
    const int64_t change_index{NextChangeIndex(change87)};
    EXPECT_EQ(BuildErrorText(Build(small, watched_only, std::nullopt, /*sign=*/true)), "Signing transaction failed");
    EXPECT_EQ(NextChangeIndex(change87), change_index);
}

TEST_F(CreateTxTest, WeightOfTheFinishedTransaction)
{
    // One coin paid out whole to one output with a long script: the output alone decides the weight,
    // which no coin selection bounds.
    const COutPoint coin{coins[OutputType::BECH32][0]};
    const CCoinControl control{Exactly({coin}, 1000)};
    const auto paying_script_of{[](size_t bytes) {
        const std::vector<unsigned char> nops(bytes, OP_NOP);
        return std::vector<CRecipient>{{CNoDestination{CScript(nops.begin(), nops.end())}, 50 * COIN, true}};
    }};
    const size_t probe_bytes{590000};
    const auto probe{Build(paying_script_of(probe_bytes), control)};
    ASSERT_TRUE(probe) << BuildErrorText(probe);
    const int64_t probe_weight{SignedSize(*probe->tx, control).weight};
    ASSERT_LT(probe_weight, 2392000);
    // Each script byte weighs 4: the longest script that stays within 2,392,000, and one byte more.
    const size_t longest{probe_bytes + static_cast<size_t>((2392000 - probe_weight) / 4)};
    const auto fits{Build(paying_script_of(longest), control)};
    ASSERT_TRUE(fits) << BuildErrorText(fits);
    EXPECT_GT(SignedSize(*fits->tx, control).weight, 2392000 - 4);
    EXPECT_LE(SignedSize(*fits->tx, control).weight, 2392000);
    EXPECT_EQ(BuildErrorText(Build(paying_script_of(longest + 1), control)), "Transaction too large");
    // Signed, the transaction's own weight is checked.
    EXPECT_EQ(BuildErrorText(Build(paying_script_of(longest + 1), control, std::nullopt, /*sign=*/true)), "Transaction too large");
}

TEST_F(CreateTxTest, RefusesTooLongAChainOfPoolTransactions)
{
    // Each link spends the change of the one before, all in the pool, until the pool's chain limit is met.
    CTxDestination change_dest;
    ASSERT_TRUE(ExtractDestination(WalletTestManagers::AnyScript(change_bech32), change_dest));
    COutPoint tail{coins[OutputType::BECH32][0]};
    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN / 10, false}};
    const auto link_control{[&change_dest](const COutPoint& spend) {
        CCoinControl control{Exactly({spend}, 2000)};
        control.m_change_destination = change_dest;
        return control;
    }};
    int links{0};
    std::string error;
    for (; links < 40; ++links) {
        const auto built{Build(pay, link_control(tail), /*change_pos=*/0, /*sign=*/true)};
        if (!built) {
            error = BuildErrorText(built);
            break;
        }
        ASSERT_EQ(node.SubmitToPool(built->tx), "");
        node.SyncNotifications();
        tail = COutPoint{built->tx->GetHash(), 0};
    }
    // 25 in the pool: a 26th would have 25 unconfirmed ancestors.
    EXPECT_EQ(links, 25);
    EXPECT_EQ(error, "possibly too many unconfirmed ancestors [limit: 25]");

    // The wallet may be told to build it anyway; the pool would still refuse it.
    ForcedSettings settings;
    settings.Force("-walletrejectlongchains", false);
    const auto unchecked{Build(pay, link_control(tail), /*change_pos=*/0, /*sign=*/true)};
    ASSERT_TRUE(unchecked) << BuildErrorText(unchecked);
    EXPECT_NE(node.SubmitToPool(unchecked->tx), "");
}

TEST_F(CreateTxTest, FailedGroupedBuildLeavesTheFirst)
{
    // A second wallet whose twenty coins all lie on one address: grouped, they are one group too heavy
    // for the weight cap, while a single coin pays.
    std::shared_ptr<CWallet> other{dir.MakeWallet("one_address", &node.Chain())};
    WalletTestManagers other_managers{*other};
    DescriptorScriptPubKeyMan& receive{other_managers.Add(OutputType::BECH32, WalletTestRootKey(6))};
    other_managers.Add(OutputType::BECH32, WalletTestRootKey(6), /*internal=*/true);
    CTxDestination address;
    ASSERT_TRUE(ExtractDestination(WalletTestManagers::AnyScript(receive), address));
    const auto funding{Build(std::vector<CRecipient>(20, CRecipient{address, COIN, false}), Exactly({coins[OutputType::BECH32][0]}, 1000),
                             std::nullopt, /*sign=*/true)};
    ASSERT_TRUE(funding) << BuildErrorText(funding);
    ASSERT_NE(node.MineBlock(WalletTestForeignScript(9), {funding->tx}), nullptr);
    ASSERT_TRUE(AttachTestWallet(other, node.Chain()));
    node.SyncNotifications();

    const std::vector<CRecipient> pay{{ForeignKeyHashDest(1), COIN / 2, false}};
    CCoinControl control;
    control.m_fee_rate = CFeeRate{1000};
    control.m_max_tx_weight = 2000;
    control.m_avoid_partial_spends = false;
    other->m_max_aps_fee = 0;
    CCoinControl grouped_control{control};
    grouped_control.m_avoid_partial_spends = true;
    EXPECT_EQ(BuildErrorText(wallet::CreateTransaction(*other, pay, std::nullopt, grouped_control, /*sign=*/false)),
              "The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs");

    LogCapture log;
    const auto result{wallet::CreateTransaction(*other, pay, std::nullopt, control, /*sign=*/false)};
    ASSERT_TRUE(result) << BuildErrorText(result);
    EXPECT_EQ(result->tx->vin.size(), 1U);
    // The second build's failure is dropped without a word.
    EXPECT_FALSE(log.Contains("Fee non-grouped")) << log.Text();
    other->DetachChainNotifications();
}
