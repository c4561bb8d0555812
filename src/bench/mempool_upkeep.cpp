// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/pool_tx.h>
#include <consensus/amount.h>
#include <kernel/mempool_entry.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kUpkeepPoolEntries{100'000};
constexpr uint32_t kUpkeepBlockTxs{4'000};

/** Places the entry and books it as acceptance does: links, totals, spent outpoints, random slot. */
void UpkeepAdd(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t time) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool)
{
    const auto it = pool.mapTx.emplace(tx, fee, time, 100u, 1u, CoinAgeCache{}, false, 0, 4, LockPoints{}).first;
    pool.addNewTransaction(it);
}

/**
 * A pool of `entries` transactions: the first `block` are the transactions of a block, each with a
 * pool child (added before them when `children_first`, as after a disconnected block); the rest
 * stand alone at random fee rates.
 */
struct UpkeepPool {
    bilingual_str error;
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CTransactionRef> block;

    UpkeepPool(uint32_t entries, uint32_t block_txs, bool children_first, bool with_children = true)
    {
        kernel::MemPoolOptions opts;
        opts.max_size_bytes = int64_t{1} << 40;
        pool = std::make_unique<CTxMemPool>(opts, error);
        FastRandomContext rng{/*fDeterministic=*/true};
        LOCK(pool->cs_pool);
        std::vector<CTransactionRef> children;
        for (uint32_t i = 0; i < block_txs; ++i) {
            block.push_back(BenchStandInSpend({BenchNumberedOutpoint(i, 0x5e)}, 10'000 + CAmount{i}, 20'000));
            if (with_children) children.push_back(BenchStandInSpend({COutPoint{block.back()->GetHash(), 0}}, 10'000 + CAmount{i}, 20'000));
        }
        if (children_first) {
            for (const CTransactionRef& child : children) UpkeepAdd(*pool, child, 3000, 1);
        }
        for (const CTransactionRef& tx : block) UpkeepAdd(*pool, tx, 2000, 1);
        if (!children_first) {
            for (const CTransactionRef& child : children) UpkeepAdd(*pool, child, 3000, 1);
        }
        for (uint32_t i = static_cast<uint32_t>(block.size() + children.size()); i < entries; ++i) {
            UpkeepAdd(*pool, BenchStandInSpend({BenchNumberedOutpoint(i, 0x5e)}, 10'000 + CAmount{i}, 20'000), 200 + static_cast<CAmount>(rng.randrange(100'000)), 2);
        }
    }
};

// Evicting 10 % of a full pool of 100,000 entries; items are evicted transactions. Building and
// freeing the pools is not timed.
void MempoolTrimTenPercent(benchmark::State& state)
{
    int64_t evicted{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<UpkeepPool>(kUpkeepPoolEntries, 0, false);
        {
            LOCK(bench->pool->cs_pool);
            const uint64_t usage = bench->pool->DynamicMemoryUsage();
            const size_t before = bench->pool->mapTx.size();
            std::vector<COutPoint> uncache;
            state.ResumeTiming();
            bench->pool->TrimToSize(static_cast<int64_t>(usage / 10 * 9), &uncache);
            state.PauseTiming();
            evicted += static_cast<int64_t>(before - bench->pool->mapTx.size());
        }
        bench.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(evicted);
}

// A block of 4,000 pool transactions connected to a pool of 100,000; with argument 1 each of them
// has a pool child that stays, its ancestor totals reduced.
void MempoolRemoveForBlock(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<UpkeepPool>(kUpkeepPoolEntries, kUpkeepBlockTxs, false, state.range(0) == 1);
        {
            LOCK(bench->pool->cs_pool);
            state.ResumeTiming();
            bench->pool->RemoveForConnectedBlock(bench->block, 101);
            state.PauseTiming();
        }
        bench.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpkeepBlockTxs);
}

// A disconnected block of 4,000 transactions back in a pool of 100,000 where each has a child already:
// links and totals repaired.
void MempoolUpdateFromDisconnectedBlock(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<UpkeepPool>(kUpkeepPoolEntries, kUpkeepBlockTxs, true);
        std::vector<Txid> txids;
        for (const CTransactionRef& tx : bench->block) txids.push_back(tx->GetHash());
        {
            LOCK(bench->pool->cs_pool);
            state.ResumeTiming();
            bench->pool->UpdateTransactionsFromBlock(txids);
            state.PauseTiming();
        }
        bench.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpkeepBlockTxs);
}

// Real heap bytes per entry against the pool's own estimate per entry, for a pool of 100,000.
void MempoolHeapPerEntry(benchmark::State& state)
{
    double heap_per_entry{0};
    double estimate_per_entry{0};
    for (auto _ : state) {
        const size_t heap_before = mallinfo2().uordblks;
        auto bench = std::make_unique<UpkeepPool>(kUpkeepPoolEntries, 0, false);
        const size_t heap_after = mallinfo2().uordblks;
        LOCK(bench->pool->cs_pool);
        heap_per_entry = static_cast<double>(heap_after - heap_before) / kUpkeepPoolEntries;
        estimate_per_entry = static_cast<double>(bench->pool->DynamicMemoryUsage()) / kUpkeepPoolEntries;
    }
    state.counters["heap_per_entry"] = heap_per_entry;
    state.counters["estimate_per_entry"] = estimate_per_entry;
    state.counters["heap_over_estimate"] = heap_per_entry / estimate_per_entry;
}

} // namespace

BENCHMARK(MempoolTrimTenPercent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MempoolRemoveForBlock)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(0)->Arg(1);
BENCHMARK(MempoolUpdateFromDisconnectedBlock)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MempoolHeapPerEntry)->Unit(benchmark::kMillisecond)->Iterations(1);
