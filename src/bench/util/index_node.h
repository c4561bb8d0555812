// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_INDEX_NODE_H
#define TARNWICK_BENCH_UTIL_INDEX_NODE_H

#include <bench/util/block_store.h>
#include <bench/util/chainman.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <undo.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

/** The chain a benchmark of an index stores, and what it is told of each block. */
struct BenchIndexChainOptions {
    /** Names the data directory ("tw_bench_<tag>_…"). */
    std::string_view tag{};
    /** Blocks above genesis. */
    int blocks{0};
    /** Transactions per block, the coinbase included. */
    int txs_per_block{1};
    /** Whether undo data is written with each block above genesis. */
    bool write_undo{false};
    /** The undo data written for a block, when not the coins its transactions spend. */
    std::function<CBlockUndo(const CBlock& block)> undo_of{};
    /** The script each block's coinbase pays to, when not the common one. */
    std::function<CScript(int height)> coinbase_script{};
    /** Told of each stored block above genesis, with the undo data written for it (empty when none is). */
    std::function<void(const CBlock& block, const CBlockUndo& undo)> on_block{};
};

/**
 * A regtest node context over a chain of stored blocks (index entries, block files and, when asked
 * for, undo files; flushed coins best block) in a data directory of its own, built once, for an index
 * to be synced over. Each transaction after the coinbase spends one output of the one before it and
 * creates two, paying a fee of 1. The transactions are well formed but not valid (their witnesses
 * sign nothing): an index reads blocks, it does not validate them; their undo data fits them.
 */
struct BenchIndexNode {
    const BenchIndexChainOptions options;
    BenchTempDir dir;
    /** This node's own parameters: selecting the process-wide ones again, as each such node does,
     *  replaces them under any node built before. */
    std::unique_ptr<const CChainParams> chain_params;
    util::SignalInterrupt interrupt;
    BenchNotifications notifications;
    node::NodeContext node;
    BenchChainman* chainman{nullptr};
    /** Genesis first, then every stored block in height order. */
    std::vector<const CBlockIndex*> blocks;

    explicit BenchIndexNode(BenchIndexChainOptions opts) : options{std::move(opts)}, dir{options.tag}
    {
        SelectChainParams(ChainType::REGTEST);
        UseDatadir();
        const fs::path datadir{g_args_manager.DataDirPath(/*net_specific=*/true)};
        fs::create_directories(datadir / "blocks");
        chain_params = CreateChainParams(g_args_manager, ChainType::REGTEST);
        const CChainParams& params{*chain_params};
        ChainstateManager::Options chainman_opts{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                                 .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        node::BlockManager::Options blockman_opts{.chainparams = params, .blocks_dir = datadir / "blocks", .notifications = notifications,
                                                  .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20}};
        auto owned{std::make_unique<BenchChainman>(interrupt, std::move(chainman_opts), std::move(blockman_opts))};
        chainman = owned.get();
        node.chainman = std::move(owned);
        node.shutdown_request = [] { return true; };
        node.warnings = std::make_unique<node::Warnings>();
        node.scheduler = std::make_unique<CScheduler>();
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));

        LOCK(cs_main);
        Chainstate& chainstate{chainman->Add()};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        chainstate.InitCoinsCache(8 << 20);
        CBlockIndex* tip{BenchStoreBlock(*chainman, params.GenesisBlock(), BLOCK_VALID_SCRIPTS)};
        blocks.push_back(tip);
        for (int height = 1; height <= options.blocks; ++height) {
            CBlockUndo undo;
            const CBlock block{MakeBlock(*tip, undo)};
            if (!options.write_undo) {
                undo = {};
            } else if (options.undo_of) {
                undo = options.undo_of(block);
            }
            tip = BenchStoreBlock(*chainman, block, BLOCK_VALID_SCRIPTS, options.write_undo ? &undo : nullptr);
            blocks.push_back(tip);
            if (options.on_block) options.on_block(block, undo);
        }
        chainstate.m_chain.RebuildToTip(tip);
        chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
        chainstate.ForceFlushStateToDisk();
        // Other benchmarks of the process set their own data directory: none may inherit this one's.
        g_args_manager.ResetPathCache();
    }

    ~BenchIndexNode()
    {
        node.validation_signals->UnregisterAll();
        node.validation_signals.reset();
        node.scheduler.reset();
        node.chainman.reset();
    }

    BenchIndexNode(const BenchIndexNode&) = delete;
    BenchIndexNode& operator=(const BenchIndexNode&) = delete;

    /** The process-wide data directory (an index's home) is this node's. */
    void UseDatadir()
    {
        g_args_manager.ForceString("-datadir", fs::PathToString(dir.path));
        g_args_manager.ResetPathCache();
    }

    /** An index of type `Index` (built with the chain interface, then `args`) from an empty database
     *  synced to the tip in the background, then stopped. */
    template <typename Index, typename... Args>
    std::unique_ptr<Index> SyncedIndex(Args&&... args)
    {
        UseDatadir();
        auto index{std::make_unique<Index>(interfaces::CreateChainInterface(node), std::forward<Args>(args)...)};
        if (!index->Init() || !index->StartBackgroundSync()) throw std::runtime_error("index start failed");
        while (!index->GetSummary().synced) std::this_thread::sleep_for(std::chrono::microseconds{200});
        index->Stop();
        g_args_manager.ResetPathCache();
        return index;
    }

private:
    /** The next block of `options.txs_per_block` transactions on `prev`; `undo` gets the coins they spend. */
    CBlock MakeBlock(const CBlockIndex& prev, CBlockUndo& undo) const
    {
        CBlock block;
        block.nVersion = 0x20000004;
        block.SetWorkKind(0);
        block.hashPrevBlock = prev.GetBlockHash();
        block.nHeight = prev.nHeight + 1;
        block.nTime = prev.nTime + 720;
        block.nBits = NextWorkRequired(&prev, block, chainman->GetConsensus());
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig.PushInteger(block.nHeight);
        cb.vout.emplace_back(CAmount{50'000}, options.coinbase_script ? options.coinbase_script(block.nHeight)
                                                                      : CScript() << OP_0 << std::vector<uint8_t>(20, 0x11));
        block.vtx.push_back(MakeTransactionRef(std::move(cb)));
        for (uint32_t i = 1; i < uint32_t(options.txs_per_block); ++i) {
            const CTransaction& parent{*block.vtx.back()};
            const uint32_t n{parent.vout.size() > 1 ? i % 2 : 0};
            CMutableTransaction tx;
            tx.vin.resize(1);
            // The coinbase changes when the block is sealed: the first spend names a coin of its own.
            tx.vin[0].prevout = COutPoint{i == 1 ? Txid::FromUint256(prev.GetBlockHash()) : parent.GetHash(), n};
            tx.vin[0].scriptWitness.stack = {std::vector<uint8_t>(72, uint8_t(i)), std::vector<uint8_t>(33, 2)};
            // The output the next transaction spends keeps the value less a fee of 1, the other gets 1.
            const CAmount value{parent.vout[n].nValue};
            const bool next_spends_first{(i + 1) % 2 == 0};
            tx.vout.emplace_back(next_spends_first ? value - 2 : 1, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i)));
            tx.vout.emplace_back(next_spends_first ? 1 : value - 2, CScript() << OP_0 << std::vector<uint8_t>(20, uint8_t(i >> 8)));
            // The block's own outputs at its height; the first spend's coin, whose name changes, as a
            // witness program's of the block before, as a real one would be.
            const bool first{i == 1};
            const CTxOut spent{first ? CTxOut{value, CScript() << OP_0 << std::vector<uint8_t>(20, 0x11)} : parent.vout[n]};
            undo.vtxundo.emplace_back().vprevout.emplace_back(spent, first ? block.nHeight - 1 : block.nHeight, false);
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        BenchSealBlock(block);
        while (!CheckProofOfWork(block, chainman->GetConsensus())) ++block.nNonce;
        return block;
    }
};

#endif // TARNWICK_BENCH_UTIL_INDEX_NODE_H
