// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Block filter index: a sync over 2,000 stored blocks of 100 transactions against reading the same
// blocks and their undo data alone.

#include <bench/util/index_node.h>
#include <blockfilter.h>
#include <consensus/amount.h>
#include <index/blockfilterindex.h>
#include <primitives/block.h>
#include <script/script.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int BFINDEX_BENCH_BLOCKS{2000};
constexpr int BFINDEX_BENCH_TXS{100};

/** One spent coin per non-coinbase transaction, each with a script of its own and paying for the
 *  transaction's outputs, as connecting the block would record. */
CBlockUndo BlockFilterIndexBenchUndo(const CBlock& block)
{
    CBlockUndo undo;
    undo.vtxundo.resize(block.vtx.size() - 1);
    for (size_t i = 0; i < undo.vtxundo.size(); ++i) {
        const CAmount value{block.vtx[i + 1]->GetValueOut() + 1};
        undo.vtxundo[i].vprevout.emplace_back(CTxOut{value, CScript() << OP_0 << std::vector<uint8_t>(32, uint8_t(i))},
                                              block.nHeight - 1, false);
    }
    return undo;
}

/** A regtest node context over 2,000 stored blocks with their undo data, built once per process. */
struct BlockFilterIndexBenchNode {
    BenchIndexNode chain{{.tag = "blockfilterindex",
                          .blocks = BFINDEX_BENCH_BLOCKS,
                          .txs_per_block = BFINDEX_BENCH_TXS,
                          .write_undo = true,
                          .undo_of = BlockFilterIndexBenchUndo}};

    std::unique_ptr<BlockFilterIndex> SyncedIndex()
    {
        return chain.SyncedIndex<BlockFilterIndex>(BlockFilterType::BASIC, 8 << 20, /*f_memory=*/false, /*f_wipe=*/true);
    }
};

BlockFilterIndexBenchNode& BlockFilterIndexBenchShared()
{
    return BenchShared<BlockFilterIndexBenchNode>();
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
        for (size_t i = 0; i < node.chain.blocks.size(); ++i) {
            CBlock block;
            if (!node.chain.chainman->m_blockman.ReadBlock(block, *node.chain.blocks[i])) state.SkipWithError("ReadBlock failed");
            CBlockUndo undo;
            if (i > 0 && !node.chain.chainman->m_blockman.ReadBlockUndo(undo, *node.chain.blocks[i])) {
                state.SkipWithError("ReadBlockUndo failed");
            }
            benchmark::DoNotOptimize(block.vtx.data());
            benchmark::DoNotOptimize(undo.vtxundo.data());
        }
    }
    state.counters["blocks/s"] = benchmark::Counter(double(BFINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BlockFilterIndexBenchSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BlockFilterIndexBenchReadAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
