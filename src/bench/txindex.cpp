// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Transaction index: a sync over 2,000 stored blocks of 100 transactions against reading the same
// blocks alone, and a warm FindTx against one database read plus one read of the transaction.

#include <bench/util/index_node.h>
#include <chain.h>
#include <index/txindex.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int TXINDEX_BENCH_BLOCKS{2000};
constexpr int TXINDEX_BENCH_TXS{100};

/** A regtest node context over 2,000 stored blocks, built once per process, with the txids of
 *  their transactions. */
struct TxIndexBenchNode {
    std::vector<uint256> txids;
    uint64_t total_bytes{0};
    BenchIndexNode chain{{.tag = "txindex",
                          .blocks = TXINDEX_BENCH_BLOCKS,
                          .txs_per_block = TXINDEX_BENCH_TXS,
                          .on_block = [this](const CBlock& block, const CBlockUndo&) {
                              for (const CTransactionRef& tx : block.vtx) txids.push_back(tx->GetHash().ToUint256());
                              total_bytes += GetSerializeSize(TX_WITH_WITNESS(block));
                          }}};

    std::unique_ptr<TxIndex> SyncedIndex()
    {
        return chain.SyncedIndex<TxIndex>(8 << 20, /*f_memory=*/false, /*f_wipe=*/true);
    }
};

TxIndexBenchNode& TxIndexBenchShared()
{
    return BenchShared<TxIndexBenchNode>();
}

void TxIndexBenchSync(benchmark::State& state)
{
    TxIndexBenchNode& node{TxIndexBenchShared()};
    for (auto _ : state) {
        auto index{node.SyncedIndex()};
        benchmark::DoNotOptimize(index.get());
    }
    state.counters["blocks/s"] = benchmark::Counter(double(TXINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["txs/s"] =
        benchmark::Counter(double(TXINDEX_BENCH_BLOCKS) * TXINDEX_BENCH_TXS * double(state.iterations()), benchmark::Counter::kIsRate);
}

void TxIndexBenchReadBlocksAlone(benchmark::State& state)
{
    TxIndexBenchNode& node{TxIndexBenchShared()};
    for (auto _ : state) {
        for (size_t i = 1; i < node.chain.blocks.size(); ++i) {
            CBlock block;
            if (!node.chain.chainman->m_blockman.ReadBlock(block, *node.chain.blocks[i])) state.SkipWithError("ReadBlock failed");
            benchmark::DoNotOptimize(block.vtx.data());
        }
    }
    state.counters["blocks/s"] = benchmark::Counter(double(TXINDEX_BENCH_BLOCKS) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void TxIndexBenchFindTxWarm(benchmark::State& state)
{
    TxIndexBenchNode& node{TxIndexBenchShared()};
    auto index{node.SyncedIndex()};
    size_t i{0};
    // Warm: every lookup below has been made once.
    for (size_t k = 0; k < 4096; ++k) {
        uint256 block_hash;
        CTransactionRef tx;
        if (!index->FindTx(node.txids[(k * 7919) % node.txids.size()], block_hash, tx)) state.SkipWithError("FindTx failed");
    }
    for (auto _ : state) {
        uint256 block_hash;
        CTransactionRef tx;
        if (!index->FindTx(node.txids[(i++ % 4096) * 7919 % node.txids.size()], block_hash, tx)) state.SkipWithError("FindTx failed");
        benchmark::DoNotOptimize(tx.get());
    }
}

/** The floor FindTx is held against: the record read, then the transaction's bytes read at the
 *  position the record gives (header size known in advance). */
void TxIndexBenchRecordAndTxReadAlone(benchmark::State& state)
{
    TxIndexBenchNode& node{TxIndexBenchShared()};
    auto index{node.SyncedIndex()};
    index.reset();
    node.chain.UseDatadir();
    TxIndex::DB db{"txindex", 8 << 20};
    const uint64_t header_bytes{GetSerializeSize(node.chain.blocks[1]->GetBlockHeader())};
    size_t i{0};
    for (size_t k = 0; k < 4096; ++k) {
        TxDiskPos pos;
        if (!db.ReadTxPosition(node.txids[(k * 7919) % node.txids.size()], pos)) state.SkipWithError("read failed");
    }
    for (auto _ : state) {
        TxDiskPos pos;
        if (!db.ReadTxPosition(node.txids[(i++ % 4096) * 7919 % node.txids.size()], pos)) state.SkipWithError("read failed");
        AutoFile file{node.chain.chainman->m_blockman.OpenBlockFile(FlatFilePos{pos.nFile, pos.nPos + header_bytes + pos.nTxOffset}, true)};
        CTransactionRef tx;
        file >> TX_WITH_WITNESS(tx);
        benchmark::DoNotOptimize(tx.get());
    }
}

} // namespace

BENCHMARK(TxIndexBenchSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(TxIndexBenchReadBlocksAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(TxIndexBenchFindTxWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(TxIndexBenchRecordAndTxReadAlone)->Unit(benchmark::kMicrosecond);
