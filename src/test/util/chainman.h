// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_CHAINMAN_H
#define TARNWICK_TEST_UTIL_CHAINMAN_H

#include <arith_uint256.h>
#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <sync.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The regtest chainstate of the unit tests. TestChainmanEnv holds what a manager needs around it
// (a data directory, notifications, parameters); TestChainstateLoad runs the node's start-up steps
// over a manager; TestChainstate is the fixture that puts both together with a mempool. Tests
// that need no start-up install chainstates into a TestChainstateManager themselves.

/** Regression-test parameters whose network defaults a test can change. */
class TestChainmanParams : public CRegTestParams
{
public:
    explicit TestChainmanParams(const RegTestOptions& options = {}) : CRegTestParams{options} {}
    void SetMinimumChainWork(const arith_uint256& work) { consensus.nMinimumChainWork = work; }
    void SetDefaultAssumeValid(const uint256& hash) { consensus.hashDefaultAssumeValid = hash; }
    void SetConsistencyChecksDefault(bool on) { fConsistencyChecksDefault = on; }
    void SetAssumeutxoData(std::vector<AssumeutxoSnapshot> data) { assumeutxoData = std::move(data); }
    void SetTargetSpacing(int64_t seconds) { consensus.nTargetSpacing = seconds; }
    void SetVersionReservedUnlockHeight(int32_t height) { consensus.nVersionReservedUnlockHeight = height; }
    void SetTxCountEstimate(const ChainTxData& data) { txCountEstimate = data; }
};

/** Records the header-tip notifications and the fatal errors. */
class TestChainmanNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        SynchronizationState state;
        int64_t height;
        int64_t time;
        bool presync;
    };

    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_header_tips.push_back({state, height, timestamp, presync});
    }
    void fatalError(const bilingual_str& message) override
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_fatal.push_back(message.original);
    }
    std::vector<HeaderTip> HeaderTips() const
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_header_tips;
    }
    std::vector<std::string> Fatal() const
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_fatal;
    }

private:
    mutable StdMutex m_mutex;
    std::vector<HeaderTip> m_header_tips;
    std::vector<std::string> m_fatal;
};

/** A manager into which a test installs chainstates itself, for tests that need no start-up code. */
class TestChainstateManager : public ChainstateManager
{
public:
    using ChainstateManager::ChainstateManager;

    /** Creates the chainstate validated from genesis (or, with a hash, the snapshot one) and makes it
     *  the active one. */
    Chainstate& AddChainstate(const std::optional<uint256>& snapshot_base = std::nullopt) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        auto chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, snapshot_base);
        Chainstate& added = *chainstate;
        (snapshot_base ? m_snapshot_chainstate : m_ibd_chainstate) = std::move(chainstate);
        m_active_chainstate = &added;
        return added;
    }
    void SetActive(Chainstate& chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { m_active_chainstate = &chainstate; }
};

/**
 * A data directory and what a chainstate manager needs around it: an interrupt, notifications and
 * regtest parameters the test may change before Make(). The data directory is the temporary
 * directory itself and the blocks go to "blocks" in it, unless the test moves either before Make().
 */
struct TestChainmanEnv {
    ::TempDir dir{"tw_chainman"};
    fs::path datadir{dir.path()};
    fs::path blocksdir{datadir / "blocks"};
    util::SignalInterrupt interrupt;
    TestChainmanNotifications notifications;
    //! What the managers notify: the recording notifications above unless the test puts its own.
    kernel::Notifications* observer{&notifications};
    TestChainmanParams params;
    ValidationSignals* signals{nullptr};
    CoinsDBWriteOptions coins_write_options{};

    explicit TestChainmanEnv(const CChainParams::RegTestOptions& options = {}) : params{options} {}

    ChainstateManager::Options Options()
    {
        // Small validation caches: filling the default ones costs more than these tests need.
        ChainstateManager::Options options{.chainparams = params, .datadir = datadir, .notifications = *observer,
                                           .signals = signals, .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
        options.coins_write_options = coins_write_options;
        return options;
    }
    node::BlockManager::Options BlockmanOptions(uint64_t prune_target = 0,
                                                uint64_t initial_sync_target = std::numeric_limits<uint64_t>::max())
    {
        return node::BlockManager::Options{
            .chainparams = params,
            .prune_target_bytes = prune_target,
            .initial_sync_prune_target_bytes = initial_sync_target,
            .blocks_dir = blocksdir,
            .notifications = *observer,
            .block_tree_db = DBParams{.db_path = blocksdir / "index", .cache_size = 1 << 20},
        };
    }
    /** A manager with these options (Options() when none), not pruning. */
    std::unique_ptr<TestChainstateManager> Make(std::optional<ChainstateManager::Options> options = std::nullopt)
    {
        MakeDirectories();
        return std::make_unique<TestChainstateManager>(interrupt, options ? std::move(*options) : Options(), BlockmanOptions());
    }
    /** A manager that prunes to these targets, in bytes. */
    std::unique_ptr<TestChainstateManager> Make(uint64_t prune_target, uint64_t initial_sync_target = std::numeric_limits<uint64_t>::max())
    {
        MakeDirectories();
        return std::make_unique<TestChainstateManager>(interrupt, Options(), BlockmanOptions(prune_target, initial_sync_target));
    }
    void MakeDirectories()
    {
        fs::create_directories(datadir);
        fs::create_directories(blocksdir);
    }
};

/** The coins of a chainstate at start-up: the database (its cache, in memory only or on disk,
 *  wiped first or not) and the cache in front of it. */
struct TestCoinsOptions {
    size_t db_bytes{1 << 20};
    bool in_memory{false};
    bool wipe{false};
    size_t cache_bytes{8 << 20};
};

/**
 * Start-up in the node's own order over a manager that has no chainstate yet: the chainstate
 * validated from genesis (on `mempool`, which may be null), the block index, the genesis block, the
 * coins database, the replay of an interrupted flush, the coins cache and the stored tip. The
 * chainstate, or null at the first step that fails.
 */
inline Chainstate* TestChainstateLoad(ChainstateManager& chainman, CTxMemPool* mempool, const TestCoinsOptions& coins = {})
{
    Chainstate& chainstate{WITH_LOCK(::cs_main, return chainman.InitializeChainstate(mempool))};
    if (!WITH_LOCK(::cs_main, return chainman.LoadBlockIndex())) return nullptr;
    if (chainman.m_blockman.m_files_indexed.load() && !chainstate.LoadGenesisBlock()) return nullptr;
    WITH_LOCK(::cs_main, chainstate.InitCoinsDB(coins.db_bytes, coins.in_memory, coins.wipe));
    if (!chainstate.ReplayBlocks()) return nullptr;
    LOCK(::cs_main);
    chainstate.InitCoinsCache(coins.cache_bytes);
    if (!chainstate.CoinsTip().GetBestBlock().IsNull() && !chainstate.LoadChainTip()) return nullptr;
    return &chainstate;
}

/** Connects the best chain the chainstate knows; false when that fails or a block is invalid. */
inline bool TestChainstateActivate(Chainstate& chainstate)
{
    BlockValidationState state;
    return chainstate.ActivateBestChain(state) && state.IsValid();
}

/** Gives the chainstate a coins database (on disk unless in_memory) and an empty cache in front. */
inline void TestChainstateOpenCoins(Chainstate& chainstate, bool in_memory = false, size_t cache_bytes = 8 << 20)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    chainstate.InitCoinsDB(/*cache_size_bytes=*/1 << 20, in_memory, /*should_wipe=*/false);
    chainstate.InitCoinsCache(cache_bytes);
}

/** Adds n unspent coins whose outpoints the salt makes unique; each script has script_bytes bytes. */
inline void TestChainstateAddCoins(CCoinsViewCache& view, int n, uint32_t salt = 0, size_t script_bytes = 25)
{
    for (int i = 0; i < n; ++i) {
        const COutPoint outpoint{Txid::FromUint256(ArithToUint256(arith_uint256{(uint64_t{salt} << 32) + uint64_t(i) + 1})), uint32_t(i % 3)};
        const std::vector<unsigned char> bytes(script_bytes, static_cast<unsigned char>(OP_1));
        CScript script(bytes.begin(), bytes.end());
        view.AddCoin(outpoint, Coin{CTxOut{1000 + i, script}, 1, false}, /*possible_overwrite=*/false);
    }
}

/** A regtest header on top of prev (the genesis when null) whose identity the salt makes unique. */
inline CBlockHeader TestChainmanHeader(const CBlockIndex* prev, uint32_t salt = 0)
{
    CBlockHeader header;
    header.nVersion = 0x20000004;
    header.SetWorkKind(0);
    if (prev) header.hashPrevBlock = prev->GetBlockHash();
    header.hashMerkleRoot = ArithToUint256(arith_uint256{uint64_t{salt} + 1});
    header.nHeight = prev ? prev->nHeight + 1 : 0;
    header.nTime = 1'800'000'000 + 600 * static_cast<uint32_t>(header.nHeight) + salt;
    header.nBits = 0x207fffff;
    return header;
}

/** Adds n entries on top of from and returns them; when from is null the network's genesis is the first of the n. */
inline std::vector<CBlockIndex*> TestChainmanExtend(ChainstateManager& chainman, CBlockIndex* from, int n, uint32_t salt = 0)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::vector<CBlockIndex*> added;
    if (!from) {
        from = chainman.m_blockman.AddToBlockIndex(chainman.GetParams().GenesisBlock(), chainman.m_best_header);
        added.push_back(from);
    }
    while (static_cast<int>(added.size()) < n) {
        from = chainman.m_blockman.AddToBlockIndex(TestChainmanHeader(from, salt), chainman.m_best_header);
        added.push_back(from);
    }
    return added;
}

//! Seconds between the blocks of a header-only chain: as old a chain as coinbase maturity needs.
constexpr uint32_t TEST_HEADER_CHAIN_SPACING{720};

/**
 * A chain without block data for tests and benchmarks of what sits on a chain (the mempool, relay,
 * mining): header entries on `from` (the genesis, added first, when null) up to `height`,
 * TEST_HEADER_CHAIN_SPACING seconds apart with the difficulty the chain asks for, taken as fully
 * validated and made the chainstate's tip and its coins' best block. The chainstate's coins must be
 * open. Returns the tip.
 */
inline CBlockIndex* TestChainstateOnHeaders(ChainstateManager& chainman, Chainstate& chainstate, int height, uint32_t salt = 0,
                                            CBlockIndex* from = nullptr) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* tip{from ? from : chainman.m_blockman.AddToBlockIndex(chainman.GetParams().GenesisBlock(), chainman.m_best_header)};
    tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
    while (tip->nHeight < height) {
        CBlockHeader header{TestChainmanHeader(tip, salt)};
        header.nTime = tip->nTime + TEST_HEADER_CHAIN_SPACING;
        header.nBits = NextWorkRequired(tip, header, chainman.GetConsensus());
        tip = chainman.m_blockman.AddToBlockIndex(header, chainman.m_best_header);
        tip->RaiseValidity(BLOCK_VALID_SCRIPTS);
    }
    chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
    chainstate.m_chain.RebuildToTip(tip);
    return tip;
}

/** How a TestChainstate is set up. */
struct TestChainstateOptions {
    CChainParams::RegTestOptions regtest{};
    //! The pool on the active chainstate; none when empty.
    std::optional<kernel::MemPoolOptions> mempool{kernel::MemPoolOptions{}};
    TestCoinsOptions coins{};
    //! When set, the clock is mocked to this many seconds after the genesis block's time at
    //! construction; the test puts the real clock back.
    std::optional<int64_t> mock_time_after_genesis{};
    //! Validation events for the manager and the pool, delivered on the fixture's scheduler.
    bool validation_signals{false};
};

/**
 * The regtest chainstate manager with a mempool that the tests of the node stand on: the
 * environment (data directory, notifications, parameters the test may change before starting),
 * the pool, the manager and its active chainstate, and when asked the validation events on a
 * scheduler thread of its own. Start() runs the node's start-up over block files; StartOnHeaders()
 * builds a chain without block data instead. Not thread-safe: one test thread drives it.
 */
struct TestChainstate {
    using Options = TestChainstateOptions;

    std::unique_ptr<CScheduler> scheduler;
    std::unique_ptr<ValidationSignals> signals;
    TestChainmanEnv env;
    std::unique_ptr<CTxMemPool> mempool;
    //! What the pool said of its options (a size limit too small for the chain limits, say).
    bilingual_str mempool_error;
    std::unique_ptr<TestChainstateManager> chainman;
    Chainstate* chainstate{nullptr};

    explicit TestChainstate(const Options& options = {}) : env{options.regtest}, m_coins{options.coins}
    {
        if (options.mock_time_after_genesis) SetMockTime(env.params.GenesisBlock().GetBlockTime() + *options.mock_time_after_genesis);
        if (options.validation_signals) {
            scheduler = std::make_unique<CScheduler>();
            scheduler->m_service_thread = std::thread{[this] { scheduler->RunServiceLoop(); }};
            signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*scheduler));
            env.signals = signals.get();
        }
        if (options.mempool) {
            kernel::MemPoolOptions pool_options{*options.mempool};
            if (!pool_options.signals) pool_options.signals = signals.get();
            mempool = std::make_unique<CTxMemPool>(pool_options, mempool_error);
        }
    }
    ~TestChainstate()
    {
        if (signals) {
            signals->SyncWithValidationInterfaceQueue();
            scheduler->stop();
            signals->UnregisterAll();
        }
        Stop();
        mempool.reset();
    }
    TestChainstate(const TestChainstate&) = delete;
    TestChainstate& operator=(const TestChainstate&) = delete;

    /** Start-up over the block files (TestChainstateLoad) and activation; false at the first failing step. */
    bool Start(std::optional<ChainstateManager::Options> options = std::nullopt)
    {
        chainman = env.Make(std::move(options));
        chainstate = TestChainstateLoad(*chainman, mempool.get(), m_coins);
        return chainstate && TestChainstateActivate(*chainstate);
    }

    /** A chain of header entries up to `height` instead (TestChainstateOnHeaders); returns its tip. */
    CBlockIndex* StartOnHeaders(int height, uint32_t salt = 0)
    {
        chainman = env.Make();
        LOCK(::cs_main);
        chainstate = &chainman->InitializeChainstate(mempool.get());
        chainstate->InitCoinsDB(m_coins.db_bytes, m_coins.in_memory, m_coins.wipe);
        chainstate->InitCoinsCache(m_coins.cache_bytes);
        return TestChainstateOnHeaders(*chainman, *chainstate, height, salt);
    }

    /** Destroys the manager, keeping the data directory and the pool. */
    void Stop()
    {
        chainstate = nullptr;
        chainman.reset();
    }

    /** Waits until the validation events queued so far have been delivered (when there are any). */
    void SyncEvents()
    {
        if (signals) signals->SyncWithValidationInterfaceQueue();
    }

    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return chainstate->m_chain.Tip()); }
    CBlockIndex* Lookup(const uint256& hash) { return WITH_LOCK(::cs_main, return chainman->m_blockman.LookupBlockIndex(hash)); }
    const Consensus::Params& Consensus() const { return env.params.GetConsensus(); }

private:
    TestCoinsOptions m_coins;
};

#endif // TARNWICK_TEST_UTIL_CHAINMAN_H
