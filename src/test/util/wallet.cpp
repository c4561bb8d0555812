// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <test/util/wallet.h>

#include <kernel/mempool_options.h>
#include <node/blockstorage.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <scheduler.h>
#include <sync.h>
#include <test/util/miner.h>
#include <test/util/mining.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/thread.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

// Assembles a regtest node inside the test process and offers helpers that mine, prune, submit
// transactions, and build, attach and unload wallets. The constructor wires the parts bottom up:
// scheduler thread, validation queue, optional estimator, pool, chain manager, then the interfaces
// over them. Mined blocks and pool transactions raise events that the scheduler thread delivers
// later, so a test calls SyncNotifications() before it looks at their effects. The destructor
// drains that queue while the thread still runs, then takes the parts down in reverse. Block index
// and active chain lookups go under cs_main.
WalletTestNode::WalletTestNode(int blocks, const Options& opts) : m_dir{opts.datadir.empty() ? m_temp_dir.path() : opts.datadir}
{
    // The consistency checks walk the whole index at every block.
    m_params.SetConsistencyChecksDefault(false);
    // The block tree database below lives under this directory. A directory kept from an earlier
    // node is left as it is.
    fs::create_directories(m_dir / "blocks");
    m_node.args = &m_args;
    m_node.shutdown_signal = &m_shutdown;
    // Waiters on the tip would sleep through a shutdown, so they are woken to look again. Taking
    // their mutex first means none can miss the wake-up between its check and its sleep. The
    // notifications object is looked up when this runs, so it may be created after the lambda.
    m_node.shutdown_request = [this] {
        if (!m_shutdown()) return false;
        LOCK(m_node.notifications->m_tip_mutex);
        m_node.notifications->m_tip_changed.notify_all();
        return true;
    };
    m_node.warnings = std::make_unique<node::Warnings>();
    m_node.notifications = std::make_unique<node::KernelNotifications>(m_node.shutdown_request, m_node.exit_status, *m_node.warnings);
    m_node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler{*m_node.scheduler};
    // The thread refers to the scheduler object itself, which must therefore stay alive until the
    // destructor has joined the thread.
    scheduler.m_service_thread = std::thread{&util::TraceThread, "scheduler", [&scheduler] { scheduler.RunServiceLoop(); }};
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));

    if (opts.fee_estimator) {
        m_node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir / "fee_estimates.dat", /*accept_stale=*/false);
        m_node.validation_signals->RegisterValidationInterface(m_node.fee_estimator.get());
    }

    kernel::MemPoolOptions pool_options;
    pool_options.require_standard = false;
    // Null unless the fee_estimator option was set; the pool then runs without one.
    pool_options.estimator = m_node.fee_estimator.get();
    pool_options.signals = m_node.validation_signals.get();
    bilingual_str error;
    m_node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
    Assert(error.empty());

    // Each cache gets 1 << 20 = 1048576 bytes, 1 MiB, which keeps many nodes in one test binary
    // cheap.
    ChainstateManager::Options options{.chainparams = m_params, .datadir = m_dir, .notifications = *m_node.notifications,
                                       .signals = m_node.validation_signals.get(), .script_threads = 0,
                                       .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
    node::BlockManager::Options blockman{
        .chainparams = m_params,
        .prune_target_bytes = opts.prune ? PRUNE_TARGET_MANUAL_ONLY : 0,
        .fast_prune = opts.prune,
        .blocks_dir = m_dir / "blocks",
        .notifications = *m_node.notifications,
        .block_tree_db = DBParams{.db_path = m_dir / "blocks" / "index", .cache_size = 1 << 20},
    };
    m_node.chainman = std::make_unique<TestChainstateManager>(m_interrupt, std::move(options), std::move(blockman));
    // This path loads the index but activates nothing, so there is no tip and blocks has to be 0.
    if (opts.empty_chain) {
        WITH_LOCK(::cs_main, m_node.chainman->InitializeChainstate(m_node.mempool.get()));
        Assert(WITH_LOCK(::cs_main, return m_node.chainman->LoadBlockIndex()));
    } else {
        // The inner Assert checks that loading gave a chainstate and passes it on; the outer one
        // checks that activation succeeded.
        Assert(TestChainstateActivate(*Assert(TestChainstateLoad(*m_node.chainman, m_node.mempool.get()))));
    }
    m_node.mining = interfaces::CreateMiningInterface(m_node);
    m_chain = interfaces::CreateChainInterface(m_node);
    // On a fresh directory genesis has height 0, so blocks = 101 leaves the tip at height 101.
    // Over a loaded chain the blocks are added to its tip.
    if (blocks > 0) Assert(Mine(blocks, WalletTestForeignScript(0x11)));
}

WalletTestNode::~WalletTestNode()
{
    // This wait needs the service thread to run the queue, so it has to come before stop().
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    m_node.scheduler->stop();
    if (m_node.scheduler->m_service_thread.joinable()) m_node.scheduler->m_service_thread.join();
    // With the thread joined, whatever is still queued runs here, while the objects the callbacks
    // use still exist.
    m_node.validation_signals->FlushCallbacks();
    m_node.validation_signals->UnregisterAll();
    m_chain.reset();
    m_node.mining.reset();
    // Users go before what they use: the chain manager holds the pool, the pool holds the
    // estimator and the signals, and the signals' task runner holds the scheduler.
    m_node.chainman.reset();
    m_node.mempool.reset();
    m_node.fee_estimator.reset();
    m_node.validation_signals.reset();
    m_node.scheduler.reset();
}

void WalletTestNode::Flush()
{
    LOCK(::cs_main);
    m_node.chainman->ActiveChainstate().ForceFlushStateToDisk();
}

std::optional<interfaces::BlockRef> WalletTestNode::Mine(int n, const CScript& script)
{
    return MineThroughInterface(*m_node.mining, m_params.GetConsensus(), n, script);
}

const CBlockIndex* WalletTestNode::MineBranch(const CBlockIndex& from, int n, const CScript& script, int64_t salt)
{
    ChainstateManager& chainman{*m_node.chainman};
    const CBlockIndex* prev{&from};
    for (int i = 0; i < n; ++i) {
        const auto block{std::make_shared<const CBlock>(TestMineBlock(*prev, m_params.GetConsensus(), script, {}, {.salt = salt}))};
        // Forced processing matters for a branch with less work than the tip, whose blocks could
        // otherwise be ignored. With the tip at 102 and from at 100, n = 2 only ties and the old
        // chain stays active; n = 3 reaches 103 and takes over.
        if (!chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
        prev = WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(*block)));
        if (prev == nullptr) return nullptr;
    }
    return prev;
}

const CBlockIndex* WalletTestNode::MineBlock(const CScript& script, std::vector<CTransactionRef> txs, const CBlockIndex* from, int64_t salt)
{
    ChainstateManager& chainman{*m_node.chainman};
    if (from == nullptr) from = Tip();
    const auto block{std::make_shared<const CBlock>(TestMineBlock(*from, m_params.GetConsensus(), script, std::move(txs), {.salt = salt}))};
    if (!chainman.ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) return nullptr;
    // A non-null result means the block is in the index, not that it is active: one mined on an
    // older block can remain on a side branch.
    return WITH_LOCK(::cs_main, return chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(*block)));
}

void WalletTestNode::PruneUpTo(int height)
{
    Chainstate& chainstate{m_node.chainman->ActiveChainstate()};
    // The lock covers only the flush. Use this on a node built with the prune option; without it
    // the prune target is 0.
    WITH_LOCK(::cs_main, chainstate.ForceFlushStateToDisk());
    PruneBlockFilesManual(chainstate, height);
}

bool WalletTestNode::AddToMempool(const CTransactionRef& tx)
{
    LOCK(::cs_main);
    const MempoolAcceptResult result{AcceptToMemoryPool(m_node.chainman->ActiveChainstate(), tx, GetTime(), {}, /*test_accept=*/false)};
    if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) return true;
    // The failure is recorded without ending the test, so callers that depend on the transaction
    // check the result. SubmitToPool() records nothing and suits expected refusals.
    ADD_FAILURE() << "refused " << tx->GetHash().GetHex() << ": " << result.m_state.ToString();
    return false;
}

const CBlockIndex* WalletTestNode::Tip()
{
    // The lock is released on return, so another block may become the tip while the caller holds
    // this pointer.
    return WITH_LOCK(::cs_main, return m_node.chainman->ActiveChain().Tip());
}

const CBlockIndex* WalletTestNode::At(int height)
{
    return WITH_LOCK(::cs_main, return m_node.chainman->ActiveChain()[height]);
}

CBlock WalletTestNode::ReadBlock(const CBlockIndex& index)
{
    CBlock block;
    // A block whose data cannot be read, such as a pruned one, trips the Assert instead of coming
    // back empty.
    Assert(m_node.chainman->m_blockman.ReadBlock(block, index));
    return block;
}

std::string WalletTestNode::SubmitToPool(const CTransactionRef& tx)
{
    LOCK(cs_main);
    const MempoolAcceptResult result{m_node.chainman->SubmitToMempool(tx, /*test_accept=*/false, {})};
    return result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED ? "" : result.m_state.ToString();
}

void WalletTestNode::SyncNotifications()
{
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
}

CScript WalletTestForeignScript(unsigned char fill)
{
    // Has the form of a version 0 witness key hash output: 22 bytes, 0x00 0x14 and then the fill
    // byte 20 times.
    return CScript() << OP_0 << std::vector<unsigned char>(20, fill);
}

COutPoint WalletTestForeignOutpoint(unsigned char fill)
{
    return {Txid::FromUint256(uint256{fill}), 0};
}

CTransactionRef WalletTestTx(const std::vector<COutPoint>& spends, const std::vector<std::pair<CScript, CAmount>>& outputs,
                             uint32_t lock_time, uint32_t sequence)
{
    CMutableTransaction mtx;
    mtx.nLockTime = lock_time;
    // Inputs carry no signatures. With the default final sequence on every input lock_time is not
    // enforced, so a lock time test must pass a lower sequence.
    for (const COutPoint& outpoint : spends) mtx.vin.emplace_back(outpoint, CScript{}, sequence);
    for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

bool UnloadAllWallets(wallet::WalletContext& context)
{
    while (true) {
        // The list is fetched anew on each pass; two wallets take three passes, the last finding
        // it empty.
        std::vector<std::shared_ptr<wallet::CWallet>> loaded{wallet::GetWallets(context)};
        if (loaded.empty()) return true;
        std::shared_ptr<wallet::CWallet> w{std::move(loaded.front())};
        // The list's other pointers are dropped too, so that w is the only reference held here
        // when the unload waits for the release.
        loaded.clear();
        if (!wallet::RemoveWallet(context, w, std::nullopt)) return false;
        wallet::UnloadWalletAndWait(std::move(w));
    }
}

testing::AssertionResult AttachTestWallet(const std::shared_ptr<wallet::CWallet>& wallet, interfaces::Chain& chain,
                                          bool rescan_required)
{
    wallet->m_birth_time = 0;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    if (wallet::CWallet::AttachChain(wallet, chain, rescan_required, error, warnings)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << error.original;
}

std::unique_ptr<wallet::WalletDatabase> OpenTestWalletDatabase(const fs::path& path, bool create, bilingual_str& error)
{
    wallet::DatabaseOptions options;
    // The two requirements are opposites: creating over an existing store fails, and so does
    // opening a missing one, instead of quietly making it.
    options.require_create = create;
    options.require_existing = !create;
    options.require_format = wallet::DatabaseFormat::SQLITE;
    wallet::DatabaseStatus status;
    return wallet::MakeWalletDatabase(path, options, status, error);
}

std::unique_ptr<wallet::WalletDatabase> WalletTestDir::MakeDatabase(const std::string& name) const
{
    return Database(name, /*create=*/true);
}

std::unique_ptr<wallet::WalletDatabase> WalletTestDir::OpenDatabase(const std::string& name) const
{
    return Database(name, /*create=*/false);
}

std::unique_ptr<wallet::WalletDatabase> WalletTestDir::Database(const std::string& name, bool create) const
{
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{OpenTestWalletDatabase(m_dir / name, create, error)};
    // EXPECT lets the test go on, so null can still reach the caller; MakeWallet() checks for it.
    EXPECT_TRUE(db) << error.original;
    return db;
}

std::unique_ptr<wallet::CWallet> WalletTestDir::MakeWallet(const std::string& name, interfaces::Chain* chain) const
{
    std::unique_ptr<wallet::WalletDatabase> db{MakeDatabase(name)};
    if (!db) return nullptr;
    return std::make_unique<wallet::CWallet>(chain, name, std::move(db));
}

std::unique_ptr<wallet::CWallet> WalletTestDir::MakeWalletWithFlags(const std::string& name, uint64_t flags, interfaces::Chain* chain) const
{
    std::unique_ptr<wallet::CWallet> w{MakeWallet(name, chain)};
    // The flags are set before the wallet is handed out. A null wallet is passed on, its failure
    // already recorded by Database().
    if (w) w->InitWalletFlags(flags);
    return w;
}
