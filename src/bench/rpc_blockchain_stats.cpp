// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <bench/util/coins.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_snapshot.h>
#include <rpc/txoutproof.h>
#include <hash.h>
#include <streams.h>
#include <util/fs.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <sync.h>
#include <txdb.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint64_t UTXO_STATS_BENCH_COINS{1'000'000};

/**
 * A chainstate whose coins database holds one million coins at the genesis block, flushed and
 * compacted, reached through the blockchain command table and a node context.
 */
struct UtxoStatsBenchNode {
    BenchTempDir dir{"utxostats"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<BenchChainman> chainman;
    node::NodeContext context;
    RPCCommandTable table;

    UtxoStatsBenchNode()
    {
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options options{.chainparams = params, .datadir = dir.path, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = notifications,
                                             .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(options), std::move(blockman));
        {
            LOCK(cs_main);
            Chainstate& chainstate{chainman->Add()};
            chainstate.InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
            CBlockIndex* genesis{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
            chainstate.m_chain.RebuildToTip(genesis);
            CCoinsViewCache cache{&chainstate.CoinsDB()};
            for (uint64_t i = 0; i < UTXO_STATS_BENCH_COINS; ++i) cache.AddCoin(BenchOutpoint(i), BenchCoin(i), false);
            cache.SetBestBlock(genesis->GetBlockHash());
            if (!cache.Flush()) std::abort();
            chainstate.CoinsTip().SetBestBlock(genesis->GetBlockHash());
            // No background compaction during a measurement, and the page cache warm.
            chainstate.CoinsDB().CompactFull().wait();
        }
        if (!kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, CoinsDB(), chainman->m_blockman)) std::abort();
        context.chainman.reset(chainman.get());
        RegisterBlockchainRPCs(table);
        RegisterTxoutProofRPCs(table);
    }

    ~UtxoStatsBenchNode()
    {
        (void)context.chainman.release();
        chainman.reset();
    }

    CCoinsView* CoinsDB() { return WITH_LOCK(cs_main, return &chainman->ActiveChainstate().CoinsDB()); }
};

UtxoStatsBenchNode& GetUtxoStatsBenchNode() { return BenchShared<UtxoStatsBenchNode>(); }

/** gettxoutsetinfo "none" through the command table: the forced flush, the look-ups and the walk. */
void RpcGetTxOutSetInfoNone(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    UtxoStatsBenchNode& node{GetUtxoStatsBenchNode()};
    JSONRPCRequest request;
    request.strMethod = "gettxoutsetinfo";
    request.params = UniValue{UniValue::VARR};
    request.params.push_back("none");
    request.context = &node.context;
    for (auto _ : state) {
        const UniValue info{node.table.execute(request)};
        if (info["txouts"].getInt<uint64_t>() != UTXO_STATS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations() * UTXO_STATS_BENCH_COINS);
}
BENCHMARK(RpcGetTxOutSetInfoNone)->Unit(benchmark::kMillisecond)->UseRealTime();

/** The walk alone over the same database, the floor of the command above. */
void UtxoStatsComputeNoneSameSet(benchmark::State& state)
{
    UtxoStatsBenchNode& node{GetUtxoStatsBenchNode()};
    for (auto _ : state) {
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE, node.CoinsDB(), node.chainman->m_blockman)};
        if (!stats || stats->coins_count != UTXO_STATS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(stats);
    }
    state.SetItemsProcessed(state.iterations() * UTXO_STATS_BENCH_COINS);
}
BENCHMARK(UtxoStatsComputeNoneSameSet)->Unit(benchmark::kMillisecond)->UseRealTime();

/** gettxoutproof of a txid with no coin, without a block hash or an index: the probe of every output
 *  index up to the bound of the chain's height through the coins cache and database, then the refusal. */
void RpcGetTxoutProofUnknownProbe(benchmark::State& state)
{
    if (IsRPCInWarmup(nullptr)) SetRPCWarmupFinished();
    UtxoStatsBenchNode& node{GetUtxoStatsBenchNode()};
    JSONRPCRequest request;
    request.strMethod = "gettxoutproof";
    request.params = UniValue{UniValue::VARR};
    UniValue txids{UniValue::VARR};
    txids.push_back(std::string(64, 'e'));
    request.params.push_back(std::move(txids));
    request.context = &node.context;
    for (auto _ : state) {
        try {
            (void)node.table.execute(request);
            std::abort();
        } catch (const UniValue& error) {
            if (error["code"].getInt<int>() != -5) std::abort();
        }
    }
    state.counters["coins"] = static_cast<double>(UTXO_STATS_BENCH_COINS);
}
BENCHMARK(RpcGetTxoutProofUnknownProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

/** The floor of a dump: a cursor walk over the same coins with SHA-256 of each serialized record. */
void UtxoCursorWalkSha256(benchmark::State& state)
{
    UtxoStatsBenchNode& node{GetUtxoStatsBenchNode()};
    for (auto _ : state) {
        std::unique_ptr<CCoinsViewCursor> cursor{node.CoinsDB()->Cursor()};
        HashWriter hasher;
        uint64_t coins{0};
        COutPoint key;
        Coin coin;
        for (; cursor->Valid(); cursor->Next()) {
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) std::abort();
            hasher << key << coin;
            ++coins;
        }
        if (coins != UTXO_STATS_BENCH_COINS) std::abort();
        benchmark::DoNotOptimize(hasher.GetHash());
    }
    state.SetItemsProcessed(state.iterations() * UTXO_STATS_BENCH_COINS);
}
BENCHMARK(UtxoCursorWalkSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

/** Writing the prepared dump (the statistics walk before it is not timed): binary, or all six
 *  text columns. */
void UtxoSnapshotWrite(benchmark::State& state, bool text_mode)
{
    UtxoStatsBenchNode& node{GetUtxoStatsBenchNode()};
    const fs::path path{node.dir.path / "dump.dat"};
    for (auto _ : state) {
        state.PauseTiming();
        SnapshotPrepareResult prepared{WITH_LOCK(cs_main, return PrepareUTXOSnapshot(node.chainman->ActiveChainstate(), [] {}))};
        AutoFile file{fsbridge::fopen(path, text_mode ? "w" : "wb")};
        state.ResumeTiming();
        const UniValue result{WriteUTXOSnapshot(text_mode, /*show_header=*/true, ",", text_mode ? SnapshotTextFields() : std::vector<SnapshotTextField>{},
                                                node.chainman->ActiveChainstate(), *prepared.cursor, prepared.stats, *prepared.base,
                                                std::move(file), path, path, [] {})};
        if (result["coins_written"].getInt<uint64_t>() != UTXO_STATS_BENCH_COINS) std::abort();
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * UTXO_STATS_BENCH_COINS);
}
void UtxoSnapshotWriteBinary(benchmark::State& state) { UtxoSnapshotWrite(state, /*text_mode=*/false); }
void UtxoSnapshotWriteText(benchmark::State& state) { UtxoSnapshotWrite(state, /*text_mode=*/true); }
BENCHMARK(UtxoSnapshotWriteBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UtxoSnapshotWriteText)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
