// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <clientversion.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <logging/timer.h>
#include <memusage.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/fs_helpers.h>
#include <util/resources.h>
#include <util/signalinterrupt.h>
#include <validationinterface.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

const std::vector<std::string>& CheckLevelDescriptions()
{
    static const std::vector<std::string> descriptions{
        "level 0 reads the blocks from disk",
        "level 1 verifies block validity",
        "level 2 verifies undo data",
        "level 3 checks disconnection of tip blocks",
        "level 4 tries to reconnect the blocks",
        "each level includes the checks of the previous levels",
    };
    return descriptions;
}

SynchronizationState GetSynchronizationState(bool in_initial_download, bool blockfiles_indexed)
{
    if (!in_initial_download) return SynchronizationState::POST_INIT;
    if (!blockfiles_indexed) return SynchronizationState::INIT_REINDEX;
    return SynchronizationState::INIT_DOWNLOAD;
}

bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

arith_uint256 CalculateHeadersWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    arith_uint256 total_work{0};
    for (const CBlockHeader& header : headers) {
        total_work += HeaderWorkFromBits(header, params);
    }
    return total_work;
}

ChainstateViews::ChainstateViews(DBParams db_params, CoinsDBWriteOptions write_options)
    : m_diskview{std::move(db_params), write_options}, m_errorview{&m_diskview}
{
}

Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool},
      m_blockman{blockman},
      m_chainman{chainman},
      m_from_snapshot_blockhash{std::move(from_snapshot_blockhash)}
{
}

Chainstate::~Chainstate() = default;

const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_snapshot_base_cache) {
        m_snapshot_base_cache = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_snapshot_base_cache;
}

void Chainstate::InitCoinsDB(size_t cache_size_bytes, bool in_memory, bool should_wipe, fs::path leveldb_name)
{
    if (m_from_snapshot_blockhash) leveldb_name += "_snapshot";

    DBParams params{
        .db_path = m_chainman.m_options.datadir / leveldb_name,
        .cache_size = cache_size_bytes,
        .in_memory = in_memory,
        .wipe_existing = should_wipe,
        .obfuscate_values = true,
        .db_options = m_chainman.m_options.coins_db_options,
    };
    // The old views go first: a database directory can be open only once, so keeping them until the
    // new ones exist would make reopening the same directory fail.
    m_coins_views.reset();
    m_coins_views = std::make_unique<ChainstateViews>(std::move(params), m_chainman.m_options.coins_write_options);
    m_coinsdb_cache_bytes = cache_size_bytes;
}

void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    Assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_size_bytes;
    m_coins_views->m_cacheview = std::make_unique<CCoinsViewCache>(&m_coins_views->m_errorview);
}

std::string Chainstate::ToString()
{
    const CBlockIndex* tip{m_chain.Tip()};
    return strprintf("Chainstate [%s] @ height %d (%s)",
                     m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

bool Chainstate::NeedsWitnessRevalidation() const
{
    const int32_t witness_height{m_chainman.GetConsensus().DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT)};
    for (const CBlockIndex* block{m_chain.Tip()}; block != nullptr && block->nHeight >= witness_height; block = block->pprev) {
        if (!(block->nStatus & BLOCK_OPT_WITNESS)) return true;
    }
    return false;
}

const CBlockIndex* Chainstate::FindForkFromLocator(const CBlockLocator& locator) const
{
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)};
        if (!entry) continue;
        if (m_chain.Includes(entry)) return entry;
        // A block above the tip on the tip's own branch: the tip is the last common block.
        if (entry->GetAncestor(m_chain.Height()) == m_chain.Tip()) return m_chain.Tip();
    }
    return m_chain.Genesis();
}

namespace {

/** The options with the network's values in place of those left unset. */
ChainstateManager::Options FillChainstateManagerOptions(ChainstateManager::Options opts)
{
    const CChainParams& params{opts.chainparams};
    if (!opts.check_block_index) opts.check_block_index = params.ConsistencyChecksDefault() ? 1 : 0;
    if (!opts.minimum_chain_work) opts.minimum_chain_work = params.GetConsensus().nMinimumChainWork;
    if (!opts.assumed_valid_block) opts.assumed_valid_block = params.GetConsensus().hashDefaultAssumeValid;
    return opts;
}

} // namespace

ChainstateManager::ChainstateManager(const util::SignalInterrupt& interrupt, Options options, node::BlockManager::Options blockman_options)
    : m_check_queue{SCRIPT_CHECK_BATCH_SIZE, std::clamp<int32_t>(options.script_threads, 0, MAX_SCRIPTCHECK_THREADS)},
      m_interrupt{interrupt},
      m_options{FillChainstateManagerOptions(std::move(options))},
      m_blockman{interrupt, std::move(blockman_options)},
      m_script_caches{m_options.script_cache_bytes, m_options.sig_cache_bytes}
{
}

ChainstateManager::~ChainstateManager()
{
    LOCK(::cs_main);
    m_deployment_cache.Clear();
}

Chainstate& ChainstateManager::ActiveChainstate() const
{
    LOCK(::cs_main);
    return *Assert(m_active_chainstate);
}

std::vector<Chainstate*> ChainstateManager::GetAll()
{
    LOCK(::cs_main);
    std::vector<Chainstate*> out;
    for (Chainstate* cs : {m_ibd_chainstate.get(), m_snapshot_chainstate.get()}) {
        if (cs && !cs->m_disabled) out.push_back(cs);
    }
    return out;
}

Chainstate& ChainstateManager::ChainstateForIndexing()
{
    AssertLockHeld(::cs_main);
    // Indexes follow the chainstate that validates from genesis while it catches up below a snapshot.
    return GetAll().size() > 1 ? *m_ibd_chainstate : ActiveChainstate();
}

bool ChainstateManager::IsSnapshotActive() const
{
    LOCK(::cs_main);
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

std::optional<uint256> ChainstateManager::SnapshotBlockhash() const
{
    LOCK(::cs_main);
    if (m_active_chainstate && m_active_chainstate->m_from_snapshot_blockhash) {
        return m_active_chainstate->m_from_snapshot_blockhash;
    }
    return std::nullopt;
}

const CBlockIndex* ChainstateManager::GetSnapshotBaseBlock() const
{
    AssertLockHeld(::cs_main);
    return m_active_chainstate ? m_active_chainstate->SnapshotBase() : nullptr;
}

std::optional<int> ChainstateManager::GetSnapshotBaseHeight() const
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* base{GetSnapshotBaseBlock()};
    return base ? std::make_optional(base->nHeight) : std::nullopt;
}

bool ChainstateManager::UpdateIBDStatus()
{
    AssertLockHeld(::cs_main);
    if (m_ibd_done.load()) return false;
    if (m_blockman.m_importing.load() || !m_blockman.m_files_indexed.load()) return true;
    const CBlockIndex* tip{ActiveChain().Tip()};
    if (!tip) return true;
    if (tip->nChainWork < MinimumChainWork()) return true;
    // The tip time is unsigned; "now" less the limit may be negative and must stay signed.
    const int64_t now_seconds{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    if (tip->GetBlockTime() < now_seconds - m_options.tip_age_limit.count()) return true;
    LogInfo("Leaving InitialBlockDownload (latching to false)\n");
    m_ibd_done.store(true);
    return false;
}

bool ChainstateManager::AnnounceHeaderTip()
{
    SynchronizationState state;
    int64_t height;
    int64_t time;
    {
        LOCK(::cs_main);
        if (m_best_header == m_last_announced_header) return false;
        m_last_announced_header = m_best_header;
        // A best header that went away leaves nothing to announce.
        if (!m_best_header) return false;
        state = GetSynchronizationState(IsInitialBlockDownload(), m_blockman.m_files_indexed.load());
        height = m_best_header->nHeight;
        time = m_best_header->GetBlockTime();
    }
    GetNotifications().headerTip(state, height, time, /*presync=*/false);
    return true;
}

// Flushing, coins-cache sizing and the set of chainstates.

kernel::ChainstateRole Chainstate::GetRole() const
{
    AssertLockHeld(::cs_main);
    if (m_chainman.GetAll().size() <= 1) return kernel::ChainstateRole::NORMAL;
    return m_from_snapshot_blockhash ? kernel::ChainstateRole::ASSUMEDVALID : kernel::ChainstateRole::BACKGROUND;
}

namespace {
/** The pool's heap use: its entries with their index nodes, their transactions and links, the
 *  spent-outpoint map, the random order and the prioritisation records. */
size_t MempoolDynamicUsage(const CTxMemPool& pool)
{
    LOCK(pool.cs_pool);
    // Each entry sits in one node of a container with five indexes: three pointers per ordered
    // index, one per hashed index.
    return memusage::MallocUsage(sizeof(CTxMemPoolEntry) + 15 * sizeof(void*)) * pool.mapTx.size() +
           memusage::DynamicUsage(pool.mapNextTx) + memusage::DynamicUsage(pool.m_tx_deltas) +
           memusage::DynamicUsage(pool.txns_randomized) + memusage::DynamicUsage(pool.m_unbroadcast_set) +
           memusage::DynamicUsage(pool.m_script_users) + static_cast<size_t>(pool.GetCachedInnerUsage());
}
} // namespace

int64_t CoinsCacheLargeThreshold(int64_t total_space)
{
    constexpr int64_t LARGE_MARGIN_BYTES{10 * 1024 * 1024};
    return std::max(total_space * 9 / 10, total_space - LARGE_MARGIN_BYTES);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    AssertLockHeld(::cs_main);
    const size_t max_mempool{m_mempool ? static_cast<size_t>(std::max<int64_t>(m_mempool->m_opts.max_size_bytes, 0)) : 0};
    return GetCoinsCacheSizeState(m_coinstip_cache_bytes, max_mempool);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    AssertLockHeld(::cs_main);
    const int64_t mempool_usage{m_mempool ? static_cast<int64_t>(MempoolDynamicUsage(*m_mempool)) : 0};
    const int64_t cache_usage{static_cast<int64_t>(CoinsTip().DynamicMemoryUsage())};
    // Spare mempool allowance lends room to the cache; a pool above its maximum takes none away.
    const int64_t total_space{static_cast<int64_t>(max_coins_cache_size_bytes) +
                              std::max<int64_t>(static_cast<int64_t>(max_mempool_size_bytes) - mempool_usage, 0)};
    const int64_t large_threshold{CoinsCacheLargeThreshold(total_space)};
    if (cache_usage > total_space) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cache_usage, total_space);
        return CoinsCacheSizeState::Critical;
    }
    if (cache_usage > large_threshold) return CoinsCacheSizeState::Large;
    return CoinsCacheSizeState::Ok;
}

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    LOCK(::cs_main);
    Assert(this->CanFlushToDisk());
    std::set<int> files_to_prune;
    bool full_flush_completed{false};
    const auto now{NodeClock::now()};
    try {
        CCoinsViewCache& tip{CoinsTip()};
        const unsigned int cache_entries{tip.CacheEntryCount()};
        const size_t cache_usage{tip.DynamicMemoryUsage()};
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};

        LOCK(m_blockman.cs_LastBlockFile);
        bool flush_for_prune{false};
        if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed.load()) {
            if (manual_prune_height > 0) {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune (manual)", VLog::BENCH};
                m_blockman.FindFilesToPruneManual(files_to_prune, std::min(manual_prune_height, m_chain.Height()), *this, m_chainman);
            } else if (m_blockman.PruneCheckPending()) {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune", VLog::BENCH};
                m_blockman.FindFilesToPrune(files_to_prune, m_chain.Height(), *this, m_chainman);
                m_blockman.SetPruneCheckPending(false);
            }
            if (!files_to_prune.empty()) {
                flush_for_prune = true;
                if (!m_blockman.m_have_pruned) {
                    (void)m_blockman.m_tree_db->WriteFlag("prunedblockfiles", true);
                    m_blockman.m_have_pruned = true;
                }
            }
        }

        const bool cache_large{mode == FlushStateMode::Periodic && cache_state >= CoinsCacheSizeState::Large};
        const bool cache_critical{mode == FlushStateMode::IfNeeded &&
                                  (cache_state >= CoinsCacheSizeState::Critical || SystemNeedsMemoryReleased())};
        const bool periodic_write{mode == FlushStateMode::Periodic && now >= m_next_write_time};
        const bool should_write{mode == FlushStateMode::Always || cache_large || cache_critical || periodic_write || flush_for_prune};

        if (should_write) {
            if (!HasFreeDiskSpace(m_blockman.GetOptions().blocks_dir)) {
                return ReportFatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
            }
            {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block and undo data to disk", VLog::BENCH};
                if (!m_blockman.FlushCursorBlockFile(m_chain.Height())) {
                    LogPrintLevel(VLog::VALIDATION, VLog::Level::Warning, "%s: Failed to flush block file.\n", "FlushStateToDisk");
                }
            }
            {
                // Synced, and syncs the block and undo data it points at first.
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk", VLog::BENCH};
                if (!m_blockman.WriteBlockIndexDB()) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to block index database."));
                }
            }
            if (!tip.GetBestBlock().IsNull()) {
                if (cache_usage >= LARGE_COINS_FLUSH_WARNING_BYTES) {
                    LogWarning("Flushing large (%d GiB) UTXO set to disk, it may take several minutes\n", cache_usage >> 30);
                }
                VLog::Timer<std::chrono::milliseconds> timer{
                    "FlushStateToDisk", strprintf("write coins cache to disk (%d coins, %.2fKiB)", cache_entries, cache_usage / 1024.0),
                    VLog::BENCH};
                if (!HasFreeDiskSpace(m_chainman.m_options.datadir, uint64_t{COINS_FLUSH_BYTES_PER_ENTRY} * cache_entries)) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Disk space is too low!"));
                }
                // Keep the unspent coins hot unless memory must be given back; the final batch of
                // the write is synced.
                const bool empty_cache{mode == FlushStateMode::Always || cache_large || cache_critical};
                if (!(empty_cache ? tip.Flush() : tip.Sync())) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to coin database."));
                }
                full_flush_completed = true;
            }
            // Files go only once the index that forgets them and the coins that no longer need
            // them are durable: a start then never needs a block that is gone.
            if (flush_for_prune) {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "unlink pruned files", VLog::BENCH};
                m_blockman.UnlinkPrunedFiles(files_to_prune);
            }
        }
        if (should_write || m_next_write_time == NodeClock::time_point::max()) {
            FastRandomContext rng{};
            m_next_write_time = now + DATABASE_WRITE_INTERVAL_MIN + rng.rand_uniform_duration(NodeClock::duration{DATABASE_WRITE_INTERVAL_SPREAD});
        }
    } catch (const std::runtime_error& e) {
        return ReportFatalError(m_chainman.GetNotifications(), state, FormatBilingual(_("System error while flushing: %s"), e.what()));
    }
    if (full_flush_completed) {
        if (m_chainman.m_options.signals) {
            m_chainman.m_options.signals->ChainStateFlushed(GetRole(), CBlockLocator{LocatorHashes(m_chain.Tip())});
        }
        if (!m_chainman.m_interrupt && !m_chainman.IsInitialBlockDownload()) {
            FastRandomContext rng{};
            if (rng.randrange(COINS_COMPACTION_ODDS) == 0) {
                try {
                    (void)CoinsDB().CompactFull();
                } catch (const std::exception& e) {
                    LogWarning("Failed to start chainstate compaction (%s)\n", e.what());
                }
            }
        }
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk()
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, FlushStateMode::Always)) {
        LogWarning("Failed to force flush state (%s)\n", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    m_blockman.SetPruneCheckPending(true);
    if (!FlushStateToDisk(state, FlushStateMode::None)) {
        LogWarning("Failed to flush state (%s)\n", state.ToString());
    }
}

void PruneBlockFilesManual(Chainstate& active_chainstate, int manual_prune_height)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::None, manual_prune_height)) {
        LogWarning("Failed to flush state after manual prune (%s)\n", state.ToString());
    }
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    AssertLockHeld(::cs_main);
    if (coinstip_size == m_coinstip_cache_bytes && coinsdb_size == m_coinsdb_cache_bytes) return true;
    const size_t old_coinstip_size{m_coinstip_cache_bytes};
    m_coinstip_cache_bytes = coinstip_size;
    m_coinsdb_cache_bytes = coinsdb_size;
    Assert(m_coins_views)->m_diskview.ResizeCache(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB\n", this->ToString(), coinsdb_size * (1.0 / 1024 / 1024));
    LogInfo("[%s] resized coinstip cache to %.1f MiB\n", this->ToString(), coinstip_size * (1.0 / 1024 / 1024));
    BlockValidationState state;
    // A cache that shrank is emptied at once, so that it fits its new budget.
    return FlushStateToDisk(state, coinstip_size > old_coinstip_size ? FlushStateMode::IfNeeded : FlushStateMode::Always);
}

util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    AssertLockHeld(::cs_main);
    // Only a snapshot chainstate on disk is ever invalidated.
    Assert(m_from_snapshot_blockhash);
    const std::optional<fs::path> storage_path{Assert(m_coins_views)->m_diskview.StoragePath()};
    Assert(storage_path);
    // The database must be closed (and its lock released) before its directory moves.
    m_coins_views.reset();
    const fs::path invalid_path{fs::PathFromString(fs::PathToString(*storage_path) + "_INVALID")};
    LogInfo("[snapshot] renaming snapshot datadir %s to %s\n", fs::PathToString(*storage_path), fs::PathToString(invalid_path));
    std::error_code ec;
    fs::rename(*storage_path, invalid_path, ec);
    if (ec) {
        LogError("While invalidating the coins db: Error renaming file '%s' -> '%s': %s", fs::PathToString(*storage_path),
                 fs::PathToString(invalid_path), ec.message());
        return util::Error{FormatBilingual(_("Rename of '%s' -> '%s' failed. You should resolve this by manually moving or deleting "
                                       "the invalid snapshot directory %s, otherwise you will encounter the same error again "
                                       "on the next startup."),
                                     fs::PathToString(*storage_path), fs::PathToString(invalid_path), fs::PathToString(*storage_path))};
    }
    return {};
}

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    AssertLockHeld(::cs_main);
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        std::error_code ec;
        if (!fs::remove(base_blockhash_path, ec)) {
            if (ec) {
                LogInfo("[snapshot] failed to remove file %s: %s\n", fs::PathToString(base_blockhash_path), ec.message());
            } else {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file\n", node::SNAPSHOT_BLOCKHASH_FILENAME);
            }
        }
    }
    const std::string path_str{fs::PathToString(db_path)};
    LogInfo("Removing leveldb dir at %s\n", path_str);
    const bool destroyed{DestroyDatabaseFiles(db_path)};
    if (!destroyed) LogError("leveldb DestroyDB call failed on %s", path_str);
    std::error_code ec;
    return destroyed && !fs::exists(db_path, ec);
}

Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    AssertLockHeld(::cs_main);
    Assert(!m_ibd_chainstate);
    Assert(!m_active_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    m_active_chainstate = m_ibd_chainstate.get();
    return *m_active_chainstate;
}

Chainstate& ChainstateManager::ActivateExistingSnapshot(uint256 base_blockhash)
{
    AssertLockHeld(::cs_main);
    Assert(!m_snapshot_chainstate);
    m_snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
    LogInfo("[snapshot] switching active chainstate to %s\n", m_snapshot_chainstate->ToString());
    Assert(m_active_chainstate);
    // The pool follows the active chainstate; it holds nothing yet at this point of the start.
    CTxMemPool* mempool{m_active_chainstate->m_mempool};
    Assert(!mempool || mempool->size() == 0);
    Assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = mempool;
    m_active_chainstate->m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    return *m_snapshot_chainstate;
}

bool ChainstateManager::DetectSnapshotChainstate()
{
    AssertLockHeld(::cs_main);
    Assert(!m_snapshot_chainstate);
    const std::optional<fs::path> path{node::FindSnapshotChainstateDir(m_options.datadir)};
    if (!path) return false;
    const std::optional<uint256> base_blockhash{node::ReadSnapshotBaseBlockhash(*path)};
    if (!base_blockhash) return false;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading\n", fs::PathToString(*path));
    ActivateExistingSnapshot(*base_blockhash);
    return true;
}

void ChainstateManager::MaybeRebalanceCaches()
{
    AssertLockHeld(::cs_main);
    const bool ibd_usable{IsUsable(m_ibd_chainstate.get())};
    const bool snapshot_usable{IsUsable(m_snapshot_chainstate.get())};
    Assert(ibd_usable || snapshot_usable);
    const auto tip_total{static_cast<size_t>(std::max<int64_t>(m_total_coinstip_cache, 0))};
    const auto db_total{static_cast<size_t>(std::max<int64_t>(m_total_coinsdb_cache, 0))};
    if (ibd_usable && !snapshot_usable) {
        m_ibd_chainstate->ResizeCoinsCaches(tip_total, db_total);
    } else if (snapshot_usable && !ibd_usable) {
        LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        m_snapshot_chainstate->ResizeCoinsCaches(tip_total, db_total);
    } else {
        // The chainstate that is catching up needs the cache: the snapshot one during initial
        // download, the background one afterwards. The one that shrinks goes first, so that the
        // two never hold more than the budget together.
        Chainstate& big{IsInitialBlockDownload() ? *m_snapshot_chainstate : *m_ibd_chainstate};
        Chainstate& small{&big == m_snapshot_chainstate.get() ? *m_ibd_chainstate : *m_snapshot_chainstate};
        small.ResizeCoinsCaches(static_cast<size_t>(tip_total * 0.05), static_cast<size_t>(db_total * 0.05));
        big.ResizeCoinsCaches(static_cast<size_t>(tip_total * 0.95), static_cast<size_t>(db_total * 0.95));
    }
}

std::pair<int, int> ChainstateManager::GetPruneRange(const Chainstate& chainstate, int last_height_can_prune)
{
    AssertLockHeld(::cs_main);
    if (chainstate.m_chain.Height() <= 0) return {0, 0};
    int prune_start{0};
    if (&chainstate == m_snapshot_chainstate.get() && GetAll().size() > 1) {
        // The background chainstate still needs the blocks below the snapshot base.
        prune_start = Assert(chainstate.SnapshotBase())->nHeight + 1;
    }
    const int max_prune{std::max(0, chainstate.m_chain.Height() - MIN_BLOCKS_TO_KEEP)};
    return {prune_start, std::min(last_height_can_prune, max_prune)};
}

void ChainstateManager::StopHashingIfInterrupted() const
{
    if (m_interrupt) throw StopHashingException{};
}

SnapshotCompletionResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    AssertLockHeld(::cs_main);
    if (m_ibd_chainstate.get() == m_active_chainstate || !IsUsable(m_ibd_chainstate.get()) ||
        !IsUsable(m_snapshot_chainstate.get()) || !m_ibd_chainstate->m_chain.Tip()) {
        return SnapshotCompletionResult::SKIPPED;
    }
    const int snapshot_tip_height{ActiveHeight()};
    const CBlockIndex* snapshot_base{Assert(GetSnapshotBaseBlock())};
    const int base_height{snapshot_base->nHeight};
    const CBlockIndex* index_new{m_ibd_chainstate->m_chain.Tip()};
    if (index_new->nHeight < base_height) return SnapshotCompletionResult::SKIPPED;

    const uint256 snapshot_blockhash{*Assert(SnapshotBlockhash())};
    const auto handle_invalid_snapshot = [&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        const bilingual_str user_error{FormatBilingual(
            _("%s failed to validate the -assumeutxo snapshot state. This indicates a hardware problem, or a bug in the "
              "software, or a bad software modification that allowed an invalid snapshot to be loaded. As a result of this, "
              "the node will shut down and stop using any state that was built on the snapshot, resetting the chain height "
              "from %d to %d. On the next restart, the node will resume syncing from %d without using any snapshot data. "
              "Please report this incident to %s, including how you obtained the snapshot. The invalid snapshot chainstate "
              "will be left on disk in case it is helpful in diagnosing the issue that caused this error."),
            CLIENT_NAME, snapshot_tip_height, base_height, base_height, PACKAGE_BUGREPORT)};
        LogError("[snapshot] !!! %s\n", user_error.original);
        LogError("[snapshot] deleting snapshot, reverting to validated chain, and stopping node\n");
        bilingual_str message{user_error};
        m_active_chainstate = m_ibd_chainstate.get();
        m_snapshot_chainstate->m_disabled = true;
        Assert(IsUsable(m_ibd_chainstate.get()));
        if (auto rename_result{m_snapshot_chainstate->InvalidateCoinsDBOnDisk()}; !rename_result) {
            message = message + Untranslated("\n") + util::ErrorString(rename_result);
        }
        GetNotifications().fatalError(message);
    };

    if (index_new->GetBlockHash() != snapshot_blockhash) {
        LogWarning("[snapshot] supposed base block %s does not match the snapshot base block %s (height %d). Snapshot is not valid.\n",
                   index_new->ToString(), snapshot_blockhash.ToString(), base_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::BASE_BLOCKHASH_MISMATCH;
    }
    Assert(index_new->nHeight == base_height && m_ibd_chainstate->m_chain.Height() == base_height);
    Assert(GetAll().size() == 2);

    // The coins database must hold the state at the base block before it is hashed.
    m_ibd_chainstate->ForceFlushStateToDisk();

    const std::vector<AssumeutxoSnapshot>& snapshots{GetParams().AssumeutxoData()};
    const auto au{std::find_if(snapshots.begin(), snapshots.end(), [&](const AssumeutxoSnapshot& s) { return s.height == base_height; })};
    if (au == snapshots.end()) {
        LogWarning("[snapshot] assumeutxo data not found for height (%d) - refusing to validate snapshot\n", base_height);
        handle_invalid_snapshot();
        return SnapshotCompletionResult::MISSING_CHAINPARAMS;
    }

    LogInfo("[snapshot] computing UTXO stats for background chainstate to validate snapshot - this could take a few minutes\n");
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &m_ibd_chainstate->CoinsDB(), m_blockman,
                                         [this] { StopHashingIfInterrupted(); });
    } catch (const StopHashingException&) {
        // A shutdown: the check repeats after the next start.
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (!stats) {
        LogWarning("[snapshot] failed to generate stats for validation coins db\n");
        handle_invalid_snapshot();
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (stats->set_hash != au->hash_serialized) {
        LogWarning("[snapshot] hash mismatch: actual=%s, expected=%s\n", stats->set_hash.ToString(), au->hash_serialized.ToString());
        handle_invalid_snapshot();
        return SnapshotCompletionResult::HASH_MISMATCH;
    }
    LogInfo("[snapshot] snapshot beginning at %s has been fully validated\n", snapshot_blockhash.ToString());
    m_ibd_chainstate->m_disabled = true;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::SUCCESS;
}

bool ChainstateManager::ValidatedSnapshotCleanup()
{
    AssertLockHeld(::cs_main);
    const auto storage_path = [](const std::unique_ptr<Chainstate>& cs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) -> std::optional<fs::path> {
        if (!cs || !cs->HasCoinsViews()) return std::nullopt;
        return cs->CoinsDB().StoragePath();
    };
    const std::optional<fs::path> ibd_path{storage_path(m_ibd_chainstate)};
    const std::optional<fs::path> snapshot_path{storage_path(m_snapshot_chainstate)};
    if (!IsSnapshotValidated()) return false;
    if (!ibd_path || !snapshot_path) {
        LogError("[snapshot] snapshot chainstate cleanup cannot happen with in-memory chainstates. You are testing, right?\n");
        return false;
    }
    // Both databases close before their directories move.
    m_active_chainstate = nullptr;
    m_ibd_chainstate.reset();
    m_snapshot_chainstate.reset();
    Assert(GetAll().empty());

    const fs::path todelete_path{fs::PathFromString(fs::PathToString(*ibd_path) + "_todelete")};
    const auto rename_or_report = [&](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) {
            LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(from), fs::PathToString(to), ec.message());
            GetNotifications().fatalError(FormatBilingual(
                _("Rename of '%s' -> '%s' failed. Cannot clean up the background chainstate leveldb directory."),
                fs::PathToString(from), fs::PathToString(to)));
            throw fs::filesystem_error{"rename", from, to, ec};
        }
    };
    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n", fs::PathToString(*ibd_path));
    rename_or_report(*ibd_path, todelete_path);
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n", fs::PathToString(*snapshot_path),
            fs::PathToString(*ibd_path));
    rename_or_report(*snapshot_path, *ibd_path);

    if (DeleteCoinsDBFromDisk(todelete_path, /*is_snapshot=*/false)) {
        LogInfo("[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(*ibd_path));
    } else {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.\n",
                   fs::PathToString(todelete_path));
    }
    return true;
}

bool ChainstateManager::DeleteSnapshotChainstate()
{
    AssertLockHeld(::cs_main);
    Assert(m_snapshot_chainstate);
    Assert(m_ibd_chainstate);
    const std::optional<fs::path> snapshot_datadir{Assert(node::FindSnapshotChainstateDir(m_options.datadir))};
    if (!DeleteCoinsDBFromDisk(*snapshot_datadir, /*is_snapshot=*/true)) {
        LogError("Deletion of %s failed. Please remove it manually to continue reindexing.\n", fs::PathToString(*snapshot_datadir));
        return false;
    }
    m_active_chainstate = m_ibd_chainstate.get();
    m_ibd_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    m_snapshot_chainstate.reset();
    return true;
}
