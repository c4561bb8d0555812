// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/coin_age_priority.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

/**
 * A regtest chainstate at height 200 (index-only above the genesis) with `entries` confirmed coins
 * of one key, and a pool holding one signed spend of each at fees that vary from 1 to 50 units per
 * vbyte: about twenty full blocks' worth at 100,000 entries.
 */
struct MinerBenchNode {
    BenchTempDir dir{"miner"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<BenchChainman> chainman;
    Chainstate* chainstate{nullptr};
    std::unique_ptr<CTxMemPool> pool;
    node::NodeContext node;

    explicit MinerBenchNode(uint32_t entries)
    {
        chainman = MakeBenchChainman(interrupt, params, dir.path, notifications, 32 << 20);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        BenchMiningChain(*chainman, *pool, entries);
        chainstate = &chainman->ActiveChainstate();
    }
    ~MinerBenchNode() { SetMockTime(0); }

    std::shared_ptr<node::CBlockTemplate> Make(const node::BlockAssembler::Options& options)
    {
        return node::BlockAssembler{*chainstate, pool.get(), options, node}.CreateNewBlock();
    }
};

MinerBenchNode& GetMinerBenchNode(uint32_t entries)
{
    return BenchSharedFor<MinerBenchNode>(entries);
}

void SetBlockPrioritySize(int64_t bytes)
{
    g_args_manager.ForceSetting("-blockprioritysize", common::SettingsValue{bytes});
}

/** The whole call: priority area, packages, coinbase and the validity test (scripts cached after the
 *  first round). */
void MinerCreateNewBlock(benchmark::State& state)
{
    MinerBenchNode& bench{GetMinerBenchNode(static_cast<uint32_t>(state.range(0)))};
    SetBlockPrioritySize(state.range(1));
    size_t txs{0};
    bench.Make({}); // fills the script cache
    for (auto _ : state) txs = bench.Make({})->block.vtx.size();
    state.counters["txs"] = static_cast<double>(txs);
}

/** Selection alone: the same call without the validity test. */
void MinerSelection(benchmark::State& state)
{
    MinerBenchNode& bench{GetMinerBenchNode(static_cast<uint32_t>(state.range(0)))};
    SetBlockPrioritySize(state.range(1));
    node::BlockAssembler::Options options;
    options.check_validity = false;
    size_t txs{0};
    for (auto _ : state) txs = bench.Make(options)->block.vtx.size();
    state.counters["txs"] = static_cast<double>(txs);
}

/** The priority area alone: a package fee rate nobody pays ends fee-rate selection at once. */
void MinerPriorityStage(benchmark::State& state)
{
    MinerBenchNode& bench{GetMinerBenchNode(static_cast<uint32_t>(state.range(0)))};
    SetBlockPrioritySize(100'000);
    node::BlockAssembler::Options options;
    options.check_validity = false;
    options.min_package_fee_rate = CFeeRate{100 * COIN};
    size_t txs{0};
    for (auto _ : state) txs = bench.Make(options)->block.vtx.size();
    state.counters["txs"] = static_cast<double>(txs);
}

/** The floor: the pool's entries sorted by ancestor score. */
void MinerAncestorScoreSort(benchmark::State& state)
{
    MinerBenchNode& bench{GetMinerBenchNode(static_cast<uint32_t>(state.range(0)))};
    LOCK(bench.pool->cs_pool);
    for (auto _ : state) {
        std::vector<const CTxMemPoolEntry*> entries;
        entries.reserve(bench.pool->mapTx.size());
        for (const CTxMemPoolEntry& e : bench.pool->mapTx) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(), [](const CTxMemPoolEntry* a, const CTxMemPoolEntry* b) {
            return CompareTxMemPoolEntryByAncestorFee{}(*a, *b);
        });
        benchmark::DoNotOptimize(entries.data());
    }
}

} // namespace

BENCHMARK(MinerCreateNewBlock)->Unit(benchmark::kMillisecond)->Args({10'000, 100'000})->Args({100'000, 100'000})->Args({100'000, 0})->Iterations(5);
BENCHMARK(MinerSelection)->Unit(benchmark::kMillisecond)->Args({10'000, 100'000})->Args({100'000, 100'000})->Args({100'000, 0})->Iterations(5);
BENCHMARK(MinerPriorityStage)->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(100'000)->Iterations(5);
BENCHMARK(MinerAncestorScoreSort)->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(100'000)->Iterations(5);
