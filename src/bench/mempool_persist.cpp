// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Writing a pool of 100,000 entries to "mempool.dat" (the pool is locked only for the copy) and
// reading such a file back through acceptance.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_entry.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/mempool_persist.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr uint32_t PERSIST_BENCH_ENTRIES{100'000};
constexpr int32_t PERSIST_BENCH_TIP_HEIGHT{200};
constexpr CAmount PERSIST_BENCH_COIN{100'000};

/** A regtest chainstate 200 blocks high with a pool; `coins` key-hash witness coins and signed spends of them. */
struct PersistBenchNode : BenchPoolChain {
    std::vector<CTransactionRef> txs;

    explicit PersistBenchNode(uint32_t coins)
        : BenchPoolChain{"mempool_persist", PERSIST_BENCH_TIP_HEIGHT, kernel::MemPoolOptions{.max_size_bytes = 2'000'000'000},
                         size_t{512} << 20, /*key_byte=*/0x4e}
    {
        LOCK(::cs_main);
        for (uint32_t t = 0; t < coins; ++t) {
            const COutPoint outpoint{SeedCoin(t, 0xc4, PERSIST_BENCH_COIN)};
            CMutableTransaction mtx;
            mtx.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
            mtx.vout.emplace_back(49'500, spk);
            mtx.vout.emplace_back(49'500, spk);
            SignKeyHashWitnessInputs(mtx, {CTxOut{PERSIST_BENCH_COIN, spk}}, key);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }
};

// Dumps a pool of 100,000 entries (version 2, XORed). "copy_ms" is the work done under the pool lock
// (the deltas, the entry records in relay order and the unbroadcast set), measured on its own.
void MempoolDump(benchmark::State& state)
{
    BenchTempDir dir{"mempool_dump"};
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{.max_size_bytes = 2'000'000'000}, error};
    BenchFillPool(pool, PERSIST_BENCH_ENTRIES, /*tag=*/0x5e, PERSIST_BENCH_TIP_HEIGHT, /*first_time=*/1'000, /*time_step=*/1);
    const fs::path path{dir.path / "mempool.dat"};
    double copy_ms{0};
    for (auto _ : state) {
        if (!node::DumpMempool(pool, path, fsbridge::fopen, /*skip_file_commit=*/true)) state.SkipWithError("dump failed");
        state.PauseTiming();
        const auto start{std::chrono::steady_clock::now()};
        {
            LOCK(pool.cs_pool);
            std::map<Txid, std::pair<double, CAmount>> deltas{pool.m_tx_deltas};
            std::vector<MempoolTxInfo> infos{pool.AllTxInfo()};
            std::set<Txid> unbroadcast{pool.UnbroadcastCopy()};
            benchmark::DoNotOptimize(infos.data());
        }
        copy_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["copy_ms"] = copy_ms;
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(MempoolDump)->Unit(benchmark::kMillisecond)->Iterations(5);

// Loads a file of 100,000 signed spends into an empty pool through ordinary acceptance.
void MempoolLoad(benchmark::State& state)
{
    double us_per_entry{0};
    for (auto _ : state) {
        state.PauseTiming();
        PersistBenchNode node{PERSIST_BENCH_ENTRIES};
        const fs::path path{node.dir.path / "mempool.dat"};
        {
            AutoFile file{fsbridge::fopen(path, "wb")};
            file << uint64_t{1} << uint64_t{node.txs.size()};
            for (const CTransactionRef& tx : node.txs) file << TX_WITH_WITNESS(*tx) << GetTime() << CAmount{0};
            WriteCompactSize(file, 0);
            WriteCompactSize(file, 0);
        }
        state.ResumeTiming();
        const auto start{std::chrono::steady_clock::now()};
        if (!node::LoadMempool(*node.pool, path, *node.chainstate, node::ImportMempoolOptions{})) state.SkipWithError("load failed");
        const auto elapsed{std::chrono::steady_clock::now() - start};
        state.PauseTiming();
        us_per_entry = std::chrono::duration<double, std::micro>(elapsed).count() / PERSIST_BENCH_ENTRIES;
        if (node.pool->size() != PERSIST_BENCH_ENTRIES) state.SkipWithError("not every entry was accepted");
        state.ResumeTiming();
    }
    state.counters["us_per_entry"] = us_per_entry;
}
BENCHMARK(MempoolLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
