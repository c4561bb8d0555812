// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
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

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

/**
 * A node context over a regtest chainstate at height 200 and a pool of `entries` signed spends at
 * fees from 1 to 50 units per vbyte (several full blocks' worth), with the mining interface.
 */
struct MiningIfaceBenchNode {
    BenchTempDir dir{"mining_interface"};
    util::SignalInterrupt interrupt;
    util::SignalInterrupt shutdown;
    ArgsManager args;
    CRegTestParams params{CChainParams::RegTestOptions{}};
    node::NodeContext node;
    BenchChainman* chainman{nullptr};
    Chainstate* chainstate{nullptr};
    CTxMemPool* pool{nullptr};

    explicit MiningIfaceBenchNode(uint32_t entries)
    {
        node.args = &args;
        node.shutdown_signal = &shutdown;
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        fs::create_directories(dir.path / "blocks");
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path, .notifications = *node.notifications,
                                        .script_cache_bytes = 32 << 20, .sig_cache_bytes = 32 << 20};
        node::BlockManager::Options bopts{.chainparams = params, .blocks_dir = dir.path / "blocks", .notifications = *node.notifications,
                                          .block_tree_db = DBParams{.db_path = dir.path / "blocks" / "index", .cache_size = 1 << 20}};
        auto owned{std::make_unique<BenchChainman>(interrupt, std::move(opts), std::move(bopts))};
        chainman = owned.get();
        node.chainman = std::move(owned);
        kernel::MemPoolOptions pool_opts;
        pool_opts.check_ratio = 0;
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(pool_opts, error);
        pool = node.mempool.get();

        SigningContextGuard ecc;
        CKey key;
        key.SetSecret(std::vector<unsigned char>(32, 0x6d), true);
        const CKeyID id{key.GetPubKey().GetID()};
        const CScript spk{CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end())};

        LOCK2(::cs_main, pool->cs_pool);
        chainstate = &chainman->Add();
        chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate->InitCoinsCache(512 << 20);
        CBlockIndex* tip{chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header)};
        BlockValidationState state;
        if (!chainstate->ConnectBlock(params.GenesisBlock(), state, tip, chainstate->CoinsTip())) std::abort();
        tip = BenchExtendIndexOnly(*chainman, *chainstate, tip, 200);
        SetMockTime(int64_t{tip->nTime} + 720);
        // What activation tells the notifications: the mining interface waits for a first tip.
        (void)node.notifications->blockTip(SynchronizationState::POST_INIT, *tip);

        for (uint32_t i = 0; i < entries; ++i) {
            uint256 prev;
            for (int b = 0; b < 4; ++b) prev.data()[b] = static_cast<unsigned char>(i >> (8 * b));
            prev.data()[31] = 0x6d;
            const COutPoint out{Txid::FromUint256(prev), 0};
            const CTxOut coin_out{10 * COIN, spk};
            chainstate->CoinsTip().AddCoin(out, Coin{coin_out, 10 + static_cast<int>(i % 150), false}, false);
            CMutableTransaction mtx;
            mtx.vin.emplace_back(out);
            const CAmount fee{110 + static_cast<CAmount>((uint64_t{i} * 2'654'435'761u) % 5'400)};
            mtx.vout.emplace_back(coin_out.nValue - fee, spk);
            SignKeyHashWitnessInputs(mtx, {coin_out}, key);
            const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
            const auto [in_chain, value_age] = CoinAgeOfInputs(*tx, chainstate->CoinsTip(), tip->nHeight + 1);
            const auto it = pool->mapTx.emplace(tx, fee, int64_t{1000}, static_cast<uint32_t>(tip->nHeight), uint64_t{i} + 1,
                                                CoinAgeCache{value_age, in_chain}, false, 0, int64_t{1}, LockPoints{})
                                .first;
            pool->addNewTransaction(it);
        }
        node.mining = interfaces::CreateMiningInterface(node);
    }
    ~MiningIfaceBenchNode() { SetMockTime(0); }
};

MiningIfaceBenchNode& GetMiningIfaceBenchNode(uint32_t entries)
{
    static std::map<uint32_t, std::unique_ptr<MiningIfaceBenchNode>> nodes;
    auto& slot{nodes[entries]};
    if (!slot) slot = std::make_unique<MiningIfaceBenchNode>(entries);
    return *slot;
}

/** A template through the mining interface: the tip wait, the node's options, the assembler. */
void MiningInterfaceCreateNewBlock(benchmark::State& state)
{
    MiningIfaceBenchNode& bench{GetMiningIfaceBenchNode(static_cast<uint32_t>(state.range(0)))};
    size_t txs{0};
    bench.node.mining->createNewBlock({}); // fills the script cache
    for (auto _ : state) txs = bench.node.mining->createNewBlock({})->getBlock().vtx.size();
    state.counters["txs"] = static_cast<double>(txs);
}

/** The same template from the block assembler called directly. */
void MiningInterfaceAssemblerDirect(benchmark::State& state)
{
    MiningIfaceBenchNode& bench{GetMiningIfaceBenchNode(static_cast<uint32_t>(state.range(0)))};
    size_t txs{0};
    node::BlockAssembler{*bench.chainstate, bench.pool, {}, bench.node}.CreateNewBlock();
    for (auto _ : state) txs = node::BlockAssembler{*bench.chainstate, bench.pool, {}, bench.node}.CreateNewBlock()->block.vtx.size();
    state.counters["txs"] = static_cast<double>(txs);
}

} // namespace

BENCHMARK(MiningInterfaceCreateNewBlock)->Unit(benchmark::kMillisecond)->Arg(20'000)->Iterations(10);
BENCHMARK(MiningInterfaceAssemblerDirect)->Unit(benchmark::kMillisecond)->Arg(20'000)->Iterations(10);
