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

using PersistBenchBytes = std::vector<unsigned char>;

constexpr uint32_t PERSIST_BENCH_ENTRIES{100'000};
constexpr int32_t PERSIST_BENCH_TIP_HEIGHT{200};
constexpr CAmount PERSIST_BENCH_COIN{100'000};

/** A 1-in-2-out key-hash witness transaction entered without acceptance, only to fill the pool. */
CTransactionRef PersistBenchFiller(uint32_t tag)
{
    uint256 id;
    for (int i = 0; i < 4; ++i) id.data()[i] = static_cast<unsigned char>(tag >> (8 * i));
    id.data()[31] = 0x5e;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(id), 0});
    mtx.vin[0].scriptWitness.stack = {PersistBenchBytes(72, 0x30), PersistBenchBytes(33, 0x02)};
    mtx.vout.emplace_back(40'000, CScript() << OP_0 << PersistBenchBytes(20, 0x11));
    mtx.vout.emplace_back(50'000, CScript() << OP_0 << PersistBenchBytes(20, 0x22));
    return MakeTransactionRef(mtx);
}

/** A regtest chainstate 200 blocks high with a pool; `coins` key-hash witness coins and signed spends of them. */
struct PersistBenchNode {
    BenchTempDir dir{"mempool_persist"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    std::vector<CTransactionRef> txs;

    explicit PersistBenchNode(uint32_t coins)
    {
        SetMockTime(params.GenesisBlock().GetBlockTime() + int64_t{PERSIST_BENCH_TIP_HEIGHT} * 720 + 600);
        kernel::MemPoolOptions opts;
        opts.max_size_bytes = 2'000'000'000;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options options{.chainparams = params, .datadir = dir.path, .notifications = notifications,
                                           .script_cache_bytes = 16 << 20, .sig_cache_bytes = 16 << 20};
        node::BlockManager::Options blockman{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = notifications,
                                             .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman));

        SigningContextGuard ecc;
        CKey key;
        key.SetSecret(PersistBenchBytes(32, 0x4e), true);
        const CKeyID id{key.GetPubKey().GetID()};
        const CScript spk{CScript() << OP_0 << PersistBenchBytes(id.begin(), id.end())};

        LOCK(::cs_main);
        chainstate = &chainman->InitializeChainstate(pool.get());
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate->InitCoinsCache(size_t{512} << 20);
        CBlockIndex* tip{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
        tip = BenchExtendIndexOnly(*chainman, *chainstate, tip, PERSIST_BENCH_TIP_HEIGHT);
        for (uint32_t t = 0; t < coins; ++t) {
            uint256 prev;
            for (int i = 0; i < 4; ++i) prev.data()[i] = static_cast<unsigned char>(t >> (8 * i));
            prev.data()[31] = 0xc4;
            const COutPoint outpoint{Txid::FromUint256(prev), 1};
            chainstate->CoinsTip().AddCoin(outpoint, Coin{CTxOut{PERSIST_BENCH_COIN, spk}, 100, false}, false);
            CMutableTransaction mtx;
            mtx.vin.emplace_back(outpoint, CScript{}, 0xfffffffd);
            mtx.vout.emplace_back(49'500, spk);
            mtx.vout.emplace_back(49'500, spk);
            SignKeyHashWitnessInputs(mtx, {CTxOut{PERSIST_BENCH_COIN, spk}}, key);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }
    ~PersistBenchNode() { SetMockTime(0); }
};

// Dumps a pool of 100,000 entries (version 2, XORed). "copy_ms" is the work done under the pool lock
// (the deltas, the entry records in relay order and the unbroadcast set), measured on its own.
void MempoolDump(benchmark::State& state)
{
    BenchTempDir dir{"mempool_dump"};
    bilingual_str error;
    CTxMemPool pool{kernel::MemPoolOptions{.max_size_bytes = 2'000'000'000}, error};
    {
        LOCK(pool.cs_pool);
        for (uint32_t i = 0; i < PERSIST_BENCH_ENTRIES; ++i) {
            const auto stage{pool.StartStagedChanges()};
            stage->StageEntry(PersistBenchFiller(i), 10'000 + (i % 1000), 1'000 + i, PERSIST_BENCH_TIP_HEIGHT, 0, CoinAgeCache{}, false, 0, 1,
                              LockPoints{});
            stage->Commit();
        }
    }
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
