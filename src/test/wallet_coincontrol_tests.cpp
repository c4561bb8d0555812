// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/coincontrol.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/forced_settings.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace wallet_coincontrol_tests {

// Exercises the record of hand-picked transaction inputs: its defaults, the order numbers it
// gives, and the per-input data callers attach. Entries are keyed by outpoint and created by
// selecting or by setting a weight. Selecting draws the next number from a counter that outlives
// removals, and returns the entry so that its output, sequence and scripts can be filled in.
// Lookups by outpoint then read those fields back, yielding nothing where an entry or field is
// missing. The tests build outpoints from a fill byte and an index, so listing order can be
// predicted.
COutPoint Outpoint(unsigned char fill, uint32_t n) { return {Txid::FromUint256(uint256{fill}), n}; }

} // namespace wallet_coincontrol_tests

TEST(CoinControl, DefaultsHoldNoSelection)
{
    const wallet::CCoinControl control;
    EXPECT_FALSE(control.HasSelected());
    EXPECT_FALSE(control.HasSelectedOrder());
    EXPECT_TRUE(control.ListSelected().empty());
    EXPECT_EQ(control.m_min_conf, 0);
    EXPECT_EQ(control.m_max_conf, 9999999);
    EXPECT_TRUE(control.m_add_inputs);
    EXPECT_FALSE(control.m_include_unsafe);
    EXPECT_FALSE(control.m_segwit_inputs_only);
    EXPECT_FALSE(control.m_include_watching);
    EXPECT_FALSE(control.m_override_fee_rate);
    EXPECT_FALSE(control.m_avoid_partial_spends);
    EXPECT_FALSE(control.m_avoid_reuse);
    EXPECT_FALSE(control.m_fee_rate.has_value());
    EXPECT_FALSE(control.m_conf_target.has_value());
    EXPECT_FALSE(control.m_replaceable.has_value());
    EXPECT_FALSE(control.m_change_type.has_value());
    EXPECT_FALSE(control.m_locktime.has_value());
    EXPECT_FALSE(control.m_version.has_value());
    EXPECT_FALSE(control.m_max_tx_weight.has_value());
    EXPECT_EQ(control.m_estimate_mode, FeeEstimateMode::UNSET);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(control.m_change_destination));
    EXPECT_TRUE(control.m_solving_data.scripts.empty());
}

TEST(CoinControl, AvoidPartialSpendsOptionIsReadAtConstruction)
{
    // Built before the option is forced, and checked only afterwards: it still reads false at the
    // end, so the option is copied at construction and not looked up on each use.
    const wallet::CCoinControl before;
    ForcedSettings settings;
    settings.Force("-avoidpartialspends", "1");
    const wallet::CCoinControl after;
    EXPECT_TRUE(after.m_avoid_partial_spends);
    EXPECT_FALSE(before.m_avoid_partial_spends);
    settings.Clear();
    EXPECT_FALSE(wallet::CCoinControl{}.m_avoid_partial_spends);
}

TEST(CoinControl, SelectingAgainMovesToALaterPosition)
{
    using wallet_coincontrol_tests::Outpoint;
    wallet::CCoinControl control;
    const COutPoint a{Outpoint(2, 0)}, b{Outpoint(1, 5)};
    control.Select(a);
    control.Select(b);
    control.Select(a);
    // The counter hands out 0 to a, 1 to b, then 2 to a again. The second selection overwrites the
    // old 0, and no other entry moves down to fill the gap.
    EXPECT_EQ(control.GetSelectionPos(a), 2U);
    EXPECT_EQ(control.GetSelectionPos(b), 1U);
    EXPECT_TRUE(control.HasSelectedOrder());
    // Listed by outpoint, whatever the selection order.
    EXPECT_EQ(control.ListSelected(), (std::vector<COutPoint>{b, a}));

    // Removing entries keeps the counter: the next selection comes after all earlier ones.
    control.UnSelect(b);
    EXPECT_FALSE(control.IsSelected(b));
    EXPECT_TRUE(control.IsSelected(a));
    control.UnSelectAll();
    EXPECT_FALSE(control.HasSelected());
    // The order flag follows the counter, now at 3, and not the number of entries, so it stays
    // true with an empty selection.
    EXPECT_TRUE(control.HasSelectedOrder());
    control.Select(b);
    EXPECT_EQ(control.GetSelectionPos(b), 3U);
    control.UnSelect(a); // not selected: nothing happens
    EXPECT_EQ(control.ListSelected(), std::vector<COutPoint>{b});
}

TEST(CoinControl, InputWeightAloneMakesAnEntryWithoutPosition)
{
    using wallet_coincontrol_tests::Outpoint;
    wallet::CCoinControl control;
    const COutPoint a{Outpoint(3, 1)};
    EXPECT_FALSE(control.GetInputWeight(a).has_value());
    control.SetInputWeight(a, 272);
    EXPECT_TRUE(control.HasSelected());
    // Being selected means that an entry exists. Setting a weight creates one, so callers that
    // need a position must ask for it separately.
    EXPECT_TRUE(control.IsSelected(a));
    EXPECT_FALSE(control.HasSelectedOrder());
    EXPECT_FALSE(control.GetSelectionPos(a).has_value());
    EXPECT_EQ(control.GetInputWeight(a), 272);
    // Selecting it later keeps the weight and gives it a position.
    control.Select(a);
    // Setting the weight did not advance the counter, so the first real selection still gets 0.
    EXPECT_EQ(control.GetSelectionPos(a), 0U);
    EXPECT_EQ(control.GetInputWeight(a), 272);
}

TEST(CoinControl, EntryFieldsThroughTheSelection)
{
    using wallet_coincontrol_tests::Outpoint;
    wallet::CCoinControl control;
    const COutPoint external{Outpoint(4, 0)}, witness_only{Outpoint(5, 0)}, absent{Outpoint(6, 0)};
    const CTxOut txout{12345, CScript() << OP_1};
    // The reference points at the entry stored in the control, so the setters below change what
    // the later lookups by outpoint return.
    wallet::PreselectedInput& entry{control.Select(external)};
    EXPECT_FALSE(entry.HasTxOut());
    EXPECT_FALSE(entry.HasScripts());
    entry.SetTxOut(txout);
    entry.SetSequence(0xfffffffd);
    entry.SetScriptSig(CScript() << OP_1);
    EXPECT_TRUE(entry.HasScripts());

    CScriptWitness witness;
    witness.stack.push_back({1, 2, 3});
    // This entry has a witness but no output. It is selected yet not external, since external
    // means that the entry carries its own output.
    control.Select(witness_only).SetScriptWitness(witness);

    EXPECT_TRUE(control.IsExternalSelected(external));
    EXPECT_FALSE(control.IsExternalSelected(witness_only));
    EXPECT_FALSE(control.IsExternalSelected(absent));
    EXPECT_EQ(control.GetExternalOutput(external), txout);
    EXPECT_FALSE(control.GetExternalOutput(witness_only).has_value());
    EXPECT_FALSE(control.GetExternalOutput(absent).has_value());
    EXPECT_EQ(control.GetSequence(external), 0xfffffffdU);
    EXPECT_FALSE(control.GetSequence(witness_only).has_value());

    // An unknown outpoint gives a pair of empty optionals instead of an error, the same shape as
    // an entry without scripts.
    const auto [absent_sig, absent_witness]{control.GetScripts(absent)};
    EXPECT_FALSE(absent_sig.has_value());
    EXPECT_FALSE(absent_witness.has_value());
    const auto [no_sig, stack]{control.GetScripts(witness_only)};
    EXPECT_FALSE(no_sig.has_value());
    ASSERT_TRUE(stack.has_value());
    EXPECT_EQ(stack->stack, witness.stack);
    const auto [sig, no_witness]{control.GetScripts(external)};
    EXPECT_EQ(sig, CScript() << OP_1);
    EXPECT_FALSE(no_witness.has_value());

    // A copy carries every entry and the counter.
    wallet::CCoinControl copy{control};
    EXPECT_EQ(copy.GetExternalOutput(external), txout);
    EXPECT_EQ(copy.GetSelectionPos(witness_only), 1U);
    // Both objects share the history up to number 1 and then go separate ways: the copy hands out
    // 2 while the original gains no entry.
    copy.Select(absent);
    EXPECT_EQ(copy.GetSelectionPos(absent), 2U);
    EXPECT_FALSE(control.IsSelected(absent));
}

TEST(CoinControlDeathTest, OutputOfAnEntryWithoutOne)
{
    const wallet::PreselectedInput entry;
    // The pattern is a regular expression, so the parentheses are escaped, and each backslash is
    // doubled for the C++ string.
    EXPECT_DEATH((void)entry.GetTxOut(), "m_txout.has_value\\(\\)");
}
