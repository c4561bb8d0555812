// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/coins.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compares two ways of writing cached coins to a database on disk: flushing the cache straight
// into it, and the full chainstate flush. Both benchmarks fill their cache through FlushBenchFill
// and give the database the same cache size, so they differ in the flush and not in the coins.
// Each iteration begins with a new directory, and the setup and the closing of the database run
// with the clock paused.
constexpr size_t FLUSH_BENCH_DB_CACHE{size_t{64} << 20};

// Puts coins 0 to count - 1 in the cache and nowhere else: they reach a database only with the
// flush that is timed. The false declares that no unspent coin is overwritten, so the cache must
// not hold them yet.
void FlushBenchFill(CCoinsViewCache& cache, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) cache.AddCoin(BenchOutpoint(i), BenchCoin(i), false);
}

// The coins database's own write of the coins: the cache flushed straight into it.
void FlushBenchCoinsDBWrite(benchmark::State& state)
{
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        BenchTempDir dir{"flush"};
        auto db = std::make_unique<CCoinsViewDB>(
            DBParams{.db_path = dir.path / "chainstate", .cache_size = FLUSH_BENCH_DB_CACHE, .obfuscate_values = true},
            CoinsDBWriteOptions{});
        auto cache = std::make_unique<CCoinsViewCache>(db.get());
        FlushBenchFill(*cache, count);
        // The flush writes the best block along with the coins. There is no block index here, so
        // the hash needs no block behind it.
        cache->SetBestBlock(uint256::ONE);
        state.ResumeTiming();
        benchmark::DoNotOptimize(cache->Flush());
        state.PauseTiming();
        // The cache holds a plain pointer to the database, so it goes first.
        cache.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same coins written by the chainstate flush in mode Always: the free-space checks, the block
// files and block index, then the coins.
void FlushBenchFlushStateAlways(benchmark::State& state)
{
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        BenchTempDir dir{"flush"};
        fs::create_directories(dir.path / "blocks");
        util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        CRegTestParams params{CChainParams::RegTestOptions{}};
        auto chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = params, .datadir = dir.path, .notifications = notifications,
                                       .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20},
            node::BlockManager::Options{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = notifications,
                                        .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}});
        Chainstate* chainstate{nullptr};
        {
            // The lock covers the setup only and is let go before the timed flush.
            LOCK(cs_main);
            chainstate = &chainman->InitializeChainstate(nullptr);
            chainstate->InitCoinsDB(FLUSH_BENCH_DB_CACHE, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate->InitCoinsCache(size_t{1} << 30);
            CBlockIndex* genesis{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
            chainstate->m_chain.RebuildToTip(genesis);
            FlushBenchFill(chainstate->CoinsTip(), count);
            // Names the genesis block, which is also the tip, so the coins and the chain agree
            // when they are flushed.
            chainstate->CoinsTip().SetBestBlock(genesis->GetBlockHash());
        }
        state.ResumeTiming();
        BlockValidationState validation_state;
        benchmark::DoNotOptimize(chainstate->FlushStateToDisk(validation_state, FlushStateMode::Always));
        state.PauseTiming();
        // Frees the chainstate too, so the pointer to it must not be used after this.
        chainman.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Without UseRealTime the rate is based on CPU time, so waiting for the disk is not in it.
BENCHMARK(FlushBenchCoinsDBWrite)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FlushBenchFlushStateAlways)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);
