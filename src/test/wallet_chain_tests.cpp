// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <chain.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <flatfile.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <key.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <script/script.h>
#include <test/util/forced_settings.h>
#include <test/util/keyhash_spend.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/regtest_node.h>
#include <test/util/snapshot_node.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <test/util/wallet_managers.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/transaction.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wallet_chain_tests {
namespace {

using wallet::CWallet;
using wallet::CWalletTx;
using wallet::TxStateBlockConflicted;
using wallet::TxStateInactive;
using wallet::TxStateInMempool;

/** The key that the fixture's first coinbases pay to. */
CKey FunderKey()
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 0x3d), true);
    return key;
}
CScript FunderScript()
{
    const CKeyID id{FunderKey().GetPubKey().GetID()};
    return CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
}

/** An output of the funder key, with what it holds. */
struct FundingCoin {
    COutPoint outpoint;
    CTxOut out;
};

/** An unsigned transaction spending from into one output of value to script (the rest is fee). */
CTransactionRef PayUnsigned(const COutPoint& from, const CScript& script, CAmount value)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(from);
    mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

/** The same from a funding coin, signed, so that the node accepts it. */
CTransactionRef Pay(const FundingCoin& from, const CScript& script, CAmount value = COIN)
{
    CMutableTransaction mtx{*PayUnsigned(from.outpoint, script, value)};
    SignKeyHashWitnessInputs(mtx, {from.out}, FunderKey());
    return MakeTransactionRef(std::move(mtx));
}

/**
 * A descriptor wallet with one bech32 receive manager on an in-process regtest chain of 110 blocks whose
 * first coinbases pay a test key; its birth time lies before every block. Attach() attaches it.
 */
class ChainEventsTest : public ::testing::Test
{
protected:
    SigningContextGuard signing;
    WalletTestNode node;
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{dir.MakeWallet("w", &node.Chain())};
    WalletTestManagers managers{*wallet};
    wallet::DescriptorScriptPubKeyMan& bech32{managers.Add(OutputType::BECH32, WalletTestRootKey(1))};
    CScript mine{WalletTestManagers::AnyScript(bech32)};
    //! Mature outputs of the fixture's first coinbases.
    std::vector<FundingCoin> coins;

    void SetUp() override
    {
        ASSERT_TRUE(node.Mine(COINBASE_MATURITY + 10, FunderScript()));
        for (int height = 1; height <= 10; ++height) {
            const CTransactionRef coinbase{node.ReadBlock(*node.At(height)).vtx[0]};
            coins.push_back({{coinbase->GetHash(), 0}, coinbase->vout[0]});
        }
        wallet->m_birth_time = 0;
    }
    void TearDown() override { wallet->DetachChainNotifications(); }

    void Attach()
    {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_TRUE(CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/false, error, warnings)) << error.original;
    }

    /** The height of the stored best block's first locator entry; none without a stored one. */
    std::optional<int> StoredBestHeight()
    {
        CBlockLocator locator;
        if (!wallet::WalletBatch{wallet->GetDatabase()}.ReadBestBlock(locator) || locator.IsNull()) return std::nullopt;
        int height{-1};
        if (!node.Chain().findBlock(locator.vHave.front(), interfaces::FoundBlock().height(height))) return std::nullopt;
        return height;
    }
    int LastHeight() { return WITH_LOCK(wallet->cs_wallet, return wallet->GetLastBlockHeight()); }

    const CWalletTx& Record(const CTransactionRef& tx)
    {
        LOCK(wallet->cs_wallet);
        return *Assert(wallet->GetWalletTx(tx->GetHash()));
    }
    std::set<Txid> MempoolConflicts(const CTransactionRef& tx) { return WITH_LOCK(wallet->cs_wallet, return Record(tx).m_mempool_conflicts); }

    /** The block info the chain would deliver for the active block at height, with its data in block. */
    interfaces::BlockInfo Info(int height, CBlock& block)
    {
        block = node.ReadBlock(*node.At(height));
        return kernel::MakeBlockInfo(node.At(height), &block);
    }
};

} // namespace
} // namespace wallet_chain_tests

using wallet_chain_tests::ChainEventsTest;

TEST_F(ChainEventsTest, BestBlockWrittenWhenABlockTouchesTheWalletAndEvery144Blocks)
{
    using namespace wallet_chain_tests;
    Attach();
    ASSERT_EQ(StoredBestHeight(), 110);

    struct Step {
        std::string name;
        int blocks;
        bool pays_wallet;
        int expected_last;
        int expected_stored;
    };
    const std::vector<Step> steps{
        {"a block without wallet transactions moves the last block in memory only", 1, false, 111, 110},
        {"a block paying the wallet is written", 1, true, 112, 112},
        {"up to 143 nothing more is written", 31, false, 143, 112},
        {"height 144 is written", 1, false, 144, 144},
        {"up to 287 nothing more", 143, false, 287, 144},
        {"height 288 is written", 1, false, 288, 288},
        {"289 is not", 1, false, 289, 288},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(node.Mine(step.blocks, step.pays_wallet ? mine : WalletTestForeignScript(0x22)));
        node.SyncNotifications();
        EXPECT_EQ(LastHeight(), step.expected_last);
        EXPECT_EQ(StoredBestHeight(), step.expected_stored);
    }
    const CTransactionRef coinbase{node.ReadBlock(*node.At(112)).vtx[0]};
    EXPECT_TRUE(Record(coinbase).isConfirmed());
}

TEST_F(ChainEventsTest, BlocksBeforeTheBirthTimeAreNotSearched)
{
    using namespace wallet_chain_tests;
    Attach();
    const int64_t tip_max_time{node.Tip()->nMaxChainTime};
    struct Case {
        std::string name;
        int64_t birth_time;
        bool recorded;
    };
    // The next block's maximum time is the tip's plus the spacing: within 14400 s of the birth time
    // it is searched.
    const std::vector<Case> cases{
        {"far before the birth time", tip_max_time + 100'000, false},
        {"just within the margin", tip_max_time + 14400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->m_birth_time = c.birth_time;
        ASSERT_TRUE(node.Mine(1, mine));
        node.SyncNotifications();
        EXPECT_EQ(LastHeight(), node.Tip()->nHeight);
        const CTransactionRef coinbase{node.ReadBlock(*node.Tip()).vtx[0]};
        EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(coinbase->GetHash()) != nullptr), c.recorded);
    }
}

TEST_F(ChainEventsTest, ChainstateRolesMoveTheBackgroundMarker)
{
    using namespace wallet_chain_tests;
    using kernel::ChainstateRole;
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(110, node.At(110)->GetBlockHash()));
    struct Step {
        std::string name;
        ChainstateRole role;
        int height;
        int expected_marker;
        int expected_last;
    };
    const std::vector<Step> steps{
        {"assumedvalid while unset sets 0", ChainstateRole::ASSUMEDVALID, 100, 0, 100},
        {"background moves the marker only", ChainstateRole::BACKGROUND, 50, 50, 100},
        {"assumedvalid keeps a set marker", ChainstateRole::ASSUMEDVALID, 101, 50, 101},
        {"background again", ChainstateRole::BACKGROUND, 51, 51, 101},
        {"normal resets it", ChainstateRole::NORMAL, 102, -1, 102},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CBlock block;
        wallet->blockConnected(step.role, Info(step.height, block));
        LOCK(wallet->cs_wallet);
        EXPECT_EQ(wallet->m_background_validated_height, step.expected_marker);
        EXPECT_EQ(wallet->GetLastBlockHeight(), step.expected_last);
    }
}

TEST_F(ChainEventsTest, DisconnectingTheTipUndoesItsWalletTransactions)
{
    using namespace wallet_chain_tests;
    Attach();
    // A wallet spend and its child, never broadcast, lose their input to a foreign spend in block 111.
    const CTransactionRef spend{Pay(coins[1], mine)};
    const CTransactionRef child{PayUnsigned({spend->GetHash(), 0}, mine, COIN / 2)};
    for (const CTransactionRef& tx : {spend, child}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);
    const CTransactionRef payment{Pay(coins[0], mine)};
    const CTransactionRef rival{Pay(coins[1], WalletTestForeignScript(0x33))};
    ASSERT_TRUE(node.MineBlock(mine, {payment, rival}));
    node.SyncNotifications();
    const CTransactionRef coinbase{node.ReadBlock(*node.Tip()).vtx[0]};
    ASSERT_TRUE(Record(coinbase).isConfirmed());
    ASSERT_TRUE(Record(payment).isConfirmed());
    ASSERT_TRUE(Record(spend).isBlockConflicted());
    ASSERT_TRUE(Record(child).isBlockConflicted());
    ASSERT_EQ(StoredBestHeight(), 111);

    // Delivered by hand, so that the node's own reorganisation events do not follow it.
    wallet->DetachChainNotifications();
    CBlock block;
    wallet->blockDisconnected(Info(111, block));
    EXPECT_TRUE(Record(coinbase).isAbandoned());
    EXPECT_TRUE(Record(payment).isInactive());
    EXPECT_FALSE(Record(payment).isAbandoned());
    for (const CTransactionRef& tx : {spend, child}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        EXPECT_TRUE(Record(tx).isInactive());
        EXPECT_FALSE(Record(tx).isAbandoned());
    }
    EXPECT_EQ(LastHeight(), 110);
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetLastBlockHash()), node.At(110)->GetBlockHash());
    EXPECT_EQ(StoredBestHeight(), 110);
}

TEST_F(ChainEventsTest, LongerCompetingBranchReplacesTheTip)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef payment{Pay(coins[0], mine)};
    const CBlockIndex* fork{node.Tip()};
    ASSERT_TRUE(node.MineBlock(mine, {payment}));
    node.SyncNotifications();
    const CTransactionRef coinbase{node.ReadBlock(*node.Tip()).vtx[0]};
    ASSERT_TRUE(Record(payment).isConfirmed());

    const CBlockIndex* branch{node.MineBlock(WalletTestForeignScript(0x44), {}, fork, /*salt=*/1)};
    ASSERT_TRUE(branch);
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x44), {}, branch, /*salt=*/1));
    node.SyncNotifications();
    ASSERT_EQ(node.Tip()->nHeight, 112);

    EXPECT_TRUE(Record(coinbase).isAbandoned());
    // The node puts the payment back into its pool.
    EXPECT_TRUE(Record(payment).InMempool());
    EXPECT_EQ(LastHeight(), 112);
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetLastBlockHash()), node.Tip()->GetBlockHash());
    // The disconnection stored the fork point; the new blocks touch nothing.
    EXPECT_EQ(StoredBestHeight(), 110);
}

TEST_F(ChainEventsTest, MempoolConflictsComeAndGo)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef spend{Pay(coins[2], mine)};
    const CTransactionRef child{PayUnsigned({spend->GetHash(), 0}, mine, COIN / 2)};
    const CTransactionRef unrelated{Pay(coins[3], mine)};
    for (const CTransactionRef& tx : {spend, child, unrelated}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);

    const CTransactionRef rival{Pay(coins[2], WalletTestForeignScript(0x55))};
    ASSERT_TRUE(node.AddToMempool(rival));
    node.SyncNotifications();
    EXPECT_EQ(MempoolConflicts(spend), std::set<Txid>{rival->GetHash()});
    EXPECT_EQ(MempoolConflicts(child), std::set<Txid>{rival->GetHash()});
    EXPECT_TRUE(MempoolConflicts(unrelated).empty());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetWalletTx(rival->GetHash())), nullptr);
    EXPECT_FALSE(WITH_LOCK(wallet->cs_wallet, return wallet->IsSpent(coins[2].outpoint)));

    // Mined, it leaves the pool (and every conflict set) and conflicts them by its block instead.
    ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(0x55)));
    node.SyncNotifications();
    ASSERT_EQ(node.ReadBlock(*node.Tip()).vtx.size(), 2u);
    for (const CTransactionRef& tx : {spend, child}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        EXPECT_TRUE(MempoolConflicts(tx).empty());
        EXPECT_TRUE(Record(tx).isBlockConflicted());
    }
}

TEST_F(ChainEventsTest, AConflictBackInTheMempoolCountsAsSoonAsItsBlockIsGone)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef spend{Pay(coins[4], mine)};
    const CTransactionRef child{PayUnsigned({spend->GetHash(), 0}, mine, COIN / 2)};
    for (const CTransactionRef& tx : {spend, child}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);
    const CTransactionRef rival{Pay(coins[4], WalletTestForeignScript(0x66))};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x66), {rival}));
    node.SyncNotifications();
    ASSERT_TRUE(Record(spend).isBlockConflicted());

    // The node takes the block out and puts the rival back into its pool; the wallet hears of the
    // block first, by hand here, while the rival's own notification would still be queued.
    CBlock block;
    const interfaces::BlockInfo info{Info(node.Tip()->nHeight, block)};
    wallet->DetachChainNotifications();
    node.SyncNotifications();
    InvalidateBlockByHash(*node.Context().chainman, node.Tip()->GetBlockHash());
    ASSERT_TRUE(node.Chain().isInMempool(rival->GetHash()));
    wallet->blockDisconnected(info);
    for (const CTransactionRef& tx : {spend, child}) {
        SCOPED_TRACE(tx->GetHash().GetHex());
        EXPECT_TRUE(Record(tx).isInactive());
        EXPECT_EQ(MempoolConflicts(tx), std::set<Txid>{rival->GetHash()});
    }
    // That notification then changes nothing, and the rival's removal takes it out again.
    wallet->transactionAddedToMempool(rival);
    EXPECT_EQ(MempoolConflicts(child), std::set<Txid>{rival->GetHash()});
    wallet->transactionRemovedFromMempool(rival, MemPoolRemovalReason::Block);
    for (const CTransactionRef& tx : {spend, child}) EXPECT_TRUE(MempoolConflicts(tx).empty());
}

// Until the node's start-up load of its mempool file has ended, what the wallet abandons (the payment
// and its descendants in the wallet) is withdrawn from that load, and so is what the wallet had
// abandoned when it is attached. A payment the pool holds already, its event not yet handled (the load
// took it just before), is not abandoned. Once the load has ended the node is asked nothing.
TEST_F(ChainEventsTest, AbandonWithdrawsFromTheStartUpMempoolLoad)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef payment{Pay(coins[5], mine)};
    const CTransactionRef child{PayUnsigned({payment->GetHash(), 0}, mine, COIN / 2)};
    const CTransactionRef unrelated{Pay(coins[6], mine)};
    const CTransactionRef taken{Pay(coins[7], mine)};
    const CTransactionRef abandoned_before{Pay(coins[8], mine)};
    for (const CTransactionRef& tx : {payment, child, unrelated, taken}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);
    ASSERT_NE(wallet->AddToWallet(abandoned_before, TxStateInactive{/*abandoned=*/true}), nullptr);
    const auto withdrawn{[&](const CTransactionRef& tx) {
        LOCK(::cs_main);
        return node.Context().mempool->IsWithdrawnFromLoad(tx->GetHash());
    }};

    ASSERT_TRUE(wallet->AbandonTransaction(payment->GetHash()));
    EXPECT_TRUE(Record(child).isAbandoned());
    for (const CTransactionRef& tx : {payment, child}) EXPECT_TRUE(withdrawn(tx));
    for (const CTransactionRef& tx : {unrelated, taken, abandoned_before}) EXPECT_FALSE(withdrawn(tx));

    wallet->DetachChainNotifications();
    ASSERT_TRUE(node.AddToMempool(taken));
    EXPECT_FALSE(wallet->AbandonTransaction(taken->GetHash()));
    EXPECT_FALSE(Record(taken).isAbandoned());
    EXPECT_FALSE(withdrawn(taken));

    // Attached again, as at a start: the records abandoned already are withdrawn.
    node.SyncNotifications();
    Attach();
    EXPECT_TRUE(withdrawn(abandoned_before));
    EXPECT_FALSE(withdrawn(unrelated));

    node.Context().mempool->SetLoadFinished(/*finished=*/true);
    ASSERT_TRUE(wallet->AbandonTransaction(unrelated->GetHash()));
    EXPECT_FALSE(withdrawn(unrelated));
}

TEST_F(ChainEventsTest, RemovalFromTheMempoolByReason)
{
    using namespace wallet_chain_tests;
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(110, node.At(110)->GetBlockHash()));
    struct Case {
        std::string name;
        MemPoolRemovalReason reason;
        bool stored_anew;
    };
    const std::vector<Case> cases{
        {"expiry", MemPoolRemovalReason::Expiry, false},
        {"size limit", MemPoolRemovalReason::SizeLimit, false},
        {"replaced", MemPoolRemovalReason::Replaced, false},
        {"conflict with a block", MemPoolRemovalReason::Conflict, true},
    };
    size_t coin{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded as in the pool, which the node no longer holds it in.
        const CTransactionRef tx{Pay(coins[coin++], mine)};
        ASSERT_NE(wallet->AddToWallet(tx, TxStateInMempool{}), nullptr);
        LogCapture log;
        wallet->transactionRemovedFromMempool(tx, c.reason);
        EXPECT_TRUE(Record(tx).isInactive());
        EXPECT_FALSE(Record(tx).isAbandoned());
        // Only a stored update logs and runs the notify commands.
        EXPECT_EQ(log.Contains("AddToWallet " + tx->GetHash().GetHex()), c.stored_anew);
    }
}

namespace wallet_chain_tests {
namespace {

/** Attaching and rescanning: a second wallet over the same keys stands for one loaded again later. */
class RescanTest : public ChainEventsTest
{
protected:
    /** A wallet of the same keys that has not seen the chain; its last processed block is the tip. */
    std::shared_ptr<CWallet> Twin(const std::string& name)
    {
        std::shared_ptr<CWallet> twin{dir.MakeWallet(name, &node.Chain())};
        WalletTestManagers twin_managers{*twin};
        twin_managers.Add(OutputType::BECH32, WalletTestRootKey(1));
        twin->m_birth_time = 0;
        const CBlockIndex* tip{node.Tip()};
        WITH_LOCK(twin->cs_wallet, twin->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash()));
        return twin;
    }
    /** Drops the wallet object and loads a new one from its store through the load driver. */
    void Reload()
    {
        wallet->DetachChainNotifications();
        node.SyncNotifications();
        const std::string name{wallet->GetName()};
        wallet.reset();
        std::unique_ptr<wallet::WalletDatabase> db{dir.OpenDatabase(name)};
        ASSERT_TRUE(db);
        wallet = std::make_shared<CWallet>(&node.Chain(), name, std::move(db));
        ASSERT_EQ(wallet::WalletBatch{wallet->GetDatabase()}.LoadWallet(wallet.get()), wallet::DBErrors::LOAD_OK);
    }
    /** Takes the block out of the chain; with reload, the wallet is not attached meanwhile and is
     *  loaded from its store and attached once the block is out (callers check HasFatalFailure). */
    void InvalidateMaybeReloading(const uint256& hash, bool reload)
    {
        if (reload) {
            wallet->DetachChainNotifications();
            node.SyncNotifications();
        }
        InvalidateBlockByHash(*node.Context().chainman, hash);
        node.SyncNotifications();
        if (reload) {
            Reload();
            if (HasFatalFailure()) return;
            Attach();
        }
    }
    static bool Has(CWallet& w, const CTransactionRef& tx) { return WITH_LOCK(w.cs_wallet, return w.GetWalletTx(tx->GetHash()) != nullptr); }
    CWallet::ScanResult Scan(CWallet& w, int from_height, wallet::WalletRescanReserver& reserver, bool save_progress = false)
    {
        return w.ScanForWalletTransactions(node.At(from_height)->GetBlockHash(), from_height, std::nullopt, reserver, /*update=*/true, save_progress);
    }
    /** The script at index of the wallet's bech32 range. */
    CScript ScriptAt(int32_t index)
    {
        const auto scripts{bech32.GetScriptPubKeys(index)};
        for (const CScript& script : scripts) {
            if (bech32.GetScriptPubKeys(index + 1).count(script) == 0) return script;
        }
        ADD_FAILURE() << "no script at " << index;
        return {};
    }
};

} // namespace
} // namespace wallet_chain_tests

using wallet_chain_tests::RescanTest;

TEST_F(RescanTest, AttachAtTheStoredTipRescansNothing)
{
    using namespace wallet_chain_tests;
    Attach();
    wallet->DetachChainNotifications();
    LogCapture log;
    Attach();
    EXPECT_FALSE(log.Contains("Rescanning"));
    EXPECT_EQ(LastHeight(), 110);
}

TEST_F(RescanTest, AttachRescansWhatTheWalletMissed)
{
    using namespace wallet_chain_tests;
    Attach();
    wallet->DetachChainNotifications();
    // 50 blocks arrive while the wallet is away: a payment in the first and last, our coinbase in one.
    const CTransactionRef first{Pay(coins[0], mine)};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {first}));
    ASSERT_TRUE(node.Mine(20, WalletTestForeignScript(0x22)));
    ASSERT_TRUE(node.Mine(1, mine));
    const CTransactionRef coinbase{node.ReadBlock(*node.Tip()).vtx[0]};
    ASSERT_TRUE(node.Mine(27, WalletTestForeignScript(0x22)));
    const CTransactionRef last{Pay(coins[1], mine)};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {last}));
    ASSERT_EQ(node.Tip()->nHeight, 160);
    node.SyncNotifications();

    LogCapture log;
    Attach();
    EXPECT_TRUE(log.Contains("[w] Rescanning last 50 blocks (from block 110)..."));
    EXPECT_TRUE(log.Contains("[w] Rescan started from block " + node.At(110)->GetBlockHash().ToString() + "... (slow variant inspecting all blocks)"));
    for (const CTransactionRef& tx : {first, coinbase, last}) EXPECT_TRUE(Record(tx).isConfirmed());
    EXPECT_EQ(LastHeight(), 160);
    EXPECT_EQ(StoredBestHeight(), 160);
}

TEST_F(RescanTest, AttachRefusals)
{
    using namespace wallet_chain_tests;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // A best block stored on another chain: its locator ends with another genesis block.
    ASSERT_TRUE(wallet::WalletBatch{wallet->GetDatabase()}.WriteBestBlock(CBlockLocator{{uint256{7}, uint256{9}}}));
    EXPECT_FALSE(CWallet::AttachChain(wallet, node.Chain(), false, error, warnings));
    EXPECT_EQ(error.original, "Wallet files should not be reused across chains. Restart tarnwickd with -walletcrosschain to override.");
    {
        ForcedSettings forced;
        forced.Force("-walletcrosschain", true);
        error = {};
        EXPECT_TRUE(CWallet::AttachChain(wallet, node.Chain(), false, error, warnings)) << error.original;
        EXPECT_EQ(LastHeight(), 110);
    }
    wallet->DetachChainNotifications();

    // A rescan already running for the wallet.
    ASSERT_TRUE(node.Mine(3, WalletTestForeignScript(0x22)));
    node.SyncNotifications();
    wallet::WalletRescanReserver held{*wallet};
    ASSERT_TRUE(held.reserve(/*with_passphrase=*/true));
    error = {};
    EXPECT_FALSE(CWallet::AttachChain(wallet, node.Chain(), false, error, warnings));
    EXPECT_EQ(error.original, "Failed to acquire rescan reserver during wallet initialization");
    EXPECT_TRUE(held.isReserved());
    EXPECT_TRUE(wallet->m_scanning_with_passphrase);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(RescanTest, AttachAfterLoadingFromTheStore)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef first{Pay(coins[0], mine)};
    const CTransactionRef last{Pay(coins[1], mine)};
    // Steps in order over the one store; each reloads the wallet from it before attaching.
    struct Case {
        std::string name;
        //! What happens while the wallet is away.
        std::function<void()> away;
        //! The line logged when attaching ("" for none) and the refusal text ("" for success).
        std::string rescan_line;
        std::string error;
        //! The payments found, and the height of the best block stored after attaching (none: the
        //! refused wallet keeps the other chain's).
        std::vector<CTransactionRef> found;
        std::optional<int> best_height;
    };
    const std::vector<Case> cases{
        {"best block stored at the tip", [] {}, "", "", {}, 110},
        {"50 blocks behind with payments", [&] {
             ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {first}));
             ASSERT_TRUE(node.Mine(48, WalletTestForeignScript(0x22)));
             ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {last}));
         }, "[w] Rescanning last 50 blocks (from block 110)...", "", {first, last}, 160},
        {"best block stored on another chain", [&] {
             // Its locator ends with another genesis block.
             ASSERT_TRUE(wallet::WalletBatch{wallet->GetDatabase()}.WriteBestBlock(CBlockLocator{{uint256{7}, uint256{9}}}));
         }, "", "Wallet files should not be reused across chains. Restart tarnwickd with -walletcrosschain to override.", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet->DetachChainNotifications();
        c.away();
        Reload();
        if (HasFatalFailure()) return;
        LogCapture log;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/false, error, warnings), c.error.empty());
        EXPECT_EQ(error.original, c.error);
        if (c.rescan_line.empty()) {
            EXPECT_FALSE(log.Contains("Rescanning"));
        } else {
            EXPECT_TRUE(log.Contains(c.rescan_line));
        }
        for (const CTransactionRef& tx : c.found) EXPECT_TRUE(Has(*wallet, tx) && Record(tx).isConfirmed());
        if (c.error.empty()) {
            EXPECT_EQ(LastHeight(), node.Tip()->nHeight);
        }
        EXPECT_EQ(StoredBestHeight(), c.best_height);
    }
}

TEST_F(RescanTest, AttachFindsBlocksConnectedAfterTheLoadCheckedItsRecords)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef payment{Pay(coins[0], mine)};
    ASSERT_TRUE(node.Mine(2, WalletTestForeignScript(0x22)));
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {payment}));
    node.SyncNotifications();
    ASSERT_TRUE(Record(payment).isConfirmed());
    ASSERT_EQ(StoredBestHeight(), 113);

    // A node restarted below its stored blocks: the wallet loads while the chain ends at 110 ...
    wallet->DetachChainNotifications();
    node.SyncNotifications();
    const uint256 first_stored{node.At(111)->GetBlockHash()};
    InvalidateBlockByHash(*node.Context().chainman, first_stored);
    ASSERT_EQ(node.Tip()->nHeight, 110);
    Reload();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Record(payment).isInactive());
    // ... and the node connects them again before the wallet attaches.
    ReconsiderBlockByHash(*node.Context().chainman, first_stored);
    node.SyncNotifications();
    ASSERT_EQ(node.Tip()->nHeight, 113);

    LogCapture log;
    Attach();
    EXPECT_TRUE(log.Contains("[w] Rescanning last 3 blocks (from block 110)..."));
    ASSERT_TRUE(Record(payment).isConfirmed());
    EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, return wallet->GetTxDepthInMainChain(Record(payment))), 1);
    EXPECT_EQ(LastHeight(), 113);

    // Attached once, a later attach goes by the stored best block alone.
    wallet->DetachChainNotifications();
    LogCapture again;
    Attach();
    EXPECT_FALSE(again.Contains("Rescanning"));
}

TEST_F(RescanTest, CoinbaseBackInTheChainRevivesWhatWasAbandonedWithIt)
{
    using namespace wallet_chain_tests;
    struct Case {
        std::string name;
        //! Loaded again while the coinbase's block is out of the chain, rather than following it attached.
        bool load_while_behind;
    };
    const std::vector<Case> cases{
        {"block disconnected and connected again while attached", false},
        {"wallet loaded while the node is below its stored blocks", true},
    };
    Attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlockIndex* block{node.MineBlock(mine, {})};
        ASSERT_TRUE(block);
        node.SyncNotifications();
        const uint256 hash{block->GetBlockHash()};
        const CTransactionRef coinbase{node.ReadBlock(*block).vtx[0]};
        ASSERT_TRUE(Record(coinbase).isConfirmed());
        // Committed sends of the immature coinbase, waiting for the resubmission passes.
        const CTransactionRef spend{PayUnsigned({coinbase->GetHash(), 0}, mine, COIN)};
        const CTransactionRef child{PayUnsigned({spend->GetHash(), 0}, mine, COIN / 2)};
        for (const CTransactionRef& tx : {spend, child}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);

        InvalidateMaybeReloading(hash, c.load_while_behind);
        if (HasFatalFailure()) return;
        for (const CTransactionRef& tx : {coinbase, spend, child}) ASSERT_TRUE(Record(tx).isAbandoned());

        ReconsiderBlockByHash(*node.Context().chainman, hash);
        node.SyncNotifications();
        ASSERT_EQ(node.Tip()->GetBlockHash(), hash);
        EXPECT_TRUE(Record(coinbase).isConfirmed());
        // Eligible again for broadcasting, in memory and in the store.
        for (const CTransactionRef& tx : {spend, child}) EXPECT_TRUE(Record(tx).isUnconfirmed()) << tx->GetHash().GetHex();
        Reload();
        if (HasFatalFailure()) return;
        Attach();
        for (const CTransactionRef& tx : {spend, child}) EXPECT_TRUE(Record(tx).isUnconfirmed()) << tx->GetHash().GetHex();
    }
}

TEST_F(RescanTest, OneReservationPerWallet)
{
    using namespace wallet_chain_tests;
    {
        wallet::WalletRescanReserver first{*wallet};
        EXPECT_FALSE(first.isReserved());
        ASSERT_TRUE(first.reserve());
        wallet::WalletRescanReserver second{*wallet};
        EXPECT_FALSE(second.reserve(/*with_passphrase=*/true));
        EXPECT_FALSE(second.isReserved());
        EXPECT_TRUE(first.isReserved());
        EXPECT_TRUE(wallet->m_scanning);
        EXPECT_FALSE(wallet->m_scanning_with_passphrase);
    }
    // Released: a new reserver takes it at once.
    EXPECT_FALSE(wallet->m_scanning);
    wallet::WalletRescanReserver third{*wallet};
    EXPECT_TRUE(third.reserve());
}

TEST_F(RescanTest, ProgressReports)
{
    using namespace wallet_chain_tests;
    ASSERT_TRUE(node.Mine(1000, WalletTestForeignScript(0x22)));
    // Progress grows with the transaction count: one per block here, out of an estimated 2000.
    node.SetTxCountEstimate({.nTimestamp = node.Tip()->GetBlockTime(), .nChainTxCount = 2000, .dTxPerSecond = 0});
    std::shared_ptr<CWallet> twin{Twin("twin")};
    std::vector<int> reports;
    boost::signals2::scoped_connection connection{twin->ShowProgress.connect([&](const std::string& title, int percent) {
        EXPECT_EQ(title, "[twin] " + _("Rescanning…").translated);
        reports.push_back(percent);
    })};
    wallet::WalletRescanReserver reserver{*twin};
    ASSERT_TRUE(reserver.reserve());

    // An empty range: the start is the tip.
    EXPECT_EQ(Scan(*twin, 1110, reserver).status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(reports, (std::vector<int>{0, 100}));
    EXPECT_EQ(twin->m_scanning_progress, 0.0);

    reports.clear();
    const CWallet::ScanResult result{Scan(*twin, 110, reserver)};
    EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
    EXPECT_EQ(result.last_scanned_height, 1110);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
    // One report at each height that is a multiple of 100 after the start, within 1..99, not falling.
    const std::vector<int> middle(reports.begin() + 1, reports.end() - 1);
    EXPECT_EQ(middle.size(), 10u);
    EXPECT_TRUE(std::is_sorted(middle.begin(), middle.end()));
    EXPECT_TRUE(std::all_of(middle.begin(), middle.end(), [](int p) { return p >= 1 && p <= 99; }));
}

TEST_F(RescanTest, InjectedClockLogsAndSavesProgress)
{
    using namespace wallet_chain_tests;
    ASSERT_TRUE(node.Mine(5, WalletTestForeignScript(0x22)));
    std::shared_ptr<CWallet> twin{Twin("twin")};
    wallet::WalletRescanReserver reserver{*twin};
    ASSERT_TRUE(reserver.reserve());
    // Each reading is 31 s after the previous one: every second block passes the minute.
    SteadyClock::time_point fake{};
    reserver.setNow([&fake] { return fake += std::chrono::seconds{31}; });
    LogCapture log;
    ASSERT_EQ(Scan(*twin, 105, reserver, /*save_progress=*/true).status, CWallet::ScanResult::SUCCESS);
    EXPECT_TRUE(log.Contains("[twin] Still rescanning. At block 106. Progress="));
    EXPECT_TRUE(log.Contains("[twin] Saving scan progress 106."));
    EXPECT_FALSE(log.Contains("Saving scan progress 105."));
    // The last save names the block it saved.
    int last_saved{0};
    for (const std::string& line : log.lines) {
        const auto at{line.find("Saving scan progress ")};
        if (at != std::string::npos) last_saved = std::stoi(line.substr(at + 21));
    }
    ASSERT_GT(last_saved, 105);
    CBlockLocator locator;
    ASSERT_TRUE(wallet::WalletBatch{twin->GetDatabase()}.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), node.At(last_saved)->GetBlockHash());

    // Without save_progress nothing is stored.
    log.lines.clear();
    ASSERT_EQ(Scan(*twin, 105, reserver, /*save_progress=*/false).status, CWallet::ScanResult::SUCCESS);
    EXPECT_TRUE(log.Contains("Still rescanning"));
    EXPECT_FALSE(log.Contains("Saving scan progress"));
}

TEST_F(RescanTest, AbortAndShutdownStopAtABlockKeepingWhatWasFound)
{
    using namespace wallet_chain_tests;
    const CTransactionRef early{Pay(coins[0], mine)};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {early}));
    ASSERT_TRUE(node.Mine(400, WalletTestForeignScript(0x22)));
    struct Case {
        std::string name;
        bool shutdown;
        std::string line;
    };
    const std::vector<Case> cases{
        {"abort request", false, "Rescan aborted at block 301. Progress="},
        {"shutdown request", true, "Rescan interrupted by shutdown request at block 301. Progress="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CWallet> twin{Twin("twin" + std::string{c.shutdown ? "s" : "a"})};
        wallet::WalletRescanReserver reserver{*twin};
        ASSERT_TRUE(reserver.reserve());
        // The scan reads the clock once when it starts and once per block: at block 300 it waits until
        // another thread has asked it to stop.
        std::promise<void> asked;
        std::thread stopper;
        int readings{0};
        reserver.setNow([&] {
            if (++readings == 2 + 300 - 100) {
                stopper = std::thread{[&] {
                    if (c.shutdown) {
                        (void)(*node.Context().shutdown_signal)();
                    } else {
                        twin->m_abort_rescan = true;
                    }
                    asked.set_value();
                }};
                asked.get_future().wait();
            }
            return SteadyClock::time_point{};
        });
        LogCapture log;
        const CWallet::ScanResult result{Scan(*twin, 100, reserver)};
        stopper.join();
        if (c.shutdown) {
            ASSERT_TRUE(node.Context().shutdown_signal->Reset());
        }
        EXPECT_EQ(result.status, CWallet::ScanResult::USER_ABORT);
        EXPECT_TRUE(log.Contains(c.line)) << log.Text();
        // Block 300 was finished; the stop is seen before the next one.
        EXPECT_EQ(result.last_scanned_height, 300);
        EXPECT_TRUE(Has(*twin, early));
    }
}

namespace wallet_chain_tests {
namespace {

/** A basic block filter index over the node, kept under a data directory of its own while it lives. */
class FilterIndexGuard
{
public:
    explicit FilterIndexGuard(WalletTestNode& node)
    {
        m_forced.Force("-datadir", fs::PathToString(m_datadir.path()));
        g_args_manager.ResetPathCache();
        node::NodeContext& context{node.Context()};
        EXPECT_TRUE(InitBlockFilterIndex([&context] { return interfaces::CreateChainInterface(context); }, BlockFilterType::BASIC,
                                         1 << 20, /*f_memory=*/true));
        BlockFilterIndex& index{*Assert(GetBlockFilterIndex(BlockFilterType::BASIC))};
        EXPECT_TRUE(index.Init());
        EXPECT_TRUE(index.StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (!index.GetSummary().synced && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
    }
    ~FilterIndexGuard() { Stop(); }
    void Stop()
    {
        if (BlockFilterIndex* index{GetBlockFilterIndex(BlockFilterType::BASIC)}) index->Stop();
        DestroyAllBlockFilterIndexes();
        m_forced.Clear();
        g_args_manager.ResetPathCache();
    }

private:
    ::TempDir m_datadir{"tw_wallet_chain_filters"};
    ForcedSettings m_forced;
};

} // namespace
} // namespace wallet_chain_tests

TEST_F(RescanTest, BlockFiltersSkipBlocksThatCannotConcernTheWallet)
{
    using namespace wallet_chain_tests;
    // Block 111 pays the last address of the range of three; the twin derives more only then, so the
    // payment to index 5 in block 112 is found only when the scan adds the new scripts to its filter set.
    WITH_LOCK(wallet->cs_wallet, ASSERT_TRUE(bech32.TopUp(6)));
    const CTransactionRef to_last{Pay(coins[0], ScriptAt(2))};
    const CTransactionRef to_derived{Pay(coins[1], ScriptAt(5))};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {to_last}));
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {to_derived}));
    ASSERT_TRUE(node.Mine(5, WalletTestForeignScript(0x22)));
    const uint256 tip{node.Tip()->GetBlockHash()};
    node.SyncNotifications();
    FilterIndexGuard filters{node};

    {
        std::shared_ptr<CWallet> twin{Twin("fast")};
        wallet::WalletRescanReserver reserver{*twin};
        ASSERT_TRUE(reserver.reserve());
        LogCapture log;
        const CWallet::ScanResult result{Scan(*twin, 0, reserver)};
        EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
        EXPECT_EQ(result.last_scanned_height, 117);
        EXPECT_EQ(result.last_scanned_block, tip);
        EXPECT_TRUE(log.Contains("(fast variant using block filters)"));
        EXPECT_TRUE(Has(*twin, to_last));
        EXPECT_TRUE(Has(*twin, to_derived));
    }

    // With the block data gone, a scan that reads a block fails at it; one that reads none succeeds.
    const fs::path block_file{node.Context().chainman->m_blockman.BlockFileSeq().FileName(FlatFilePos{0, 0})};
    fs::resize_file(block_file, 8);
    {
        std::shared_ptr<CWallet> twin{Twin("unmatched")};
        wallet::WalletRescanReserver reserver{*twin};
        ASSERT_TRUE(reserver.reserve());
        const CWallet::ScanResult result{Scan(*twin, 113, reserver)};
        EXPECT_EQ(result.status, CWallet::ScanResult::SUCCESS);
        EXPECT_EQ(result.last_scanned_block, tip);
        EXPECT_EQ(result.last_scanned_height, 117);
        EXPECT_TRUE(result.last_failed_block.IsNull());
    }

    // Without the index every block is read; each unreadable one fails and the scan goes on to the tip.
    filters.Stop();
    std::shared_ptr<CWallet> twin{Twin("slow")};
    wallet::WalletRescanReserver reserver{*twin};
    ASSERT_TRUE(reserver.reserve());
    LogCapture log;
    const CWallet::ScanResult result{Scan(*twin, 113, reserver)};
    EXPECT_EQ(result.status, CWallet::ScanResult::FAILURE);
    EXPECT_EQ(result.last_failed_block, tip);
    EXPECT_EQ(result.last_scanned_height, std::nullopt);
    EXPECT_TRUE(log.Contains("(slow variant inspecting all blocks)"));

    // From a time: the failed block's greatest chain time plus the margin and one; a time after every
    // block scans nothing.
    // Block 111 is the first whose greatest chain time reaches its own time (the earlier blocks are older).
    const int64_t from_111{node.At(111)->GetBlockTime() + wallet::RESCAN_TIME_MARGIN};
    EXPECT_EQ(twin->RescanFromTime(from_111, reserver, /*update=*/true), int64_t{node.Tip()->nMaxChainTime} + wallet::RESCAN_TIME_MARGIN + 1);
    EXPECT_TRUE(log.Contains("[slow] RescanFromTime: Rescanning last 7 blocks")) << log.Text();
    const int64_t later{node.Tip()->nMaxChainTime + wallet::RESCAN_TIME_MARGIN + 1000};
    EXPECT_EQ(twin->RescanFromTime(later, reserver, /*update=*/true), later);
    EXPECT_TRUE(log.Contains("[slow] RescanFromTime: Rescanning last 0 blocks"));
}

namespace wallet_chain_tests {
namespace {

/** A wallet with one bech32 receive manager and no birth limit over a store in dir. */
std::shared_ptr<CWallet> BareWallet(WalletTestDir& dir, const std::string& name, interfaces::Chain& chain)
{
    std::shared_ptr<CWallet> made{dir.MakeWallet(name, &chain)};
    WalletTestManagers managers{*made};
    managers.Add(OutputType::BECH32, WalletTestRootKey(1));
    made->m_birth_time = 0;
    return made;
}

} // namespace
} // namespace wallet_chain_tests

TEST(WalletAttach, PrunedBlocksBelowTheWalletAreRefused)
{
    using namespace wallet_chain_tests;
    SigningContextGuard signing;
    WalletTestNode node{0, {.prune = true}};
    // Small blocks: a few hundred fill one small block file; the last 288 blocks are always kept.
    ASSERT_TRUE(node.Mine(700, WalletTestForeignScript(0x22)));
    node.PruneUpTo(350);
    ASSERT_TRUE(node.Chain().havePruned());
    ASSERT_FALSE(node.Chain().hasBlockDataAt(100));
    ASSERT_TRUE(node.Chain().hasBlockDataAt(600));
    WalletTestDir dir;

    struct Case {
        std::string name;
        int stored_height;
        std::string error;
    };
    const std::vector<Case> cases{
        {"last synchronised below the pruned blocks", 100,
         "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of a pruned node)"},
        {"last synchronised above them", 600, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<CWallet> wallet{BareWallet(dir, "w" + std::to_string(c.stored_height), node.Chain())};
        ASSERT_TRUE(wallet::WalletBatch{wallet->GetDatabase()}.WriteBestBlock(node.Chain().blockLocator(node.At(c.stored_height)->GetBlockHash())));
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        EXPECT_EQ(CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/false, error, warnings), c.error.empty());
        EXPECT_EQ(error.original, c.error);
        wallet->DetachChainNotifications();
    }
}

TEST(WalletAttach, EmptyChainLeavesNoLastBlock)
{
    using namespace wallet_chain_tests;
    SigningContextGuard signing;
    WalletTestNode node{0, {.empty_chain = true}};
    ASSERT_EQ(node.Chain().tipHeight(), std::nullopt);
    WalletTestDir dir;
    std::shared_ptr<CWallet> wallet{BareWallet(dir, "w", node.Chain())};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    LogCapture log;
    ASSERT_TRUE(CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/true, error, warnings)) << error.original;
    EXPECT_FALSE(log.Contains("Rescanning"));
    // Nothing processed: there is no best block to store.
    WITH_LOCK(wallet->cs_wallet, wallet->WriteBestBlock());
    CBlockLocator locator;
    EXPECT_FALSE(wallet::WalletBatch{wallet->GetDatabase()}.ReadBestBlock(locator));
    wallet->DetachChainNotifications();
}

namespace wallet_chain_tests {
namespace {

//! The chain the kill test attaches over: every hundredth block (at 50, 150, ...) pays the wallet.
constexpr int KILL_CHAIN_BLOCKS{2000};
constexpr uint32_t KILL_CHILD_READY{1};

bool PaysWallet(int height) { return height % 100 == 50; }

/** Mines the same blocks in every process: the test miner's blocks depend on their parent only. */
void BuildPaidChain(WalletTestNode& node, const CScript& mine)
{
    for (int height = node.Tip()->nHeight + 1; height <= KILL_CHAIN_BLOCKS; ++height) {
        Assert(node.MineBlock(PaysWallet(height) ? mine : WalletTestForeignScript(0x22), {}));
    }
}

/** The wallet of the kill test over the store at path (created when create), before attaching. */
std::shared_ptr<CWallet> OpenKillWallet(const fs::path& path, interfaces::Chain& chain, bool create)
{
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(path, create, error)};
    if (!db) return nullptr;
    auto made{std::make_shared<CWallet>(&chain, "w", std::move(db))};
    // The key is taken into memory only, so that the same manager can be set up again over the store
    // a killed child left (its key record exists already).
    WalletTestManagers flags{*made};
    const CExtKey root{WalletTestRootKey(1)};
    auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
        *made, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, /*internal=*/false), 3)};
    if (!spkm->LoadKey(root.key.GetPubKey().GetID(), root.key)) return nullptr;
    wallet::DescriptorScriptPubKeyMan& added{*spkm};
    LOCK(made->cs_wallet);
    const uint256 id{spkm->GetID()};
    made->StoreScriptPubKeyMan(id, std::move(spkm));
    made->AddActiveScriptPubKeyMan(id, OutputType::BECH32, /*internal=*/false);
    if (!added.TopUp()) return nullptr;
    made->m_birth_time = 0;
    return made;
}

CScript KillWalletScript(CWallet& w)
{
    LOCK(w.cs_wallet);
    const auto* spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w.GetScriptPubKeyMan(OutputType::BECH32, /*internal=*/false))};
    return WalletTestManagers::AnyScript(*Assert(spkm));
}

/**
 * The child: builds the chain, makes the wallet at args[0], reports KILL_CHILD_READY and attaches it.
 * Every payment found moves the mocked steady clock past the save interval, so the next block saves
 * the scan's progress; a saved height is reported once a later line is logged, which the scan does
 * only after the save's write has returned.
 */
void AttachChild(const std::vector<std::string>& args, const ChildReport& report)
{
    SigningContextGuard signing;
    WalletTestNode node;
    std::shared_ptr<CWallet> w{OpenKillWallet(fs::PathFromString(args.at(0)), node.Chain(), /*create=*/true)};
    if (!w) _exit(3);
    BuildPaidChain(node, KillWalletScript(*w));

    std::chrono::milliseconds mock{std::chrono::hours{1}};
    MockSteadyClock::SetMockTime(mock);
    boost::signals2::scoped_connection advance{w->NotifyTransactionChanged.connect([&mock](const Txid&, wallet::ChangeType) {
        mock += std::chrono::seconds{61};
        MockSteadyClock::SetMockTime(mock);
    })};
    std::optional<uint32_t> saved;
    VLog::Logger& logger{GetLogger()};
    logger.PushBackCallback([&saved, &report](const std::string& line) {
        if (saved) report(*std::exchange(saved, std::nullopt));
        const auto at{line.find("Saving scan progress ")};
        if (at != std::string::npos) saved = static_cast<uint32_t>(std::stoul(line.substr(at + 21)));
    });
    if (!logger.StartLogging()) _exit(4);
    report(KILL_CHILD_READY);
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    if (!CWallet::AttachChain(w, node.Chain(), /*rescan_required=*/false, error, warnings)) _exit(5);
    w->DetachChainNotifications();
    _exit(0);
}
const ChildPartRegistration g_attach_child{"wallet_chain_attach", &AttachChild};

} // namespace
} // namespace wallet_chain_tests

TEST(WalletAttach, KilledAttachResumesFromItsLastSavedBlock)
{
    using namespace wallet_chain_tests;
    SigningContextGuard signing;
    WalletTestNode node;
    // The parent's copy of the chain, for the resumed attach.
    ::TempDir probe_dir{"tw_wallet_chain_probe"};
    std::shared_ptr<CWallet> probe{OpenKillWallet(probe_dir / "w", node.Chain(), /*create=*/true)};
    ASSERT_TRUE(probe);
    BuildPaidChain(node, KillWalletScript(*probe));
    std::vector<Txid> paid;
    for (int height = 1; height <= KILL_CHAIN_BLOCKS; ++height) {
        if (PaysWallet(height)) paid.push_back(node.ReadBlock(*node.At(height)).vtx[0]->GetHash());
    }

    struct Case {
        std::string name;
        //! Kill once this many saves were reported (0: at a random moment after the child is ready).
        size_t saves;
        std::chrono::microseconds delay;
    };
    std::random_device random;
    const std::vector<Case> cases{
        {"at a random moment", 0, std::chrono::microseconds{random() % 400'000}},
        {"at another random moment", 0, std::chrono::microseconds{random() % 400'000}},
        {"right after a saved block", 3, std::chrono::microseconds{0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " (delay " + std::to_string(c.delay.count()) + " us)");
        ::TempDir wallets{"tw_wallet_chain_kill"};
        const fs::path path{wallets / "w"};
        size_t saves{0};
        const KilledChild killed{RunAndKillChildOnReport({.part = "wallet_chain_attach", .args = {fs::PathToString(path)}},
                                                         [&](uint32_t report) {
                                                             if (report != KILL_CHILD_READY) ++saves;
                                                             return c.saves == 0 ? report == KILL_CHILD_READY : saves >= c.saves;
                                                         },
                                                         c.delay)};
        uint32_t last_saved{0};
        for (uint32_t report : killed.reports) {
            if (report != KILL_CHILD_READY) last_saved = report;
        }
        if (c.saves > 0) {
            ASSERT_GT(last_saved, 0u);
        }

        std::shared_ptr<CWallet> resumed{OpenKillWallet(path, node.Chain(), /*create=*/false)};
        ASSERT_TRUE(resumed);
        CBlockLocator stored;
        const bool has_stored{wallet::WalletBatch{resumed->GetDatabase()}.ReadBestBlock(stored)};
        const int stored_height{has_stored ? node.Chain().findLocatorFork(stored).value_or(0) : 0};
        EXPECT_GE(stored_height, static_cast<int>(last_saved));

        LogCapture log;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_TRUE(CWallet::AttachChain(resumed, node.Chain(), /*rescan_required=*/false, error, warnings)) << error.original;
        resumed->DetachChainNotifications();
        if (stored_height < KILL_CHAIN_BLOCKS) {
            EXPECT_TRUE(log.Contains(strprintf("Rescanning last %i blocks (from block %i)...", KILL_CHAIN_BLOCKS - stored_height, stored_height)))
                << log.Text();
        }
        // As after an attach never killed: every payment stored, the tip stored as the best block.
        for (const Txid& txid : paid) EXPECT_TRUE(ReadWalletRecord(resumed->GetDatabase(), wallet::DBKeys::TX, txid)) << txid.GetHex();
        CBlockLocator after;
        ASSERT_TRUE(wallet::WalletBatch{resumed->GetDatabase()}.ReadBestBlock(after));
        EXPECT_EQ(after.vHave.front(), node.Tip()->GetBlockHash());
    }
    probe->DetachChainNotifications();
}

namespace wallet_chain_tests {
namespace {

/** Runs each validation callback at once, on the thread that raises it. */
class ImmediateRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

} // namespace
} // namespace wallet_chain_tests

TEST(WalletAttach, SnapshotChainWithoutTheOlderBlocksIsRefused)
{
    using namespace wallet_chain_tests;
    SigningContextGuard signing;
    SelectedChain selected{ChainType::REGTEST};
    ::TempDir dir{"tw_wallet_chain_snapshot"};
    SnapshotTestChain snapshot;
    // A snapshot at 110, blocks 111 to 115 downloaded above it; nothing below it has data yet.
    MakeSnapshotTestChain(dir.path(), 110, 115, RegtestNodeScript(0x53), snapshot);
    ASSERT_FALSE(HasFatalFailure());
    node::NodeContext context;
    context.chainman.reset(snapshot.node->chainman.get());
    context.args = &g_args_manager;
    context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateRunner>());
    std::unique_ptr<interfaces::Chain> chain{interfaces::CreateChainInterface(context)};
    ASSERT_TRUE(chain->hasAssumedValidChain());

    WalletTestDir wallets;
    std::shared_ptr<CWallet> wallet{BareWallet(wallets, "w", *chain)};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(CWallet::AttachChain(wallet, *chain, /*rescan_required=*/false, error, warnings));
    EXPECT_EQ(error.original,
              "Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support loading wallets "
              "while blocks are being downloaded out of order when using assumeutxo snapshots. Wallet should be able to load "
              "successfully after node sync reaches height 111");
    wallet->DetachChainNotifications();
    wallet.reset();
    chain.reset();
    context.validation_signals.reset();
    (void)context.chainman.release();
}

TEST(WalletChainstateRoles, SnapshotAndBackgroundBlocksInProcess)
{
    using namespace wallet_chain_tests;
    SigningContextGuard signing;
    SelectedChain selected{ChainType::REGTEST};
    ::TempDir dir{"tw_wallet_chain_roles"};
    node::NodeContext context;
    context.args = &g_args_manager;
    context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateRunner>());
    SnapshotTestChain snapshot;
    MakeSnapshotTestChain(dir.path(), 110, 115, RegtestNodeScript(0x53), snapshot, context.validation_signals.get());
    ASSERT_FALSE(HasFatalFailure());
    context.chainman.reset(snapshot.node->chainman.get());
    std::unique_ptr<interfaces::Chain> chain{interfaces::CreateChainInterface(context)};
    WalletTestDir wallets;
    std::shared_ptr<CWallet> wallet{BareWallet(wallets, "w", *chain)};
    const CBlockIndex* tip{WITH_LOCK(::cs_main, return snapshot.node->chainman->ActiveChain().Tip())};
    WITH_LOCK(wallet->cs_wallet, wallet->SetLastBlockProcessedInMem(115, tip->GetBlockHash()));
    std::unique_ptr<interfaces::Handler> handler{chain->handleNotifications(wallet)};
    const auto state{[&] { return WITH_LOCK(wallet->cs_wallet, return std::make_pair(wallet->m_background_validated_height, wallet->GetLastBlockHeight())); }};

    // A block on the snapshot chainstate: the marker leaves -1 for 0.
    const auto block{std::make_shared<const CBlock>(TestMineBlock(*tip, snapshot.node->params.GetConsensus(), RegtestNodeScript(0x54)))};
    ASSERT_TRUE(snapshot.node->chainman->ProcessNewBlock(block, true, true, nullptr));
    EXPECT_EQ(state(), std::make_pair(0, 116));
    // Blocks below the snapshot validated in the background move the marker, not the last block.
    for (int height = 1; height <= 50; ++height) ASSERT_TRUE(snapshot.Submit(height)) << height;
    EXPECT_EQ(state(), std::make_pair(50, 116));

    handler.reset();
    wallet.reset();
    chain.reset();
    (void)context.chainman.release();
    snapshot.node.reset();
    context.validation_signals.reset();
}

TEST_F(RescanTest, AttachStoppedBeforeItsFirstBlockFails)
{
    using namespace wallet_chain_tests;
    // A shutdown requested before the scan reads block 0 ends it with nothing scanned; storing the tip
    // then would skip every block.
    ASSERT_TRUE((*node.Context().shutdown_signal)());
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const bool attached{CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/true, error, warnings)};
    ASSERT_TRUE(node.Context().shutdown_signal->Reset());
    EXPECT_FALSE(attached);
    EXPECT_EQ(error.original, "Failed to rescan the wallet during initialization");
    CBlockLocator locator;
    EXPECT_FALSE(wallet::WalletBatch{wallet->GetDatabase()}.ReadBestBlock(locator));
}

TEST(WalletRemainingScan, WhatAScanLeavesOfWhatWasOwed)
{
    using wallet::ScanSpan;
    const std::optional<int> open;
    struct Case {
        std::string name;
        std::optional<ScanSpan> before;
        ScanSpan scan;
        //! The block the scan stopped at; none: it got to its end.
        std::optional<int> next_unscanned;
        std::optional<ScanSpan> left;
    };
    const std::vector<Case> cases{
        {"an open scan that got through", std::nullopt, {100, open}, std::nullopt, std::nullopt},
        {"an open scan stopped at 150", std::nullopt, {100, open}, 150, ScanSpan{150, open}},
        {"a range stopped at 150 owes only up to its stop", std::nullopt, {100, 200}, 150, ScanSpan{150, 200}},
        {"a range stopped before its first block", std::nullopt, {100, 200}, 100, ScanSpan{100, 200}},
        {"a range that got through", std::nullopt, {100, 200}, std::nullopt, std::nullopt},
        {"owed below an open scan stays, up to the scan's start", ScanSpan{50, open}, {100, open}, std::nullopt, ScanSpan{50, 99}},
        {"owed inside a range that got through: what lies above it stays", ScanSpan{150, open}, {100, 200}, std::nullopt, ScanSpan{201, open}},
        {"owed above a range stays whole", ScanSpan{300, open}, {100, 200}, std::nullopt, ScanSpan{300, open}},
        {"an owed range inside a range that got through", ScanSpan{120, 140}, {100, 200}, std::nullopt, std::nullopt},
        {"an owed range over the end of a range", ScanSpan{180, 250}, {100, 200}, std::nullopt, ScanSpan{201, 250}},
        {"two gaps become one span over both", ScanSpan{50, 60}, {100, open}, 150, ScanSpan{50, open}},
        {"the earliest start and the latest stop", ScanSpan{150, 260}, {100, 200}, 120, ScanSpan{120, 260}},
        {"an import owing its range before the scan, then stopped at once", ScanSpan{100, open}, {100, open}, 100, ScanSpan{100, open}},
        {"the same scan got through", ScanSpan{100, open}, {100, open}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wallet::RemainingScan(c.before, c.scan, c.next_unscanned), c.left);
    }
}

namespace wallet_chain_tests {
namespace {

/** The fixture's wallet with scans stopped at a chosen block, and the rescan it owes as it stands. */
class OwedRescanTest : public RescanTest
{
protected:
    /** Scans [from, to] (to the last processed block without to); stops after the block at last when
     *  given. The scan reads the clock once before its first block and once at the top of each. */
    CWallet::ScanResult ScanStoppingAfter(int from, std::optional<int> to, std::optional<int> last)
    {
        wallet::WalletRescanReserver reserver{*wallet};
        EXPECT_TRUE(reserver.reserve());
        int reads{0};
        reserver.setNow([&] {
            if (last && ++reads == 2 + *last - from) wallet->m_abort_rescan = true;
            return SteadyClock::time_point{};
        });
        return wallet->ScanForWalletTransactions(node.At(from)->GetBlockHash(), from, to, reserver, /*update=*/true, /*save_progress=*/false);
    }
    /** (first height, stop) still owed, none when nothing is; checks the store agrees. */
    std::optional<std::pair<int, std::optional<int>>> Owed()
    {
        LOCK(wallet->cs_wallet);
        const auto missing{wallet->GetIncompleteHistory()};
        EXPECT_EQ(ReadWalletRecord(wallet->GetDatabase(), wallet::DBKeys::RESCAN_FROM).has_value(), missing.has_value());
        if (!missing) return std::nullopt;
        EXPECT_EQ(missing->hash, node.At(missing->height)->GetBlockHash());
        return std::make_pair(missing->height, missing->stop_height);
    }
    void Forget(const std::vector<CTransactionRef>& txs)
    {
        std::vector<Txid> txids;
        for (const CTransactionRef& tx : txs) txids.push_back(tx->GetHash());
        ASSERT_TRUE(wallet->RemoveTxs(txids));
    }
};

} // namespace
} // namespace wallet_chain_tests

using wallet_chain_tests::OwedRescanTest;

TEST_F(OwedRescanTest, ScansOweWhatTheyLeaveAndPayBackWhatTheyCover)
{
    using namespace wallet_chain_tests;
    Attach();
    ASSERT_TRUE(node.Mine(90, WalletTestForeignScript(0x22)));
    node.SyncNotifications();
    using Owing = std::optional<std::pair<int, std::optional<int>>>;
    const std::optional<int> open;
    struct Step {
        std::string name;
        int from;
        std::optional<int> to;
        std::optional<int> stop_after;
        Owing owed;
    };
    const std::vector<Step> steps{
        {"a range stopped after 140 owes the rest of the range only", 120, 160, 140, std::make_pair(141, std::optional<int>{160})},
        {"a range below the owed one leaves it", 100, 130, std::nullopt, std::make_pair(141, std::optional<int>{160})},
        {"an open scan stopped above it: one span from the earliest start", 170, open, 180, std::make_pair(141, open)},
        {"a range from the owed start pays back up to its stop", 141, 190, std::nullopt, std::make_pair(191, open)},
        {"an open scan over the rest pays back everything", 150, open, std::nullopt, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ScanStoppingAfter(step.from, step.to, step.stop_after);
        EXPECT_EQ(Owed(), step.owed);
    }
}

TEST_F(OwedRescanTest, ProgressMovesTheOwedStartAsTheScanSavesIt)
{
    using namespace wallet_chain_tests;
    Attach();
    ASSERT_TRUE(node.Mine(10, WalletTestForeignScript(0x22)));
    node.SyncNotifications();
    std::vector<std::string> seen;
    wallet::SetRescanTestHook([&](wallet::RescanTestPoint point, int height) {
        if (point == wallet::RescanTestPoint::BLOCK_SCANNED || point == wallet::RescanTestPoint::STARTED) return;
        // What the store holds at each step, as a process killed there would leave it.
        const auto stored{ReadWalletRecordAs<wallet::PendingRescan>(wallet->GetDatabase(), wallet::DBKeys::RESCAN_FROM)};
        int stored_height{-1};
        if (stored) node.Chain().findBlock(stored->start.vHave.front(), interfaces::FoundBlock().height(stored_height));
        seen.push_back(strprintf("%d@%d:%d", static_cast<int>(point), height, stored_height));
    });
    wallet::WalletRescanReserver reserver{*wallet};
    ASSERT_TRUE(reserver.reserve());
    // Each reading is 61 s after the previous one: the progress is saved after every block.
    SteadyClock::time_point fake{};
    reserver.setNow([&fake] { return fake += std::chrono::seconds{61}; });
    ASSERT_EQ(Scan(*wallet, 117, reserver).status, CWallet::ScanResult::SUCCESS);
    wallet::SetRescanTestHook({});
    using P = wallet::RescanTestPoint;
    const auto step{[](P point, int height, int stored) { return strprintf("%d@%d:%d", static_cast<int>(point), height, stored); }};
    // Owed from 117 before the first block; one block on after each; erased once the scan got through.
    EXPECT_EQ(seen, (std::vector<std::string>{step(P::RECORDED, 117, 117), step(P::PROGRESS_SAVED, 118, 118), step(P::PROGRESS_SAVED, 119, 119),
                                              step(P::PROGRESS_SAVED, 120, 120), step(P::PROGRESS_SAVED, 121, -1), step(P::SCANNED, 120, -1)}));
    EXPECT_EQ(Owed(), std::nullopt);
}

TEST_F(OwedRescanTest, AttachScansWhatIsOwedAndNothingMore)
{
    using namespace wallet_chain_tests;
    Attach();
    const CTransactionRef first{Pay(coins[0], mine)};
    const CTransactionRef second{Pay(coins[1], mine)};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {first}));
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x22), {second}));
    ASSERT_TRUE(node.Mine(9, WalletTestForeignScript(0x22)));
    // A last block paying the wallet stores the tip as its best block: nothing to catch up on loading.
    ASSERT_TRUE(node.Mine(1, mine));
    node.SyncNotifications();
    ASSERT_EQ(StoredBestHeight(), 122);
    // History the wallet lost track of, and a range scan over it stopped after its first block.
    Forget({first, second});
    ScanStoppingAfter(110, 115, 110);
    ASSERT_EQ(Owed(), std::make_pair(111, std::optional<int>{115}));

    Reload();
    if (HasFatalFailure()) return;
    LogCapture log;
    Attach();
    EXPECT_TRUE(log.Contains("[w] Rescanning last 11 blocks (from block 111)...")) << log.Text();
    EXPECT_FALSE(log.Contains("Scanning current mempool transactions")) << "only the owed range is scanned";
    for (const CTransactionRef& tx : {first, second}) EXPECT_TRUE(Has(*wallet, tx) && Record(tx).isConfirmed());
    EXPECT_EQ(Owed(), std::nullopt);
    EXPECT_EQ(LastHeight(), 122);
    EXPECT_EQ(StoredBestHeight(), 122);
}

TEST_F(OwedRescanTest, OwedBlockThatLeftTheChainIsOwedFromTheForkPoint)
{
    using namespace wallet_chain_tests;
    Attach();
    ASSERT_TRUE(node.Mine(5, WalletTestForeignScript(0x22)));
    node.SyncNotifications();
    ScanStoppingAfter(113, std::nullopt, 113);
    ASSERT_EQ(Owed(), std::make_pair(114, std::optional<int>{}));

    // Blocks 113 to 115 leave the chain for a longer branch from 112 that pays the wallet.
    InvalidateBlockByHash(*node.Context().chainman, node.At(113)->GetBlockHash());
    const CTransactionRef payment{Pay(coins[0], mine)};
    ASSERT_TRUE(node.MineBlock(WalletTestForeignScript(0x23), {payment}));
    ASSERT_TRUE(node.Mine(2, WalletTestForeignScript(0x23)));
    // Paying the wallet, the branch's last block is stored as the best block: only the owed blocks are
    // left to scan when loading.
    ASSERT_TRUE(node.Mine(1, mine));
    node.SyncNotifications();
    ASSERT_EQ(node.Tip()->nHeight, 116);
    ASSERT_EQ(StoredBestHeight(), 116);
    EXPECT_EQ(Owed(), std::make_pair(112, std::optional<int>{}));

    Forget({payment});
    Reload();
    if (HasFatalFailure()) return;
    LogCapture log;
    Attach();
    EXPECT_TRUE(log.Contains("[w] Rescanning last 4 blocks (from block 112)...")) << log.Text();
    EXPECT_TRUE(Has(*wallet, payment) && Record(payment).isConfirmed());
    EXPECT_EQ(Owed(), std::nullopt);
}

namespace wallet_chain_tests {
namespace {

/** Holds the node's notification queue at its first block disconnection until released (or gone), so
 *  that what a load stored before any notification of a reorganisation reached the wallet can be read.
 *  Registered ahead of the wallet, it is called first for each event. */
class NotificationGate final : public CValidationInterface
{
public:
    explicit NotificationGate(ValidationSignals& signals) : m_signals{signals} { m_signals.RegisterValidationInterface(this); }
    ~NotificationGate()
    {
        Release();
        m_signals.UnregisterValidationInterface(this);
        m_signals.SyncWithValidationInterfaceQueue();
    }
    NotificationGate(const NotificationGate&) = delete;
    NotificationGate& operator=(const NotificationGate&) = delete;
    void Release()
    {
        if (!m_released.exchange(true)) m_open.set_value();
    }

protected:
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) override { m_wait.wait(); }

private:
    ValidationSignals& m_signals;
    std::atomic<bool> m_released{false};
    std::promise<void> m_open;
    std::shared_future<void> m_wait{m_open.get_future().share()};
};

} // namespace
} // namespace wallet_chain_tests

TEST_F(OwedRescanTest, AReorganisationDuringTheLoadsScanNeitherAbortsNorStoresAnUnscannedBlock)
{
    using namespace wallet_chain_tests;
    using P = wallet::RescanTestPoint;
    Attach();
    struct Case {
        std::string name;
        //! The wallet missed the blocks and catches up, rather than owing a range below its stored tip.
        bool catch_up;
        //! When the chain changes: the scan's step and its height, as offsets from the case's first block.
        P point;
        int at;
        //! The block taken out of the chain, and whether a block paying the wallet replaces it.
        int cut;
        bool replace;
        //! The block of the chain as it was that the load stores as its best block.
        int stored;
    };
    // Each case mines four blocks above b: b+1 pays "first", b+2 "second", b+3 nothing, b+4 the wallet.
    const std::vector<Case> cases{
        {"an owed range, the chain cut below its end", false, P::BLOCK_SCANNED, 1, 3, false, 4},
        {"an owed range, the tip replaced at the same height", false, P::BLOCK_SCANNED, 1, 4, true, 4},
        {"an owed range whose first block leaves the chain", false, P::RECORDED, 1, 1, false, 4},
        {"catching up, the chain cut under the scan", true, P::BLOCK_SCANNED, 2, 4, false, 3},
        {"catching up, the next block replaced", true, P::BLOCK_SCANNED, 1, 2, true, 1},
    };
    int next_coin{1};
    const auto coin{[&] {
        const CTransactionRef coinbase{node.ReadBlock(*node.At(next_coin++)).vtx[0]};
        return FundingCoin{{coinbase->GetHash(), 0}, coinbase->vout[0]};
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int b{node.Tip()->nHeight};
        if (c.catch_up) {
            wallet->DetachChainNotifications();
            node.SyncNotifications();
        }
        const CTransactionRef first{Pay(coin(), mine)};
        const CTransactionRef second{Pay(coin(), mine)};
        const CTransactionRef late{Pay(coin(), mine)};
        // Mined through the pool at the node's time: blocks of the test miner each lie 12 minutes after
        // their parent, and a run of them ends up too far in the future.
        for (const CTransactionRef& tx : {first, second}) {
            ASSERT_TRUE(node.AddToMempool(tx));
            ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(0x22)));
        }
        ASSERT_TRUE(node.Mine(1, WalletTestForeignScript(0x22)));
        ASSERT_TRUE(node.Mine(1, mine));
        node.SyncNotifications();
        ASSERT_EQ(node.Tip()->nHeight, b + 4);
        std::vector<uint256> original;
        for (int offset = 0; offset <= 4; ++offset) original.push_back(node.At(b + offset)->GetBlockHash());
        if (!c.catch_up) {
            ASSERT_EQ(StoredBestHeight(), b + 4);
            Forget({first, second});
            ScanStoppingAfter(b, b + 3, b);
            ASSERT_EQ(Owed(), std::make_pair(b + 1, std::optional<int>{b + 3}));
        }
        Reload();
        if (HasFatalFailure()) return;

        NotificationGate gate{*node.Context().validation_signals};
        bool changed{false};
        wallet::SetRescanTestHook([&](P point, int height) {
            if (changed || point != c.point || height != b + c.at) return;
            changed = true;
            InvalidateBlockByHash(*node.Context().chainman, original[c.cut]);
            if (c.replace) {
                EXPECT_TRUE(node.MineBlock(WalletTestForeignScript(0x23), {late}, node.At(b + c.cut - 1)));
            }
        });
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const bool attached{CWallet::AttachChain(wallet, node.Chain(), /*rescan_required=*/false, error, warnings)};
        wallet::SetRescanTestHook({});
        EXPECT_TRUE(attached) << error.original;
        EXPECT_TRUE(changed);
        // Before any notification of the change reached the wallet: the stored best block is one it scanned
        // or had processed before, on the chain as it was.
        CBlockLocator stored;
        ASSERT_TRUE(wallet::WalletBatch{wallet->GetDatabase()}.ReadBestBlock(stored));
        EXPECT_EQ(stored.vHave.front(), original[c.stored]);

        gate.Release();
        node.SyncNotifications();
        // Then the notifications take the wallet to the new tip, with every payment of its chain.
        const int tip{node.Tip()->nHeight};
        EXPECT_EQ(LastHeight(), tip);
        EXPECT_EQ(StoredBestHeight(), tip);
        EXPECT_EQ(Owed(), std::nullopt);
        EXPECT_TRUE(Has(*wallet, first) && Has(*wallet, second));
        EXPECT_EQ(Record(first).isConfirmed(), c.cut > 1);
        EXPECT_EQ(Record(second).isConfirmed(), c.cut > 2);
        EXPECT_EQ(Has(*wallet, late) && Record(late).isConfirmed(), c.replace);
    }
}

TEST_F(RescanTest, WhatTheUserAbandonedStaysAbandonedWhenTheCoinbaseComesBack)
{
    using namespace wallet_chain_tests;
    struct Case {
        std::string name;
        //! The user abandons the payment while the coinbase's block is out of the chain, rather than before.
        bool abandon_while_out;
        //! Loaded again before the block comes back, rather than following the chain attached.
        bool reload_while_out;
    };
    const std::vector<Case> cases{
        {"abandoned before the block left", false, false},
        {"abandoned before the block left, wallet loaded again meanwhile", false, true},
        {"abandoned after the wallet had abandoned it with the coinbase", true, false},
        {"abandoned after the wallet had, wallet loaded again meanwhile", true, true},
    };
    Attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlockIndex* block{node.MineBlock(mine, {})};
        ASSERT_TRUE(block);
        node.SyncNotifications();
        const uint256 hash{block->GetBlockHash()};
        const CTransactionRef coinbase{node.ReadBlock(*block).vtx[0]};
        // Two sends of the immature coinbase: one the user gives up, one the wallet keeps trying.
        const CTransactionRef given_up{PayUnsigned({coinbase->GetHash(), 0}, mine, COIN)};
        const CTransactionRef given_up_child{PayUnsigned({given_up->GetHash(), 0}, mine, COIN / 2)};
        const CTransactionRef kept{PayUnsigned({coinbase->GetHash(), 0}, mine, COIN / 4)};
        for (const CTransactionRef& tx : {given_up, given_up_child, kept}) ASSERT_NE(wallet->AddToWallet(tx, TxStateInactive{}), nullptr);
        if (!c.abandon_while_out) {
            ASSERT_TRUE(wallet->AbandonTransaction(given_up->GetHash()));
        }

        InvalidateMaybeReloading(hash, c.reload_while_out);
        if (HasFatalFailure()) return;
        for (const CTransactionRef& tx : {coinbase, given_up, given_up_child, kept}) ASSERT_TRUE(Record(tx).isAbandoned());
        if (c.abandon_while_out) {
            ASSERT_TRUE(wallet->CanAbandonTransaction(given_up->GetHash()));
            ASSERT_TRUE(wallet->AbandonTransaction(given_up->GetHash()));
        }

        ReconsiderBlockByHash(*node.Context().chainman, hash);
        node.SyncNotifications();
        ASSERT_EQ(node.Tip()->GetBlockHash(), hash);
        EXPECT_TRUE(Record(kept).isUnconfirmed());
        for (const CTransactionRef& tx : {given_up, given_up_child}) EXPECT_TRUE(Record(tx).isAbandoned()) << tx->GetHash().GetHex();
        EXPECT_FALSE(wallet->CanAbandonTransaction(given_up->GetHash()));
        // The same in the store.
        Reload();
        if (HasFatalFailure()) return;
        Attach();
        EXPECT_TRUE(Record(kept).isUnconfirmed());
        for (const CTransactionRef& tx : {given_up, given_up_child}) EXPECT_TRUE(Record(tx).isAbandoned()) << tx->GetHash().GetHex();
    }
}
