// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_TXINDEX_NODE_H
#define TARNWICK_TEST_UTIL_TXINDEX_NODE_H

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <consensus/consensus.h>
#include <init.h>
#include <kernel/caches.h>
#include <node/blockstorage.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <key.h>
#include <pubkey.h>
#include <test/util/keyhash_spend.h>
#include <test/util/miner.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/thread.h>
#include <validation.h>
#include <validationinterface.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

/**
 * A regtest node context over a data directory, loaded through start-up's own chainstate step and
 * with a running scheduler and validation queue, that mines blocks carrying ordinary transactions
 * (outputs to one key, split and respent), for index tests. The data directory is the
 * process-wide argument manager's, as the index databases live under it. Not thread-safe: one test
 * thread drives it.
 */
struct TxIndexTestNode {
    fs::path datadir;
    util::SignalInterrupt shutdown;
    node::NodeContext node;
    uint8_t work_kind{0};
    //! Transactions after the coinbase in each block once coinbases have matured.
    int txs_per_block{4};
    //! Every transaction mined, with the hash of its block.
    std::map<uint256, uint256> tx_blocks;
    SigningContextGuard signing;
    //! The init errors and warnings shown to the user.
    boost::signals2::scoped_connection ui_connection{g_ui_notifier.ThreadSafeMessageBox_connect(
        [this](const bilingual_str& message, const std::string&, unsigned int) {
            std::lock_guard<std::mutex> lock{m_ui_mutex};
            m_ui_messages.push_back(message.original);
            return false;
        })};
    CKey key;
    //! Every output pays to the key's hash.
    CScript script;

    explicit TxIndexTestNode(fs::path dir) : datadir{std::move(dir)}
    {
        SelectChainParams(ChainType::REGTEST);
        g_args_manager.ForceString("-datadir", fs::PathToString(datadir));
        // Tests of one process use one directory each.
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true) / "blocks");
        node.args = &g_args_manager;
        node.shutdown_signal = &shutdown;
        node.shutdown_request = [this] { return shutdown(); };
        node.warnings = std::make_unique<node::Warnings>();
        node.scheduler = std::make_unique<CScheduler>();
        CScheduler& scheduler{*node.scheduler};
        scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        key.SetSecret(std::vector<unsigned char>(32, 0x3d), true);
        const CKeyID id{key.GetPubKey().GetID()};
        script = CScript() << OP_0 << std::vector<unsigned char>(id.begin(), id.end());
    }

    ~TxIndexTestNode() { Close(); }

    TxIndexTestNode(const TxIndexTestNode&) = delete;
    TxIndexTestNode& operator=(const TxIndexTestNode&) = delete;

    /** Loads the chainstate as start-up does and connects what the block files hold. */
    bool Load(bool reindex = false)
    {
        constexpr kernel::CacheSizes caches{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20};
        if (InitAndLoadChainstate(node, reindex, false, caches, g_args_manager).first != node::ChainstateLoadStatus::SUCCESS) return false;
        node::ImportBlocks(*node.chainman, {});
        return true;
    }

    /** Connects nothing: only the chainstate, with an empty active chain on a fresh directory. */
    bool LoadWithoutImport()
    {
        constexpr kernel::CacheSizes caches{.block_tree_db_bytes = 1 << 20, .coins_db_bytes = 1 << 20, .coins_cache_bytes = 8 << 20};
        return InitAndLoadChainstate(node, false, false, caches, g_args_manager).first == node::ChainstateLoadStatus::SUCCESS;
    }

    /** Everything flushed, the queue drained and the components released. */
    void Close()
    {
        if (!node.scheduler) return;
        node.validation_signals->SyncWithValidationInterfaceQueue();
        if (node.chainman) Flush();
        node.scheduler->stop();
        if (node.scheduler->m_service_thread.joinable()) node.scheduler->m_service_thread.join();
        node.validation_signals->FlushCallbacks();
        node.validation_signals->UnregisterAll();
        node.mempool.reset();
        node.chainman.reset();
        node.notifications.reset();
        node.validation_signals.reset();
        node.scheduler.reset();
    }

    //! Whether a message shown to the user contains the text.
    bool UiShown(const std::string& text)
    {
        std::lock_guard<std::mutex> lock{m_ui_mutex};
        for (const std::string& message : m_ui_messages) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    //! How many messages shown to the user contain the text.
    size_t UiCount(const std::string& text)
    {
        std::lock_guard<std::mutex> lock{m_ui_mutex};
        size_t count{0};
        for (const std::string& message : m_ui_messages) count += message.find(text) != std::string::npos;
        return count;
    }

    ChainstateManager& Chainman() { return *Assert(node.chainman); }
    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return Chainman().ActiveChain().Tip()); }
    CBlockIndex* At(int height) { return WITH_LOCK(cs_main, return Chainman().ActiveChain()[height]); }
    CBlockIndex* Lookup(const uint256& hash) { return WITH_LOCK(cs_main, return Chainman().m_blockman.LookupBlockIndex(hash)); }

    void Flush()
    {
        LOCK(cs_main);
        for (Chainstate* chainstate : Chainman().GetAll()) {
            if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
        }
    }

    /** Mines n blocks on from (the tip when null); the last entry, null when a block was refused. */
    CBlockIndex* Mine(int n, const CBlockIndex* from = nullptr, int64_t salt = 0)
    {
        if (from == nullptr) from = Tip();
        for (int i = 0; i < n; ++i) {
            std::vector<CTransactionRef> txs{Spends(*from)};
            const auto block{std::make_shared<const CBlock>(TestMineBlock(*from, Chainman().GetParams().GetConsensus(), script, txs,
                                                                          {.work_kind = work_kind, .salt = salt}))};
            if (!Chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
            from = Lookup(GetBlockIdentity(*block));
            if (from == nullptr) return nullptr;
            for (const CTransactionRef& tx : block->vtx) tx_blocks[tx->GetHash().ToUint256()] = from->GetBlockHash();
        }
        return const_cast<CBlockIndex*>(from);
    }

private:
    StdMutex m_ui_mutex;
    std::vector<std::string> m_ui_messages;

    std::vector<CTransactionRef> Spends(const CBlockIndex& prev)
    {
        // The coinbase that matures with this block, split; read from the branch below prev so that
        // any branch works.
        std::vector<CTransactionRef> txs;
        if (prev.nHeight + 1 <= COINBASE_MATURITY || txs_per_block <= 0) return txs;
        const CBlockIndex* mature{prev.GetAncestor(prev.nHeight + 1 - COINBASE_MATURITY)};
        CBlock block;
        if (!Chainman().m_blockman.ReadBlock(block, *Assert(mature))) return txs;
        CMutableTransaction split;
        split.vin.emplace_back(COutPoint{block.vtx[0]->GetHash(), 0});
        const CAmount value{block.vtx[0]->vout[0].nValue};
        const int parts{txs_per_block};
        // A fee on every transaction: consensus asks for one.
        const CAmount part{value / parts - 50'000};
        for (int i = 0; i < parts; ++i) split.vout.emplace_back(part, script);
        SignKeyHashWitnessInputs(split, {block.vtx[0]->vout[0]}, key);
        const CTransactionRef split_ref{MakeTransactionRef(std::move(split))};
        txs.push_back(split_ref);
        // Each further transaction spends one output of the split, chained within the block.
        for (int i = 1; i < parts; ++i) {
            CMutableTransaction spend;
            spend.vin.emplace_back(COutPoint{split_ref->GetHash(), static_cast<uint32_t>(i)});
            spend.vout.emplace_back((part - 50'000) / 2, script);
            spend.vout.emplace_back((part - 50'000) / 2, script);
            SignKeyHashWitnessInputs(spend, {split_ref->vout[static_cast<size_t>(i)]}, key);
            txs.push_back(MakeTransactionRef(std::move(spend)));
        }
        return txs;
    }
};

#endif // TARNWICK_TEST_UTIL_TXINDEX_NODE_H
