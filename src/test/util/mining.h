// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_MINING_H
#define TARNWICK_TEST_UTIL_MINING_H

#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <interfaces/mining.h>
#include <kernel/mempool_options.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

/**
 * Solves a template on the CPU: computes the merkle root the node will compute (the template leaves
 * it to the miner), grinds the nonce until the block's work kind passes its check, then submits the solution with the template's own coinbase. The solved block when the
 * node accepted it; none when no nonce passed or the node refused it.
 */
inline std::optional<CBlock> SolveBlockTemplate(interfaces::BlockTemplate& block_template, const Consensus::Params& params)
{
    CBlock block{block_template.getBlock()};
    block.hashMerkleRoot = MerkleRootOfBlock(block);
    if (!GrindHeaderNonce(block, params)) return std::nullopt;
    if (!block_template.submitSolution(static_cast<uint32_t>(block.nVersion), block.nTime, block.nNonce, block.vtx.at(0))) {
        return std::nullopt;
    }
    return block;
}

/**
 * Mines n blocks through the mining interface, each of the given work kind and paying to script;
 * the tip after the last, or none as soon as a template is missing or a block is refused.
 */
inline std::optional<interfaces::BlockRef> MineThroughInterface(interfaces::Mining& mining, const Consensus::Params& params, int n,
                                                               const CScript& script, uint8_t work_kind = 0)
{
    node::BlockAssembler::Options options;
    options.coinbase_payout_script = script;
    options.work_kind = work_kind;
    for (int i = 0; i < n; ++i) {
        const std::unique_ptr<interfaces::BlockTemplate> block_template{mining.createNewBlock(options)};
        if (!block_template || !SolveBlockTemplate(*block_template, params)) return std::nullopt;
    }
    return mining.getTip();
}

/**
 * A regtest node context as start-up leaves it for mining: kernel notifications, a chainstate
 * manager over block files and a coins database in `datadir`, a pool, an argument manager of the
 * test's own, a shutdown signal of its own (so several may live in one process) and the mining
 * interface.
 */
struct MiningTestNode {
    fs::path datadir;
    TestChainmanParams params;
    util::SignalInterrupt interrupt;
    util::SignalInterrupt shutdown;
    ArgsManager args;
    node::NodeContext node;

    explicit MiningTestNode(fs::path dir, kernel::MemPoolOptions pool_options = {}, int32_t script_threads = 0,
                            const CChainParams::RegTestOptions& chain_options = {})
        : datadir{std::move(dir)}, params{chain_options}
    {
        fs::create_directories(datadir / "blocks");
        node.args = &args;
        node.shutdown_signal = &shutdown;
        node.shutdown_request = [this] {
            if (!shutdown()) return false;
            LOCK(node.notifications->m_tip_mutex);
            node.notifications->m_tip_changed.notify_all();
            return true;
        };
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(node.shutdown_request, node.exit_status, *node.warnings);
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
        Assert(error.empty());

        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = *node.notifications,
                                           .script_threads = script_threads, .script_cache_bytes = 1 << 20,
                                           .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman{
            .chainparams = params,
            .blocks_dir = datadir / "blocks",
            .notifications = *node.notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20},
        };
        node.chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
        Assert(TestChainstateActivate(*Assert(TestChainstateLoad(*node.chainman, node.mempool.get()))));
        node.mining = interfaces::CreateMiningInterface(node);
    }

    ~MiningTestNode()
    {
        node.mining.reset();
        node.chainman.reset();
        node.mempool.reset();
    }

    MiningTestNode(const MiningTestNode&) = delete;
    MiningTestNode& operator=(const MiningTestNode&) = delete;

    interfaces::Mining& Mining() { return *node.mining; }
    Chainstate& ActiveChainstate() { return node.chainman->ActiveChainstate(); }
    const Consensus::Params& Consensus() const { return params.GetConsensus(); }
};

#endif // TARNWICK_TEST_UTIL_MINING_H
