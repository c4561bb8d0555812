// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// UTXO statistics index: a build over 2,000 stored blocks of 100 transactions against its parts:
// reading the blocks and their undo data alone, the MuHash updates of the coins created and spent
// (one insertion or removal per coin, serialised as the index does), and one finalisation per block.

#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <crypto/muhash.h>
#include <index/coinstatsindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <undo.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int COINSTATSINDEX_BENCH_BLOCKS{2000};
constexpr int COINSTATSINDEX_BENCH_TXS{100};

/** A regtest node context over 2,000 stored blocks with their undo data (index entries, block and
 *  undo files, flushed coins best block), built once per process. Each transaction spends one
 *  output of the one before it and creates two; the undo data holds the coins they spend. */
struct CoinStatsIndexBenchNode {
    BenchTempDir dir{"coinstatsindex"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    node::NodeContext node;
    BenchChainman* chainman{nullptr};
    std::vector<const CBlockIndex*> blocks;
    uint64_t coins_created{0};
    uint64_t coins_spent{0};

    CoinStatsIndexBenchNode()
    {
        SelectChainParams(ChainType::REGTEST);
        g_args_manager.ForceString("-datadir", fs::PathToString(dir.path));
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
        CBlockIndex* tip{Store(params.GenesisBlock(), CBlockUndo{})};
        for (int height = 1; height <= COINSTATSINDEX_BENCH_BLOCKS; ++height) {
            CBlockUndo undo;
            const CBlock block{MakeBlock(*tip, undo)};
            tip = Store(block, undo);
        }
        chainstate.m_chain.RebuildToTip(tip);
        chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
        chainstate.ForceFlushStateToDisk();
    }

    ~CoinStatsIndexBenchNode()
    {
        node.validation_signals->UnregisterAll();
        node.validation_signals.reset();
        node.scheduler.reset();
        node.chainman.reset();
    }

    CBlock MakeBlock(const CBlockIndex& prev, CBlockUndo& undo)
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
        cb.vout.emplace_back(CAmount{50'000}, CScript() << OP_0 << std::vector<uint8_t>(20, 0x11));
        block.vtx.push_back(MakeTransactionRef(std::move(cb)));
        for (uint32_t i = 1; i < COINSTATSINDEX_BENCH_TXS; ++i) {
            const CTransaction& parent{*block.vtx.back()};
            const uint32_t n{parent.vout.size() > 1 ? i % 2 : 0};
            CMutableTransaction tx;
            tx.vin.resize(1);
            tx.vin[0].prevout = COutPoint{parent.GetHash(), n};
            tx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(72, uint8_t(i)), std::vector<uint8_t>(33, 2)};
            tx.vout.emplace_back(CAmount{1000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i)));
            tx.vout.emplace_back(CAmount{2000 + i}, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i >> 8)));
            undo.vtxundo.emplace_back().vprevout.emplace_back(parent.vout[n], block.nHeight, parent.IsCoinBase());
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        block.hashMerkleRoot = MerkleRootOfBlock(block);
        block.nTxCount = uint32_t(block.vtx.size());
        while (!CheckProofOfWork(block, chainman->GetConsensus())) ++block.nNonce;
        return block;
    }

    CBlockIndex* Store(const CBlock& block, const CBlockUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        CBlockIndex* entry{chainman->m_blockman.AddToBlockIndex(block, chainman->m_best_header)};
        const FlatFilePos pos{chainman->m_blockman.WriteBlock(block, entry->nHeight)};
        if (pos.IsNull()) throw std::runtime_error("WriteBlock failed");
        entry->nFile = pos.nFile;
        entry->nDataOffset = pos.nPos;
        entry->nStatus |= BLOCK_HAVE_DATA;
        entry->nTx = uint32_t(block.vtx.size());
        if (entry->nHeight > 0) {
            BlockValidationState state;
            if (!chainman->m_blockman.WriteBlockUndo(undo, state, *entry)) throw std::runtime_error("WriteBlockUndo failed");
            for (const CTransactionRef& tx : block.vtx) coins_created += tx->vout.size();
            for (const CTxUndo& tx_undo : undo.vtxundo) coins_spent += tx_undo.vprevout.size();
        }
        entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
        blocks.push_back(entry);
        return entry;
    }
};

CoinStatsIndexBenchNode& CoinStatsIndexBenchShared()
{
    static CoinStatsIndexBenchNode node;
    return node;
}

void CoinStatsIndexBenchCounters(benchmark::State& state)
{
    state.counters["blocks/s"] = benchmark::Counter(double(COINSTATSINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["time/block"] = benchmark::Counter(double(COINSTATSINDEX_BENCH_BLOCKS) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

/** The whole build, from an empty database to the tip. */
void CoinStatsIndexBenchSync(benchmark::State& state)
{
    CoinStatsIndexBenchNode& node{CoinStatsIndexBenchShared()};
    for (auto _ : state) {
        auto index{std::make_unique<CoinStatsIndex>(interfaces::CreateChainInterface(node.node), 0, /*f_memory=*/false, /*f_wipe=*/true)};
        if (!index->Init() || !index->StartBackgroundSync()) {
            state.SkipWithError("index start failed");
            return;
        }
        while (!index->GetSummary().synced) std::this_thread::sleep_for(std::chrono::microseconds{200});
        index->Stop();
        benchmark::DoNotOptimize(index.get());
    }
    CoinStatsIndexBenchCounters(state);
}

/** Part: reading every block and its undo data. */
void CoinStatsIndexBenchReadBlocksAndUndoAlone(benchmark::State& state)
{
    CoinStatsIndexBenchNode& node{CoinStatsIndexBenchShared()};
    for (auto _ : state) {
        for (size_t i = 1; i < node.blocks.size(); ++i) {
            CBlock block;
            CBlockUndo undo;
            if (!node.chainman->m_blockman.ReadBlock(block, *node.blocks[i]) ||
                !node.chainman->m_blockman.ReadBlockUndo(undo, *node.blocks[i])) {
                state.SkipWithError("read failed");
                return;
            }
            benchmark::DoNotOptimize(block.vtx.data());
            benchmark::DoNotOptimize(undo.vtxundo.data());
        }
    }
    CoinStatsIndexBenchCounters(state);
}

/** Part: the MuHash work per coin, created or spent, as the index serialises it; per coin. */
void CoinStatsIndexBenchMuHashPerCoin(benchmark::State& state)
{
    MuHash3072 acc;
    const Coin coin{CTxOut{CAmount{1234}, CScript() << OP_0 << std::vector<uint8_t>(20, 0x22)}, 77, false};
    uint32_t n{0};
    for (auto _ : state) {
        kernel::MuHashInsertCoin(acc, COutPoint{Txid::FromUint256(uint256::ONE), n++}, coin);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations());
}

/** Part: the one finalisation per block, after a block's worth of removals. */
void CoinStatsIndexBenchFinalizePerBlock(benchmark::State& state)
{
    MuHash3072 acc;
    const Coin coin{CTxOut{CAmount{1234}, CScript() << OP_0 << std::vector<uint8_t>(20, 0x22)}, 77, false};
    for (uint32_t n = 0; n < 10; ++n) kernel::MuHashRemoveCoin(acc, COutPoint{Txid::FromUint256(uint256::ONE), n}, coin);
    for (auto _ : state) {
        MuHash3072 copy{acc};
        uint256 out;
        copy.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

/** The coins per block the MuHash part is multiplied by. */
void CoinStatsIndexBenchCoinsPerBlock(benchmark::State& state)
{
    CoinStatsIndexBenchNode& node{CoinStatsIndexBenchShared()};
    for (auto _ : state) benchmark::DoNotOptimize(node.coins_created);
    state.counters["created/block"] = double(node.coins_created) / COINSTATSINDEX_BENCH_BLOCKS;
    state.counters["spent/block"] = double(node.coins_spent) / COINSTATSINDEX_BENCH_BLOCKS;
}

} // namespace

BENCHMARK(CoinStatsIndexBenchSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CoinStatsIndexBenchReadBlocksAndUndoAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CoinStatsIndexBenchMuHashPerCoin)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoinStatsIndexBenchFinalizePerBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoinStatsIndexBenchCoinsPerBlock)->Iterations(1);
