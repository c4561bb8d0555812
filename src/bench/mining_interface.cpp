// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/chainman.h>
#include <test/util/keyhash_spend.h>
#include <bench/util/teardown.h>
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
        auto owned{MakeBenchChainman(interrupt, params, dir.path, *node.notifications, 32 << 20)};
        chainman = owned.get();
        node.chainman = std::move(owned);
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        pool = node.mempool.get();
        CBlockIndex* tip{BenchMiningChain(*chainman, *pool, entries)};
        chainstate = &chainman->ActiveChainstate();
        // What activation tells the notifications: the mining interface waits for a first tip.
        (void)node.notifications->blockTip(SynchronizationState::POST_INIT, *tip);
        node.mining = interfaces::CreateMiningInterface(node);
    }
    ~MiningIfaceBenchNode() { SetMockTime(0); }
};

MiningIfaceBenchNode& GetMiningIfaceBenchNode(uint32_t entries)
{
    return BenchSharedFor<MiningIfaceBenchNode>(entries);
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
