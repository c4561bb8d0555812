// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/transaction.h>

#include <chain.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/wallet.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet_tx_state_tests {
namespace {

using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;
using wallet::TxStateUnrecognized;

// The sixteen bytes from 00 to ff, twice over, do not read the same backwards, so a hash printed
// in the wrong byte order differs from this literal. A hash of one repeated byte could not show
// that.
const uint256 BLOCK{uint256{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}};

/** A plain transaction spending one outpoint into one output. */
CMutableTransaction SpendTx(unsigned char fill, CAmount value)
{
    // The fill byte sets the outpoint's txid, the input script and the output script, so equal
    // arguments build equal transactions and another fill gives another txid. Output index 1
    // leaves 2 free for the "other outpoint" case further down.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{fill}), 1});
    mtx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(3, fill);
    mtx.vout.emplace_back(value, CScript() << OP_0 << std::vector<unsigned char>(20, fill));
    return mtx;
}

CTransactionRef MakeTx(const CMutableTransaction& mtx) { return MakeTransactionRef(CMutableTransaction{mtx}); }

TEST(WalletTxState, TextOfEveryState)
{
    struct Case {
        TxState state;
        std::string text;
    };
    // The expected texts take their hash from ToString, so a wrong byte order in it could pass the
    // rows that use BLOCK unnoticed. The comparison with the literal at the end of the test closes
    // that gap.
    const std::string hex{BLOCK.ToString()};
    // The rows with height -1 and index -2 hold the fields to signed printing: read as unsigned
    // 32-bit, -1 would come out as 4294967295. The abandoned flag prints as 0 or 1, not as a word.
    const std::vector<Case> cases{
        {TxStateConfirmed{BLOCK, 7, 2}, "Confirmed (block=" + hex + ", height=7, index=2)"},
        {TxStateConfirmed{BLOCK, -1, 0}, "Confirmed (block=" + hex + ", height=-1, index=0)"},
        {TxStateInMempool{}, "InMempool"},
        {TxStateBlockConflicted{BLOCK, 12}, "BlockConflicted (block=" + hex + ", height=12)"},
        {TxStateInactive{false}, "Inactive (abandoned=0)"},
        {TxStateInactive{true}, "Inactive (abandoned=1)"},
        {TxStateUnrecognized{uint256::ONE, 0}, "Unrecognized (block=0000000000000000000000000000000000000000000000000000000000000001, index=0)"},
        {TxStateUnrecognized{BLOCK, -2}, "Unrecognized (block=" + hex + ", index=-2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wallet::TxStateString(c.state), c.text);
    }
    // The hex form is most significant byte first.
    EXPECT_EQ(hex, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

TEST(WalletTxState, SyncStatesKeepTheirMeaningAndFields)
{
    const TxState confirmed{wallet::ToTxState(TxStateConfirmed{BLOCK, 4, 3})};
    // Checked with ASSERT because std::get throws std::bad_variant_access when the variant holds
    // another alternative. The numbers 0, 1 and 3 also pin the order of the alternatives in
    // TxState: moving one breaks this test even where other code goes by type.
    ASSERT_EQ(confirmed.index(), 0U);
    EXPECT_EQ(std::get<TxStateConfirmed>(confirmed).confirmed_block_hash, BLOCK);
    EXPECT_EQ(std::get<TxStateConfirmed>(confirmed).confirmed_block_height, 4);
    EXPECT_EQ(std::get<TxStateConfirmed>(confirmed).index_in_block, 3);
    EXPECT_EQ(wallet::ToTxState(TxStateInMempool{}).index(), 1U);
    const TxState abandoned{wallet::ToTxState(TxStateInactive{true})};
    ASSERT_EQ(abandoned.index(), 3U);
    EXPECT_TRUE(std::get<TxStateInactive>(abandoned).abandoned);
}

TEST(WalletTxState, StateTests)
{
    struct Case {
        const char* name;
        TxState state;
        bool mempool_conflict;
        // "unconfirmed" is not the negation of "confirmed": the block-conflicted, abandoned and
        // mempool-conflicted rows are false in both columns, while the unrecognized row counts as
        // unconfirmed. The initializers are positional, so a new column needs a value in each row
        // at the same place; a value left out at the end silently becomes false.
        bool confirmed, in_mempool, block_conflicted, inactive, abandoned, unconfirmed;
    };
    const std::vector<Case> cases{
        {"confirmed", TxStateConfirmed{BLOCK, 1, 0}, false, true, false, false, false, false, false},
        {"in mempool", TxStateInMempool{}, false, false, true, false, false, false, true},
        {"in mempool, conflicted there", TxStateInMempool{}, true, false, true, false, false, false, false},
        {"block-conflicted", TxStateBlockConflicted{BLOCK, 1}, false, false, false, true, false, false, false},
        {"inactive", TxStateInactive{false}, false, false, false, false, true, false, true},
        {"abandoned", TxStateInactive{true}, false, false, false, false, true, true, false},
        {"unrecognized", TxStateUnrecognized{BLOCK, -5}, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx{MakeTx(SpendTx(1, 1000)), c.state};
        // A mempool conflict is kept beside the state, not in it. The second and third rows both
        // hold TxStateInMempool; this one inserted txid flips isUnconfirmed from true to false
        // while InMempool stays true.
        if (c.mempool_conflict) wtx.m_mempool_conflicts.insert(Txid::FromUint256(uint256{9}));
        EXPECT_EQ(wtx.isConfirmed(), c.confirmed);
        EXPECT_EQ(wtx.InMempool(), c.in_mempool);
        EXPECT_EQ(wtx.isBlockConflicted(), c.block_conflicted);
        EXPECT_EQ(wtx.isInactive(), c.inactive);
        EXPECT_EQ(wtx.isAbandoned(), c.abandoned);
        EXPECT_EQ(wtx.isMempoolConflicted(), c.mempool_conflict);
        EXPECT_EQ(wtx.isUnconfirmed(), c.unconfirmed);
        EXPECT_FALSE(wtx.IsCoinBase());
    }
}

TEST(WalletTxState, TxTimeIsTheSmartTimeWhenComputed)
{
    CWalletTx wtx{MakeTx(SpendTx(1, 1000)), TxStateInactive{}};
    wtx.m_time_received = 1'700'000'000;
    EXPECT_EQ(wtx.GetTxTime(), 1'700'000'000);
    wtx.m_time_smart = 1'600'000'000;
    // The smart time is the earlier of the two here and still wins, so the result is a choice by
    // presence, not the later time.
    EXPECT_EQ(wtx.GetTxTime(), 1'600'000'000);
    // Unsigned 32-bit times beyond the signed range stay positive.
    wtx.m_time_smart = 0xFFFFFFF0;
    // 0xFFFFFFF0 is 4294967280; passed through a signed 32-bit type it would turn into -16.
    EXPECT_EQ(wtx.GetTxTime(), int64_t{0xFFFFFFF0});
}

TEST(WalletTxState, MarkDirtyInvalidatesEveryMemo)
{
    CWalletTx wtx{MakeTx(SpendTx(1, 1000)), TxStateInactive{}};
    for (size_t kind = 0; kind < wtx.m_amount_cache.size(); ++kind) {
        // Each slot gets its own value, 100 * kind + filter, so a read from the wrong kind or
        // filter shows. Filter 4 is left out, which lets the check below tell an unset slot from
        // its neighbour 3.
        for (unsigned filter : {1U, 2U, 3U, 7U}) wtx.m_amount_cache[kind].Set(filter, static_cast<CAmount>(100 * kind + filter));
    }
    wtx.m_cache_empty = false;
    wtx.m_change_cached = true;
    wtx.m_change_amount = 55;
    // CREDIT is kind 1, hence 100 * 1 + 3 = 103. Without this check before the reset, empty slots
    // afterwards could also mean that nothing had been stored.
    ASSERT_EQ(wtx.m_amount_cache[wallet::CREDIT].Get(3), 103);
    ASSERT_EQ(wtx.m_amount_cache[wallet::CREDIT].Get(4), std::nullopt);

    wtx.MarkDirty();
    for (size_t kind = 0; kind < wtx.m_amount_cache.size(); ++kind) {
        for (unsigned filter = 0; filter < wallet::CachedAmount::FILTER_VALUES; ++filter) {
            EXPECT_EQ(wtx.m_amount_cache[kind].Get(filter), std::nullopt) << kind << " " << filter;
        }
    }
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.m_change_cached);

    // A fresh memo after the reset is returned, not the stale one.
    wtx.m_amount_cache[wallet::DEBIT].Set(2, 9);
    EXPECT_EQ(wtx.m_amount_cache[wallet::DEBIT].Get(2), 9);
    // Filter 7 was accepted above and 8 throws for both reading and writing, so 7 is the largest
    // filter value.
    EXPECT_THROW(wtx.m_amount_cache[wallet::DEBIT].Get(8), std::out_of_range);
    EXPECT_THROW(wtx.m_amount_cache[wallet::DEBIT].Set(8, 1), std::out_of_range);
}

TEST(WalletTxState, EquivalenceIgnoresOnlyInputScriptsAndWitnesses)
{
    const CMutableTransaction base{SpendTx(1, 1000)};
    const CWalletTx original{MakeTx(base), TxStateInactive{}};

    struct Case {
        const char* name;
        void (*change)(CMutableTransaction&);
        bool equivalent;
    };
    const std::vector<Case> cases{
        {"same", [](CMutableTransaction&) {}, true},
        {"other input script", [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_1; }, true},
        {"no input script", [](CMutableTransaction& m) { m.vin[0].scriptSig.clear(); }, true},
        {"a witness", [](CMutableTransaction& m) { m.vin[0].scriptWitness.stack = {{1, 2, 3}}; }, true},
        {"other amount", [](CMutableTransaction& m) { m.vout[0].nValue -= 1; }, false},
        {"other output script", [](CMutableTransaction& m) { m.vout[0].scriptPubKey = CScript() << OP_1; }, false},
        {"another output", [](CMutableTransaction& m) { m.vout.push_back(m.vout[0]); }, false},
        {"other outpoint", [](CMutableTransaction& m) { m.vin[0].prevout.n = 2; }, false},
        {"other sequence", [](CMutableTransaction& m) { m.vin[0].nSequence = 7; }, false},
        {"other lock time", [](CMutableTransaction& m) { m.nLockTime = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per row, so that each change is tested alone and does not pile up on
        // earlier ones.
        CMutableTransaction changed{base};
        c.change(changed);
        // The two records differ in state, inactive against in mempool: equivalence must depend on
        // the transaction alone. Both directions are compared because the relation has to be
        // symmetric.
        const CWalletTx other{MakeTx(changed), TxStateInMempool{}};
        EXPECT_EQ(original.IsEquivalentTo(other), c.equivalent);
        EXPECT_EQ(other.IsEquivalentTo(original), c.equivalent);
    }
}

TEST(WalletTxState, RefreshFromChainFillsHeightsOrMakesInactive)
{
    WalletTestNode node{/*blocks=*/5};
    const CBlockIndex* fork{node.At(3)};
    // A competing branch of one block on height 3: it stays off the active chain.
    const CBlockIndex* stale{node.MineBranch(*fork, 1, WalletTestForeignScript(0x22), /*salt=*/1)};
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(node.Tip()->nHeight, 5);
    const uint256 active4{node.At(4)->GetBlockHash()};
    const uint256 unknown{uint256{"ab00000000000000000000000000000000000000000000000000000000000000"}};

    struct Case {
        const char* name;
        TxState before;
        TxState after;
    };
    // A height of -1 stands for not yet known. The refresh goes by the block hash: block 4 turns
    // -1 into 4 and keeps index 3. A hash off the active chain drops the record to inactive, and
    // an unrecognized state keeps its -7 although its hash is active.
    const std::vector<Case> cases{
        {"confirmed in the active chain", TxStateConfirmed{active4, -1, 3}, TxStateConfirmed{active4, 4, 3}},
        {"confirmed off the active chain", TxStateConfirmed{stale->GetBlockHash(), -1, 1}, TxStateInactive{false}},
        {"confirmed in an unknown block", TxStateConfirmed{unknown, -1, 1}, TxStateInactive{false}},
        {"conflicted in the active chain", TxStateBlockConflicted{active4, -1}, TxStateBlockConflicted{active4, 4}},
        {"conflicted off the active chain", TxStateBlockConflicted{stale->GetBlockHash(), -1}, TxStateInactive{false}},
        {"in mempool", TxStateInMempool{}, TxStateInMempool{}},
        {"abandoned", TxStateInactive{true}, TxStateInactive{true}},
        {"unrecognized", TxStateUnrecognized{active4, -7}, TxStateUnrecognized{active4, -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx{MakeTx(SpendTx(1, 1000)), c.before};
        wtx.RefreshStateFromChain(node.Chain());
        // Comparing texts checks the kind and its fields in one go; TextOfEveryState above fixes
        // what the text contains.
        EXPECT_EQ(wallet::TxStateString(wtx.m_state), wallet::TxStateString(c.after));
    }

    // The branch overtakes: a record of the old block at height 4 is no longer in the active chain.
    ASSERT_NE(node.MineBranch(*stale, 3, WalletTestForeignScript(0x22), /*salt=*/1), nullptr);
    // Fork height 3, one stale block and three more make 7, which beats 5 and makes the branch
    // active.
    ASSERT_EQ(node.Tip()->nHeight, 7);
    CWalletTx moved{MakeTx(SpendTx(1, 1000)), TxStateConfirmed{active4, -1, 0}};
    moved.RefreshStateFromChain(node.Chain());
    EXPECT_TRUE(moved.isInactive());
    EXPECT_FALSE(moved.isAbandoned());
    // The mirror case: the block hash that gave inactive in the table now gets height 4, since the
    // result depends on the chain at the time of the call.
    CWalletTx now_active{MakeTx(SpendTx(1, 1000)), TxStateConfirmed{stale->GetBlockHash(), -1, 0}};
    now_active.RefreshStateFromChain(node.Chain());
    EXPECT_EQ(wallet::TxStateString(now_active.m_state), wallet::TxStateString(TxStateConfirmed{stale->GetBlockHash(), 4, 0}));
}

TEST(WalletTxState, MinedCoinbaseIsACoinbase)
{
    WalletTestNode node{/*blocks=*/1};
    const CBlock block{node.ReadBlock(*node.Tip())};
    // A block's first transaction is its coinbase, hence index 0 here.
    const CWalletTx coinbase{block.vtx.at(0), TxStateConfirmed{node.Tip()->GetBlockHash(), 1, 0}};
    EXPECT_FALSE(CWalletTx(MakeTx(SpendTx(1, 1000)), TxStateInactive{}).IsCoinBase());
    EXPECT_TRUE(coinbase.IsCoinBase());
}

} // namespace
} // namespace wallet_tx_state_tests
