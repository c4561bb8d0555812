// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <scheduler.h>
#include <script/script.h>
#include <test/util/chainselect.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/peerman_fixture.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <test/util/wallet.h>
#include <test/util/walletdb.h>
#include <test/util/wallet_managers.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/spend.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <util/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace wallet_commit_tests {
namespace {

using wallet::CWallet;
using wallet::CWalletTx;

constexpr CAmount FEE{10000};

/** Takes mock time back to the real clock when the test ends. */
struct MockTimeReset {
    ~MockTimeReset() { SetMockTime(0); }
};

/** The wallet's key and chain: the same in a killed child and in the parent that checks after it. */
CExtKey WalletRoot() { return WalletTestRootKey(3); }
//! Blocks the chain has, so that the first coinbases are mature.
constexpr int CHAIN_BLOCKS{COINBASE_MATURITY + 10};

/** Mines the fixed chain paying to script: the same blocks in every process. */
void MineFixedChain(WalletTestNode& node, const CScript& script)
{
    ASSERT_NE(node.MineBranch(*node.Tip(), CHAIN_BLOCKS, script, /*salt=*/0), nullptr);
}

/** Attaches the wallet to the node's chain (scanning what it missed). */
bool Attach(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain)
{
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const bool attached{CWallet::AttachChain(wallet, chain, /*rescan_required=*/false, error, warnings)};
    EXPECT_TRUE(attached) << error.original;
    return attached;
}

/** A signed wallet transaction spending outpoint (holding value) into one output of the rest less FEE to script. */
CTransactionRef SignedSpend(CWallet& wallet, const COutPoint& outpoint, CAmount value, const CScript& script, CAmount fee = FEE)
{
    CMutableTransaction mtx{*WalletTestTx({outpoint}, {{script, value - fee}})};
    LOCK(wallet.cs_wallet);
    EXPECT_TRUE(wallet.SignTransaction(mtx));
    return MakeTransactionRef(std::move(mtx));
}

/**
 * A descriptor wallet with one bech32 manager, attached to an in-process regtest node whose chain pays
 * the wallet's script in every coinbase; broadcasting on. Mock time stands two days after the tip, so
 * the node counts as in initial download until LeaveInitialDownload.
 */
class CommitTest : public ::testing::Test
{
protected:
    MockTimeReset mock_time_reset;
    SigningContextGuard signing;
    //! Before the node: the node's scheduler may run tasks that use it until the node stops.
    wallet::WalletContext context;
    WalletTestNode node;
    //! A peer manager that is never started: the node hands broadcast transactions to it.
    PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletRoot())};
    CScript mine{WalletTestManagers::AnyScript(bech32)};
    int64_t tip_time{0};

    void SetUp() override
    {
        peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, Params());
        MineFixedChain(node, mine);
        tip_time = node.Tip()->GetBlockTime();
        SetMockTime(tip_time + 48 * 60 * 60);
        wallet->m_birth_time = 0;
        ASSERT_TRUE(Attach(wallet, node.Chain()));
        node.SyncNotifications();
        wallet->m_broadcast_transactions = true;
    }
    void TearDown() override
    {
        WITH_LOCK(context.wallets_mutex, context.wallets.clear());
        wallet->DetachChainNotifications();
        node.SyncNotifications();
        peers.Release();
    }

    /** Ends the node's initial download for good (it is left once and never re-entered). */
    void LeaveInitialDownload()
    {
        const auto mock{GetMockTime()};
        SetMockTime(tip_time + 600);
        ASSERT_FALSE(WITH_LOCK(::cs_main, return node.Context().chainman->UpdateIBDStatus()));
        ASSERT_FALSE(node.Chain().isInitialBlockDownload());
        SetMockTime(mock);
    }

    /** A signed spend of the coinbase at height, paying the wallet again. */
    CTransactionRef SpendCoinbase(int height, CAmount fee = FEE)
    {
        const CTransactionRef coinbase{node.ReadBlock(*node.At(height)).vtx[0]};
        return SignedSpend(*wallet, {coinbase->GetHash(), 0}, coinbase->vout[0].nValue, mine, fee);
    }
    /** A signed spend of output 0 of parent (which pays the wallet). */
    CTransactionRef SpendOutput(const CTransactionRef& parent)
    {
        return SignedSpend(*wallet, {parent->GetHash(), 0}, parent->vout[0].nValue, mine);
    }
    /** Commits with broadcasting off, so that the transaction is stored and not submitted. */
    void CommitUnsubmitted(const CTransactionRef& tx)
    {
        wallet->m_broadcast_transactions = false;
        wallet->CommitTransaction(tx, {}, {});
        wallet->m_broadcast_transactions = true;
    }
    bool InMempool(const CTransactionRef& tx) { return node.Chain().isInMempool(tx->GetHash()); }
    template <typename State>
    bool HasState(const CTransactionRef& tx)
    {
        LOCK(wallet->cs_wallet);
        const CWalletTx* wtx{wallet->GetWalletTx(tx->GetHash())};
        return wtx && wtx->state<State>() != nullptr;
    }
    void SetTimeReceived(const CTransactionRef& tx, int64_t time)
    {
        LOCK(wallet->cs_wallet);
        wallet->mapWallet.at(tx->GetHash()).m_time_received = static_cast<uint32_t>(time);
    }
    /** Drops the wallet object and loads a new one from its store, attached and broadcasting, as a
     *  restart does (callers check HasFatalFailure). */
    void Reload()
    {
        wallet->DetachChainNotifications();
        node.SyncNotifications();
        wallet.reset();
        wallet = std::make_shared<CWallet>(&node.Chain(), "w", dir.OpenDatabase("w"));
        ASSERT_EQ(wallet::WalletBatch{wallet->GetDatabase()}.LoadWallet(wallet.get()), wallet::DBErrors::LOAD_OK);
        wallet->m_birth_time = 0;
        ASSERT_TRUE(Attach(wallet, node.Chain()));
        wallet->m_broadcast_transactions = true;
    }
};

} // namespace
} // namespace wallet_commit_tests

using wallet_commit_tests::CommitTest;

TEST_F(CommitTest, StoresWithItsMetadataThenSubmits)
{
    using namespace wallet_commit_tests;
    const CTransactionRef tx{SpendCoinbase(1)};
    const CTransactionRef coinbase{node.ReadBlock(*node.At(1)).vtx[0]};
    std::vector<std::pair<Txid, wallet::ChangeType>> signals;
    auto connection{wallet->NotifyTransactionChanged.connect([&](const Txid& txid, wallet::ChangeType change) { signals.emplace_back(txid, change); })};
    LogCapture log;
    bilingual_str warning;
    wallet->CommitTransaction(tx, {{"comment", "rent"}}, {{"Message", "thanks"}}, &warning);
    connection.disconnect();

    EXPECT_TRUE(warning.empty());
    EXPECT_TRUE(InMempool(tx));
    EXPECT_TRUE(HasState<wallet::TxStateInMempool>(tx));
    {
        LOCK(wallet->cs_wallet);
        const CWalletTx& wtx{*Assert(wallet->GetWalletTx(tx->GetHash()))};
        EXPECT_EQ(wtx.mapValue.at("comment"), "rent");
        EXPECT_EQ(wtx.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "thanks"}}));
        EXPECT_EQ(wtx.m_time_received_is_tx_time, 1U);
        EXPECT_TRUE(wtx.m_from_me);
        EXPECT_TRUE(wallet->IsSpent({coinbase->GetHash(), 0}));
    }
    EXPECT_TRUE(ReadWalletRecord(wallet->GetDatabase(), std::string{"tx"}, tx->GetHash()));
    ASSERT_GE(signals.size(), 2U);
    EXPECT_EQ(signals.front(), std::make_pair(tx->GetHash(), wallet::ChangeType::NEW));
    EXPECT_NE(std::find(signals.begin(), signals.end(), std::make_pair(coinbase->GetHash(), wallet::ChangeType::UPDATED)), signals.end());

    // Stored before submitted, and the logged text is the transaction's without its last newline.
    const auto line_of{[&](const std::string& text) {
        return std::find_if(log.lines.begin(), log.lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }};
    const auto stored{line_of("AddToWallet " + tx->GetHash().ToString())};
    const auto submitted{line_of("[w] Submitting wtx " + tx->GetHash().ToString() + " to mempool for relay")};
    ASSERT_NE(stored, log.lines.end());
    ASSERT_NE(submitted, log.lines.end());
    EXPECT_LT(stored, submitted);
    // The transaction's text follows, one log line for each of its lines.
    std::string text{tx->ToString()};
    text.pop_back();
    std::string lines{"[w] CommitTransaction:\n"};
    for (const std::string& line : SplitString(text, '\n')) lines += "[w] " + line + "\n";
    EXPECT_TRUE(log.Contains(lines)) << log.Text();
}

TEST_F(CommitTest, BroadcastingOffStoresAndSubmitsNothing)
{
    using namespace wallet_commit_tests;
    const CTransactionRef tx{SpendCoinbase(1)};
    const CTransactionRef coinbase{node.ReadBlock(*node.At(1)).vtx[0]};
    wallet->m_broadcast_transactions = false;
    int parent_updates{0};
    auto connection{wallet->NotifyTransactionChanged.connect([&](const Txid& txid, wallet::ChangeType change) {
        if (txid == coinbase->GetHash() && change == wallet::ChangeType::UPDATED) ++parent_updates;
    })};
    LogCapture log;
    bilingual_str warning{Untranslated("untouched")};
    wallet->CommitTransaction(tx, {{"comment", "x"}}, {}, &warning);
    connection.disconnect();
    EXPECT_EQ(warning.original, "untouched");
    EXPECT_FALSE(InMempool(tx));
    EXPECT_TRUE(HasState<wallet::TxStateInactive>(tx));
    EXPECT_EQ(parent_updates, 1);
    EXPECT_FALSE(log.Contains("Submitting wtx"));
    EXPECT_TRUE(ReadWalletRecord(wallet->GetDatabase(), std::string{"tx"}, tx->GetHash()));
    // The resubmission passes do nothing while broadcasting is off.
    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_FALSE(InMempool(tx));
}

TEST_F(CommitTest, ARefusedBroadcastIsAWarningNotAnError)
{
    using namespace wallet_commit_tests;
    struct Case {
        std::string name;
        CAmount fee;
        CAmount max_tx_fee;
        std::string reason; // empty: whatever the pool's rejection says
    };
    const std::vector<Case> cases{
        {"fee above the limit", FEE, FEE - 1, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
        {"fee below the relay minimum", 0, FEE, ""},
    };
    std::vector<CTransactionRef> refused;
    int height{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->m_default_max_tx_fee = c.max_tx_fee;
        const CTransactionRef tx{SpendCoinbase(height++, c.fee)};
        // What the node says of it, asked the same way beforehand.
        std::string reason;
        EXPECT_FALSE(node.Chain().broadcastTransaction(tx, c.max_tx_fee, /*relay=*/false, reason));
        EXPECT_FALSE(reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason);
        }
        LogCapture log;
        bilingual_str warning;
        wallet->CommitTransaction(tx, {}, {}, &warning);
        EXPECT_EQ(warning.original, "Transaction was not broadcast yet and is being retried: " + reason);
        EXPECT_TRUE(log.Contains("[w] CommitTransaction(): Transaction cannot be broadcast immediately, " + reason + "\n")) << log.Text();
        EXPECT_FALSE(InMempool(tx));
        EXPECT_TRUE(HasState<wallet::TxStateInactive>(tx));
        refused.push_back(tx);
    }
    // Without a warning to fill the commit still succeeds.
    wallet->m_default_max_tx_fee = FEE - 1;
    const CTransactionRef other{SpendCoinbase(height++)};
    wallet->CommitTransaction(other, {}, {});
    EXPECT_FALSE(InMempool(other));
    // Refused ones stay for the next passes.
    wallet->m_default_max_tx_fee = FEE;
    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_TRUE(InMempool(refused[0]) && InMempool(other));
    EXPECT_FALSE(InMempool(refused[1]));
}

TEST_F(CommitTest, CommitErrors)
{
    using namespace wallet_commit_tests;
    {
        // A parent that is no wallet record is no error: the transaction is stored and offered to the
        // node, which here refuses it for its unknown input, so it waits for the resubmission passes.
        const CTransactionRef foreign{WalletTestTx({WalletTestForeignOutpoint(0x21)}, {{mine, COIN}})};
        bilingual_str warning;
        EXPECT_NO_THROW(wallet->CommitTransaction(foreign, {}, {}, &warning));
        EXPECT_TRUE(HasState<wallet::TxStateInactive>(foreign));
        EXPECT_FALSE(InMempool(foreign));
        EXPECT_TRUE(warning.original.starts_with("Transaction was not broadcast yet and is being retried: ")) << warning.original;
    }
    {
        // Committed twice: its metadata is there already.
        const CTransactionRef tx{SpendCoinbase(1)};
        wallet->CommitTransaction(tx, {{"comment", "first"}}, {});
        EXPECT_THROW(wallet->CommitTransaction(tx, {{"comment", "second"}}, {}), NonFatalCheckError);
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->GetWalletTx(tx->GetHash())->mapValue.at("comment"), "first");
    }
    {
        // The store refuses the record: an error, and nothing reaches the node.
        const CTransactionRef tx{SpendCoinbase(2)};
        const ScopedSQLiteTestHook refuse_writes{[](wallet::SQLiteTestPoint point) { return point == wallet::SQLiteTestPoint::WRITE; }};
        try {
            wallet->CommitTransaction(tx, {}, {});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, "CommitTransaction: Wallet db error, transaction commit failed: a write to the "
                                             "wallet file of " + wallet->GetDisplayName() + " failed: disk I/O error");
        }
        EXPECT_FALSE(InMempool(tx));
        // Nor is it kept in memory: its coin is still the wallet's to spend.
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->GetWalletTx(tx->GetHash()), nullptr);
        EXPECT_FALSE(wallet->IsSpent(tx->vin[0].prevout));
    }
}

TEST_F(CommitTest, ASpendOfCoinsWithoutWalletRecordsIsStoredAndBroadcast)
{
    using namespace wallet_commit_tests;
    // The wallet holds the keys of two coinbases but keeps a record of only one of them, as after an
    // import without a rescan: a transaction spending both reaches the node, and the recorded parent
    // is marked as changed.
    const CTransactionRef known{node.ReadBlock(*node.At(1)).vtx[0]};
    const CTransactionRef forgotten{node.ReadBlock(*node.At(2)).vtx[0]};
    ASSERT_TRUE(wallet->RemoveTxs({forgotten->GetHash()}));
    CMutableTransaction mtx{*WalletTestTx({{known->GetHash(), 0}, {forgotten->GetHash(), 0}},
                                          {{mine, known->vout[0].nValue + forgotten->vout[0].nValue - FEE}})};
    {
        const std::map<COutPoint, Coin> coins{{{known->GetHash(), 0}, Coin{known->vout[0], 1, /*fCoinBaseIn=*/true}},
                                              {{forgotten->GetHash(), 0}, Coin{forgotten->vout[0], 2, /*fCoinBaseIn=*/true}}};
        std::map<int, bilingual_str> input_errors;
        LOCK(wallet->cs_wallet);
        ASSERT_TRUE(wallet->SignTransaction(mtx, coins, /*sighash=*/0, input_errors));
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    std::vector<Txid> updated;
    auto connection{wallet->NotifyTransactionChanged.connect([&](const Txid& txid, wallet::ChangeType change) {
        // Only the parents: the new record's own updates may come from the node's notifications.
        if (change == wallet::ChangeType::UPDATED && txid != tx->GetHash()) updated.push_back(txid);
    })};
    bilingual_str warning;
    EXPECT_NO_THROW(wallet->CommitTransaction(tx, {{"comment", "sweep"}}, {}, &warning));
    connection.disconnect();
    EXPECT_TRUE(warning.empty()) << warning.original;
    EXPECT_TRUE(InMempool(tx));
    EXPECT_TRUE(HasState<wallet::TxStateInMempool>(tx));
    EXPECT_TRUE(ReadWalletRecord(wallet->GetDatabase(), std::string{"tx"}, tx->GetHash()));
    EXPECT_EQ(updated, std::vector<Txid>{known->GetHash()});
}

TEST_F(CommitTest, PeriodicPassesResubmitOldEnoughTransactionsInOrder)
{
    using namespace wallet_commit_tests;
    const CTransactionRef parent{SpendCoinbase(1)};
    CommitUnsubmitted(parent);
    const CTransactionRef child{SpendOutput(parent)};
    CommitUnsubmitted(child);
    const CTransactionRef young{SpendCoinbase(2)};
    CommitUnsubmitted(young);
    const int64_t best{GetTime()};
    wallet->m_best_block_time = best;
    SetTimeReceived(parent, best - 300);
    SetTimeReceived(child, best - 300);
    SetTimeReceived(young, best - 299);

    {
        LogCapture log;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
        EXPECT_TRUE(InMempool(parent) && InMempool(child));
        EXPECT_FALSE(InMempool(young));
        EXPECT_TRUE(log.Contains("[w] ResubmitWalletTransactions: resubmit 2 unconfirmed transactions")) << log.Text();
    }
    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_TRUE(InMempool(young));
}

TEST_F(CommitTest, PassesFollowTheOrderPositions)
{
    using namespace wallet_commit_tests;
    const CTransactionRef parent{SpendCoinbase(1)};
    CommitUnsubmitted(parent);
    const CTransactionRef child{SpendOutput(parent)};
    CommitUnsubmitted(child);
    {
        // The child placed first: the node refuses it for its missing parent, then takes the parent.
        LOCK(wallet->cs_wallet);
        std::swap(wallet->mapWallet.at(parent->GetHash()).m_order_pos, wallet->mapWallet.at(child->GetHash()).m_order_pos);
    }
    LogCapture log;
    wallet->ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    EXPECT_TRUE(InMempool(parent));
    EXPECT_FALSE(InMempool(child));
    EXPECT_TRUE(log.Contains("resubmit 1 unconfirmed transactions")) << log.Text();
}

TEST_F(CommitTest, NeverSubmitted)
{
    using namespace wallet_commit_tests;
    const CBlockIndex* tip{node.Tip()};
    const uint256 tip_hash{tip->GetBlockHash()};
    const int tip_height{tip->nHeight};
    struct Case {
        std::string name;
        std::function<void(CWalletTx&)> change;
        bool gate_refuses;
    };
    const std::vector<Case> cases{
        {"abandoned", [](CWalletTx& wtx) { wtx.m_state = wallet::TxStateInactive{/*abandoned=*/true}; }, true},
        {"confirmed", [&](CWalletTx& wtx) { wtx.m_state = wallet::TxStateConfirmed{tip_hash, tip_height, 1}; }, true},
        {"block-conflicted", [&](CWalletTx& wtx) { wtx.m_state = wallet::TxStateBlockConflicted{tip_hash, tip_height}; }, true},
        {"mempool-conflicted", [](CWalletTx& wtx) { wtx.m_mempool_conflicts.insert(Txid::FromUint256(uint256{7})); }, false},
    };
    int height{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef tx{SpendCoinbase(height++)};
        CommitUnsubmitted(tx);
        {
            LOCK(wallet->cs_wallet);
            c.change(wallet->mapWallet.at(tx->GetHash()));
        }
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
        EXPECT_FALSE(InMempool(tx));
        if (c.gate_refuses) {
            LOCK(wallet->cs_wallet);
            std::string error{"untouched"};
            EXPECT_FALSE(wallet->SubmitTxMemoryPoolAndRelay(wallet->mapWallet.at(tx->GetHash()), error, true));
            EXPECT_EQ(error, "untouched");
        }
    }
    // Coinbases, even unconfirmed ones, never go to the node.
    const CTransactionRef coinbase{node.ReadBlock(*node.At(height)).vtx[0]};
    LOCK(wallet->cs_wallet);
    CWalletTx& record{wallet->mapWallet.at(coinbase->GetHash())};
    record.m_state = wallet::TxStateInactive{};
    std::string error;
    EXPECT_FALSE(wallet->SubmitTxMemoryPoolAndRelay(record, error, true));
    wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
    EXPECT_FALSE(InMempool(coinbase));
}

TEST_F(CommitTest, ResendOnlyWhenDueAndOutOfInitialDownload)
{
    using namespace wallet_commit_tests;
    const CTransactionRef tx{SpendCoinbase(1)};
    CommitUnsubmitted(tx);
    wallet->m_best_block_time = GetTime();
    SetTimeReceived(tx, GetTime() - 1000);
    WITH_LOCK(context.wallets_mutex, context.wallets.push_back(wallet));

    // Due, but the node is in initial download: no pass, and the next time stays.
    ASSERT_TRUE(node.Chain().isInitialBlockDownload());
    wallet->m_next_resend = NodeClock::now() - std::chrono::seconds{1};
    const auto due{wallet->m_next_resend};
    EXPECT_FALSE(wallet->ShouldResend());
    wallet::ResendDueWalletTransactions(context);
    EXPECT_FALSE(InMempool(tx));
    EXPECT_EQ(wallet->m_next_resend, due);

    LeaveInitialDownload();
    wallet->m_broadcast_transactions = false;
    EXPECT_FALSE(wallet->ShouldResend());
    wallet->m_broadcast_transactions = true;
    wallet->m_next_resend = NodeClock::now() + std::chrono::seconds{1};
    EXPECT_FALSE(wallet->ShouldResend());
    wallet->m_next_resend = NodeClock::now();
    EXPECT_TRUE(wallet->ShouldResend());

    wallet::ResendDueWalletTransactions(context);
    EXPECT_TRUE(InMempool(tx));
    const auto after{wallet->m_next_resend - NodeClock::now()};
    EXPECT_GE(after, std::chrono::hours{12});
    EXPECT_LT(after, std::chrono::hours{36});
}

TEST_F(CommitTest, TheSchedulerTaskResendsEveryTwelveToThirtySixHours)
{
    using namespace wallet_commit_tests;
    LeaveInitialDownload();
    CScheduler& scheduler{*node.Context().scheduler};
    WITH_LOCK(context.wallets_mutex, context.wallets.push_back(wallet));
    wallet::WalletContext& ctx{context};
    scheduler.scheduleEvery([&ctx] { wallet::ResendDueWalletTransactions(ctx); }, std::chrono::milliseconds{60000});
    // Runs the task's next turn and waits until the scheduler is past it.
    const auto run_task{[&] {
        scheduler.MockForward(std::chrono::seconds{60});
        std::atomic<bool> passed{false};
        scheduler.scheduleAfter([&passed] { passed = true; }, std::chrono::milliseconds{0});
        ASSERT_TRUE(WaitUntil([&] { return passed.load(); }));
    }};

    std::vector<NodeClock::time_point> resend_times;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const CTransactionRef tx{SpendCoinbase(1 + pass)};
        CommitUnsubmitted(tx);
        wallet->m_best_block_time = GetTime();
        SetTimeReceived(tx, GetTime() - 1000);
        if (pass == 0) wallet->m_next_resend = NodeClock::now();
        // Just before the time: nothing.
        const auto next{wallet->m_next_resend};
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()) - std::chrono::seconds{1});
        run_task();
        EXPECT_FALSE(InMempool(tx));
        EXPECT_EQ(wallet->m_next_resend, next);
        // At the time: the pass, and a next time 12 to 36 hours on.
        SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()) + std::chrono::seconds{1});
        run_task();
        EXPECT_TRUE(InMempool(tx));
        const auto after{wallet->m_next_resend - NodeClock::now()};
        EXPECT_GE(after, std::chrono::hours{12});
        EXPECT_LT(after, std::chrono::hours{36});
        resend_times.push_back(wallet->m_next_resend);
    }
    // The random part differs between passes.
    EXPECT_NE(resend_times[1] - resend_times[0], resend_times[2] - resend_times[1]);
}

TEST_F(CommitTest, APaymentWhoseInputTheChainSpentIsConflictedNeverPending)
{
    using namespace wallet_commit_tests;
    const CTransactionRef mined{SpendCoinbase(1)};
    wallet->CommitTransaction(mined, {}, {});
    const CBlockIndex* block{node.MineBlock(mine, {mined})};
    ASSERT_NE(block, nullptr);
    node.SyncNotifications();
    ASSERT_TRUE(HasState<wallet::TxStateConfirmed>(mined));
    struct Case {
        std::string name;
        //! Stored as pending, as a wallet without this check left it, and loaded again.
        bool stored_pending;
    };
    const std::vector<Case> cases{
        {"committed after its conflict was mined", false},
        {"stored pending by an older wallet, loaded again", true},
    };
    CAmount fee{FEE};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another spend of the same coin, told apart by its fee.
        fee += 1000;
        const CTransactionRef late{SpendCoinbase(1, fee)};
        wallet->CommitTransaction(late, {}, {});
        if (c.stored_pending) {
            {
                LOCK(wallet->cs_wallet);
                CWalletTx& record{wallet->mapWallet.at(late->GetHash())};
                record.m_state = wallet::TxStateInactive{};
                ASSERT_TRUE(wallet::WalletBatch{wallet->GetDatabase()}.WriteTx(record));
            }
            Reload();
            if (HasFatalFailure()) return;
        }
        EXPECT_FALSE(InMempool(late));
        LOCK(wallet->cs_wallet);
        const CWalletTx& record{*Assert(wallet->GetWalletTx(late->GetHash()))};
        const auto* conflicted{record.state<wallet::TxStateBlockConflicted>()};
        ASSERT_NE(conflicted, nullptr);
        EXPECT_EQ(conflicted->conflicting_block_hash, block->GetBlockHash());
        EXPECT_EQ(wallet->GetTxDepthInMainChain(record), -1);
        EXPECT_FALSE(record.isUnconfirmed());
        // Never offered to the node again.
        LogCapture log;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/true);
        EXPECT_FALSE(log.Contains("Submitting wtx " + late->GetHash().ToString())) << log.Text();
    }
}

TEST_F(CommitTest, PaymentsRevivedWithTheirCoinbaseGoToTheMempoolOnceItCanBeSpentAgain)
{
    using namespace wallet_commit_tests;
    // Block 10's coinbase is just mature at the tip, block 110.
    constexpr int FIRST{10};
    const int tip{node.Tip()->nHeight};
    const CTransactionRef spend{SpendCoinbase(FIRST)};
    wallet->CommitTransaction(spend, {}, {});
    const CTransactionRef child{SpendOutput(spend)};
    wallet->CommitTransaction(child, {}, {});
    ASSERT_TRUE(InMempool(spend) && InMempool(child));
    const wallet::WalletBalances before{wallet::GetBalance(*wallet)};

    // The wallet hears of blocks 10 to 110 leaving and coming back one by one, by hand, so that the
    // node has them all back while the wallet is still at block 10.
    std::vector<CBlock> blocks(static_cast<size_t>(tip - FIRST + 1));
    std::vector<interfaces::BlockInfo> infos;
    for (int height = FIRST; height <= tip; ++height) {
        blocks[height - FIRST] = node.ReadBlock(*node.At(height));
        infos.push_back(kernel::MakeBlockInfo(node.At(height), &blocks[height - FIRST]));
    }
    const uint256 first_hash{node.At(FIRST)->GetBlockHash()};
    wallet->DetachChainNotifications();
    node.SyncNotifications();
    InvalidateBlockByHash(*node.Context().chainman, first_hash);
    ASSERT_FALSE(InMempool(spend) || InMempool(child));
    for (auto it = infos.rbegin(); it != infos.rend(); ++it) wallet->blockDisconnected(*it);
    for (const CTransactionRef& tx : {spend, child}) ASSERT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(tx->GetHash())->isAbandoned()));
    ReconsiderBlockByHash(*node.Context().chainman, first_hash);
    ASSERT_EQ(node.Tip()->nHeight, tip);

    // Block 10 brings the coinbase back and revives both; until block 109 it is too young for the
    // next block to spend, and the node would refuse them (leaving them to the resend passes, hours
    // later).
    for (size_t i = 0; i + 2 < infos.size(); ++i) {
        wallet->blockConnected(kernel::ChainstateRole::NORMAL, infos[i]);
        if (i == 0) {
            for (const CTransactionRef& tx : {spend, child}) EXPECT_TRUE(HasState<wallet::TxStateInactive>(tx) && !WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(tx->GetHash())->isAbandoned()));
        }
    }
    EXPECT_FALSE(InMempool(spend) || InMempool(child));
    // After block 109 block 110 may spend it: offered then.
    wallet->blockConnected(kernel::ChainstateRole::NORMAL, infos[infos.size() - 2]);
    for (const CTransactionRef& tx : {spend, child}) EXPECT_TRUE(InMempool(tx));
    wallet->blockConnected(kernel::ChainstateRole::NORMAL, infos.back());
    for (const CTransactionRef& tx : {spend, child}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        EXPECT_TRUE(InMempool(tx));
        EXPECT_TRUE(HasState<wallet::TxStateInMempool>(tx));
    }
    // Counted as any payment of the wallet in the mempool: the balances are those before.
    const wallet::WalletBalances after{wallet::GetBalance(*wallet)};
    EXPECT_EQ(after.mine_trusted, before.mine_trusted);
    EXPECT_EQ(after.mine_pending, before.mine_pending);
    EXPECT_EQ(after.mine_immature, before.mine_immature);
}

namespace wallet_commit_tests {
namespace {

/**
 * The wallet's own payment at height 120 of block 15's coinbase, with the lock time the wallet gives
 * it (the tip, 120: only a block after 120 may hold it), taken out with block 15 and brought back. The
 * block after 114 may spend the coinbase again, six blocks before one may hold the payment.
 */
class RevivedPaymentTest : public CommitTest
{
protected:
    static constexpr int COINBASE_HEIGHT{15};
    static constexpr int PAID_AT{120};

    void SetUp() override
    {
        CommitTest::SetUp();
        if (HasFatalFailure()) return;
        LeaveInitialDownload();
        ASSERT_NE(node.MineBranch(*node.Tip(), PAID_AT - node.Tip()->nHeight, mine, /*salt=*/0), nullptr);
        node.SyncNotifications();
        // Current for the wallet, which then sets its payments' lock time to its last block.
        SetMockTime(node.Tip()->GetBlockTime() + 60);
        const CTransactionRef coinbase{node.ReadBlock(*node.At(COINBASE_HEIGHT)).vtx[0]};
        CTxDestination payee;
        ASSERT_TRUE(ExtractDestination(WalletTestForeignScript(5), payee));
        CTxDestination change;
        ASSERT_TRUE(ExtractDestination(mine, change));
        // One build in ten takes a lock time up to 99 blocks earlier: the repro is the usual one.
        for (int build = 0; build < 200 && !payment; ++build) {
            wallet::CCoinControl control;
            control.Select({coinbase->GetHash(), 0});
            control.m_add_inputs = false;
            control.m_change_destination = change;
            const auto created{wallet::CreateTransaction(*wallet, {wallet::CRecipient{payee, COIN, false}}, std::nullopt, control)};
            ASSERT_TRUE(created) << util::ErrorString(created).original;
            if (created->tx->nLockTime == PAID_AT) payment = created->tx;
        }
        ASSERT_TRUE(payment);
        wallet->CommitTransaction(payment, {}, {});
        ASSERT_TRUE(InMempool(payment));
        before = wallet::GetBalance(*wallet);
    }

    /** The wallet no longer hears from the node; block 15 leaves the node's chain and, one by one, the
     *  wallet's, then comes back to the node only (with the blocks after it): the test hands the blocks
     *  to the wallet with Connect. */
    void TakeOutAndBringBack()
    {
        for (int height = COINBASE_HEIGHT; height <= PAID_AT; ++height) blocks.push_back(node.ReadBlock(*node.At(height)));
        for (int height = COINBASE_HEIGHT; height <= PAID_AT; ++height) {
            infos.push_back(kernel::MakeBlockInfo(node.At(height), &blocks[height - COINBASE_HEIGHT]));
        }
        wallet->DetachChainNotifications();
        node.SyncNotifications();
        InvalidateBlockByHash(*node.Context().chainman, Hash(COINBASE_HEIGHT));
        ASSERT_FALSE(InMempool(payment));
        for (auto it = infos.rbegin(); it != infos.rend(); ++it) wallet->blockDisconnected(*it);
        ASSERT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(payment->GetHash())->isAbandoned()));
        ReconsiderBlockByHash(*node.Context().chainman, Hash(COINBASE_HEIGHT));
        ASSERT_EQ(node.Tip()->nHeight, PAID_AT);
    }
    /** The wallet hears of the blocks from..to (at most PAID_AT) connected. */
    void Connect(int from, int to)
    {
        for (int height = from; height <= to; ++height) {
            wallet->blockConnected(kernel::ChainstateRole::NORMAL, infos.at(static_cast<size_t>(height - COINBASE_HEIGHT)));
        }
    }
    /** The hash of the block at height, from 15 to 120, whatever the node's chain holds now. */
    const uint256& Hash(int height) const { return infos.at(static_cast<size_t>(height - COINBASE_HEIGHT)).blockHash; }
    /** The node's chain ends at height, below 120: the block after it is invalidated. */
    void NodeEndsAt(int height)
    {
        InvalidateBlockByHash(*node.Context().chainman, Hash(height + 1));
        ASSERT_EQ(node.Tip()->nHeight, height);
    }
    /** Counted as any payment of the wallet in the mempool: its change is trusted. Coinbases that
     *  matured since the payment (matured) moved from immature to trusted. */
    void ExpectBalancesAsBefore(CAmount matured = 0)
    {
        const wallet::WalletBalances after{wallet::GetBalance(*wallet)};
        EXPECT_EQ(after.mine_trusted, before.mine_trusted + matured);
        EXPECT_EQ(after.mine_pending, before.mine_pending);
        EXPECT_EQ(after.mine_immature, before.mine_immature - matured);
    }

    CTransactionRef payment;
    wallet::WalletBalances before;
    std::vector<CBlock> blocks;
    std::vector<interfaces::BlockInfo> infos;
};

} // namespace
} // namespace wallet_commit_tests

using wallet_commit_tests::RevivedPaymentTest;

TEST_F(RevivedPaymentTest, InvalidatedAndReconsideredItIsInTheMempoolOnceFinal)
{
    // As a user meets it: the node connects the blocks and the wallet follows them.
    const uint256 coinbase_block{node.At(COINBASE_HEIGHT)->GetBlockHash()};
    InvalidateBlockByHash(*node.Context().chainman, coinbase_block);
    node.SyncNotifications();
    EXPECT_FALSE(InMempool(payment));
    EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(payment->GetHash())->isAbandoned()));
    LogCapture log;
    ReconsiderBlockByHash(*node.Context().chainman, coinbase_block);
    node.SyncNotifications();
    EXPECT_TRUE(InMempool(payment));
    EXPECT_TRUE(HasState<wallet::TxStateInMempool>(payment));
    ExpectBalancesAsBefore();
    EXPECT_FALSE(log.Contains("SubmitRevivedTransactions")) << log.Text();
}

TEST_F(RevivedPaymentTest, OfferedOnceFinalAndAgainAfterARefusalABlockLifts)
{
    TakeOutAndBringBack();
    // Spendable again after 114, not final before 120: offered earlier, a node at the wallet's block
    // would refuse it, and it would wait for the resend passes, hours later.
    NodeEndsAt(115);
    LogCapture log;
    Connect(COINBASE_HEIGHT, 115);
    EXPECT_FALSE(InMempool(payment));
    EXPECT_TRUE(HasState<wallet::TxStateInactive>(payment));
    EXPECT_FALSE(log.Contains("Submitting wtx " + payment->GetHash().ToString())) << log.Text();

    // Final after the wallet's block 120 while the node is still at 119: the node refuses it as not
    // final, a refusal the next block lifts.
    ReconsiderBlockByHash(*node.Context().chainman, Hash(116));
    NodeEndsAt(119);
    Connect(116, 119);
    EXPECT_FALSE(log.Contains("Submitting wtx " + payment->GetHash().ToString())) << log.Text();
    Connect(PAID_AT, PAID_AT);
    EXPECT_FALSE(InMempool(payment));
    EXPECT_TRUE(log.Contains("[w] SubmitRevivedTransactions: Transaction " + payment->GetHash().ToString() +
                             " is offered again at the next block, non-final"))
        << log.Text();

    // The next block offers it again, and the node takes it. (It makes the coinbase of block 21
    // mature.)
    ReconsiderBlockByHash(*node.Context().chainman, Hash(PAID_AT));
    const CBlockIndex* next{node.MineBlock(WalletTestForeignScript(5), {})};
    ASSERT_NE(next, nullptr);
    CBlock next_block{node.ReadBlock(*next)};
    wallet->blockConnected(kernel::ChainstateRole::NORMAL, kernel::MakeBlockInfo(next, &next_block));
    EXPECT_TRUE(InMempool(payment));
    EXPECT_TRUE(HasState<wallet::TxStateInMempool>(payment));
    ExpectBalancesAsBefore(/*matured=*/node.ReadBlock(*node.At(PAID_AT + 1 - COINBASE_MATURITY)).vtx[0]->vout[0].nValue);
    EXPECT_FALSE(log.Contains("cannot be broadcast immediately")) << log.Text();
}

TEST_F(RevivedPaymentTest, ARefusalNoBlockLiftsIsLoggedAndLeftToTheResendPasses)
{
    TakeOutAndBringBack();
    // A fee above the wallet's maximum: the node refuses it whatever the block.
    const CAmount max_fee{wallet->m_default_max_tx_fee};
    wallet->m_default_max_tx_fee = 1;
    LogCapture log;
    Connect(COINBASE_HEIGHT, PAID_AT);
    EXPECT_FALSE(InMempool(payment));
    EXPECT_TRUE(log.Contains("[w] SubmitRevivedTransactions: Transaction " + payment->GetHash().ToString() + " cannot be broadcast immediately"))
        << log.Text();

    // No longer among the revived: the next block does not offer it, the resend passes do.
    wallet->m_default_max_tx_fee = max_fee;
    const CBlockIndex* next{node.MineBlock(WalletTestForeignScript(5), {})};
    ASSERT_NE(next, nullptr);
    CBlock next_block{node.ReadBlock(*next)};
    LogCapture after;
    wallet->blockConnected(kernel::ChainstateRole::NORMAL, kernel::MakeBlockInfo(next, &next_block));
    EXPECT_FALSE(after.Contains("Submitting wtx " + payment->GetHash().ToString())) << after.Text();
    EXPECT_FALSE(InMempool(payment));
    wallet->ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    EXPECT_TRUE(InMempool(payment));
}

TEST_F(CommitTest, WhetherTheNextBlockMayHoldAPaymentAsTheNodeJudgesIt)
{
    using namespace wallet_commit_tests;
    // The wallet and the node are at block 110; the next block is 111.
    const int tip{node.Tip()->nHeight};
    const int64_t tip_mtp{node.Tip()->MedianTimePast()};
    const CTransactionRef pooled{SpendCoinbase(2)};
    wallet->CommitTransaction(pooled, {}, {});
    ASSERT_TRUE(InMempool(pooled));
    constexpr uint32_t NON_FINAL{0xFFFFFFFE};
    constexpr uint32_t BLOCKS{0};
    constexpr uint32_t SECONDS{CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG};
    constexpr uint32_t NO_RELATIVE_LOCK{CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG};
    //! The coinbase most cases spend, long mature.
    constexpr int COIN{5};
    // Relative locks in time count from the median time past of the block before the coin's.
    const int64_t coin_age{tip_mtp - node.At(COIN - 1)->MedianTimePast()};
    const uint32_t age_units{static_cast<uint32_t>(coin_age >> CTxIn::SEQUENCE_LOCKTIME_GRANULARITY)};
    struct Case {
        std::string name;
        //! The coinbase at this height, or (0) output 0 of the payment in the mempool.
        int coinbase_height;
        uint32_t version;
        uint32_t sequence;
        uint32_t lock_time;
        bool may_enter;
    };
    const std::vector<Case> cases{
        {"lock time at the tip", COIN, 2, NON_FINAL, static_cast<uint32_t>(tip), true},
        {"lock time at the next block", COIN, 2, NON_FINAL, static_cast<uint32_t>(tip + 1), false},
        {"lock time at the next block, every input final", COIN, 2, CTxIn::SEQUENCE_FINAL, static_cast<uint32_t>(tip + 1), true},
        {"lock time just before the tip's median time", COIN, 2, NON_FINAL, static_cast<uint32_t>(tip_mtp - 1), true},
        {"lock time at the tip's median time", COIN, 2, NON_FINAL, static_cast<uint32_t>(tip_mtp), false},
        {"coinbase that the next block may spend", 11, 2, NON_FINAL, 0, true},
        {"coinbase a block too young", 12, 2, NON_FINAL, 0, false},
        {"relative lock met by the next block", COIN, 2, BLOCKS | static_cast<uint32_t>(tip + 1 - COIN), 0, true},
        {"relative lock a block later", COIN, 2, BLOCKS | static_cast<uint32_t>(tip + 2 - COIN), 0, false},
        {"relative lock a block later, version 1", COIN, 1, BLOCKS | static_cast<uint32_t>(tip + 2 - COIN), 0, true},
        {"relative lock a block later, disabled", COIN, 2, NO_RELATIVE_LOCK | static_cast<uint32_t>(tip + 2 - COIN), 0, true},
        {"relative time lock met", COIN, 2, SECONDS | age_units, 0, true},
        {"relative time lock 512 seconds later", COIN, 2, SECONDS | (age_units + 1), 0, false},
        {"coin in the mempool, no relative lock", 0, 2, BLOCKS | 0, 0, true},
        {"coin in the mempool, relative lock of a block", 0, 2, BLOCKS | 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CTransactionRef parent{c.coinbase_height > 0 ? node.ReadBlock(*node.At(c.coinbase_height)).vtx[0] : pooled};
        CMutableTransaction mtx{*WalletTestTx({{parent->GetHash(), 0}}, {{mine, parent->vout[0].nValue - FEE}}, c.lock_time, c.sequence)};
        mtx.version = c.version;
        ASSERT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->SignTransaction(mtx)));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->CanEnterNextBlock(*tx)), c.may_enter);
        const MempoolAcceptResult node_result{WITH_LOCK(::cs_main, return node.Context().chainman->SubmitToMempool(tx, /*test_accept=*/true, {}))};
        EXPECT_EQ(node_result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED, c.may_enter) << node_result.m_state.ToString();
    }
    // A coin of a transaction the wallet does not hold: the node judges.
    const CTransactionRef foreign{WalletTestTx({WalletTestForeignOutpoint(7)}, {{mine, COIN}}, 0, BLOCKS | 500)};
    EXPECT_TRUE(WITH_LOCK(wallet->cs_wallet, return wallet->CanEnterNextBlock(*foreign)));
}

TEST_F(CommitTest, CatchingUpSubmitsStoredTransactionsAndReplaysTheMempool)
{
    using namespace wallet_commit_tests;
    const CTransactionRef stored{SpendCoinbase(1)};
    CommitUnsubmitted(stored);
    ASSERT_FALSE(InMempool(stored));
    wallet->CatchUpWithMempool();
    EXPECT_TRUE(InMempool(stored));
    EXPECT_TRUE(HasState<wallet::TxStateInMempool>(stored));

    // A wallet of the same keys that has not followed the node learns the pool's transactions.
    std::shared_ptr<CWallet> twin{dir.MakeWallet("twin", &node.Chain())};
    WalletTestManagers twin_managers{*twin};
    twin_managers.Add(OutputType::BECH32, WalletRoot());
    twin->CatchUpWithMempool();
    LOCK(twin->cs_wallet);
    const CWalletTx* learnt{twin->GetWalletTx(stored->GetHash())};
    ASSERT_NE(learnt, nullptr);
    EXPECT_NE(learnt->state<wallet::TxStateInMempool>(), nullptr);
}

namespace wallet_commit_tests {
namespace {

//! Where a committing child stops until it is killed.
enum CommitStep : uint32_t {
    BEFORE_STORE = 1,
    AFTER_STORE = 2,
    AFTER_BROADCAST = 3,
};

[[noreturn]] void ChildFail(int code) { _exit(code); }
[[noreturn]] void ChildHold()
{
    while (true) pause();
}

/** The wallet's receiving script, made the same way in every process. */
CScript FixedWalletScript()
{
    const WalletTestDir scratch;
    std::unique_ptr<CWallet> w{scratch.MakeWallet("scratch")};
    WalletTestManagers managers{*w};
    return WalletTestManagers::AnyScript(managers.Add(OutputType::BECH32, WalletRoot()));
}

/**
 * The child: args are the wallets directory (holding the store "w"), the step to stop at and a file
 * for the tip hash and the txid. It follows the fixed chain, then commits a spend of the first coinbase
 * with broadcasting on, reporting each step it reaches and stopping at the one asked for.
 */
void ChildCommit(const std::vector<std::string>& args, const ChildReport& report)
{
    if (args.size() != 3) ChildFail(2);
    const SelectedChain selected{ChainType::REGTEST};
    SigningContextGuard signing;
    const uint32_t stop_at{static_cast<uint32_t>(std::stoul(args[1]))};
    WalletTestNode node;
    PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
    peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, Params());
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(fs::u8path(args[0]) / "w", /*create=*/false, error)};
    if (!db) ChildFail(3);
    auto w{std::make_shared<CWallet>(&node.Chain(), "w", std::move(db))};
    WalletTestManagers managers{*w};
    const CScript mine{WalletTestManagers::AnyScript(managers.Add(OutputType::BECH32, WalletRoot()))};
    if (node.MineBranch(*node.Tip(), CHAIN_BLOCKS, mine, /*salt=*/0) == nullptr) ChildFail(4);
    w->m_birth_time = 0;
    if (!Attach(w, node.Chain())) ChildFail(5);
    node.SyncNotifications();
    w->m_broadcast_transactions = true;

    const CTransactionRef coinbase{node.ReadBlock(*node.At(1)).vtx[0]};
    const CTransactionRef tx{SignedSpend(*w, {coinbase->GetHash(), 0}, coinbase->vout[0].nValue, mine)};
    {
        std::ofstream out{fs::u8path(args[2])};
        out << node.Tip()->GetBlockHash().ToString() << '\n' << tx->GetHash().ToString() << std::endl;
        if (!out) ChildFail(6);
    }
    bool store_seen{false};
    const ScopedSQLiteTestHook hook{[&](wallet::SQLiteTestPoint point) {
        if (point != wallet::SQLiteTestPoint::WRITE || store_seen) return false;
        store_seen = true;
        report(BEFORE_STORE);
        if (stop_at == BEFORE_STORE) ChildHold();
        return false;
    }};
    auto connection{w->NotifyTransactionChanged.connect([&](const Txid& txid, wallet::ChangeType change) {
        if (txid != tx->GetHash() || change != wallet::ChangeType::NEW) return;
        report(AFTER_STORE);
        if (stop_at == AFTER_STORE) ChildHold();
    })};
    w->CommitTransaction(tx, {}, {});
    report(AFTER_BROADCAST);
    ChildHold();
}
const ChildPartRegistration CHILD_COMMIT{"WalletCommit.Commit", &ChildCommit};

} // namespace
} // namespace wallet_commit_tests

TEST(CommitKillTest, AKilledCommitLeavesTheSpendWhollyThereOrWhollyAbsent)
{
    using namespace wallet_commit_tests;
    const SelectedChain selected{ChainType::REGTEST};
    SigningContextGuard signing;
    const CScript mine{FixedWalletScript()};
    for (const uint32_t step : {BEFORE_STORE, AFTER_STORE, AFTER_BROADCAST}) {
        SCOPED_TRACE(step);
        const WalletTestDir dir;
        dir.MakeDatabase("w").reset();
        const fs::path ids_file{dir.Path() / "ids"};
        const KilledChild killed{RunAndKillChildOnReport({"WalletCommit.Commit", {fs::PathToString(dir.Path()), std::to_string(step), fs::PathToString(ids_file)}},
                                                         [step](uint32_t report) { return report == step; }, std::chrono::microseconds{0})};
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << "child status " << killed.status;
        ASSERT_EQ(killed.last_report, step);
        std::string child_tip;
        std::string txid_text;
        std::ifstream in{ids_file};
        ASSERT_TRUE(in >> child_tip >> txid_text);

        // This process's node holds the same chain; its pool, like a restarted node's, is empty.
        WalletTestNode node;
        PeermanFixture peers{node.Context().connman, node.Context().peerman, {}};
        peers.CreatePeerman(*node.Context().chainman, *node.Context().mempool, Params());
        MineFixedChain(node, mine);
        ASSERT_EQ(node.Tip()->GetBlockHash().ToString(), child_tip);
        const CTransactionRef coinbase{node.ReadBlock(*node.At(1)).vtx[0]};

        auto w{std::make_shared<CWallet>(&node.Chain(), "w", dir.OpenDatabase("w"))};
        ASSERT_EQ(wallet::WalletBatch{w->GetDatabase()}.LoadWallet(w.get()), wallet::DBErrors::LOAD_OK);
        w->m_broadcast_transactions = true;
        ASSERT_TRUE(Attach(w, node.Chain()));
        w->CatchUpWithMempool();
        node.SyncNotifications();
        {
            LOCK(w->cs_wallet);
            const CWalletTx* wtx{nullptr};
            for (const auto& [txid, record] : w->mapWallet) {
                if (txid.ToString() == txid_text) wtx = &record;
            }
            const bool spent{w->IsSpent({coinbase->GetHash(), 0})};
            if (step == BEFORE_STORE) {
                EXPECT_EQ(wtx, nullptr);
                EXPECT_FALSE(spent);
                EXPECT_EQ(node.Context().mempool->size(), 0U);
            } else {
                ASSERT_NE(wtx, nullptr);
                EXPECT_TRUE(spent);
                EXPECT_NE(wtx->state<wallet::TxStateInMempool>(), nullptr);
                EXPECT_TRUE(node.Chain().isInMempool(wtx->GetHash()));
            }
        }
        w->DetachChainNotifications();
        node.SyncNotifications();
        peers.Release();
    }
}
