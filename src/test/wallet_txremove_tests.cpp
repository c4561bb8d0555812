// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/logcapture.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <test/util/walletdb.h>
#include <uint256.h>
#include <util/check.h>
#include <util/result.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet_txremove_tests {
namespace {

using wallet::ChangeType;
using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxState;
using wallet::TxStateBlockConflicted;
using wallet::TxStateConfirmed;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

/**
 * A descriptor wallet on an in-process regtest chain of five blocks, its last processed block at the
 * tip, with one receive manager and its transaction signal recorded.
 */
class TxRemoveTest : public ::testing::Test
{
protected:
    // Members are built in declaration order and destroyed in reverse, and the order below depends
    // on it: MakeWallet() reads node and dir, and managers, receive and mine each need the ones
    // before them.
    SigningContextGuard signing;
    WalletTestNode node{/*blocks=*/5};
    WalletTestDir dir;
    std::unique_ptr<CWallet> wallet{MakeWallet()};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& receive{managers.Add(OutputType::BECH32, WalletTestRootKey(1))};
    CScript mine{WalletTestManagers::AnyScript(receive)};
    std::vector<std::pair<Txid, ChangeType>> tx_events;
    // Declared last so that it disconnects first on teardown. The lambda writes to tx_events
    // through this, so the vector has to outlive the connection.
    boost::signals2::scoped_connection connection{wallet->NotifyTransactionChanged.connect(
        [this](const Txid& txid, ChangeType change_type) { tx_events.emplace_back(txid, change_type); })};

    // Runs as the initializer of the wallet member, so it may use just the members declared above
    // that one. The lock is declared after made and is therefore released before made goes away.
    std::unique_ptr<CWallet> MakeWallet()
    {
        auto made{dir.MakeWallet("w", &node.Chain())};
        LOCK(made->cs_wallet);
        // Height 5 is the tip of the five-block chain, so a record confirmed at height 4 or 5 lies
        // within what the wallet has processed.
        made->SetLastBlockProcessedInMem(5, node.Tip()->GetBlockHash());
        return made;
    }

    // The height must exist on the node's chain, since the block hash is looked up there. The
    // final 1 is the transaction's position in the block.
    TxStateConfirmed ConfirmedAt(int height) { return TxStateConfirmed{node.At(height)->GetBlockHash(), height, 1}; }

    /** Adds the transaction with the state; its txid. The record's own announcement is not kept. */
    Txid Add(const CTransactionRef& tx, const TxState& state)
    {
        // Assert stops the test run if the wallet refuses the transaction, so callers can use the
        // returned txid without checking it.
        Assert(wallet->AddToWallet(tx, state));
        // Dropping the setup events here lets a test compare tx_events with exactly what the call
        // under test announced. It also discards any earlier events still waiting to be checked.
        tx_events.clear();
        return tx->GetHash();
    }
    /** A transaction spending the outpoints into one output of ours worth value. */
    Txid Spend(const std::vector<COutPoint>& spends, CAmount value, const TxState& state)
    {
        // There is a single output, so a follow-up transaction spends it as {txid, 0}. The value
        // is not checked against the inputs; tests choose each value slightly lower down a chain,
        // such as 3000 to 2900.
        return Add(WalletTestTx(spends, {{mine, value}}), state);
    }

    // The reference outlives the lock taken here and stays usable only while the wallet keeps the
    // record, so do not hold it across a removal. Some tests call this with cs_wallet already
    // held, which relies on the mutex being recursive. An unknown txid aborts through Assert; use
    // Known() to ask.
    const CWalletTx& Record(const Txid& txid)
    {
        LOCK(wallet->cs_wallet);
        return *Assert(wallet->GetWalletTx(txid));
    }
    bool Known(const Txid& txid)
    {
        LOCK(wallet->cs_wallet);
        return wallet->GetWalletTx(txid) != nullptr;
    }
    /** The stored record's bytes, or none. */
    std::optional<std::string> Stored(const Txid& txid)
    {
        // Reads from the database rather than from the wallet's memory, so comparing the result
        // with Serialized() shows whether the two agree.
        const std::optional<DataStream> value{ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::TX, txid)};
        if (!value) return std::nullopt;
        return WalletDbText(*value);
    }
    /** The bytes the record would be stored as now. */
    std::string Serialized(const Txid& txid)
    {
        DataStream stream;
        stream << Record(txid);
        return WalletDbText(stream);
    }
    // Counts the wallet transactions recorded as spending the outpoint. The map keeps several
    // entries for one key, so two rival spends of a coin give 2.
    size_t SpendEntries(const COutPoint& outpoint)
    {
        LOCK(wallet->cs_wallet);
        return wallet->m_tx_spends.count(outpoint);
    }
};

} // namespace
} // namespace wallet_txremove_tests

using wallet_txremove_tests::TxRemoveTest;

// The spends form a tree: funding, then top with two outputs. Output 0 leads to child and
// grandchild, which are to be abandoned; output 1 leads to conflicted, where the walk stops, so
// beyond is never reached.
TEST_F(TxRemoveTest, AbandonReachesDescendantsButNotPastBlockConflicts)
{
    using namespace wallet_txremove_tests;
    const Txid funding{Spend({WalletTestForeignOutpoint(1)}, 5000, ConfirmedAt(4))};
    // Built by hand because Spend() makes one output, and this test needs two branches below the
    // same transaction.
    const CTransactionRef top_tx{WalletTestTx({{funding, 0}}, {{mine, 3000}, {mine, 1000}})};
    const Txid top{Add(top_tx, TxStateInactive{})};
    const Txid child{Spend({{top, 0}}, 2900, TxStateInactive{})};
    const Txid grandchild{Spend({{child, 0}}, 2800, TxStateInactive{})};
    // The second input is foreign. The state is set directly to conflicted by the block at height
    // 5, so this record is already dead for a reason other than its parent.
    const Txid conflicted{Spend({{top, 1}, WalletTestForeignOutpoint(2)}, 900, TxStateBlockConflicted{node.At(5)->GetBlockHash(), 5})};
    const Txid beyond{Spend({{conflicted, 0}}, 800, TxStateInactive{})};
    {
        LOCK(wallet->cs_wallet);
        EXPECT_TRUE(wallet->IsSpent({funding, 0}));
        // Asking for the credit also stores the answer, 0, in the funding record's memo. The check
        // for 5000 at the end would then fail if abandoning left that memo in place.
        EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, Record(funding), wallet::ISMINE_SPENDABLE), 0);
    }
    EXPECT_TRUE(wallet->CanAbandonTransaction(top));

    // Whichever of its three records the store refuses, nothing changes, in memory or in the file.
    const std::vector<Txid> walked{top, child, grandchild, conflicted, beyond};
    std::vector<std::string> before;
    for (const Txid& txid : walked) before.push_back(Serialized(txid));
    // Abandoning writes top, child and grandchild, so n = 1, 2 and 3 refuse each of those writes
    // in turn. With n = 3, two writes have already succeeded and must be undone as well.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        {
            // Lives in its own block so that the refusal ends before the checks and before the
            // next attempt.
            const SQLiteWriteCounter refuse{{n}};
            EXPECT_FALSE(wallet->AbandonTransaction(top));
        }
        for (size_t i = 0; i < walked.size(); ++i) {
            EXPECT_EQ(Serialized(walked[i]), before[i]);
            // Compared with the in-memory bytes taken earlier, so this also shows that file and
            // memory agreed before the attempt.
            EXPECT_EQ(Stored(walked[i]), before[i]);
        }
        EXPECT_FALSE(Record(top).isAbandoned());
        EXPECT_TRUE(wallet->CanAbandonTransaction(top));
        EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->IsSpent({funding, 0})));
    }
    // Events from the refused attempts are not examined; clearing them leaves those of the
    // successful call alone.
    tx_events.clear();

    ASSERT_TRUE(wallet->AbandonTransaction(top));
    // One announcement per record that changed, each written as it now is.
    const std::set<Txid> changed{top, child, grandchild};
    EXPECT_EQ(tx_events.size(), changed.size());
    for (const auto& [txid, change_type] : tx_events) {
        EXPECT_EQ(changed.count(txid), 1U);
        EXPECT_EQ(change_type, ChangeType::UPDATED);
    }
    for (const Txid& txid : changed) {
        EXPECT_TRUE(Record(txid).isAbandoned());
        EXPECT_EQ(Stored(txid), Serialized(txid));
    }
    EXPECT_TRUE(Record(conflicted).isBlockConflicted());
    // Still plain inactive: its one path from top runs through the block-conflicted record, which
    // ends the walk.
    EXPECT_FALSE(Record(beyond).isAbandoned());
    // An abandoned transaction cannot be abandoned afresh, so this query now says false, although
    // calling AbandonTransaction again still returns true.
    EXPECT_FALSE(wallet->CanAbandonTransaction(top));
    {
        // The abandoned spend no longer spends its coin, and the funding record's memo was reset.
        LOCK(wallet->cs_wallet);
        EXPECT_FALSE(wallet->IsSpent({funding, 0}));
        // The full 5000 is back, which needs both the spend to stop counting and the remembered 0
        // to be recomputed.
        EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, Record(funding), wallet::ISMINE_SPENDABLE), 5000);
    }

    // Again: true, nothing changes.
    tx_events.clear();
    EXPECT_TRUE(wallet->AbandonTransaction(top));
    EXPECT_TRUE(tx_events.empty());
    EXPECT_FALSE(wallet->AbandonTransaction(Txid::FromUint256(uint256{0x77})));
    EXPECT_FALSE(wallet->CanAbandonTransaction(Txid::FromUint256(uint256{0x77})));
}

// Each state is one in which the transaction is either live or already settled by a block. A
// refusal must leave the record, its child and the event list untouched.
TEST_F(TxRemoveTest, AbandonRefusesLiveTransactions)
{
    using namespace wallet_txremove_tests;
    struct Case {
        std::string name;
        TxState state;
    };
    const std::vector<Case> cases{
        {"in the mempool", TxStateInMempool{}},
        {"confirmed", ConfirmedAt(5)},
        {"block-conflicted", TxStateBlockConflicted{node.At(4)->GetBlockHash(), 4}},
    };
    // Incremented before use, so the cases spend foreign outpoints 11, 12 and 13. Sharing one
    // would make the cases rivals for the same coin.
    unsigned char fill{10};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Txid txid{Spend({WalletTestForeignOutpoint(++fill)}, 100, c.state)};
        // Inactive, so it is a candidate for abandoning in its own right; finding it unchanged
        // shows that the refusal comes before any descendant is touched.
        const Txid child{Spend({{txid, 0}}, 90, TxStateInactive{})};
        const std::string before{Serialized(txid)};
        EXPECT_FALSE(wallet->CanAbandonTransaction(txid));
        EXPECT_FALSE(wallet->AbandonTransaction(txid));
        EXPECT_EQ(Serialized(txid), before);
        EXPECT_FALSE(Record(child).isAbandoned());
        EXPECT_TRUE(tx_events.empty());
    }
}

TEST_F(TxRemoveTest, MarkReplaced)
{
    using namespace wallet_txremove_tests;
    // No such transaction is added to the wallet: MarkReplaced needs a record for the replaced
    // txid, while the replacement is just stored as hex.
    const Txid replacement{Txid::FromUint256(uint256{0x99})};
    struct Case {
        std::string name;
        TxState state;
        bool expect_mempool;
        bool expect_inactive;
    };
    // The node's mempool holds neither: an in-mempool record becomes inactive (not abandoned); others stay.
    const std::vector<Case> cases{
        {"was in the mempool", TxStateInMempool{}, false, true},
        {"inactive", TxStateInactive{}, false, true},
        {"confirmed", ConfirmedAt(5), false, false},
    };
    unsigned char fill{20};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Txid txid{Spend({WalletTestForeignOutpoint(++fill)}, 100, c.state)};
        EXPECT_TRUE(wallet->MarkReplaced(txid, replacement));
        const CWalletTx& wtx{Record(txid)};
        EXPECT_EQ(wtx.mapValue.at("replaced_by_txid"), replacement.GetHex());
        EXPECT_EQ(wtx.InMempool(), c.expect_mempool);
        EXPECT_EQ(wtx.isInactive(), c.expect_inactive);
        EXPECT_FALSE(wtx.isAbandoned());
        EXPECT_EQ(Stored(txid), Serialized(txid));
        // Exactly one event is expected even for the mempool case, where both the mark and the
        // state change.
        EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{txid, ChangeType::UPDATED}}));
        tx_events.clear();
    }

    // A failed write: false with the log line; memory drops the mark again, so that it shows what a
    // restart finds, and keeps only the refreshed mempool state, which is announced.
    const Txid txid{Spend({WalletTestForeignOutpoint(30)}, 100, TxStateInMempool{})};
    // Taken before the failing call, since afterwards memory differs from it by design and cannot
    // serve as the reference.
    const std::optional<std::string> stored_before{Stored(txid)};
    {
        // Must exist before the call, because it has to be listening when the warning is written.
        LogCapture log;
        SQLiteWriteCounter refuse{{1}};
        EXPECT_FALSE(wallet->MarkReplaced(txid, replacement));
        EXPECT_TRUE(log.Contains("[w] MarkReplaced: Updating batch tx " + txid.GetHex() + " failed"));
    }
    EXPECT_EQ(Record(txid).mapValue.count("replaced_by_txid"), 0U);
    EXPECT_TRUE(Record(txid).isInactive());
    EXPECT_EQ(Stored(txid), stored_before);
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{txid, ChangeType::UPDATED}}));
    // With no record for the txid there is nothing to mark, so the result is false.
    EXPECT_FALSE(wallet->MarkReplaced(Txid::FromUint256(uint256{0x55}), replacement));
}

TEST_F(TxRemoveTest, RemoveErasesStoreThenMemory)
{
    using namespace wallet_txremove_tests;
    const Txid funding{Spend({WalletTestForeignOutpoint(1)}, 5000, ConfirmedAt(4))};
    const Txid first{Spend({{funding, 0}}, 4000, TxStateInMempool{})};
    const Txid second{Spend({WalletTestForeignOutpoint(2)}, 300, TxStateInMempool{})};
    const Txid unknown{Txid::FromUint256(uint256{0x66})};

    // An unknown second txid fails the whole list: the first stays in memory and in the store.
    const util::Result<void> refused{wallet->RemoveTxs({first, unknown})};
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Transaction " + unknown.GetHex() + " does not belong to this wallet");
    EXPECT_TRUE(Known(first));
    EXPECT_TRUE(Stored(first));
    EXPECT_TRUE(tx_events.empty());

    {
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, Record(funding), wallet::ISMINE_SPENDABLE), 0);
        // Confirms that the memo is filled, so that finding it empty after the removal means a
        // reset and not a memo that was never used.
        EXPECT_FALSE(Record(funding).m_cache_empty);
    }
    // Listed in the reverse of the order in which they were added, so the event check shows that
    // announcements follow the caller's list.
    ASSERT_TRUE(wallet->RemoveTxs({second, first}));
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{second, ChangeType::DELETED}, {first, ChangeType::DELETED}}));
    for (const Txid& txid : {first, second}) {
        EXPECT_FALSE(Known(txid));
        EXPECT_FALSE(Stored(txid));
    }
    LOCK(wallet->cs_wallet);
    // This index points at the records themselves, so an entry left behind would refer to a record
    // that is gone. Just funding remains.
    EXPECT_EQ(wallet->m_ordered_txs.size(), 1U);
    EXPECT_EQ(wallet->m_ordered_txs.begin()->second->GetHash(), funding);
    EXPECT_EQ(wallet->m_tx_spends.count({funding, 0}), 0U);
    // Every memo was reset, and the coin is spendable again.
    EXPECT_TRUE(Record(funding).m_cache_empty);
    // Has to come after the m_cache_empty check, since computing the credit fills the memo again.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, Record(funding), wallet::ISMINE_SPENDABLE), 5000);
}

// Two transactions compete for funding's output. Removing one must erase its own entries in
// m_tx_spends without clearing everything stored under the shared outpoint.
TEST_F(TxRemoveTest, RemovingOneOfTwoSpendsKeepsTheOtherSpent)
{
    using namespace wallet_txremove_tests;
    const Txid funding{Spend({WalletTestForeignOutpoint(1)}, 5000, ConfirmedAt(4))};
    const Txid spend{Spend({{funding, 0}, WalletTestForeignOutpoint(2)}, 4000, TxStateInactive{})};
    const Txid rival{Spend({{funding, 0}}, 4500, TxStateInMempool{})};
    ASSERT_EQ(SpendEntries({funding, 0}), 2U);

    ASSERT_TRUE(wallet->RemoveTxs({spend}));
    LOCK(wallet->cs_wallet);
    const auto range{wallet->m_tx_spends.equal_range({funding, 0})};
    ASSERT_EQ(std::distance(range.first, range.second), 1);
    // The surviving entry must be the rival's; a count of 1 alone would also pass if the wrong one
    // had been erased.
    EXPECT_EQ(range.first->second, rival);
    EXPECT_TRUE(wallet->IsSpent({funding, 0}));
    // The removed transaction had two inputs, and its entry for the second one is gone too.
    EXPECT_EQ(wallet->m_tx_spends.count(WalletTestForeignOutpoint(2)), 0U);
    // Still 0, because the rival in the mempool spends the 5000.
    EXPECT_EQ(wallet::CachedTxGetAvailableCredit(*wallet, Record(funding), wallet::ISMINE_SPENDABLE), 0);
}

TEST_F(TxRemoveTest, FailedDatabaseTransactionChangesNothing)
{
    using namespace wallet_txremove_tests;
    const Txid funding{Spend({WalletTestForeignOutpoint(1)}, 5000, ConfirmedAt(4))};
    const Txid spend{Spend({{funding, 0}}, 4000, TxStateInMempool{})};
    struct Case {
        std::string name;
        // The step of the database work at which the hook answers true, which makes that step
        // fail.
        wallet::SQLiteTestPoint refused_point;
        std::string error;
    };
    // Failing to begin and failing to commit give the same message; a refused erase names the
    // transaction instead.
    const std::vector<Case> cases{
        {"begin refused", wallet::SQLiteTestPoint::TXN_BEGIN, "Error starting/committing db txn for wallet transactions removal process"},
        {"erase refused", wallet::SQLiteTestPoint::WRITE, "Failure removing transaction: " + spend.GetHex()},
        {"commit refused", wallet::SQLiteTestPoint::TXN_COMMIT, "Error starting/committing db txn for wallet transactions removal process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block so that it can be inspected once the hook is gone and the
        // database works normally again.
        util::Result<void> result;
        {
            ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) { return point == c.refused_point; }};
            result = wallet->RemoveTxs({spend});
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.error);
        EXPECT_TRUE(Known(spend));
        // For the refused commit the erase itself had gone through, so the record is still here
        // only because the database transaction was rolled back.
        EXPECT_TRUE(Stored(spend));
        EXPECT_EQ(SpendEntries({funding, 0}), 1U);
        EXPECT_TRUE(tx_events.empty());
    }

    // The batch form: refused without an open database transaction; memory follows only a commit.
    wallet::WalletBatch batch{wallet->GetDatabase()};
    // Held to the end of the test; Known() and SpendEntries() take it again on the same thread.
    LOCK(wallet->cs_wallet);
    const util::Result<void> no_txn{wallet->RemoveTxs(batch, {spend})};
    ASSERT_FALSE(no_txn);
    EXPECT_EQ(util::ErrorString(no_txn).original, "The transactions removal process can only be executed within a db txn");
    EXPECT_TRUE(Stored(spend));

    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(wallet->RemoveTxs(batch, {spend}));
    // The erase is pending in the database transaction, yet memory keeps the record until the
    // outcome is known.
    EXPECT_TRUE(Known(spend));
    ASSERT_TRUE(batch.TxnAbort());
    EXPECT_TRUE(Known(spend));
    EXPECT_TRUE(Stored(spend));
    EXPECT_TRUE(tx_events.empty());

    // The same batch is used again after the abort, so the aborted attempt must leave no pending
    // memory change behind.
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(wallet->RemoveTxs(batch, {spend}));
    EXPECT_TRUE(Known(spend));
    // The commit is what drops the record from memory and sends the announcement, not the
    // RemoveTxs call before it.
    ASSERT_TRUE(batch.TxnCommit());
    EXPECT_FALSE(Known(spend));
    EXPECT_FALSE(Stored(spend));
    // One event, not two: the removal that was aborted earlier does not announce itself on this
    // later commit.
    EXPECT_EQ(tx_events, (std::vector<std::pair<Txid, ChangeType>>{{spend, ChangeType::DELETED}}));
}
