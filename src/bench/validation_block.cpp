// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The shape of the input-check benchmark: about a full block of two-input witness key-hash spends.
constexpr int CONNECT_BENCH_TXS = 2500;
constexpr int CONNECT_BENCH_INPUTS = 2;
constexpr CAmount CONNECT_BENCH_COIN_VALUE = 100'000;
constexpr CAmount CONNECT_BENCH_FEE = 1'000;

/** The spent coins and the signed transactions, made once: they depend on nothing but the key. */
struct ConnectBenchTxs {
    CScript spk;
    std::vector<COutPoint> spent;
    std::vector<CTransactionRef> txs;

    ConnectBenchTxs()
    {
        CKey key;
        key.SetSecret(Bytes(32, 0x3b), true);
        const CKeyID id{key.GetPubKey().GetID()};
        spk = CScript() << OP_0 << Bytes(id.begin(), id.end());
        for (int t = 0; t < CONNECT_BENCH_TXS; ++t) {
            CMutableTransaction mtx;
            std::vector<CTxOut> outs;
            for (int i = 0; i < CONNECT_BENCH_INPUTS; ++i) {
                uint256 prev;
                prev.data()[0] = static_cast<unsigned char>(t);
                prev.data()[1] = static_cast<unsigned char>(t >> 8);
                prev.data()[2] = static_cast<unsigned char>(i);
                prev.data()[3] = 0xbe;
                spent.emplace_back(Txid::FromUint256(prev), static_cast<uint32_t>(i));
                mtx.vin.emplace_back(spent.back());
                outs.emplace_back(CONNECT_BENCH_COIN_VALUE, spk);
            }
            mtx.vout.emplace_back(CONNECT_BENCH_INPUTS * CONNECT_BENCH_COIN_VALUE - CONNECT_BENCH_FEE, spk);
            SignKeyHashWitnessInputs(mtx, std::move(outs), key);
            txs.push_back(MakeTransactionRef(std::move(mtx)));
        }
    }
};

const ConnectBenchTxs& GetConnectBenchTxs()
{
    static const ConnectBenchTxs txs;
    return txs;
}

/** A data directory with a chainstate over a coins database on disk, the spent coins written to it
 *  and read back into the coins cache, and the benchmark block stored and indexed on the genesis. */
struct ConnectBenchNode {
    fs::path dir;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    std::unique_ptr<BenchChainman> chainman;
    Chainstate* chainstate{nullptr};
    CBlock block;
    CBlockIndex* entry{nullptr};
    CBlockIndex* top{nullptr};

    ConnectBenchNode(int workers, const std::optional<uint256>& assumed_valid)
    {
        std::string pattern{fs::PathToString(fs::temp_directory_path() / "tw_bench_connect_XXXXXX")};
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        fs::create_directories(dir / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir, .notifications = notifications,
                                        .script_threads = workers, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        opts.assumed_valid_block = assumed_valid.value_or(uint256{});
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                          .block_tree_db = DBParams{.db_path = dir / "blocks" / "index", .cache_size = 1 << 20}};
        chainman = std::make_unique<BenchChainman>(interrupt, std::move(opts), std::move(bopts));

        LOCK(::cs_main);
        chainstate = &chainman->Add();
        chainstate->InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate->InitCoinsCache(256 << 20);
        CBlockIndex* genesis{Accept(params.GenesisBlock())};
        BlockValidationState state;
        if (!chainstate->ConnectBlock(params.GenesisBlock(), state, genesis, chainstate->CoinsTip())) std::abort();

        const ConnectBenchTxs& txs{GetConnectBenchTxs()};
        for (const COutPoint& out : txs.spent) {
            chainstate->CoinsTip().AddCoin(out, Coin{CTxOut{CONNECT_BENCH_COIN_VALUE, txs.spk}, 1, false}, false);
        }
        // Onto the disk, then back into the cache: a warm cache over a real database.
        if (!chainstate->CoinsTip().Flush()) std::abort();
        for (const COutPoint& out : txs.spent) {
            if (!chainstate->CoinsTip().HaveCoin(out)) std::abort();
        }

        block = Build(*genesis, txs);
        entry = Accept(block);
        // Headers far enough beyond the block for an assumed-valid block among them to skip its scripts.
        top = entry;
        while (top->nHeight < 2002) {
            CBlockHeader header;
            header.nVersion = 4;
            header.SetWorkKind(0);
            header.hashPrevBlock = top->GetBlockHash();
            header.nHeight = top->nHeight + 1;
            header.nTime = top->nTime + 720;
            header.nBits = NextWorkRequired(top, header, params.GetConsensus());
            top = chainman->m_blockman.AddToBlockIndex(header, chainman->m_best_header);
        }
    }

    ~ConnectBenchNode()
    {
        chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    CBlockIndex* Accept(const CBlock& b) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return BenchStoreBlock(*chainman, b, BLOCK_VALID_TRANSACTIONS);
    }

    CBlock Build(const CBlockIndex& prev, const ConnectBenchTxs& txs) const
    {
        CBlock b;
        b.nVersion = 4;
        b.SetWorkKind(0);
        b.hashPrevBlock = prev.GetBlockHash();
        b.nHeight = prev.nHeight + 1;
        b.nTime = prev.nTime + 720;
        b.nBits = NextWorkRequired(&prev, b, params.GetConsensus());
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(b.nHeight);
        cb.vin[0].scriptSig << OP_0;
        cb.vin[0].scriptWitness.stack = {Bytes(32, 0)};
        cb.vout.emplace_back(GetBlockSubsidy(b.nHeight, params.GetConsensus()) + CONNECT_BENCH_TXS * CONNECT_BENCH_FEE, txs.spk);
        b.vtx.push_back(MakeTransactionRef(cb));
        b.vtx.insert(b.vtx.end(), txs.txs.begin(), txs.txs.end());
        const uint256 commitment{Hash(WitnessMerkleRootOfBlock(b), Bytes(32, 0))};
        Bytes script{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
        script.insert(script.end(), commitment.begin(), commitment.end());
        cb.vout.emplace_back(0, CScript(script.begin(), script.end()));
        b.vtx[0] = MakeTransactionRef(std::move(cb));
        b.nTxCount = static_cast<uint32_t>(b.vtx.size());
        b.hashMerkleRoot = MerkleRootOfBlock(b);
        if (!GrindHeaderNonce(b, params.GetConsensus())) std::abort();
        return b;
    }
};

/** ConnectBlock of the block on a throw-away cache over the warm chainstate cache, as a tip
 *  connection does it; range(0) counts every thread at work, the connecting one included. */
void ConnectBlockBench(benchmark::State& state, bool below_assumed_valid)
{
    const int workers{static_cast<int>(state.range(0)) - 1};
    std::optional<uint256> assumed_valid;
    if (below_assumed_valid) {
        // The header chain is the same on every node built this way: find its top once, then build
        // the node that assumes it valid.
        assumed_valid = ConnectBenchNode{0, std::nullopt}.top->GetBlockHash();
    }
    ConnectBenchNode node{workers, assumed_valid};
    LOCK(::cs_main);
    for (auto _ : state) {
        CCoinsViewCache view{&node.chainstate->CoinsTip()};
        BlockValidationState vstate;
        if (!node.chainstate->ConnectBlock(node.block, vstate, node.entry, view)) {
            state.SkipWithError(vstate.ToString().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * CONNECT_BENCH_TXS * CONNECT_BENCH_INPUTS);
}

void ConnectBlockWitnessKeyHash(benchmark::State& state) { ConnectBlockBench(state, false); }
void ConnectBlockWitnessKeyHashAssumedValid(benchmark::State& state) { ConnectBlockBench(state, true); }

void ConnectBenchThreadCounts(benchmark::internal::Benchmark* b)
{
    const int all{std::max(1, static_cast<int>(std::thread::hardware_concurrency()))};
    b->Arg(1);
    if (all >= 2) b->Arg(2);
    if (all > 2) b->Arg(std::min(all, 16));
}

BENCHMARK(ConnectBlockWitnessKeyHash)->Apply(ConnectBenchThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConnectBlockWitnessKeyHashAssumedValid)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
