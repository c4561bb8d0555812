#ifndef TARNWICK_BENCH_UTIL_CHAINMAN_H
#define TARNWICK_BENCH_UTIL_CHAINMAN_H

#include <bench/util/pool_tx.h>
#include <bench/util/temp_dir.h>
#include <test/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <policy/coin_age_priority.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

/** Notifications a benchmark has no use for. */
class BenchNotifications : public kernel::Notifications
{
};

/** A chainstate manager into which a benchmark installs the chainstate validated from genesis itself,
 *  without the start-up code. */
class BenchChainman : public ChainstateManager
{
public:
    using ChainstateManager::ChainstateManager;
    Chainstate& Add() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        m_ibd_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this);
        m_active_chainstate = m_ibd_chainstate.get();
        return *m_active_chainstate;
    }
    /** Ends initial block download, as a synced node has: transaction relay runs only then. */
    void LeaveInitialDownload() { m_ibd_done = true; }
};

/** Adds `block` to the index, writes it to the block files and marks its data stored and valid up
 *  to `validity`, as accepting it would; with `undo`, writes that too, as connecting it would. */
inline CBlockIndex* BenchStoreBlock(ChainstateManager& chainman, const CBlock& block, BlockStatus validity,
                                    const CBlockUndo* undo = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* index{chainman.m_blockman.AddToBlockIndex(block, chainman.m_best_header)};
    const FlatFilePos pos{chainman.m_blockman.WriteBlock(block, index->nHeight)};
    if (pos.IsNull()) throw std::runtime_error("WriteBlock failed");
    index->nTx = static_cast<uint32_t>(block.vtx.size());
    index->nFile = pos.nFile;
    index->nDataOffset = pos.nPos;
    index->nStatus |= BLOCK_HAVE_DATA;
    if (undo) {
        BlockValidationState state;
        if (!chainman.m_blockman.WriteBlockUndo(*undo, state, *index)) throw std::runtime_error("WriteBlockUndo failed");
    }
    index->RaiseValidity(validity);
    return index;
}

/** A manager over `dir` (blocks in "blocks" in it) that tells `notifications`, with script and
 *  signature caches of cache_bytes each. */
inline std::unique_ptr<BenchChainman> MakeBenchChainman(const util::SignalInterrupt& interrupt, const CChainParams& params,
                                                        const fs::path& dir, kernel::Notifications& notifications, size_t cache_bytes)
{
    fs::create_directories(dir / "blocks");
    ChainstateManager::Options options{.chainparams = params, .datadir = dir, .notifications = notifications,
                                       .script_cache_bytes = cache_bytes, .sig_cache_bytes = cache_bytes};
    node::BlockManager::Options blockman{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                         .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
    return std::make_unique<BenchChainman>(interrupt, std::move(options), std::move(blockman));
}

/**
 * Fills the pool directly, without acceptance, with `entries` signed one-in, one-out spends at fees
 * from 1 to 50 units per vbyte (several full blocks' worth at 100,000 entries): each spends a coin
 * of 10 COIN that it puts into the chainstate's coins, confirmed at first_height + i % height_spread.
 * The key the coins pay to and their outpoints are unique to the tag. Takes the main and pool locks.
 */
inline void BenchFillPoolWithSpends(Chainstate& chainstate, CTxMemPool& pool, uint32_t entries, unsigned char tag,
                                    int first_height, int height_spread)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, tag), true);
    const CKeyID id{key.GetPubKey().GetID()};
    const CScript spk{CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end())};

    LOCK2(::cs_main, pool.cs_pool);
    const int32_t tip_height{chainstate.m_chain.Height()};
    for (uint32_t i = 0; i < entries; ++i) {
        const COutPoint out{BenchNumberedOutpoint(i, tag)};
        const CTxOut coin_out{10 * COIN, spk};
        chainstate.CoinsTip().AddCoin(out, Coin{coin_out, first_height + static_cast<int>(i % height_spread), false}, false);
        CMutableTransaction mtx;
        mtx.vin.emplace_back(out);
        const CAmount fee{110 + static_cast<CAmount>((uint64_t{i} * 2'654'435'761u) % 5'400)};
        mtx.vout.emplace_back(coin_out.nValue - fee, spk);
        SignKeyHashWitnessInputs(mtx, {coin_out}, key);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chainstate.CoinsTip(), tip_height + 1);
        const auto it = pool.mapTx.emplace(tx, fee, int64_t{1000}, static_cast<uint32_t>(tip_height), uint64_t{i} + 1,
                                           CoinAgeCache{value_age, in_chain}, false, 0, int64_t{1}, LockPoints{})
                            .first;
        pool.addNewTransaction(it);
    }
}

/**
 * The chain and pool the mining benchmarks assemble from: the manager's chainstate at height 200
 * (the genesis connected, index-only entries above it) over coins in memory, and the pool filled
 * with `entries` spends of confirmed coins of various ages (BenchFillPoolWithSpends). The clock is
 * set one spacing after the tip. Returns the tip.
 */
inline CBlockIndex* BenchMiningChain(BenchChainman& chainman, CTxMemPool& pool, uint32_t entries)
{
    CBlockIndex* tip;
    {
        LOCK(::cs_main);
        Chainstate& chainstate{chainman.Add()};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(512 << 20);
        const CBlock& genesis{chainman.GetParams().GenesisBlock()};
        tip = chainman.m_blockman.AddToBlockIndex(genesis, chainman.m_best_header);
        BlockValidationState state;
        if (!chainstate.ConnectBlock(genesis, state, tip, chainstate.CoinsTip())) std::abort();
        tip = TestChainstateOnHeaders(chainman, chainstate, 200, /*salt=*/0, tip);
    }
    SetMockTime(int64_t{tip->nTime} + TEST_HEADER_CHAIN_SPACING);
    BenchFillPoolWithSpends(chainman.ActiveChainstate(), pool, entries, /*tag=*/0x6d, /*first_height=*/10, /*height_spread=*/150);
    return tip;
}

/** Enters `count` stand-in spends, each of a coin of its own, into the pool at `height`, fees 10,000
 *  to 10,999, the i-th entered at first_time + i * time_step. */
inline void BenchFillPool(CTxMemPool& pool, uint32_t count, unsigned char tag, int32_t height, int64_t first_time, int64_t time_step)
{
    LOCK(pool.cs_pool);
    for (uint32_t i = 0; i < count; ++i) {
        const auto stage{pool.StartStagedChanges()};
        stage->StageEntry(BenchStandInSpend({BenchNumberedOutpoint(i, tag)}, 40'000, 50'000), 10'000 + (i % 1000),
                          first_time + int64_t{i} * time_step, height, 0, CoinAgeCache{}, false, 0, 1, LockPoints{});
        stage->Commit();
    }
}

/**
 * The chain the pool benchmarks stand on: a regtest chainstate over a coins database in a temporary
 * directory, `height` index-only entries high (TestChainstateOnHeaders), with a pool on it, the clock
 * just after the tip, and one key whose key-hash witness outputs the seeded coins pay to.
 */
struct BenchPoolChain {
    BenchTempDir dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<CTxMemPool> pool;
    std::unique_ptr<BenchChainman> chainman;
    Chainstate* chainstate{nullptr};
    CKey key;
    CScript spk;

    BenchPoolChain(std::string_view tag, int32_t height, const kernel::MemPoolOptions& pool_options, size_t coins_cache_bytes,
                   unsigned char key_byte)
        : dir{tag}
    {
        SetMockTime(params.GenesisBlock().GetBlockTime() + int64_t{height} * TEST_HEADER_CHAIN_SPACING + 600);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(pool_options, error);
        chainman = MakeBenchChainman(interrupt, params, dir.path, notifications, 16 << 20);
        key.SetSecret(std::vector<unsigned char>(32, key_byte), true);
        const CKeyID id{key.GetPubKey().GetID()};
        spk = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());

        LOCK(::cs_main);
        chainstate = &chainman->InitializeChainstate(pool.get());
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate->InitCoinsCache(coins_cache_bytes);
        TestChainstateOnHeaders(*chainman, *chainstate, height);
    }
    ~BenchPoolChain() { SetMockTime(0); }
    BenchPoolChain(const BenchPoolChain&) = delete;
    BenchPoolChain& operator=(const BenchPoolChain&) = delete;

    /** Puts a coin of `value` paying to the key into the coins cache, confirmed at height 100, at an
     *  outpoint that the number and the tag make unique; returns the outpoint. */
    COutPoint SeedCoin(uint32_t number, unsigned char tag, CAmount value) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        const COutPoint outpoint{BenchNumberedOutpoint(number, tag, /*index=*/1)};
        chainstate->CoinsTip().AddCoin(outpoint, Coin{CTxOut{value, spk}, 100, false}, false);
        return outpoint;
    }
};

#endif // TARNWICK_BENCH_UTIL_CHAINMAN_H
