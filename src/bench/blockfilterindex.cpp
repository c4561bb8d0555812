// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Block filter index: a sync over 2,000 stored blocks of 100 transactions against reading the same
// blocks and their undo data alone.

#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <undo.h>
#include <scheduler.h>
#include <script/script.h>
#include <streams.h>
#include <sync.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>
#include <consensus/validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int BFINDEX_BENCH_BLOCKS{2000};
constexpr int BFINDEX_BENCH_TXS{100};

/** A regtest node context over 2,000 stored blocks with their undo data (index entries, block and
 *  undo files, flushed coins best block), built once per process. The transactions are well formed
 *  but not valid: the index reads blocks, it does not validate them. */
struct BlockFilterIndexBenchNode {
    BenchTempDir dir{"blockfilterindex"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    node::NodeContext node;
    BenchChainman* chainman{nullptr};
    std::vector<const CBlockIndex*> blocks;

    BlockFilterIndexBenchNode()
    {
        SelectChainParams(ChainType::REGTEST);
        UseDatadir();
        const fs::path datadir{g_args_manager.DataDirPath(/*net_specific=*/true)};
        fs::create_directories(datadir / "blocks");
        const CChainParams& params{Params()};
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{.chainparams = params, .blocks_dir = datadir / "blocks", .notifications = notifications,
                                             .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20}};
        auto owned{std::make_unique<BenchChainman>(interrupt, std::move(options), std::move(blockman))};
        chainman = owned.get();
        node.chainman = std::move(owned);
        node.shutdown_request = [] { return true; };
        node.warnings = std::make_unique<node::Warnings>();
        node.scheduler = std::make_unique<CScheduler>();
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

        LOCK(cs_main);
        Chainstate& chainstate{chainman->Add()};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate.InitCoinsCache(8 << 20);
        CBlockIndex* tip{Store(params.GenesisBlock())};
        for (int height = 1; height <= BFINDEX_BENCH_BLOCKS; ++height) tip = Store(MakeBlock(*tip));
        chainstate.m_chain.RebuildToTip(tip);
        chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
        chainstate.ForceFlushStateToDisk();
        // Other benchmarks of the process set their own data directory: none may inherit this one's.
        g_args_manager.ResetPathCache();
    }

    ~BlockFilterIndexBenchNode()
    {
        node.validation_signals->UnregisterAll();
        node.validation_signals.reset();
        node.scheduler.reset();
        node.chainman.reset();
    }

    CBlock MakeBlock(const CBlockIndex& prev)
    {
        CBlock block;
        block.nVersion = 0x20000004;
        block.SetWorkKind(0);
        block.hashPrevBlock = prev.GetBlockHash();
        block.nHeight = prev.nHeight + 1;
        block.nTime = prev.nTime + 720;
        block.nBits = NextWorkRequired(&prev, block, chainman->GetConsensus());
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(block.nHeight);
        cb.vout.emplace_back(CAmount{50}, CScript() << OP_1);
        block.vtx.push_back(MakeTransactionRef(std::move(cb)));
        for (uint32_t i = 1; i < BFINDEX_BENCH_TXS; ++i) {
            CMutableTransaction tx;
            tx.vin.resize(1);
            tx.vin[0].prevout = COutPoint{block.vtx.back()->GetHash(), i % 2};
            tx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(72, uint8_t(i)), std::vector<uint8_t>(33, 2)};
            tx.vout.emplace_back(CAmount{1000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i)));
            tx.vout.emplace_back(CAmount{2000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i >> 8)));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        block.nTxCount = uint32_t(block.vtx.size());
        while (!CheckProofOfWork(block, chainman->GetConsensus())) ++block.nNonce;
        return block;
    }

    CBlockIndex* Store(const CBlock& block) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        CBlockIndex* entry{chainman->m_blockman.AddToBlockIndex(block, chainman->m_best_header)};
        const FlatFilePos pos{chainman->m_blockman.WriteBlock(block, entry->nHeight)};
        if (pos.IsNull()) throw std::runtime_error("WriteBlock failed");
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->nTx = uint32_t(block.vtx.size());
        entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
        if (entry->nHeight > 0) {
            // One spent coin per non-coinbase transaction, as connecting the block would record.
            CBlockUndo undo;
            undo.vtxundo.resize(block.vtx.size() - 1);
            for (size_t i = 0; i < undo.vtxundo.size(); ++i) {
                undo.vtxundo[i].vprevout.emplace_back(CTxOut{CAmount{5000}, CScript() << OP_0 << std::vector<uint8_t>(32, uint8_t(i))},
                                                      entry->nHeight - 1, false);
            }
            BlockValidationState state;
            if (!chainman->m_blockman.WriteBlockUndo(undo, state, *entry)) throw std::runtime_error("WriteBlockUndo failed");
        }
        blocks.push_back(entry);
        if (entry->nHeight > 0) {
        }
        return entry;
    }

    /** The process-wide data directory (the index's home) is this node's. */
    void UseDatadir()
    {
        g_args_manager.ForceString("-datadir", fs::PathToString(dir.path));
        g_args_manager.ResetPathCache();
    }

    std::unique_ptr<BlockFilterIndex> SyncedIndex()
    {
        UseDatadir();
        auto index{std::make_unique<BlockFilterIndex>(interfaces::CreateChainInterface(node), BlockFilterType::BASIC, 8 << 20,
                                                      /*f_memory=*/false, /*f_wipe=*/true)};
        if (!index->Init() || !index->StartBackgroundSync()) throw std::runtime_error("index start failed");
        while (!index->GetSummary().synced) std::this_thread::sleep_for(std::chrono::microseconds{200});
        index->Stop();
        g_args_manager.ResetPathCache();
        return index;
    }
};

BlockFilterIndexBenchNode& BlockFilterIndexBenchShared()
{
    static BlockFilterIndexBenchNode node;
    return node;
}

/** Target: within twice the time of BlockFilterIndexBenchReadAlone. */
void BlockFilterIndexBenchSync(benchmark::State& state)
{
    BlockFilterIndexBenchNode& node{BlockFilterIndexBenchShared()};
    for (auto _ : state) {
        auto index{node.SyncedIndex()};
        benchmark::DoNotOptimize(index.get());
    }
    state.counters["blocks/s"] = benchmark::Counter(double(BFINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

/** The floor: every block and its undo data read, nothing built. */
void BlockFilterIndexBenchReadAlone(benchmark::State& state)
{
    BlockFilterIndexBenchNode& node{BlockFilterIndexBenchShared()};
    for (auto _ : state) {
        for (size_t i = 0; i < node.blocks.size(); ++i) {
            CBlock block;
            if (!node.chainman->m_blockman.ReadBlock(block, *node.blocks[i])) state.SkipWithError("ReadBlock failed");
            CBlockUndo undo;
            if (i > 0 && !node.chainman->m_blockman.ReadBlockUndo(undo, *node.blocks[i])) state.SkipWithError("ReadBlockUndo failed");
            benchmark::DoNotOptimize(block.vtx.data());
            benchmark::DoNotOptimize(undo.vtxundo.data());
        }
    }
    state.counters["blocks/s"] = benchmark::Counter(double(BFINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BlockFilterIndexBenchSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BlockFilterIndexBenchReadAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
