// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// UTXO-set statistics over RPC in process: which source answers, with which keys, and the refusals,
// with and without the coin statistics index (also one still catching up).

#include <rpc/blockchain_stats.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <index/base.h>
#include <index/coinstatsindex.h>
#include <interfaces/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <test/util/coinstatsindex.h>
#include <test/util/forced_settings.h>
#include <test/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <test/util/txindex_node.h>
#include <tinyformat.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<std::string> UTXO_STATS_WALK_KEYS{"height", "bestblock", "txouts", "bogosize", "total_amount", "transactions", "disk_size"};
const std::vector<std::string> UTXO_STATS_INDEX_KEYS{"height", "bestblock", "txouts", "bogosize", "total_amount",
                                                     "total_unspendable_amount", "block_info"};

//! The key list with the hash key (if any) inserted where it belongs, after "bogosize".
std::vector<std::string> UtxoStatsKeysWith(std::vector<std::string> keys, const std::string& hash_key)
{
    if (!hash_key.empty()) keys.insert(keys.begin() + 4, hash_key);
    return keys;
}

/** A regtest node with spends in its blocks, the blockchain commands on a table of their own and,
 *  when a test starts it, the process-wide coin statistics index. */
class RpcUtxoStatsTest : public ::testing::Test
{
protected:
    ::TempDir m_dir{"tw_rpc_utxostats"};
    ForcedSettings m_settings;
    std::unique_ptr<TxIndexTestNode> m_node;
    RPCCommandTable m_table;

    void SetUp() override
    {
        m_settings.Force("-rpcdoccheck", true);
        m_node = std::make_unique<TxIndexTestNode>(m_dir.path());
        ASSERT_TRUE(m_node->Load());
        ASSERT_TRUE(m_node->Mine(COINBASE_MATURITY + 6));
        rpc_server_detail::ResetRPCLifecycle();
        if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
        RegisterBlockchainRPCs(m_table);
    }

    void TearDown() override
    {
        StopIndex();
        m_node.reset();
        rpc_server_detail::ResetRPCLifecycle();
    }

    /** Creates the index over the node's chain; with sync, waits until it has caught up. */
    void StartIndex(bool sync)
    {
        g_coin_stats_index = std::make_unique<CoinStatsProbe>(interfaces::CreateChainInterface(m_node->node), 1 << 20);
        ASSERT_TRUE(g_coin_stats_index->Init());
        if (!sync) return;
        ASSERT_TRUE(g_coin_stats_index->StartBackgroundSync());
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        while (!g_coin_stats_index->GetSummary().synced) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the index did not catch up";
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        ASSERT_TRUE(g_coin_stats_index->BlockUntilSyncedToCurrentChain());
    }

    void StopIndex()
    {
        if (!g_coin_stats_index) return;
        g_coin_stats_index->Interrupt();
        g_coin_stats_index->Stop();
        // A notification already running must end before the index goes.
        m_node->node.validation_signals->SyncWithValidationInterfaceQueue();
        g_coin_stats_index.reset();
    }

    UniValue Call(const std::string& params)
    {
        JSONRPCRequest request;
        request.strMethod = "gettxoutsetinfo";
        EXPECT_TRUE(request.params.read(params)) << params;
        request.context = &m_node->node;
        return m_table.execute(request);
    }

    UniValue CallError(const std::string& params)
    {
        try {
            Call(params);
        } catch (const UniValue& error) {
            return error;
        }
        return UniValue{};
    }

    void ExpectError(const std::string& params, int code, const std::string& message)
    {
        const UniValue error{CallError(params)};
        ASSERT_TRUE(error.isObject()) << params << " succeeded";
        EXPECT_EQ(error["code"].getInt<int>(), code) << params;
        EXPECT_EQ(error["message"].get_str(), message) << params;
    }

    int TipHeight() { return m_node->Tip()->nHeight; }

    CoinStatsProbe& Probe() { return static_cast<CoinStatsProbe&>(*g_coin_stats_index); }
};

TEST_F(RpcUtxoStatsTest, SourceAndKeysByRequest)
{
    struct Case {
        const char* params;
        bool with_index;
        std::vector<std::string> keys;
        int height; //!< -1: the tip
    };
    const std::vector<std::string>& walk{UTXO_STATS_WALK_KEYS};
    const std::vector<std::string>& index{UTXO_STATS_INDEX_KEYS};
    const Case cases[]{
        {"[]", false, UtxoStatsKeysWith(walk, "hash_serialized_3"), -1},
        {R"(["none"])", false, walk, -1},
        {R"(["muhash"])", false, UtxoStatsKeysWith(walk, "muhash"), -1},
        {R"(["muhash",null,false])", false, UtxoStatsKeysWith(walk, "muhash"), -1},
        {R"(["hash_serialized_3",null,true])", false, UtxoStatsKeysWith(walk, "hash_serialized_3"), -1},
        // With the index: the serialized hash still needs a walk.
        {"[]", true, UtxoStatsKeysWith(walk, "hash_serialized_3"), -1},
        {R"(["muhash"])", true, UtxoStatsKeysWith(index, "muhash"), -1},
        {R"(["none"])", true, index, -1},
        {R"(["muhash",null,false])", true, UtxoStatsKeysWith(walk, "muhash"), -1},
        {R"(["none",null,false])", true, walk, -1},
        {R"(["muhash",3])", true, UtxoStatsKeysWith(index, "muhash"), 3},
        {R"(["none",0])", true, index, 0},
    };
    for (const bool with_index : {false, true}) {
        if (with_index) StartIndex(/*sync=*/true);
        for (const Case& c : cases) {
            if (c.with_index != with_index) continue;
            SCOPED_TRACE(strprintf("%s, index %d", c.params, with_index));
            const UniValue stats{Call(c.params)};
            EXPECT_EQ(stats.get_keys(), c.keys);
            const CBlockIndex* expected{c.height < 0 ? m_node->Tip() : m_node->At(c.height)};
            EXPECT_EQ(stats["height"].getInt<int>(), expected->nHeight);
            EXPECT_EQ(stats["bestblock"].get_str(), expected->GetBlockHash().GetHex());
        }
    }
}

TEST_F(RpcUtxoStatsTest, RefusalsInTheirOrder)
{
    const std::string unknown(64, '2');
    ExpectError(R"(["MuHash"])", -8, "'MuHash' is not a valid hash_type");
    ExpectError(R"(["HASH_SERIALIZED_3"])", -8, "'HASH_SERIALIZED_3' is not a valid hash_type");
    ExpectError(R"([""])", -8, "'' is not a valid hash_type");
    // Without the index every block argument is refused first for that.
    ExpectError("[null,3]", -8, "Querying specific block heights requires coinstatsindex");
    ExpectError(R"(["hash_serialized_3",3,false])", -8, "Querying specific block heights requires coinstatsindex");
    ExpectError(R"(["muhash",-1])", -8, "Querying specific block heights requires coinstatsindex");
    EXPECT_EQ(CallError(R"([1])")["code"].getInt<int>(), -3);
    EXPECT_EQ(CallError(R"(["none",null,"yes"])")["code"].getInt<int>(), -3);

    StartIndex(/*sync=*/true);
    ExpectError("[null,3]", -8, "hash_serialized_3 hash type cannot be queried for a specific block");
    ExpectError(R"(["hash_serialized_3",3,false])", -8, "hash_serialized_3 hash type cannot be queried for a specific block");
    ExpectError(R"(["muhash",3,false])", -8, "Cannot set use_index to false when querying for a specific block");
    ExpectError(R"(["muhash",-1])", -8, "Target block height -1 is negative");
    ExpectError(strprintf(R"(["none",%d])", TipHeight() + 1), -8, strprintf("Target block height %d after current tip %d", TipHeight() + 1, TipHeight()));
    ExpectError(R"(["none","1"])", -8, "hash_or_height must be of length 64 (not 1, for '1')");
    ExpectError(strprintf(R"(["none","%s"])", unknown), -5, "Block not found");
}

TEST_F(RpcUtxoStatsTest, IndexAgreesWithTheWalk)
{
    StartIndex(/*sync=*/true);
    const UniValue walked{Call(R"(["muhash",null,false])")};
    const UniValue indexed{Call(R"(["muhash"])")};
    for (const char* key : {"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"}) {
        EXPECT_EQ(indexed[key].write(), walked[key].write()) << key;
    }
    // The same block by hash and by height.
    const CBlockIndex* tip{m_node->Tip()};
    EXPECT_EQ(Call(strprintf(R"(["muhash","%s"])", tip->GetBlockHash().GetHex())).write(), indexed.write());
    EXPECT_EQ(Call(strprintf(R"(["muhash",%d])", tip->nHeight)).write(), indexed.write());

    // The walk's counts against the coins database read coin by coin (the call flushed it).
    const CCoinsView* coins_db{WITH_LOCK(cs_main, return &m_node->Chainman().ActiveChainstate().CoinsDB())};
    const std::vector<TestSnapshotCoin> coins{TestSnapshotCoins(*coins_db)};
    std::set<Txid> txids;
    CAmount total{0};
    for (const TestSnapshotCoin& c : coins) {
        txids.insert(c.outpoint.hash);
        total += c.coin.out.nValue;
    }
    EXPECT_EQ(walked["txouts"].getInt<size_t>(), coins.size());
    EXPECT_EQ(walked["transactions"].getInt<size_t>(), txids.size());
    EXPECT_EQ(walked["total_amount"].write(), AmountToJson(total).write());
    EXPECT_EQ(Call(R"(["none"])")["total_unspendable_amount"].write(), indexed["total_unspendable_amount"].write());
}

TEST_F(RpcUtxoStatsTest, BlockInfoIsOneBlocksAmounts)
{
    StartIndex(/*sync=*/true);
    // At the genesis block the totals before it count as zero: block_info holds the index's totals.
    const CBlockIndex* genesis{m_node->At(0)};
    const std::optional<kernel::CCoinsStats> genesis_totals{g_coin_stats_index->LookUpStats(*genesis)};
    ASSERT_TRUE(genesis_totals);
    const UniValue at_genesis{Call(R"(["none",0])")["block_info"]};
    EXPECT_EQ(at_genesis["prevout_spent"].write(), AmountToJson(genesis_totals->total_prevout_spent).write());
    EXPECT_EQ(at_genesis["coinbase"].write(), AmountToJson(genesis_totals->total_coinbase).write());
    EXPECT_EQ(at_genesis["unspendable"].write(), AmountToJson(genesis_totals->total_unspendable_amount).write());
    EXPECT_EQ(at_genesis["unspendables"]["genesis_block"].write(), AmountToJson(genesis_totals->total_unspendables_genesis_block).write());
    EXPECT_GT(genesis_totals->total_unspendables_genesis_block, 0);

    // A block with spends, from its own bytes and undo data.
    const CBlockIndex* tip{m_node->Tip()};
    CBlock block;
    CBlockUndo undo;
    ASSERT_TRUE(m_node->Chainman().m_blockman.ReadBlock(block, *tip));
    ASSERT_TRUE(m_node->Chainman().m_blockman.ReadBlockUndo(undo, *tip));
    ASSERT_GT(block.vtx.size(), 1u);
    CAmount spent{0}, created{0}, coinbase{0};
    for (const CTxUndo& tx_undo : undo.vtxundo) {
        for (const Coin& coin : tx_undo.vprevout) spent += coin.out.nValue;
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) created += block.vtx[i]->GetValueOut();
    coinbase = block.vtx[0]->GetValueOut();
    const UniValue info{Call(strprintf(R"(["muhash",%d])", tip->nHeight))["block_info"]};
    EXPECT_EQ(info["prevout_spent"].write(), AmountToJson(spent).write());
    EXPECT_EQ(info["new_outputs_ex_coinbase"].write(), AmountToJson(created).write());
    EXPECT_EQ(info["coinbase"].write(), AmountToJson(coinbase).write());
    EXPECT_EQ(info["unspendables"]["unclaimed_rewards"].write(), AmountToJson(spent - created).write());
}

TEST_F(RpcUtxoStatsTest, IndexStillSyncingAnswersOnlyWhatItHas)
{
    StartIndex(/*sync=*/true);
    const int synced_height{TipHeight()};
    const std::string synced_answer{Call(strprintf(R"(["muhash",%d])", synced_height)).write()};
    // Committed at the tip by the chainstate's flush.
    m_node->Flush();
    m_node->node.validation_signals->SyncWithValidationInterfaceQueue();
    StopIndex();
    ASSERT_TRUE(m_node->Mine(3));

    // The same database, opened again and not catching up: it stands at its old height.
    StartIndex(/*sync=*/false);
    ASSERT_FALSE(g_coin_stats_index->GetSummary().synced);
    ASSERT_EQ(g_coin_stats_index->GetSummary().best_block_height, synced_height);
    EXPECT_EQ(Call(strprintf(R"(["muhash",%d])", synced_height)).write(), synced_answer);
    EXPECT_EQ(Call(R"(["none",2])")["height"].getInt<int>(), 2);
    const std::string syncing{strprintf("Unable to get data because coinstatsindex is still syncing. Current height: %d", synced_height)};
    ExpectError(strprintf(R"(["muhash",%d])", synced_height + 1), -32603, syncing);
    // The coins database is at the tip: also refused without a block, whatever the hash type.
    ExpectError(R"(["none"])", -32603, syncing);
    ExpectError("[]", -32603, syncing);
    // Not asking for the index walks the set.
    EXPECT_EQ(Call(R"(["none",null,false])")["height"].getInt<int>(), TipHeight());
}

TEST_F(RpcUtxoStatsTest, ADamagedIndexAnswersThatItCannotBeUsed)
{
    StartIndex(/*sync=*/true);
    const int damaged{TipHeight() - 2};
    const std::string prefix{"coinstatsindex cannot be used: "};
    const std::string record_text{strprintf(
        "its record of block %s at height %d does not balance (total_amount is not the outputs created less those spent): the "
        "index is damaged. Remove %s and restart the node so that the index is built again.",
        m_node->At(damaged)->GetBlockHash().ToString(), damaged,
        fs::PathToString(g_args_manager.DataDirPath(/*net_specific=*/true) / "indexes" / "coinstats"))};
    Probe().RaiseHeightField(damaged, CoinStatsProbe::AT_TOTAL_AMOUNT, COIN);

    // The record is refused, also as the parent of the next block's figures; the others answer.
    ExpectError(strprintf(R"(["muhash",%d])", damaged), -20, prefix + record_text);
    ExpectError(strprintf(R"(["none",%d])", damaged + 1), -20, prefix + record_text);
    EXPECT_EQ(Call(R"(["muhash"])")["height"].getInt<int>(), TipHeight());
    EXPECT_FALSE(g_coin_stats_index->DamageText().has_value());

    // A reorganisation over it stops the index: then nothing is answered from it, while a walk still is.
    ASSERT_TRUE(m_node->Mine(3, m_node->At(damaged), /*salt=*/9));
    m_node->node.validation_signals->SyncWithValidationInterfaceQueue();
    ASSERT_EQ(g_coin_stats_index->DamageText(), record_text);
    for (const std::string& params : std::vector<std::string>{R"(["muhash"])", R"(["none"])", strprintf(R"(["muhash",%d])", damaged - 1)}) {
        ExpectError(params, -20, prefix + record_text);
    }
    for (const std::string& params : std::vector<std::string>{"[]", R"(["muhash",null,false])"}) {
        const UniValue walked{Call(params)};
        EXPECT_EQ(walked["height"].getInt<int>(), TipHeight()) << params;
        EXPECT_TRUE(walked.exists("transactions")) << params;
    }
}

TEST_F(RpcUtxoStatsTest, StopDuringAWalkEndsIt)
{
    // The RPC server stops at the twentieth coin: the walk ends there with the shutdown error.
    int calls{0};
    g_rpc_running = true;
    m_node->node.rpc_interruption_point = [&calls] {
        if (++calls == 20) g_rpc_running = false;
        RpcInterruptionPoint();
    };
    ExpectError("[]", -9, "Shutting down");
    EXPECT_EQ(calls, 20);
    // Left running, the walk asks before every coin.
    g_rpc_running = true;
    calls = 0;
    m_node->node.rpc_interruption_point = [&calls] {
        ++calls;
        RpcInterruptionPoint();
    };
    const UniValue done{Call(R"(["none"])")};
    EXPECT_EQ(calls, done["txouts"].getInt<int>());
    g_rpc_running = false;
}

} // namespace
