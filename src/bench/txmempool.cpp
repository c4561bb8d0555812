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

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr size_t kPoolEntries{100'000};

/** Enters a transaction with its parent links, the totals of its ancestors and itself, and its spent outpoints. */
CTxMemPool::txiter BenchAdd(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee, int64_t time)
    EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool)
{
    const auto it = pool.mapTx.emplace(tx, fee, time, 100u, 1u, CoinAgeCache{}, false, 0, 4, LockPoints{}).first;
    for (const CTxIn& txin : tx->vin) {
        if (const auto parent = pool.FindEntry(txin.prevout.hash)) pool.SetParentLink(it, *parent, true);
    }
    const auto ancestors = pool.AssumeCalculateMemPoolAncestors("bench", *it, CTxMemPool::Limits::Unlimited, false);
    pool.UpdateAncestorsForEntry(true, it, ancestors);
    pool.AddAncestorTotals(it, ancestors);
    for (const CTxIn& txin : tx->vin) pool.mapNextTx.emplace(&txin.prevout, tx.get());
    return it;
}

/** Takes a childless entry out again: its ancestors' totals, both link directions, its spent outpoints. */
void BenchRemove(CTxMemPool& pool, CTxMemPool::txiter it) EXCLUSIVE_LOCKS_REQUIRED(pool.cs_pool)
{
    const auto ancestors = pool.AssumeCalculateMemPoolAncestors("bench", *it, CTxMemPool::Limits::Unlimited, false);
    pool.UpdateAncestorsForEntry(false, it, ancestors);
    const CTxMemPoolEntry::Parents parents = it->GetMemPoolParentsConst();
    for (const CTxMemPoolEntry& parent : parents) pool.SetParentLink(it, pool.mapTx.iterator_to(parent), false);
    for (const CTxIn& txin : it->GetTx().vin) pool.mapNextTx.erase(&txin.prevout);
    pool.mapTx.erase(it);
}

/** A pool of kPoolEntries: two in three stand alone, one in three spends an earlier entry. */
struct BenchPool {
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{}, error};
    std::vector<CTransactionRef> txs;
    FastRandomContext rng{/*fDeterministic=*/true};

    BenchPool()
    {
        LOCK(pool.cs_pool);
        txs.reserve(kPoolEntries);
        for (uint32_t i = 0; i < kPoolEntries; ++i) {
            std::vector<COutPoint> prevouts{BenchNumberedOutpoint(i, 0xbe)};
            if (i % 3 == 2) prevouts = {COutPoint{txs[rng.randrange(i)]->GetHash(), 1}};
            // An output spent already stays spent: those children take a fresh outpoint as well.
            if (pool.mapNextTx.count(&prevouts[0])) prevouts = {BenchNumberedOutpoint(i, 0xbe)};
            txs.push_back(BenchStandInSpend(prevouts, 10'000 + CAmount{i}, 20'000));
            BenchAdd(pool, txs.back(), 200 + static_cast<CAmount>(rng.randrange(100'000)), static_cast<int64_t>(i));
        }
    }
};

// One entry in and out again, spending an output of a random pool transaction: its parent link, the
// descendant totals of all its ancestors, its own ancestor totals and its spent outpoint, then the reverse.
void MempoolInsertRemoveEntry(benchmark::State& state)
{
    BenchPool bench;
    std::vector<CTransactionRef> candidates;
    for (uint32_t i = 0; i < 4096; ++i) {
        const CTransactionRef& parent = bench.txs[bench.rng.randrange(bench.txs.size())];
        candidates.push_back(BenchStandInSpend({COutPoint{parent->GetHash(), 0}}, 1'010'000 + CAmount{i}, 20'000));
    }
    size_t next{0};
    LOCK(bench.pool.cs_pool);
    for (auto _ : state) {
        const CTransactionRef& tx = candidates[next++ % candidates.size()];
        const auto it = BenchAdd(bench.pool, tx, 5000, 1'000'000);
        BenchRemove(bench.pool, it);
    }
    state.SetItemsProcessed(state.iterations());
}

// The container alone, for comparison: the same entries put in and erased without links or totals.
void MempoolContainerInsertErase(benchmark::State& state)
{
    BenchPool bench;
    std::vector<CTransactionRef> candidates;
    for (uint32_t i = 0; i < 4096; ++i) {
        candidates.push_back(BenchStandInSpend({BenchNumberedOutpoint(2'000'000 + i, 0xbe)}, 10'000 + CAmount{i}, 20'000));
    }
    size_t next{0};
    LOCK(bench.pool.cs_pool);
    for (auto _ : state) {
        const CTransactionRef& tx = candidates[next++ % candidates.size()];
        const auto it = bench.pool.mapTx.emplace(tx, 5000, 1'000'000, 100u, 1u, CoinAgeCache{}, false, 0, 4, LockPoints{}).first;
        bench.pool.mapTx.erase(it);
    }
    state.SetItemsProcessed(state.iterations());
}

// An operator's fee delta on a random entry: the two score indexes re-sort it.
void MempoolFeeModify(benchmark::State& state)
{
    BenchPool bench;
    std::vector<CTxMemPool::txiter> its;
    LOCK(bench.pool.cs_pool);
    for (uint32_t i = 0; i < 4096; ++i) {
        its.push_back(*bench.pool.FindEntry(bench.txs[bench.rng.randrange(bench.txs.size())]->GetHash()));
    }
    size_t next{0};
    CAmount delta{50'000};
    for (auto _ : state) {
        bench.pool.mapTx.modify(its[next++ % its.size()], [&](CTxMemPoolEntry& e) { e.UpdateFeeDelta(delta); });
        if (next % its.size() == 0) delta = -delta;
    }
    state.SetItemsProcessed(state.iterations());
}

// Walking the mining order from the best entry, per entry.
void MempoolAncestorScoreWalk(benchmark::State& state)
{
    BenchPool bench;
    LOCK(bench.pool.cs_pool);
    for (auto _ : state) {
        int64_t total{0};
        for (const CTxMemPoolEntry& entry : bench.pool.mapTx.get<ancestor_score>()) total += entry.GetTxSize();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPoolEntries));
}

} // namespace

BENCHMARK(MempoolInsertRemoveEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolContainerInsertErase)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolFeeModify)->Unit(benchmark::kMicrosecond);
BENCHMARK(MempoolAncestorScoreWalk)->Unit(benchmark::kMillisecond);
