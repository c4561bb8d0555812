// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// UTXO statistics index: a build over 2,000 stored blocks of 100 transactions against its parts:
// reading the blocks and their undo data alone, the MuHash updates of the coins created and spent
// (one insertion or removal per coin, serialised as the index does), and one finalisation per block.

#include <bench/util/index_node.h>
#include <coins.h>
#include <consensus/amount.h>
#include <crypto/muhash.h>
#include <index/coinstatsindex.h>
#include <kernel/coinstats.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr int COINSTATSINDEX_BENCH_BLOCKS{2000};
constexpr int COINSTATSINDEX_BENCH_TXS{100};

/** A regtest node context over 2,000 stored blocks with their undo data (the coins their
 *  transactions spend), built once per process, with the coins those blocks create and spend. */
struct CoinStatsIndexBenchNode {
    uint64_t coins_created{0};
    uint64_t coins_spent{0};
    BenchIndexNode chain{{.tag = "coinstatsindex",
                          .blocks = COINSTATSINDEX_BENCH_BLOCKS,
                          .txs_per_block = COINSTATSINDEX_BENCH_TXS,
                          .write_undo = true,
                          .on_block = [this](const CBlock& block, const CBlockUndo& undo) {
                              for (const CTransactionRef& tx : block.vtx) coins_created += tx->vout.size();
                              for (const CTxUndo& tx_undo : undo.vtxundo) coins_spent += tx_undo.vprevout.size();
                          }}};
};

CoinStatsIndexBenchNode& CoinStatsIndexBenchShared()
{
    return BenchShared<CoinStatsIndexBenchNode>();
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
        std::unique_ptr<CoinStatsIndex> index;
        try {
            index = node.chain.SyncedIndex<CoinStatsIndex>(0, /*f_memory=*/false, /*f_wipe=*/true);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        benchmark::DoNotOptimize(index.get());
    }
    CoinStatsIndexBenchCounters(state);
}

/** Part: reading every block and its undo data. */
void CoinStatsIndexBenchReadBlocksAndUndoAlone(benchmark::State& state)
{
    CoinStatsIndexBenchNode& node{CoinStatsIndexBenchShared()};
    for (auto _ : state) {
        for (size_t i = 1; i < node.chain.blocks.size(); ++i) {
            CBlock block;
            CBlockUndo undo;
            if (!node.chain.chainman->m_blockman.ReadBlock(block, *node.chain.blocks[i]) ||
                !node.chain.chainman->m_blockman.ReadBlockUndo(undo, *node.chain.blocks[i])) {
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
