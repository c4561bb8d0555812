// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/keyhash_spend.h>
#include <bench/util/chainman.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <kernel/mempool_removal_reason.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <policy/coin_age_priority.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int REORG_BENCH_SPENDS{100};
constexpr CAmount REORG_BENCH_COIN_VALUE{100'000};
constexpr CAmount REORG_BENCH_FEE{1'000};

/**
 * A chainstate over a coins database on disk with two branches from the block at height 1: A of depth
 * blocks, B of depth + 1, each block spending spends_per_block (100 unless said) key-hash witness
 * coins (B's first depth blocks spend the same coins as A's). Scripts are verified on the connecting
 * thread alone.
 */
struct ReorgBenchNode {
    BenchTempDir dir{"reorg"};
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
    CKey key;
    CScript spk;
    std::vector<CBlockIndex*> branch_a;
    std::vector<CBlockIndex*> branch_b;
    //! Every spend, in the order the blocks hold them (block i of a branch holds n of them from n i on,
    //! n being spends_per_block).
    std::vector<CTransactionRef> spends;

    const int spends_per_block;

    ReorgBenchNode(int depth, bool with_mempool, int per_block = REORG_BENCH_SPENDS) : spends_per_block{per_block}
    {
        key.SetSecret(Bytes(32, 0x4e), true);
        const CKeyID id{key.GetPubKey().GetID()};
        spk = CScript() << OP_0 << Bytes(id.begin(), id.end());
        if (with_mempool) {
            bilingual_str error;
            mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
            if (!error.empty()) std::abort();
        }
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path, .check_block_index = 0,
                                        .notifications = notifications, .script_threads = 0,
                                        .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        opts.assumed_valid_block = uint256{};
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bopts));
        {
            LOCK(::cs_main);
            chainstate = &chainman->InitializeChainstate(mempool.get());
            chainstate->InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            chainstate->InitCoinsCache(256 << 20);
        }
        Process(params.GenesisBlock());
        // The spent coins, as if confirmed by the block at height 1, which the branches build on.
        Process(Build(*WITH_LOCK(::cs_main, return chainstate->m_chain.Tip()), {}, /*salt=*/0));
        const CBlockIndex* first{WITH_LOCK(::cs_main, return chainstate->m_chain.Tip())};
        std::vector<CTxOut> spent_outs;
        {
            LOCK(::cs_main);
            for (int i = 0; i < spends_per_block * (depth + 1); ++i) {
                uint256 prev;
                prev.data()[0] = static_cast<unsigned char>(i);
                prev.data()[1] = static_cast<unsigned char>(i >> 8);
                prev.data()[31] = 0x7e;
                const COutPoint outpoint{Txid::FromUint256(prev), 0};
                chainstate->CoinsTip().AddCoin(outpoint, Coin{CTxOut{REORG_BENCH_COIN_VALUE, spk}, 1, false}, false);
                CMutableTransaction mtx;
                mtx.vin.emplace_back(outpoint);
                mtx.vout.emplace_back(REORG_BENCH_COIN_VALUE - REORG_BENCH_FEE, spk);
                SignKeyHashWitnessInputs(mtx, {CTxOut{REORG_BENCH_COIN_VALUE, spk}}, key);
                spends.push_back(MakeTransactionRef(std::move(mtx)));
            }
            if (!chainstate->CoinsTip().Flush()) std::abort();
        }
        branch_a = Grow(*first, depth, /*salt=*/1);
        branch_b = Grow(*first, depth + 1, /*salt=*/2);
        if (WITH_LOCK(::cs_main, return chainstate->m_chain.Tip()) != branch_b.back()) std::abort();
    }

    ~ReorgBenchNode()
    {
        chainman.reset();
    }

    void Process(const CBlock& block)
    {
        if (!chainman->ProcessNewBlock(std::make_shared<const CBlock>(block), true, true, nullptr)) std::abort();
    }

    std::vector<CBlockIndex*> Grow(const CBlockIndex& from, int n, int64_t salt)
    {
        std::vector<CBlockIndex*> added;
        const CBlockIndex* prev{&from};
        for (int i = 0; i < n; ++i) {
            const CBlock block{Build(*prev, std::vector<CTransactionRef>(spends.begin() + spends_per_block * i,
                                                                         spends.begin() + spends_per_block * (i + 1)),
                                     salt)};
            Process(block);
            prev = WITH_LOCK(::cs_main, return chainman->m_blockman.LookupBlockIndex(GetBlockIdentity(block)));
            added.push_back(const_cast<CBlockIndex*>(Assert(prev)));
        }
        return added;
    }

    CBlock Build(const CBlockIndex& prev, const std::vector<CTransactionRef>& txs, int64_t salt) const
    {
        CBlock b;
        b.nVersion = 0x20000000;
        b.SetWorkKind(0);
        b.hashPrevBlock = prev.GetBlockHash();
        b.nHeight = prev.nHeight + 1;
        b.nTime = prev.nTime + 720;
        b.nBits = NextWorkRequired(&prev, b, params.GetConsensus());
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(b.nHeight);
        cb.vin[0].scriptSig.PushInteger(salt);
        cb.vin[0].scriptWitness.stack = {Bytes(32, 0)};
        cb.vout.emplace_back(GetBlockSubsidy(b.nHeight, params.GetConsensus()) + static_cast<CAmount>(txs.size()) * REORG_BENCH_FEE, spk);
        b.vtx.push_back(MakeTransactionRef(cb));
        b.vtx.insert(b.vtx.end(), txs.begin(), txs.end());
        chainman->BuildCoinbaseWitnessCommitment(b, &prev);
        b.nTxCount = static_cast<uint32_t>(b.vtx.size());
        b.hashMerkleRoot = MerkleRootOfBlock(b);
        if (!GrindHeaderNonce(b, params.GetConsensus())) std::abort();
        return b;
    }

    /** Back to branch A (outside the timing): B's first block invalidated, then reconsidered. */
    void RewindToA()
    {
        BlockValidationState state;
        if (!chainstate->InvalidateBlock(state, branch_b.front())) std::abort();
        if (!chainstate->ActivateBestChain(state)) std::abort();
        LOCK(::cs_main);
        if (chainstate->m_chain.Tip() != branch_a.back()) std::abort();
        chainstate->ClearBlockFailureFlags(branch_b.front());
    }
};

/** The switch from branch A to the longer branch B: depth blocks disconnected, depth + 1 connected. */
void ChainReorganisation(benchmark::State& state)
{
    const int depth{static_cast<int>(state.range(0))};
    ReorgBenchNode node{depth, /*with_mempool=*/false};
    for (auto _ : state) {
        state.PauseTiming();
        node.RewindToA();
        state.ResumeTiming();
        BlockValidationState vstate;
        if (!node.chainstate->ActivateBestChain(vstate)) std::abort();
    }
    if (WITH_LOCK(::cs_main, return node.chainstate->m_chain.Tip()) != node.branch_b.back()) std::abort();
    // Time per disconnected or connected block.
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(2 * depth + 1),
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/**
 * Disconnecting a block of 100 spends with a mempool holding a child of each of them: the block's
 * transactions go into the pool of disconnected transactions and are taken back out and re-admitted,
 * and the mempool links the waiting children to them again and repairs the totals around them.
 */
void DisconnectBlockWithMempoolChildren(benchmark::State& state)
{
    ReorgBenchNode node{1, /*with_mempool=*/true};
    CTxMemPool& pool{*node.mempool};
    std::vector<CTransactionRef> children;
    for (int i = 0; i < REORG_BENCH_SPENDS; ++i) {
        const CTransactionRef& parent{node.spends[static_cast<size_t>(i)]};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{parent->GetHash(), 0});
        mtx.vout.emplace_back(parent->vout[0].nValue - REORG_BENCH_FEE, node.spk);
        SignKeyHashWitnessInputs(mtx, {parent->vout[0]}, node.key);
        children.push_back(MakeTransactionRef(std::move(mtx)));
    }
    // Only B's first block, which holds the parents, stays a candidate.
    {
        BlockValidationState vstate;
        if (!node.chainstate->InvalidateBlock(vstate, node.branch_b[1])) std::abort();
        if (!node.chainstate->InvalidateBlock(vstate, node.branch_a[0])) std::abort();
        if (!node.chainstate->ActivateBestChain(vstate)) std::abort();
        if (WITH_LOCK(::cs_main, return node.chainstate->m_chain.Tip()) != node.branch_b[0]) std::abort();
    }
    {
        LOCK2(::cs_main, pool.cs_pool);
        // The invalidated block gave its spends back to the mempool; they have no part in this.
        for (int i = REORG_BENCH_SPENDS; i < 2 * REORG_BENCH_SPENDS; ++i) {
            pool.removeRecursive(*node.spends[static_cast<size_t>(i)], MemPoolRemovalReason::Reorg);
        }
        if (pool.size() != 0) std::abort();
        // Entered now: entries older than the pool's expiry leave it at the end of every reorganisation.
        const int64_t entry_time{GetTime()};
        const auto stage = pool.StartStagedChanges();
        uint64_t sequence{0};
        for (const CTransactionRef& child : children) {
            const auto [in_chain, value_age] = CoinAgeOfInputs(*child, node.chainstate->CoinsTip(), 2);
            stage->StageEntry(child, REORG_BENCH_FEE, entry_time, 1, ++sequence, CoinAgeCache{value_age, in_chain}, false, 0, 4, LockPoints{});
        }
        stage->Commit();
    }
    // Every child in the mempool with the given ancestor count (itself included), and its parent,
    // when there, counting the child among its descendants.
    const auto children_in_pool = [&](int64_t ancestors) {
        LOCK(pool.cs_pool);
        for (int i = 0; i < REORG_BENCH_SPENDS; ++i) {
            const auto child{pool.FindEntry(children[static_cast<size_t>(i)]->GetHash())};
            if (!child || (*child)->GetCountWithAncestors() != ancestors) return false;
            const auto parent{pool.FindEntry(node.spends[static_cast<size_t>(i)]->GetHash())};
            if (parent.has_value() != (ancestors == 2)) return false;
            if (parent && (*parent)->GetCountWithDescendants() != 2) return false;
        }
        return true;
    };
    if (!children_in_pool(1)) std::abort();
    for (auto _ : state) {
        {
            LOCK2(::cs_main, pool.cs_pool);
            BlockValidationState vstate;
            DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
            if (!node.chainstate->DisconnectTip(vstate, &disconnectpool)) std::abort();
            node.chainstate->MaybeUpdateMempoolForReorg(disconnectpool, true);
        }
        state.PauseTiming();
        // Every parent back in the mempool, below its child.
        if (pool.size() != 2 * REORG_BENCH_SPENDS || !children_in_pool(2)) std::abort();
        // Confirming the block again takes the parents out and leaves the children, one ancestor fewer.
        BlockValidationState vstate;
        if (!node.chainstate->ActivateBestChain(vstate)) std::abort();
        if (WITH_LOCK(::cs_main, return node.chainstate->m_chain.Tip()) != node.branch_b[0]) std::abort();
        if (pool.size() != REORG_BENCH_SPENDS || !children_in_pool(1)) std::abort();
        state.ResumeTiming();
    }
}

/**
 * Taking the tip block off on a throw-away cache over the chain's, as a disconnect does: its undo
 * data read and checked to be the block's own, its outputs spent and the coins it spent restored.
 * The block has range(0) spends of one coin each.
 */
void DisconnectBlockOfSpends(benchmark::State& state)
{
    ReorgBenchNode node{1, /*with_mempool=*/false, static_cast<int>(state.range(0))};
    const CBlockIndex* tip{node.branch_b.back()};
    CBlock block;
    if (!node.chainman->m_blockman.ReadBlock(block, *tip)) std::abort();
    for (auto _ : state) {
        LOCK(::cs_main);
        CCoinsViewCache view{&node.chainstate->CoinsTip()};
        if (node.chainstate->DisconnectBlock(block, tip, view) != DISCONNECT_OK) std::abort();
        benchmark::DoNotOptimize(view.GetBestBlock());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ChainReorganisation)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DisconnectBlockOfSpends)->Arg(100)->Arg(2500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DisconnectBlockWithMempoolChildren)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
