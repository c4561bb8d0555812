// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_REGTEST_NODE_H
#define TARNWICK_TEST_UTIL_REGTEST_NODE_H

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/chainman.h>
#include <test/util/miner.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/** Records progress reports and tips besides the header tips and fatal errors. */
class RegtestNodeNotifications : public TestChainmanNotifications
{
public:
    struct Progress {
        std::string title;
        int percent;
    };

    void progress(const bilingual_str& title, int progress_percent, bool) override
    {
        std::lock_guard<std::mutex> lock{m_node_mutex};
        m_progress.push_back({title.original, progress_percent});
    }
    kernel::InterruptResult blockTip(SynchronizationState state, CBlockIndex& index) override
    {
        std::lock_guard<std::mutex> lock{m_node_mutex};
        m_tips.emplace_back(state, index.nHeight);
        return {};
    }
    std::vector<Progress> TakeProgress()
    {
        std::lock_guard<std::mutex> lock{m_node_mutex};
        return std::exchange(m_progress, {});
    }
    std::vector<std::pair<SynchronizationState, int>> TakeTips()
    {
        std::lock_guard<std::mutex> lock{m_node_mutex};
        return std::exchange(m_tips, {});
    }

private:
    StdMutex m_node_mutex;
    std::vector<Progress> m_progress;
    std::vector<std::pair<SynchronizationState, int>> m_tips;
};

/**
 * A regtest node without networking over a data directory ("blocks", "chainstate") that outlives
 * its chainstate manager, so that a test can stop it and start it again: start-up in the node's own
 * order (block index, genesis, coins database, replay, cache, loaded tip), activation, mining through
 * ProcessNewBlock, a clean stop and the UTXO set hash. Block files are not XORed unless asked, so that
 * tests may write and read them directly.
 */
struct RegtestTestNode {
    fs::path datadir;
    util::SignalInterrupt interrupt;
    RegtestNodeNotifications notifications;
    TestChainmanParams params;
    CoinsDBWriteOptions coins_write_options{};
    size_t coins_cache_bytes{8 << 20};
    //! The coins database's cache; a quarter of it is the database's write buffer.
    size_t coins_db_bytes{1 << 20};
    bool use_xor{false};
    //! Where validation events go (none when null); must outlive the manager.
    ValidationSignals* signals{nullptr};
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};

    explicit RegtestTestNode(fs::path dir) : datadir{std::move(dir)} { fs::create_directories(datadir / "blocks"); }
    ~RegtestTestNode() { chainman.reset(); }

    /** Creates the manager and its chainstate (reindex: with an empty block index, to be rebuilt
     *  from the block files), for a test that walks the start-up steps itself. */
    void Create(bool reindex = false)
    {
        MakeManager(reindex);
        LOCK(cs_main);
        chainstate = &chainman->InitializeChainstate(nullptr);
    }

    /** The manager alone, without a chainstate. */
    void MakeManager(bool reindex)
    {
        chainstate = nullptr;
        chainman.reset();
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = notifications,
                                           .signals = signals, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.check_block_index = 1;
        options.coins_write_options = coins_write_options;
        node::BlockManager::Options blockman{
            .chainparams = params,
            .use_xor = use_xor,
            .blocks_dir = datadir / "blocks",
            .notifications = notifications,
            .block_tree_db = DBParams{.db_path = datadir / "blocks" / "index", .cache_size = 1 << 20, .wipe_existing = reindex},
        };
        chainman = std::make_unique<TestChainstateManager>(interrupt, std::move(options), std::move(blockman));
    }

    /** Start-up up to the loaded tip, in the node's order; false at the first failing step. */
    bool Load(bool reindex = false)
    {
        MakeManager(reindex);
        chainstate = TestChainstateLoad(*chainman, /*mempool=*/nullptr, {.db_bytes = coins_db_bytes, .wipe = reindex, .cache_bytes = coins_cache_bytes});
        return chainstate != nullptr;
    }

    bool Activate() { return TestChainstateActivate(*chainstate); }

    /** Load and activate. */
    bool Start() { return Load() && Activate(); }

    /** A clean shutdown: everything written, then the manager destroyed. */
    void Stop()
    {
        chainstate->ForceFlushStateToDisk();
        chainstate = nullptr;
        chainman.reset();
    }

    CBlockIndex* Tip() { return WITH_LOCK(cs_main, return chainstate->m_chain.Tip()); }
    CBlockIndex* Lookup(const uint256& hash) { return WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(hash)); }

    /** Mines n blocks on from (the tip when null) paying to script and submits each; the last entry
     *  (null when a block was refused). */
    CBlockIndex* Mine(int n, const CScript& script, const CBlockIndex* from = nullptr, uint8_t kind = 0, int64_t salt = 0)
    {
        if (from == nullptr) from = Tip();
        for (int i = 0; i < n; ++i) {
            const auto block{std::make_shared<const CBlock>(TestMineBlock(*from, params.GetConsensus(), script, {}, {.work_kind = kind, .salt = salt}))};
            if (!chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
            from = Lookup(GetBlockIdentity(*block));
            if (from == nullptr) return nullptr;
        }
        return const_cast<CBlockIndex*>(from);
    }

    /** The serialized-coins hash of the coins database (flush first to include the cache). */
    uint256 UtxoHash()
    {
        LOCK(cs_main);
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate->CoinsDB(), chainman->m_blockman)};
        return stats ? stats->set_hash : uint256{};
    }
};

/** The payout scripts of the two branches the tests grow. */
inline CScript RegtestNodeScript(unsigned char fill)
{
    return CScript() << OP_0 << std::vector<unsigned char>(20, fill);
}

#endif // TARNWICK_TEST_UTIL_REGTEST_NODE_H
