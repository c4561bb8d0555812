// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <clientversion.h>
#include <common/messages.h>
#include <config/tarnwick-config.h>
#include <consensus/consensus.h>
#include <consensus/flexcap.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <crypto/sha256.h>
#include <deploymentinfo.h>
#include <hash.h>
#include <kernel/coinstats.h>
#include <kernel/disconnected_transactions.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <logging/timer.h>
#include <memusage.h>
#include <node/mempool_stats.h>
#include <node/utxo_snapshot.h>
#include <policy/coin_age_priority.h>
#include <policy/datacarrier.h>
#include <policy/ephemeral_policy.h>
#include <policy/packages.h>
#include <policy/rbf.h>
#include <policy/truc_policy.h>
#include <pow.h>
#include <random.h>
#include <script/inputcheck.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/verify.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/feefrac.h>
#include <util/fs_helpers.h>
#include <util/overflow.h>
#include <util/resources.h>
#include <util/signalinterrupt.h>
#include <util/string.h>
#include <validationinterface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

// The list is a function-local static, built on the first call and handed out by reference
// afterwards. Its first five lines match the levels 0 to 4 that CVerifyDB::VerifyDB clamps its
// argument to. The last line holds because VerifyDB compares the level with ">=", so a higher
// level runs the lower checks as well.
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

// The order of the tests decides. Once initial download is over the answer is POST_INIT, whatever
// the second argument says; during download, unindexed block files mean INIT_REINDEX and
// everything else is INIT_DOWNLOAD.
SynchronizationState GetSynchronizationState(bool in_initial_download, bool blockfiles_indexed)
{
    if (!in_initial_download) return SynchronizationState::POST_INIT;
    if (!blockfiles_indexed) return SynchronizationState::INIT_REINDEX;
    return SynchronizationState::INIT_DOWNLOAD;
}

// Notifies first and then puts the state into its error condition with the untranslated text.
// Callers return the result directly as their own false, so one return statement both reports the
// error and ends the operation.
bool ReportFatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    notifications.fatalError(message);
    return state.Error(message.original);
}

// Adds up the work each header claims through its bits. Nothing here checks that the headers link
// to one another or that their hashes meet their targets, so the sum is a claim and not a proof.
// An empty list gives zero.
arith_uint256 CalculateHeadersWork(const std::vector<CBlockHeader>& headers, const Consensus::Params& params)
{
    arith_uint256 total_work{0};
    for (const CBlockHeader& header : headers) {
        total_work += HeaderWorkFromBits(header, params);
    }
    return total_work;
}

// m_errorview is handed the address of m_diskview, so the two must stay where they are for as long
// as either is in use. The cache on top of them is not made here; InitCoinsCache does that later.
ChainstateViews::ChainstateViews(DBParams db_params, CoinsDBWriteOptions write_options)
    : m_diskview{std::move(db_params), write_options}, m_errorview{&m_diskview}
{
}

// A snapshot hash changes how the object behaves later: its database directory gets the suffix
// "_snapshot", and its role, candidate and prune rules differ. No database is opened here.
// InitCoinsDB and then InitCoinsCache must follow before the coins can be used.
Chainstate::Chainstate(CTxMemPool* mempool, node::BlockManager& blockman, ChainstateManager& chainman,
                       std::optional<uint256> from_snapshot_blockhash)
    : m_mempool{mempool},
      m_blockman{blockman},
      m_chainman{chainman},
      m_from_snapshot_blockhash{std::move(from_snapshot_blockhash)}
{
}

Chainstate::~Chainstate() = default;

// Looks the base up once and keeps the index entry for later calls. A snapshot hash that is not in
// the block index ends in the Assert, so the index must hold that header before anybody asks. Null
// means that this chainstate validates from genesis.
const CBlockIndex* Chainstate::SnapshotBase() const
{
    if (!m_from_snapshot_blockhash) return nullptr;
    if (!m_snapshot_base_cache) {
        m_snapshot_base_cache = Assert(m_chainman.m_blockman.LookupBlockIndex(*m_from_snapshot_blockhash));
    }
    return m_snapshot_base_cache;
}

// Opens the coins database in the data directory, under the given name or, for a snapshot
// chainstate, under the name with "_snapshot" added: "chainstate" becomes "chainstate_snapshot".
// The coins cache belongs to the replaced views and goes with them, so InitCoinsCache has to be
// called again afterwards.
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

// Needs InitCoinsDB first, as the Assert states. Reads that miss the new cache go down through
// m_errorview to m_diskview. Calling this again replaces the cache, and whatever the earlier one
// had not flushed is lost.
void Chainstate::InitCoinsCache(size_t cache_size_bytes)
{
    Assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_size_bytes;
    m_coins_views->m_cacheview = std::make_unique<CCoinsViewCache>(&m_coins_views->m_errorview);
}

// Works on an empty chain too, which prints as height -1 with the hash "null".
// ActivateExistingSnapshot logs the chainstate in that condition, before any tip was loaded.
std::string Chainstate::ToString()
{
    const CBlockIndex* tip{m_chain.Tip()};
    return strprintf("Chainstate [%s] @ height %d (%s)",
                     m_from_snapshot_blockhash ? "snapshot" : "ibd",
                     tip ? tip->nHeight : -1, tip ? tip->GetBlockHash().ToString() : "null");
}

// Walks from the tip down to the height where the witness rules begin and answers true at the
// first block without the BLOCK_OPT_WITNESS mark. ReceivedBlockTransactions sets that mark on
// stored blocks and PopulateAndValidateSnapshot sets it on the blocks under a snapshot. An empty
// chain gives false.
bool Chainstate::NeedsWitnessRevalidation() const
{
    const int32_t witness_height{m_chainman.GetConsensus().DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT)};
    for (const CBlockIndex* block{m_chain.Tip()}; block != nullptr && block->nHeight >= witness_height; block = block->pprev) {
        if (!(block->nStatus & BLOCK_OPT_WITNESS)) return true;
    }
    return false;
}

// The hashes are tried in the order given and the first match wins, so a locator has to list its
// newest block first for the answer to be the highest common block. Unknown hashes are passed
// over. When nothing matches, the answer is the genesis entry of this chain.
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
    // Values the caller did set are kept, zero included. A check_block_index of 0 turns the
    // consistency check off in ShouldCheckBlockIndex, while the default of 1 for networks that ask
    // for it runs the check on every call.
    if (!opts.check_block_index) opts.check_block_index = params.ConsistencyChecksDefault() ? 1 : 0;
    if (!opts.minimum_chain_work) opts.minimum_chain_work = params.GetConsensus().nMinimumChainWork;
    if (!opts.assumed_valid_block) opts.assumed_valid_block = params.GetConsensus().hashDefaultAssumeValid;
    return opts;
}

} // namespace

// The script caches take their sizes from m_options, so m_options has to be initialised before
// them, which the order of the member declarations decides. A thread count outside 0 to
// MAX_SCRIPTCHECK_THREADS is clamped rather than refused; a negative one means no worker threads.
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

// The lock covers the read of the pointer, not the use of the returned object. The active
// chainstate changes when a snapshot is activated or rejected, so a caller that needs the same one
// over several steps has to hold cs_main itself, which may be locked again here by the same
// thread.
Chainstate& ChainstateManager::ActiveChainstate() const
{
    LOCK(::cs_main);
    return *Assert(m_active_chainstate);
}

// Lists the chainstates in use, the one from genesis first. Disabled ones are left out, so the
// size drops from two to one once a snapshot has been validated or rejected. GetRole,
// GetPruneRange and ChainstateForIndexing read a size above one as "background validation is
// running".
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

// Both conditions are needed: after a rejected snapshot the object still exists while the active
// pointer is already back on the chainstate from genesis.
bool ChainstateManager::IsSnapshotActive() const
{
    LOCK(::cs_main);
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

// Answers for the active chainstate. A snapshot chainstate that was rejected, and so is no longer
// active, gives nothing here even while its object exists.
std::optional<uint256> ChainstateManager::SnapshotBlockhash() const
{
    LOCK(::cs_main);
    if (m_active_chainstate && m_active_chainstate->m_from_snapshot_blockhash) {
        return m_active_chainstate->m_from_snapshot_blockhash;
    }
    return std::nullopt;
}

// Null covers two cases: no chainstate is active yet, or the active one was not built from a
// snapshot. CheckBlockIndex and LoadBlockIndex compare entries with the result, and null then
// simply matches none.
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

// Returns whether initial download is still going on. The answer can change from true to false but
// not back, as m_ibd_done is set here and not reset: a tip that grows old later does not return
// the node to initial download. The flag and the chain work are looked at first, and the clock is
// read last.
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
    // Example with a limit of 86,400 seconds: a tip whose time lies 86,401 seconds back keeps the
    // download going, while one exactly 86,400 seconds old ends it. A tip time ahead of the clock
    // ends it as well.
    if (tip->GetBlockTime() < now_seconds - m_options.tip_age_limit.count()) return true;
    LogInfo("Leaving InitialBlockDownload (latching to false)\n");
    m_ibd_done.store(true);
    return false;
}

// Copies what the message needs under cs_main and sends it after the lock is released, so that a
// listener can take cs_main itself. m_last_announced_header is updated under the lock, which keeps
// two threads from announcing the same header twice. The result tells the caller whether a message
// went out.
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
    // With a single chainstate in use its origin no longer matters: even one built from a snapshot
    // is NORMAL once the background one is disabled. With two in use, the snapshot one is
    // ASSUMEDVALID and the one that validates from genesis is BACKGROUND.
    if (m_chainman.GetAll().size() <= 1) return kernel::ChainstateRole::NORMAL;
    return m_from_snapshot_blockhash ? kernel::ChainstateRole::ASSUMEDVALID : kernel::ChainstateRole::BACKGROUND;
}

// The cache counts as large within a tenth of its limit, but that margin is never more than 10
// MiB. A limit of 50 MiB gives max(45, 40) = 45 MiB; a limit of 1,000 MiB gives max(900, 990) =
// 990 MiB.
int64_t CoinsCacheLargeThreshold(int64_t total_space)
{
    constexpr int64_t LARGE_MARGIN_BYTES{10 * 1024 * 1024};
    return std::max(total_space * 9 / 10, total_space - LARGE_MARGIN_BYTES);
}

// Uses the budgets in force now. Without a pool there is no allowance to borrow from, and a
// negative pool maximum counts as zero, since the cast to an unsigned type would otherwise turn it
// into a huge one.
CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    AssertLockHeld(::cs_main);
    const size_t max_mempool{m_mempool ? static_cast<size_t>(std::max<int64_t>(m_mempool->m_opts.max_size_bytes, 0)) : 0};
    return GetCoinsCacheSizeState(m_coinstip_cache_bytes, max_mempool);
}

// Example: a cache limit of 400 MiB, a pool limit of 300 MiB and a pool using 100 MiB leave 400 +
// 200 = 600 MiB in total. The large threshold is then max(540, 590) = 590 MiB, so 595 MiB in use
// is Large and 601 MiB is Critical.
CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    AssertLockHeld(::cs_main);
    const int64_t mempool_usage{m_mempool ? static_cast<int64_t>(m_mempool->DynamicMemoryUsage()) : 0};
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

// First the files to prune are chosen, then block data, index and coins are written, then pruned
// files are unlinked, and at the end the listeners hear of a finished coins write. Mode None
// writes only when pruning calls for it; Periodic adds the timer and a large cache; IfNeeded adds
// a critical cache or a system short of memory; Always writes in any case. On false the state
// holds the reason.
bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    LOCK(::cs_main);
    Assert(this->CanFlushToDisk());
    std::set<int> files_to_prune;
    bool full_flush_completed{false};
    const auto now{NodeClock::now()};
    try {
        CCoinsViewCache& tip{CoinsTip()};
        const CoinsCacheSizeState cache_state{GetCoinsCacheSizeState()};
        // The comparisons rely on the states being ordered Ok, Large, Critical. A Periodic flush
        // runs between activation steps and already reacts to Large. ConnectTip and DisconnectTip
        // use IfNeeded after every block, which waits for Critical or for the system to ask for
        // memory, so that block connection is not slowed by early writes.
        const bool cache_large{mode == FlushStateMode::Periodic && cache_state >= CoinsCacheSizeState::Large};
        const bool cache_critical{mode == FlushStateMode::IfNeeded &&
                                  (cache_state >= CoinsCacheSizeState::Critical || SystemNeedsMemoryReleased())};

        LOCK(m_blockman.cs_LastBlockFile);
        // Block and undo data, then the block index (synced, and syncing the data it points at
        // first), then the coins; false once a fatal error is reported. A write for a prune needs no
        // free space beyond its own: the prune that follows frees space.
        const auto write_state = [&](bool empty_cache, bool for_prune) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) -> bool {
            // Before the free space, which a directory that went away would seem to lack. Reported by the check.
            if (!m_blockman.BlocksDirIntact()) return state.Error("blocks directory lost");
            if (!for_prune) {
                if (auto shortage{common::DiskSpaceShortage(m_blockman.GetOptions().blocks_dir, MIN_DISK_SPACE_FREE)}) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, *shortage);
                }
            }
            {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block and undo data to disk", VLog::BENCH};
                // A failure here is logged and the pass goes on. Whether the flush as a whole
                // fails is decided by the index write that follows.
                if (!m_blockman.FlushCursorBlockFile(m_chain.Height())) {
                    LogPrintLevel(VLog::VALIDATION, VLog::Level::Warning, "%s: Failed to flush block file.\n", "FlushStateToDisk");
                }
            }
            {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "write block index to disk", VLog::BENCH};
                if (!m_blockman.WriteBlockIndexDB()) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to block index database."));
                }
            }
            // A null best block means that no block was ever applied to these coins, so there is
            // nothing to write. full_flush_completed then stays false and the listeners are not
            // told of a flush.
            if (!tip.GetBestBlock().IsNull()) {
                const unsigned int cache_entries{tip.CacheEntryCount()};
                const size_t cache_usage{tip.DynamicMemoryUsage()};
                if (cache_usage >= LARGE_COINS_FLUSH_WARNING_BYTES) {
                    LogWarning("Flushing large (%d GiB) UTXO set to disk, it may take several minutes\n", cache_usage >> 30);
                }
                VLog::Timer<std::chrono::milliseconds> timer{
                    "FlushStateToDisk", strprintf("write coins cache to disk (%d coins, %.2fKiB)", cache_entries, cache_usage / 1024.0),
                    VLog::BENCH};
                // Asked right before the write, when the number of cached entries is known. The
                // earlier test at the top of this step covers the block directory; this one covers
                // the data directory, where the coins database lies.
                if (auto shortage{CoinsWriteShortage(for_prune)}) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, *shortage);
                }
                // The final batch of the write is synced.
                if (!(empty_cache ? tip.Flush() : tip.Sync())) {
                    return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to coin database."));
                }
                full_flush_completed = true;
            }
            return true;
        };

        bool flush_for_prune{false};
        bool wrote_for_prune{false};
        if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed.load()) {
            const bool manual{manual_prune_height > 0};
            if (manual || m_blockman.PruneCheckPending()) {
                // A manual request above the tip is cut to the tip: with the tip at 800,000, a
                // request for 900,000 becomes 800,000. Zero or a negative height means that no
                // manual request was made.
                const int last_prune{manual ? std::min(manual_prune_height, m_chain.Height()) : m_chain.Height()};
                // Files holding blocks above the coins on disk stay, as a start replays those blocks
                // onto these coins: when the pass wants such files, the coins go down first, so that
                // the pass works from the current chain rather than from the last write.
                if (m_blockman.PruneWaitsForCoins(last_prune, manual, *this, m_chainman)) {
                    if (!write_state(/*empty_cache=*/false, /*for_prune=*/true)) return false;
                    wrote_for_prune = true;
                }
                if (manual) {
                    VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune (manual)", VLog::BENCH};
                    m_blockman.FindFilesToPruneManual(files_to_prune, last_prune, *this, m_chainman);
                } else {
                    VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "find files to prune", VLog::BENCH};
                    m_blockman.FindFilesToPrune(files_to_prune, last_prune, *this, m_chainman);
                    // Cleared by the automatic pass alone, as that is the pass the mark asked for.
                    // A manual pass leaves the mark in place, and a later flush acts on it.
                    m_blockman.SetPruneCheckPending(false);
                }
            }
            if (!files_to_prune.empty()) {
                flush_for_prune = true;
                // The flag goes to the database before the first file is deleted, so a later start
                // already knows that block data may be gone on purpose. It is written once, as
                // m_have_pruned keeps this branch from running again.
                if (!m_blockman.m_have_pruned) {
                    (void)m_blockman.m_tree_db->WriteFlag("prunedblockfiles", true);
                    m_blockman.m_have_pruned = true;
                }
            }
        }

        // While m_next_write_time stands at its maximum no time has been chosen yet, and this test
        // stays false. The code further down sets a first time on such a call, so the first
        // periodic write comes one interval after the first flush.
        const bool periodic_write{mode == FlushStateMode::Periodic && now >= m_next_write_time};
        const bool should_write{mode == FlushStateMode::Always || cache_large || cache_critical || periodic_write || flush_for_prune};

        if (should_write) {
            // Keep the unspent coins hot unless memory must be given back.
            if (!write_state(/*empty_cache=*/mode == FlushStateMode::Always || cache_large || cache_critical, flush_for_prune)) return false;
            // Files go only once the index that forgets them and the coins that no longer need
            // them are durable: a start then never needs a block that is gone.
            if (flush_for_prune) {
                VLog::Timer<std::chrono::milliseconds> timer{"FlushStateToDisk", "unlink pruned files", VLog::BENCH};
                m_blockman.UnlinkPrunedFiles(files_to_prune);
            }
        }
        // Any write moves the timer on, also one done for pruning alone. The next time lies
        // between DATABASE_WRITE_INTERVAL_MIN and that value plus DATABASE_WRITE_INTERVAL_SPREAD
        // after now, chosen at random.
        if (should_write || wrote_for_prune || m_next_write_time == NodeClock::time_point::max()) {
            FastRandomContext rng{};
            m_next_write_time = now + DATABASE_WRITE_INTERVAL_MIN + rng.rand_uniform_duration(NodeClock::duration{DATABASE_WRITE_INTERVAL_SPREAD});
        }
    } catch (const std::runtime_error& e) {
        return ReportFatalError(m_chainman.GetNotifications(), state, FormatBilingual(_("System error while flushing: %s"), e.what()));
    }
    // The listeners hear of flushes that wrote the coins, because the locator they get has to name
    // the chain that the coins on disk now match. The role is read here, under cs_main, so it fits
    // the moment of the write.
    if (full_flush_completed) {
        if (m_chainman.m_options.signals) {
            m_chainman.m_options.signals->ChainStateFlushed(GetRole(), CBlockLocator{LocatorHashes(m_chain.Tip())});
        }
        // On average one finished flush in COINS_COMPACTION_ODDS also starts a compaction of the
        // coins database, but not during shutdown or initial download. A failure to start it is
        // logged and does not turn the flush into a failure.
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

// An empty result means success; otherwise it holds the text of the failure, which is also logged.
// The cache is emptied by this, as mode Always writes with empty_cache set.
std::optional<std::string> Chainstate::ForceFlushStateToDisk()
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, FlushStateMode::Always)) {
        LogWarning("Failed to force flush state (%s)\n", state.ToString());
        return state.ToString();
    }
    return std::nullopt;
}

// The mark has to be set before the flush: mode None writes nothing by itself, and it is the
// pending mark that makes FlushStateToDisk look for files to prune. A failure is logged and not
// passed on to the caller.
void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    m_blockman.SetPruneCheckPending(true);
    if (!FlushStateToDisk(state, FlushStateMode::None)) {
        LogWarning("Failed to flush state (%s)\n", state.ToString());
    }
}

// Estimates the space a coins write needs and returns the message to show when it is lacking, or
// nothing when there is enough. The factor is widened to 64 bits before the multiplication, as the
// entry count is a 32-bit number and a large cache would overflow the product.
std::optional<bilingual_str> Chainstate::CoinsWriteShortage(bool for_prune)
{
    AssertLockHeld(::cs_main);
    const uint64_t coins_bytes{uint64_t{COINS_FLUSH_BYTES_PER_ENTRY} * CoinsTip().CacheEntryCount()};
    return common::DiskSpaceShortage(m_chainman.m_options.datadir, coins_bytes + (for_prune ? 0 : MIN_DISK_SPACE_FREE));
}

// The height has to be above zero, as FlushStateToDisk takes zero and below for "no manual
// request" and would then at most do an automatic pass. An empty result means success.
std::optional<std::string> PruneBlockFilesManual(Chainstate& active_chainstate, int manual_prune_height)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::None, manual_prune_height)) {
        LogWarning("Failed to flush state after manual prune (%s)\n", state.ToString());
        return state.ToString();
    }
    return std::nullopt;
}

// Records both budgets, resizes the database cache in place and then lets a flush bring the coins
// cache within its budget. Unchanged sizes return at once, without a write. The new sizes stay in
// force even when the flush fails and the result is false.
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

// Moves the database of a rejected snapshot out of the way by renaming its directory, for example
// "chainstate_snapshot" to "chainstate_snapshot_INVALID". The views are gone afterwards whether or
// not the rename worked, so this chainstate cannot serve coins again. The error returned tells the
// user which directory to move by hand.
util::Result<void> Chainstate::InvalidateCoinsDBOnDisk()
{
    AssertLockHeld(::cs_main);
    // Only a snapshot chainstate on disk is ever invalidated.
    Assert(m_from_snapshot_blockhash);
    // The path has to be copied before the views are dropped, as it is the open database that
    // knows it. A database held in memory has no path, and the next line does not allow one here.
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

// Returns true when the database files were destroyed and the directory is gone as well. The
// database must be closed before this is called. For a snapshot the file with the base block hash
// goes first, since a file left behind would keep the directory from disappearing.
bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    AssertLockHeld(::cs_main);
    if (is_snapshot) {
        const fs::path base_blockhash_path{db_path / node::SNAPSHOT_BLOCKHASH_FILENAME};
        std::error_code ec;
        // fs::remove returns false both when an error occurred and when there was no such file,
        // and the error code tells the two apart. Neither case stops the deletion of the database
        // itself.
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

// Makes the chainstate that validates from genesis, gives it the pool and makes it active. It has
// to run before ActivateExistingSnapshot, which takes the pool from the active chainstate. A
// second call ends in the first Assert.
Chainstate& ChainstateManager::InitializeChainstate(CTxMemPool* mempool)
{
    AssertLockHeld(::cs_main);
    Assert(!m_ibd_chainstate);
    Assert(!m_active_chainstate);
    m_ibd_chainstate = std::make_unique<Chainstate>(mempool, m_blockman, *this);
    m_active_chainstate = m_ibd_chainstate.get();
    return *m_active_chainstate;
}

// Makes the chainstate for a snapshot database that an earlier run left behind and switches to it.
// The pool moves along, and the old chainstate lets go of it: with both holding it, blocks
// connected on two different tips would change the same pool. The database is not opened here;
// that remains for the caller.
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

// False means that there is no snapshot directory or that no base block hash could be read from
// it. In the second case the directory stays where it is; RemoveIncompleteSnapshotChainstate
// deletes it before a new snapshot is loaded.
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

// Divides the total cache budget among the chainstates in use. A single one gets all of it; two
// share it 95 to 5, so that 1,000 MiB become 950 and 50 MiB. Negative totals count as zero. It is
// called again whenever a chainstate comes or goes and when initial download ends.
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

// Gives the lowest and highest height whose blocks may be pruned. The newest MIN_BLOCKS_TO_KEEP
// blocks stay. Example with 288 blocks to keep, the tip at 1,000 and a requested 900: the end is
// min(900, 712) = 712. When a snapshot base at 800 moves the start to 801, the end lies below the
// start and nothing may go.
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

// Handed to the coin statistics as their callback. An exception is the way out of that long loop,
// and both places that pass this callback catch StopHashingException around the call.
void ChainstateManager::StopHashingIfInterrupted() const
{
    if (m_interrupt) throw StopHashingException{};
}

// ConnectTip calls this after each block on a chainstate that is not the active one. It does
// nothing until the background chain has reached the snapshot base; then it hashes the background
// coins and compares the hash with the chain parameters. A match disables the background
// chainstate. A mismatch makes it active again, disables the snapshot chainstate and reports a
// fatal error.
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
    // The usual way out: the background chain is still on its way up to the base. Nothing costly
    // has been done by then, so the call can be made after every block.
    if (index_new->nHeight < base_height) return SnapshotCompletionResult::SKIPPED;

    const uint256 snapshot_blockhash{*Assert(SnapshotBlockhash())};
    // The order of the steps matters. The active pointer goes back to the validated chainstate and
    // the snapshot one is disabled before its database is closed and renamed, so no code finds an
    // active chainstate without coins. A failed rename only makes the message longer; the fatal
    // error is sent in both cases.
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

    // The background chain has reached the height of the base, but with another block. The coins
    // of the snapshot then belong to a different chain, and hashing ours would not help.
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
        // Hashes the coins database of the background chainstate as it is on disk, hence the flush
        // before. cs_main is held throughout, so no block can change these coins during the
        // minutes this may take; the callback is what lets a shutdown end it early.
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
    // ActivateBestChain sees this mark after its step, runs m_snapshot_done_callback and leaves
    // its loop. The database itself stays on disk until ValidatedSnapshotCleanup puts the
    // snapshot's database in its place.
    m_ibd_chainstate->m_disabled = true;
    MaybeRebalanceCaches();
    return SnapshotCompletionResult::SUCCESS;
}

// Puts the snapshot database in the place of the default one: the old directory is renamed with
// "_todelete" at its end, the snapshot's directory takes the old name, and the renamed one is
// deleted. Afterwards no chainstate exists at all, so a caller that gets true has to set them up
// again. On false the chainstates are untouched.
bool ChainstateManager::ValidatedSnapshotCleanup()
{
    AssertLockHeld(::cs_main);
    const auto storage_path = [](const std::unique_ptr<Chainstate>& cs) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) -> std::optional<fs::path> {
        if (!cs || !cs->HasCoinsViews()) return std::nullopt;
        return cs->CoinsDB().StoragePath();
    };
    // The paths are read while both databases are open, as the chainstates that know them are
    // destroyed further down. A null chainstate, or one without views, gives no path.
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
            // Thrown and not returned, because both chainstates are gone by now and there is
            // nothing the caller could go on with. The user was told through the fatal error just
            // before.
            throw fs::filesystem_error{"rename", from, to, ec};
        }
    };
    LogInfo("[snapshot] deleting background chainstate directory (now unnecessary) (%s)\n", fs::PathToString(*ibd_path));
    rename_or_report(*ibd_path, todelete_path);
    LogInfo("[snapshot] moving snapshot chainstate (%s) to default chainstate directory (%s)\n", fs::PathToString(*snapshot_path),
            fs::PathToString(*ibd_path));
    rename_or_report(*snapshot_path, *ibd_path);

    // A failure here only warns. The snapshot's database already has the default name, so what
    // remains under "_todelete" is unused data that takes up space.
    if (DeleteCoinsDBFromDisk(todelete_path, /*is_snapshot=*/false)) {
        LogInfo("[snapshot] deleted background chainstate directory (%s)\n", fs::PathToString(*ibd_path));
    } else {
        LogWarning("Deletion of %s failed. Please remove it manually, as the directory is now unnecessary.\n",
                   fs::PathToString(todelete_path));
    }
    return true;
}

// Gives up the snapshot and goes back to the chainstate that validates from genesis, which gets
// the pool back. The directory is deleted first: when that fails, nothing in memory has changed
// and the caller gets false.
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

bool ChainstateManager::RemoveIncompleteSnapshotChainstate()
{
    AssertLockHeld(::cs_main);
    // With no snapshot chainstate in use, a snapshot directory is what a load cut short by a crash
    // left: coins of unknown completeness that were never checked against the expected hash. A new
    // load must not build on them.
    if (m_snapshot_chainstate) return true;
    const std::optional<fs::path> leftover{node::FindSnapshotChainstateDir(m_options.datadir)};
    if (!leftover) return true;
    LogWarning("[snapshot] removing the incomplete snapshot chainstate dir %s left by an earlier load", fs::PathToString(*leftover));
    return DeleteCoinsDBFromDisk(*leftover, /*is_snapshot=*/true);
}

// UTXO snapshot activation.

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    // The flag chooses the text of the log line and nothing else; both kinds of call write the
    // whole cache to the database and empty it. PopulateAndValidateSnapshot uses it many times
    // during a large load and once at the end.
    VLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        strprintf("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                  coins_cache.DynamicMemoryUsage() / (1000.0 * 1000)),
        VLog::ALL};
    coins_cache.Flush();
}

// Loads a coins snapshot from an open file and makes it the active chainstate. The cheap refusals
// come first, under cs_main. The file is then read without holding that lock throughout, so that
// the node can go on following the chain, and afterwards the conditions that may have changed
// meanwhile, the work and the empty pool, are tested again. Failures after the new chainstate
// exists go through cleanup_bad_snapshot.
util::Result<CBlockIndex*> ChainstateManager::ActivateSnapshot(AutoFile& coins_file, const node::SnapshotMetadata& metadata,
                                                               bool in_memory)
{
    const uint256& base_blockhash{metadata.m_base_hash};
    if (WITH_LOCK(::cs_main, return ActiveChainstate().m_from_snapshot_blockhash.has_value())) {
        return util::Error{Untranslated("Can't activate a snapshot-based chainstate more than once")};
    }

    CBlockIndex* snapshot_start_block{nullptr};
    {
        LOCK(::cs_main);
        const std::vector<AssumeutxoSnapshot>& snapshots{GetParams().AssumeutxoData()};
        const auto au{std::find_if(snapshots.begin(), snapshots.end(),
                                   [&](const AssumeutxoSnapshot& s) { return s.blockhash == base_blockhash; })};
        if (au == snapshots.end()) {
            std::vector<std::string> heights;
            for (const AssumeutxoSnapshot& s : snapshots) heights.push_back(util::ToString(s.height));
            return util::Error{Untranslated(strprintf("assumeutxo block hash in snapshot metadata not recognized (hash: %s). "
                                                      "The following snapshot heights are available: %s",
                                                      base_blockhash.ToString(), util::Join(heights, ", ")))};
        }
        // The header of the base block has to be known already, since its height, its ancestors
        // and its work are read from the index below and in PopulateAndValidateSnapshot. The block
        // itself is not needed.
        snapshot_start_block = m_blockman.LookupBlockIndex(base_blockhash);
        if (!snapshot_start_block) {
            return util::Error{Untranslated(strprintf("The base block header (%s) must appear in the headers chain. Make sure all "
                                                      "headers are syncing, and call loadtxoutset again",
                                                      base_blockhash.ToString()))};
        }
        if (snapshot_start_block->nStatus & BLOCK_FAILED_MASK) {
            return util::Error{Untranslated(strprintf("The base block header (%s) is part of an invalid chain", base_blockhash.ToString()))};
        }
        // The base must lie on the chain of the best header. A snapshot of a side branch would
        // otherwise become active while more work is known to exist elsewhere.
        if (!m_best_header || m_best_header->GetAncestor(snapshot_start_block->nHeight) != snapshot_start_block) {
            return util::Error{Untranslated("A forked headers-chain with more work than the chain with the snapshot base block "
                                            "header exists. Please proceed to sync without AssumeUtxo.")};
        }
        if (const CTxMemPool* mempool{ActiveChainstate().GetMempool()}; mempool && mempool->size() > 0) {
            return util::Error{Untranslated("Can't activate a snapshot when mempool not empty")};
        }
        if (!RemoveIncompleteSnapshotChainstate()) {
            return util::Error{Untranslated(strprintf("Failed to remove the incomplete snapshot chainstate dir (%s). Manually remove it "
                                                      "and call loadtxoutset again",
                                                      fs::PathToString(*node::FindSnapshotChainstateDir(m_options.datadir))))};
        }
    }

    // The sizes before the split are kept to work out both shares. A coins cache of 400 MiB
    // becomes 4 MiB for the old chainstate and 396 MiB for the new one, so that both together stay
    // within the old budget.
    size_t current_coinsdb_cache_size{0};
    size_t current_coinstip_cache_size{0};
    std::unique_ptr<Chainstate> snapshot_chainstate;
    {
        LOCK(::cs_main);
        // The new chainstate gets nearly all the memory while it loads; the old one keeps 1%.
        current_coinsdb_cache_size = ActiveChainstate().m_coinsdb_cache_bytes;
        current_coinstip_cache_size = ActiveChainstate().m_coinstip_cache_bytes;
        // The old caches shrink before the new ones are made, and ResizeCoinsCaches flushes a
        // cache that shrank at once. The other order would let both hold their full size for a
        // while.
        ActiveChainstate().ResizeCoinsCaches(static_cast<size_t>(current_coinstip_cache_size * 0.01),
                                             static_cast<size_t>(current_coinsdb_cache_size * 0.01));

        snapshot_chainstate = std::make_unique<Chainstate>(nullptr, m_blockman, *this, base_blockhash);
        snapshot_chainstate->InitCoinsDB(static_cast<size_t>(current_coinsdb_cache_size * 0.99), in_memory,
                                         /*should_wipe=*/false, "chainstate");
        snapshot_chainstate->InitCoinsCache(static_cast<size_t>(current_coinstip_cache_size * 0.99));
    }

    // Everything from here on leaves nothing behind when it fails: the new chainstate and its
    // directory go, and the active chainstate gets its caches back.
    const auto cleanup_bad_snapshot = [&](bilingual_str reason) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        // The new chainstate is still held by the local pointer and not by m_snapshot_chainstate,
        // so the rebalancing does not see it and hands the whole budget back to the chainstates in
        // use.
        MaybeRebalanceCaches();
        if (const std::optional<fs::path> snapshot_datadir{node::FindSnapshotChainstateDir(m_options.datadir)}) {
            // The database closes before its directory is deleted.
            snapshot_chainstate.reset();
            if (!DeleteCoinsDBFromDisk(*snapshot_datadir, /*is_snapshot=*/true)) {
                GetNotifications().fatalError(Untranslated(strprintf("Failed to remove snapshot chainstate dir (%s). "
                                                                     "Manually remove it before restarting.\n",
                                                                     fs::PathToString(*snapshot_datadir))));
            }
        }
        snapshot_chainstate.reset();
        return util::Error{std::move(reason)};
    };

    // Called without cs_main, as the read can take long; the function locks for its own short
    // steps. The lock is taken again afterwards for the cleanup or for the switch.
    if (auto res{PopulateAndValidateSnapshot(*snapshot_chainstate, coins_file, metadata)}; !res) {
        LOCK(::cs_main);
        return cleanup_bad_snapshot(Untranslated(strprintf("Population failed: %s", util::ErrorString(res).original)));
    }

    LOCK(::cs_main);
    // The active chainstate may have moved on while the file was read.
    if (const CBlockIndex* tip{ActiveChain().Tip()}; tip && !CompareBlockIndexByWork(tip, snapshot_chainstate->m_chain.Tip())) {
        return cleanup_bad_snapshot(Untranslated("work does not exceed active chainstate"));
    }
    // Written after the content was checked and not before. DetectSnapshotChainstate needs this
    // hash to accept a directory, so a load that was cut short is not taken for a finished
    // snapshot at the next start. A database in memory has no directory to write to.
    if (!in_memory && !node::WriteSnapshotBaseBlockhash(*snapshot_chainstate)) {
        return cleanup_bad_snapshot(Untranslated("could not write base blockhash"));
    }
    // Nothing stops transactions from entering the pool while the file is read; the pool must be
    // empty when it changes hands, as the new chainstate's coins know nothing of them.
    CTxMemPool* mempool{ActiveChainstate().GetMempool()};
    if (mempool && mempool->size() > 0) {
        return cleanup_bad_snapshot(Untranslated("Can't activate a snapshot when mempool not empty"));
    }

    Assert(!m_snapshot_chainstate);
    // After the swap the local pointer is empty, and the member owns the new chainstate from here
    // on. LoadChainTip then has to succeed, as the base block was looked up and the coins were
    // just set to its hash.
    m_snapshot_chainstate.swap(snapshot_chainstate);
    const bool chaintip_loaded{m_snapshot_chainstate->LoadChainTip()};
    Assert(chaintip_loaded);
    Assert(!m_snapshot_chainstate->m_mempool);
    m_snapshot_chainstate->m_mempool = mempool;
    // ActiveChainstate() still names the old chainstate here. After the next line it would name
    // the new one, and this statement would take away the pool that was just handed over.
    ActiveChainstate().m_mempool = nullptr;
    m_active_chainstate = m_snapshot_chainstate.get();
    m_blockman.m_snapshot_height = snapshot_start_block->nHeight;

    LogInfo("[snapshot] successfully activated snapshot %s\n", base_blockhash.ToString());
    LogInfo("[snapshot] (%.2f MB)\n", m_snapshot_chainstate->CoinsTip().DynamicMemoryUsage() / (1000.0 * 1000));
    MaybeRebalanceCaches();
    return snapshot_start_block;
}

util::Result<void> ChainstateManager::PopulateAndValidateSnapshot(Chainstate& snapshot_chainstate, AutoFile& coins_file,
                                                                  const node::SnapshotMetadata& metadata)
{
    // Nothing else knows the new chainstate yet, so its cache is used without the lock.
    CCoinsViewCache& coins_cache{*WITH_LOCK(::cs_main, return &snapshot_chainstate.CoinsTip())};
    const uint256 base_blockhash{metadata.m_base_hash};

    // Reads the coins in groups: a transaction id, a count, then an output index and a coin for
    // each. When the promised number is in, it flushes, hashes the database and compares the hash
    // with the chain parameters, which is what vouches for the content. Last it sets the chain of
    // the new chainstate to the base block and marks the entries below it. On an error the
    // half-filled chainstate is left to the caller, which deletes it.
    const CBlockIndex* snapshot_start_block{WITH_LOCK(::cs_main, return m_blockman.LookupBlockIndex(base_blockhash))};
    if (!snapshot_start_block) {
        return util::Error{Untranslated(strprintf("Did not find snapshot start blockheader %s", base_blockhash.ToString()))};
    }
    const int base_height{snapshot_start_block->nHeight};
    const std::vector<AssumeutxoSnapshot>& snapshots{GetParams().AssumeutxoData()};
    const auto au{std::find_if(snapshots.begin(), snapshots.end(), [&](const AssumeutxoSnapshot& s) { return s.height == base_height; })};
    if (au == snapshots.end()) {
        return util::Error{Untranslated(strprintf("Assumeutxo height in snapshot metadata not recognized (%d) - refusing to load snapshot",
                                                  base_height))};
    }
    // Tested before the long read so that a useless load is refused early. ActivateSnapshot tests
    // the work once more afterwards, since the active chain can grow while the file is read.
    const bool more_work{WITH_LOCK(::cs_main, const CBlockIndex* tip{ActiveChain().Tip()};
                                   return !tip || CompareBlockIndexByWork(tip, snapshot_start_block))};
    if (!more_work) {
        return util::Error{Untranslated("Work does not exceed active chainstate")};
    }

    const uint64_t coins_count{metadata.m_coin_count};
    uint64_t coins_left{coins_count};
    uint64_t coins_processed{0};
    LogInfo("[snapshot] loading %d coins from snapshot %s\n", coins_count, base_blockhash.ToString());

    try {
        while (coins_left > 0) {
            Txid txid;
            coins_file >> txid;
            // Counts come from the file: they are checked against what remains before any coin of the
            // group is read, and nothing is reserved for them.
            const uint64_t coins_per_txid{ReadCompactSize(coins_file)};
            if (coins_per_txid > coins_left) {
                return util::Error{Untranslated("Mismatch in coins count in snapshot metadata and actual snapshot data")};
            }
            for (uint64_t i = 0; i < coins_per_txid; ++i) {
                COutPoint outpoint{txid, static_cast<uint32_t>(ReadCompactSize(coins_file))};
                Coin coin;
                coins_file >> coin;
                // A coin created above the base block cannot be part of the state at that block.
                // The message counts the coins that were read before this one.
                if (coin.nHeight > static_cast<uint32_t>(base_height)) {
                    return util::Error{Untranslated(strprintf("Bad snapshot data after deserializing %d coins", coins_count - coins_left))};
                }
                // The cast to unsigned lets one comparison catch both ends of the range: an amount
                // of -1 becomes 2^64 - 1, which is above MAX_MONEY just like an amount that is too
                // large.
                if (static_cast<uint64_t>(coin.out.nValue) > static_cast<uint64_t>(MAX_MONEY)) {
                    return util::Error{Untranslated(strprintf("Bad snapshot data after deserializing %d coins - bad tx out value",
                                                              coins_count - coins_left))};
                }
                coins_cache.EmplaceCoinDirty(std::move(outpoint), std::move(coin));
                --coins_left;
                ++coins_processed;

                if (coins_processed % 1'000'000 == 0) {
                    LogInfo("[snapshot] %d coins loaded (%.2f%%, %.2f MB)\n", coins_processed,
                            static_cast<float>(coins_processed) * 100 / static_cast<float>(coins_count),
                            coins_cache.DynamicMemoryUsage() / (1000.0 * 1000));
                }
                // Looking at the cache size costs; once in a while is enough.
                if (coins_processed % 120'000 == 0) {
                    // The shutdown request is looked at here as well, so a load reacts to it after
                    // 120,000 coins at the latest and not after the whole file.
                    if (m_interrupt) return util::Error{Untranslated("Aborting after an interrupt was requested")};
                    const CoinsCacheSizeState size_state{WITH_LOCK(::cs_main, return snapshot_chainstate.GetCoinsCacheSizeState())};
                    if (size_state == CoinsCacheSizeState::Critical) {
                        // A placeholder best block; the base block hash is set once every coin is in.
                        uint256 placeholder;
                        // Random bytes match no block of the index, so a database left behind by a
                        // crash at this stage cannot pass for the state at a real block. Each
                        // flush during the load overwrites the earlier value.
                        GetRandBytes(std::span{placeholder.begin(), placeholder.size()});
                        coins_cache.SetBestBlock(placeholder);
                        FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/false);
                    }
                }
            }
        }
    } catch (const std::ios_base::failure&) {
        return util::Error{Untranslated(strprintf("Bad snapshot format or truncated snapshot after deserializing %d coins", coins_processed))};
    }

    coins_cache.SetBestBlock(base_blockhash);
    bool out_of_coins{false};
    // One more byte is asked for, and the read has to fail. If it succeeds, the file holds more
    // than its metadata promised, and the snapshot is refused even though every coin so far was
    // readable.
    try {
        uint8_t left_over;
        coins_file >> left_over;
    } catch (const std::ios_base::failure&) {
        out_of_coins = true;
    }
    if (!out_of_coins) {
        return util::Error{Untranslated(strprintf("Bad snapshot - coins left over after deserializing %d coins", coins_count))};
    }

    LogInfo("[snapshot] loaded %d (%.2f MB) coins from snapshot %s\n", coins_count, coins_cache.DynamicMemoryUsage() / (1000.0 * 1000),
            base_blockhash.ToString());
    FlushSnapshotToDisk(coins_cache, /*snapshot_loaded=*/true);
    Assert(coins_cache.GetBestBlock() == base_blockhash);

    std::optional<kernel::CCoinsStats> maybe_stats;
    try {
        // The database is hashed and not the cache, so that the comparison covers exactly what a
        // later start will read back. This is why the flush and the Assert on the best block come
        // first.
        CCoinsViewDB* snapshot_coinsdb{WITH_LOCK(::cs_main, return &snapshot_chainstate.CoinsDB())};
        maybe_stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, snapshot_coinsdb, m_blockman,
                                               [this] { StopHashingIfInterrupted(); });
    } catch (const StopHashingException&) {
        return util::Error{Untranslated("Aborting after an interrupt was requested")};
    }
    if (!maybe_stats) return util::Error{Untranslated("Failed to generate coins stats")};
    if (maybe_stats->set_hash != au->hash_serialized) {
        return util::Error{Untranslated(strprintf("Bad snapshot content hash: expected %s, got %s", au->hash_serialized.ToString(),
                                                  maybe_stats->set_hash.ToString()))};
    }

    LOCK(::cs_main);
    snapshot_chainstate.m_chain.RebuildToTip(const_cast<CBlockIndex*>(snapshot_start_block));
    const int witness_height{GetConsensus().DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT)};
    CBlockIndex* index{nullptr};
    // Starts at 1, as the genesis entry needs no change. With a base at height 0 the loop does not
    // run and index stays null, which the Assert and the test after the loop allow for.
    for (int height = 1; height <= base_height; ++height) {
        index = snapshot_chainstate.m_chain[height];
        // The blocks under the snapshot count as checked with their witnesses, so that the start-up
        // witness check does not ask for a rewind of the snapshot chain.
        if (height >= witness_height) index->nStatus |= BLOCK_OPT_WITNESS;
        m_blockman.m_dirty_index_entries.insert(index);
    }
    Assert(index == snapshot_start_block || base_height == 0);
    if (index) {
        // The number of transactions up to the base comes from the chain parameters, as the blocks
        // below are not stored and cannot be added up. CheckBlockIndex and
        // ReceivedBlockTransactions know the base as the one entry whose count need not follow
        // from its parent.
        index->m_chain_tx_count = au->m_chain_tx_count;
        snapshot_chainstate.setBlockIndexCandidates.insert(index);
    }

    LogInfo("[snapshot] validated snapshot (%.2f MB)\n", coins_cache.DynamicMemoryUsage() / (1000.0 * 1000));
    return {};
}


// Block checks, connection and disconnection.

namespace {

//! Start of the witness commitment output script: OP_RETURN, a 36-byte push, the commitment tag.
constexpr std::array<uint8_t, 6> WITNESS_COMMITMENT_HEADER{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
// Six header bytes and a 32-byte hash make 38. A longer script counts as a commitment too; the
// bytes after the hash are not looked at.
constexpr size_t MIN_WITNESS_COMMITMENT_SIZE{38};
//! Version bits that must stay clear below the unlock height.
constexpr uint32_t VERSION_RESERVED_MASK{0x0FFFCC00};
//! The version-bits field of a block version: the top bits and the deployment bits, without the
//! work kind (bits 8-9), which the miner chooses, and the header-form flag (bit 31).
constexpr uint32_t VERSION_BITS_FIELD_MASK{~(uint32_t{0x300} | CBlockHeader::VERSION_WORD_V2_BIT)};
//! Script flags every block with a parent gets besides the height- and deployment-dependent ones.
constexpr uint32_t BLOCK_SCRIPT_FLAGS_WITH_PARENT{0x6C1000};
//! Above this height the duplicate-transaction rule holds whatever the earlier exemptions say.
constexpr int32_t DUPLICATE_RULE_ALWAYS_ABOVE{1'983'701};
//! Below this much work-equivalent time under the best header, scripts are checked even under the assumed-valid block.
constexpr int64_t ASSUMED_VALID_MIN_BURIAL_SECONDS{60 * 60 * 24 * 7 * 2};

using BenchMs = std::chrono::duration<double, std::milli>;
using BenchSeconds = std::chrono::duration<double>;

/** Weight of a block or transaction: its size with witness plus three times its size without. */
template <typename T>
uint64_t SerializedWeight(const T& obj)
{
    // Example: an object of 1,000 bytes with witness and 400 without weighs 1,000 + 3 * 400 =
    // 2,200. The test before the sum rearranges the inequality so that the test itself cannot
    // overflow.
    const uint64_t full{GetSerializeSize(TX_WITH_WITNESS(obj))};
    const uint64_t stripped{GetSerializeSize(TX_NO_WITNESS(obj))};
    constexpr uint64_t max{std::numeric_limits<uint64_t>::max()};
    if (stripped > max / 3 || full > max - stripped * 3) ThrowArithOutOfBounds();
    return full + stripped * 3;
}

/** The flex-cap counts of a period that starts with this block. */
FlexCapRecord FlexCapFreshCounts(uint64_t cap, uint64_t weight, int32_t height)
{
    // A block raises at most one of the two counts, as the near-full test comes first and the
    // small one is an else. A block in between leaves both at zero.
    FlexCapRecord record{.cap = cap};
    if (IsBlockWeightNearCap(weight, cap, height)) {
        record.near_full_count = 1;
    } else if (IsBlockWeightSmall(weight, cap)) {
        record.small_count = 1;
    }
    return record;
}

bool IsSpendableScript(const CScript& script)
{
    // An output that starts with OP_RETURN or is longer than MAX_SCRIPT_SIZE can never be spent.
    // DisconnectBlock passes over such outputs when it takes a block's coins away. An empty script
    // counts as spendable.
    return !(script.size() > 0 && script[0] == OP_RETURN) && script.size() <= MAX_SCRIPT_SIZE;
}

/** Adds the time since `since` to the counter and returns now. */
SteadyClock::time_point BenchAdd(std::chrono::nanoseconds& counter, SteadyClock::time_point since, std::chrono::nanoseconds& step)
{
    // The returned time is meant as the start of the next step, so that consecutive steps leave no
    // gap between them. step receives the length of this one for the log line.
    const SteadyClock::time_point now{SteadyClock::now()};
    step = now - since;
    counter += step;
    return now;
}

double BenchPerBlock(std::chrono::nanoseconds counter, int64_t blocks)
{
    // Zero stands in while no block has been counted, which avoids a division by zero in the log
    // lines.
    return blocks > 0 ? BenchMs{counter}.count() / static_cast<double>(blocks) : 0.0;
}

} // namespace

// Derives the cap for a block and the counts after it from the record its parent carries. The
// block's own weight does not move its own cap; it moves the counts, which later blocks feel. With
// a period of 100, block 200 gets the cap that follows from the counts up to block 199, and its
// counts start afresh at 0 or 1.
FlexCapRecord FlexCapStateForBlock(const CBlockIndex* prev, int32_t height, uint64_t weight, int32_t period)
{
    if (!prev || height <= 0) return FlexCapFreshCounts(FLEX_CAP_FLOOR, weight, height);
    const uint64_t cap{FlexCapForHeight(prev->nFlexCap, prev->nFlexNearFullCount, prev->nFlexSmallCount, height, period).cap};
    if (period > 0 && height % period == 0) return FlexCapFreshCounts(cap, weight, height);
    FlexCapRecord record{.cap = cap, .near_full_count = prev->nFlexNearFullCount, .small_count = prev->nFlexSmallCount};
    // A count at the top of its range stays there. Wrapping to zero would make a long run of full
    // or small blocks look like none at all.
    constexpr uint32_t saturated{std::numeric_limits<uint32_t>::max()};
    if (IsBlockWeightNearCap(weight, cap, height)) {
        if (record.near_full_count != saturated) ++record.near_full_count;
    } else if (IsBlockWeightSmall(weight, cap)) {
        if (record.small_count != saturated) ++record.small_count;
    }
    return record;
}

// Example with an interval of 210,000: height 420,000 gives two halvings, and 50 coins shifted
// right twice are 12.5 coins. From 64 halvings on the shift would be as wide as the type, which
// the language leaves undefined, so zero is returned before it.
CAmount GetBlockSubsidy(int32_t height, const Consensus::Params& params)
{
    const int32_t halvings{height / params.nHalvingInterval};
    if (halvings >= 64) return 0;
    return CAmount{50 * COIN} >> halvings;
}

namespace {

struct DuplicateCoinbaseBlock {
    int32_t height;
    uint256 hash;
};

//! This system's networks have no block that repeated an earlier coinbase.
const std::vector<DuplicateCoinbaseBlock> g_allowed_duplicate_coinbase_blocks{};
//! Nor a block whose coinbase outputs a later duplicate overwrote.
const std::vector<DuplicateCoinbaseBlock> g_unspendable_duplicate_coinbase_blocks{};

bool IsListedBlock(const std::vector<DuplicateCoinbaseBlock>& list, const CBlockIndex& block_index)
{
    // The heights are compared first, so the hash of the entry is needed only when the height
    // fits; phashBlock must be set in that case. An empty list answers false for every block.
    for (const DuplicateCoinbaseBlock& entry : list) {
        if (block_index.nHeight != entry.height) continue;
        Assert(block_index.phashBlock);
        if (*block_index.phashBlock == entry.hash) return true;
    }
    return false;
}

} // namespace

bool IsAllowedDuplicateCoinbaseBlock(const CBlockIndex& block_index)
{
    return IsListedBlock(g_allowed_duplicate_coinbase_blocks, block_index);
}

namespace {
//! Replaces the fixed list while set; tests name blocks of their own chains in it.
Mutex g_unspendable_duplicate_coinbase_test_mutex;
std::optional<std::vector<DuplicateCoinbaseBlock>> g_unspendable_duplicate_coinbase_test_blocks
    GUARDED_BY(g_unspendable_duplicate_coinbase_test_mutex);
} // namespace

// A list set for tests replaces the built-in one completely, also when it is empty. Without one
// the built-in list is used, outside the lock, as it never changes.
bool IsUnspendableDuplicateCoinbaseBlock(const CBlockIndex& block_index)
{
    {
        LOCK(g_unspendable_duplicate_coinbase_test_mutex);
        if (g_unspendable_duplicate_coinbase_test_blocks) return IsListedBlock(*g_unspendable_duplicate_coinbase_test_blocks, block_index);
    }
    return IsListedBlock(g_unspendable_duplicate_coinbase_blocks, block_index);
}

// Declared for the tests in test/util/duplicate_coinbase.h.
void SetUnspendableDuplicateCoinbaseBlocksForTesting(std::optional<std::vector<std::pair<int32_t, uint256>>> blocks)
{
    LOCK(g_unspendable_duplicate_coinbase_test_mutex);
    if (!blocks) {
        g_unspendable_duplicate_coinbase_test_blocks.reset();
        return;
    }
    std::vector<DuplicateCoinbaseBlock> list;
    for (const auto& [height, hash] : *blocks) list.push_back({height, hash});
    g_unspendable_duplicate_coinbase_test_blocks = std::move(list);
}

// Starts from P2SH and witness, then adds rules by height and deployment state. ConnectBlock uses
// the flags for a real block and ConsensusScriptChecks for an imagined block after the tip, so the
// pool and the chain judge scripts by the same rules. block_index needs a height, a parent pointer
// and a hash to look up; it does not have to be in the index.
uint32_t GetBlockScriptFlags(const CBlockIndex& block_index, ChainstateManager& chainman)
{
    const Consensus::Params& params{chainman.GetConsensus()};
    Assert(block_index.phashBlock);
    uint32_t flags{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS};
    // An exception replaces the two starting flags only. The rules that depend on the height are
    // still added to it below.
    if (const auto it{params.scriptFlagExceptions.find(*block_index.phashBlock)}; it != params.scriptFlagExceptions.end()) {
        flags = it->second;
    }
    const int32_t height{block_index.nHeight};
    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_DERSIG)) flags |= SCRIPT_VERIFY_DER_SIGNATURES;
    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_CLTV)) flags |= SCRIPT_VERIFY_CHECK_LOCK_TIME;
    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_CSV)) flags |= SCRIPT_VERIFY_CHECK_SEQUENCE;
    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT)) flags |= SCRIPT_VERIFY_EMPTY_MULTISIG_DUMMY;

    if (chainman.m_deployment_cache.State(block_index.pprev, params, Consensus::DEPLOYMENT_TAPROOT) == ThresholdState::ACTIVE) {
        // The rule holds for a limited number of blocks unless its duration is PERMANENT. Active
        // since height 1,000 with a duration of 500, it covers heights up to 1,499: there 1,500 >
        // 1,499 holds, while at 1,500 it no longer does.
        const int32_t duration{params.deployments[Consensus::DEPLOYMENT_TAPROOT].active_duration};
        const int64_t since{chainman.m_deployment_cache.StateSinceHeight(block_index.pprev, params, Consensus::DEPLOYMENT_TAPROOT)};
        if (duration == Consensus::VersionBitsDeployment::PERMANENT || since + duration > height) {
            flags |= SCRIPT_VERIFY_TAPROOT;
        }
    }
    return block_index.pprev ? (flags | BLOCK_SCRIPT_FLAGS_WITH_PARENT) : (flags | SCRIPT_VERIFY_HARDFORK);
}

// Spends the inputs first and then adds the outputs. Each spent coin goes into txundo in the order
// of the inputs, and DisconnectBlock relies on that order to put them back. The inputs must have
// been checked before, as a missing coin ends in the Assert. A coinbase spends nothing and leaves
// its record empty.
void UpdateCoins(const CTransaction& tx, CCoinsViewCache& inputs, CTxUndo& txundo, int32_t height)
{
    if (!tx.IsCoinBase()) {
        txundo.vprevout.reserve(tx.vin.size());
        for (const CTxIn& txin : tx.vin) {
            txundo.vprevout.emplace_back();
            const bool is_spent{inputs.SpendCoin(txin.prevout, &txundo.vprevout.back())};
            Assert(is_spent);
        }
    }
    AddCoins(inputs, tx, height);
}

// Puts one spent coin back during a disconnection. If the output is already unspent in the view,
// the coin is overwritten and the result is UNCLEAN, which says that block and coins did not
// agree. DisconnectTip treats that as a failure, while ReplayBlocks accepts it after an
// interrupted write.
DisconnectResult RestoreCoinFromUndo(Coin&& undo, CCoinsViewCache& view, const COutPoint& out, uint64_t max_outputs)
{
    const bool overwrite{view.HaveCoin(out)};
    if (undo.nHeight == 0) {
        // Records of the old form carry neither height nor coinbase flag: a sibling output still
        // unspent has both.
        const Coin& alternate{FindCoinByTxid(view, out.hash, max_outputs)};
        // Without a sibling there is no way to learn the height and the coinbase flag, and a coin
        // with invented values must not enter the view. The disconnection fails instead.
        if (alternate.IsSpent()) return DISCONNECT_FAILED;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    view.AddCoin(out, std::move(undo), overwrite);
    return overwrite ? DISCONNECT_UNCLEAN : DISCONNECT_OK;
}

bool CheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, const Consensus::Params& params, bool check_pow,
                      VerifiedWorkMemo* work_memo)
{
    // These checks need no chain, only the header. The two cheap tests on the header's form come
    // before the proof of work, which costs hashing and is left out for a template that has not
    // been mined.
    if (!header.fHeaderV2) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b", "Blocks require header v2 / Blake2b PoW");
    }
    if (header.nHeaderFlags & 0xC0) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-flags-highbits", "High flag bits are set");
    }
    if (check_pow && !CheckProofOfWork(header, params, work_memo)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

namespace {
/** The merkle root checks of a block with tx_count transactions, merkle_root(mutated) computed only
 *  once the count fits. */
template <typename RootOf>
bool CheckMerkleRootWith(const CBlockHeader& header, size_t tx_count, const RootOf& merkle_root, BlockValidationState& state)
{
    // Every failure here is BLOCK_MUTATED and not a consensus failure. The header may belong to an
    // honest block whose transactions were changed on the way, and MarkBlockFailed and AcceptBlock
    // leave an entry unmarked for this result, so that the right copy can still arrive.
    const uint64_t expected_count{header.fHeaderV2 ? tx_count : 0};
    if (header.nTxCount != expected_count) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnlist-size", "Transaction list size doesn't match header");
    }
    // Example: the lists (a, b, c) and (a, b, c, c) have the same root, as a level with an odd
    // number of hashes repeats its last one. The second list sets this flag.
    bool mutated{false};
    const uint256 root{merkle_root(mutated)};
    if (header.hashMerkleRoot != root) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    }
    // A repeated transaction at the end of a level keeps the root: the same root stands for a
    // different (invalid) list of transactions.
    if (mutated) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    }
    return true;
}
} // namespace

bool CheckMerkleRoot(const CBlockHeader& header, std::span<uint256> txids, BlockValidationState& state)
{
    // For callers that hold only the transaction ids. The root is worked out in the span itself,
    // so its content must not be used as a list of ids afterwards.
    return CheckMerkleRootWith(header, txids.size(), [&](bool& mutated) { return MerkleRootInPlace(txids, &mutated); }, state);
}

bool CheckBlockMerkleRoot(const CBlock& block, BlockValidationState& state)
{
    // Success is remembered on the block object, so that the later checks of the same object cost
    // nothing; a failure is not remembered. The mark speaks for the transactions as they were
    // then, so code that changes them has to work on an object that was not checked yet.
    if (block.m_merkle_root_checked) return true;
    if (!CheckMerkleRootWith(block, block.vtx.size(), [&](bool& mutated) { return MerkleRootOfBlock(block, &mutated); }, state)) {
        return false;
    }
    block.m_merkle_root_checked = true;
    return true;
}

/** The legacy signature operations of all transactions, times four, within the block's cost limit. */
static bool CheckLegacySigOps(const CBlock& block, const BlockLimits& limits, BlockValidationState& state)
{
    uint64_t legacy_sigops{0};
    // A bound that the sum and its quadruple can never overflow past.
    constexpr uint64_t sigops_sum_bound{(uint64_t{1} << 62) - 1};
    for (const CTransactionRef& tx : block.vtx) {
        legacy_sigops += GetLegacySigOpCount(*tx);
        if (legacy_sigops > sigops_sum_bound) break;
    }
    // The largest sum that passes the first test is 2^62 - 1, and four times that is 2^64 - 4,
    // which still fits. A larger sum is refused by the first test, and the product is not looked
    // at.
    if (legacy_sigops > sigops_sum_bound || legacy_sigops * 4 > limits.max_sigops_cost) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }
    return true;
}

// The checks that need no parent: header, merkle root, size, the place of the coinbase, each
// transaction and the legacy signature operations. The merkle root comes before the transactions,
// so that a fault found in them belongs to the block and not to a changed copy. The result is
// remembered only after a full pass; one without work or merkle root must not stand in for it.
bool CheckBlock(const CBlock& block, BlockValidationState& state, const Consensus::Params& params, bool check_pow, bool check_merkle_root,
                VerifiedWorkMemo* work_memo)
{
    if (block.m_checked) return true;

    if (!CheckBlockHeader(block, state, params, check_pow, work_memo)) return false;

    // Left out together with the proof of work, as a block template under test carries no signet
    // solution yet.
    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-signet-blksig", "signet block signature validation failure");
    }

    if (check_merkle_root && !CheckBlockMerkleRoot(block, state)) return false;

    // The height here is the header's own claim; the cap the chain really allows is applied with context.
    const int32_t claimed_height{block.fHeaderV2 ? block.nHeight : 0};
    // FlexCapAfterGrowth works from a height alone and gives a bound that needs no parent.
    // ContextualCheckBlock and ConnectBlock compare the block with the cap its parent's record
    // really allows.
    const BlockLimits limits{DeriveBlockLimits(FlexCapAfterGrowth(claimed_height, params.nHalvingInterval))};
    // The test for an empty list has to come first, as the checks that follow read the first
    // transaction without asking.
    if (block.vtx.empty() || block.SerializeSize(TX_NO_WITNESS) > limits.max_serialized_size) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }

    if (!block.vtx[0]->IsCoinBase()) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-multiple", "more than one coinbase");
        }
    }
    if (!IsCoinbaseScriptSigSizeValid(block.vtx[0]->vin[0].scriptSig.size())) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-length", "coinbase scriptsig too long");
    }

    // A block without a previous hash is the genesis block, whose output scripts are not held to
    // the type rule. All other blocks are.
    const bool check_output_types{!block.hashPrevBlock.IsNull()};
    for (const CTransactionRef& tx : block.vtx) {
        TxValidationState tx_state;
        if (!CheckTransactionSanity(*tx, tx_state) || !CheckTaprootOutputsDisabled(*tx, params, tx_state) ||
            (check_output_types && !CheckOutputScriptTypes(*tx, tx_state))) {
            // The transaction's reason becomes the block's reason. The Assert keeps the three
            // checks to consensus failures: a policy result here would condemn a block for
            // something other nodes accept.
            Assert(tx_state.GetResult() == TxValidationResult::TX_CONSENSUS);
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 strprintf("Transaction check failed (tx hash %s) %s", tx->GetHash().ToString(), tx_state.GetDebugMessage()));
        }
    }

    if (!CheckLegacySigOps(block, limits, state)) return false;

    if (check_pow && check_merkle_root) block.m_checked = true;
    return true;
}

bool IsWitnessCommitmentScript(std::span<const unsigned char> script)
{
    return script.size() >= MIN_WITNESS_COMMITMENT_SIZE && std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), script.begin());
}

// When several outputs look like a commitment, the last one counts, the same choice
// WitnessCommitmentIndex makes. The commitment is a span into the script of the output, so the
// transaction has to outlive the returned object.
CoinbaseWitness CoinbaseWitnessOf(const CTransaction& coinbase)
{
    CoinbaseWitness witness;
    for (const CTxOut& out : coinbase.vout) {
        const std::span<const unsigned char> script{out.scriptPubKey.data(), out.scriptPubKey.size()};
        if (IsWitnessCommitmentScript(script)) witness.commitment = script;
    }
    // A decoded transaction without inputs has no outputs either: a commitment comes with an input.
    if (!coinbase.vin.empty()) {
        const std::vector<std::vector<unsigned char>>& stack{coinbase.vin[0].scriptWitness.stack};
        witness.witness_items = stack.size();
        if (!stack.empty()) witness.witness_item = stack[0];
    }
    return witness;
}

namespace {
/** The witness checks on a block known by what they read of its coinbase, witness_root() computed
 *  only when a commitment is to be checked. */
template <typename RootOf>
bool CheckWitnessMalleationWith(const CoinbaseWitness* coinbase, const RootOf& witness_root, bool any_witness,
                                bool expect_witness_commitment, BlockValidationState& state, bool& commitment_checked)
{
    // There are three outcomes. A matching commitment gives true and sets commitment_checked; a
    // wrong one, or a malformed reserved value, makes the block mutated; without a commitment the
    // block may carry no witness data at all. The flag is cleared first, so a caller can tell a
    // checked witness from one that was merely absent.
    commitment_checked = false;
    if (expect_witness_commitment) {
        // A null coinbase stands for a block without transactions. There is no witness to judge,
        // and CheckBlock refuses such a block for its size.
        if (coinbase == nullptr) return true;
        if (coinbase->commitment) {
            if (coinbase->witness_items != 1 || !IsZeroWitnessReservedValue(coinbase->witness_item)) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-nonce-size",
                                     strprintf("%s : invalid witness reserved value size", "CheckWitnessMalleation"));
            }
            // The reserved value is 32 bytes, so the commitment is the double hash of one 64-byte block.
            const uint256 root{witness_root()};
            uint256 commitment;
            if (root.IsNull()) {
                // The reserved value is zero too: a block of its coinbase alone (whose wtxid counts
                // as zero) commits to one constant, the double hash of 64 zero bytes.
                commitment = ZERO_ROOT_WITNESS_COMMITMENT;
            } else {
                unsigned char preimage[64];
                std::memcpy(preimage, root.data(), 32);
                std::memcpy(preimage + 32, coinbase->witness_item.data(), 32);
                SHA256D64(commitment.data(), preimage, 1);
            }
            // The comparison starts at byte 6 of the script, behind the header, and covers 32
            // bytes. IsWitnessCommitmentScript asks for at least 38 bytes, so those bytes exist.
            if (!std::equal(commitment.begin(), commitment.end(), coinbase->commitment->begin() + WITNESS_COMMITMENT_HEADER.size())) {
                return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-witness-merkle-match",
                                     strprintf("%s : witness merkle commitment mismatch", "CheckWitnessMalleation"));
            }
            commitment_checked = true;
            return true;
        }
    }

    // Reached when the witness rules do not apply yet or no output commits to the witness. Data
    // that nothing commits to could be exchanged without changing the block's hash, so a block
    // that carries some is refused as mutated.
    if (any_witness) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "unexpected-witness",
                             strprintf("%s : unexpected witness data found", "CheckWitnessMalleation"));
    }
    return true;
}
} // namespace

bool CheckWitnessMalleation(const CoinbaseWitness* coinbase, std::span<uint256> wtxids, bool any_witness,
                            bool expect_witness_commitment, BlockValidationState& state, bool& commitment_checked)
{
    // For callers that hold only the witness ids. As with the merkle root, the span is worked on
    // in place, and only when there is a commitment to compare.
    return CheckWitnessMalleationWith(coinbase, [&] { return MerkleRootInPlace(wtxids); }, any_witness, expect_witness_commitment, state,
                                      commitment_checked);
}

bool CheckWitnessMalleation(const CBlock& block, bool expect_witness_commitment, BlockValidationState& state)
{
    // The mark counts only when a commitment is expected, since a block checked under that
    // condition may still be asked the other question. It is set below after a commitment was
    // really compared; a block that passed without one is looked at again next time.
    if (expect_witness_commitment && block.m_witness_commitment_checked) return true;
    const bool any_witness{std::any_of(block.vtx.begin(), block.vtx.end(), [](const CTransactionRef& tx) { return tx->HasWitness(); })};
    const std::optional<CoinbaseWitness> coinbase{block.vtx.empty() ? std::nullopt : std::optional{CoinbaseWitnessOf(*block.vtx[0])}};
    bool committed{false};
    if (!CheckWitnessMalleationWith(coinbase ? &*coinbase : nullptr, [&] { return WitnessMerkleRootOfBlock(block); }, any_witness,
                                    expect_witness_commitment, state, committed)) {
        return false;
    }
    if (committed) block.m_witness_commitment_checked = true;
    return true;
}

// Tells whether a block's transactions or witness differ from what its header and coinbase commit
// to. A false answer says that the copy is whole and nothing about its validity. The merkle root
// is checked first, as the coinbase can be relied on only once it is known to belong to the
// header.
bool IsBlockMutated(const CBlock& block, bool check_witness_root)
{
    BlockValidationState state;
    if (!CheckBlockMerkleRoot(block, state)) {
        LogDebug(VLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
        // Without a coinbase the merkle tree cannot tell a 64-byte transaction from an inner node.
        return std::any_of(block.vtx.begin(), block.vtx.end(),
                           [](const CTransactionRef& tx) { return GetSerializeSize(TX_NO_WITNESS(*tx)) == 64; });
    }
    if (!CheckWitnessMalleation(block, check_witness_root, state)) {
        LogDebug(VLog::VALIDATION, "Block mutated: %s\n", state.ToString());
        return true;
    }
    return false;
}

bool ContextualCheckBlockHeader(const CBlockHeader& header, BlockValidationState& state, node::BlockManager& blockman,
                                ChainstateManager& chainman, const CBlockIndex* prev)
{
    // Checks a new header against its parent: difficulty, checkpoints, time, version and the
    // expiry of the software. The checks that ConnectBlock repeats are kept apart in
    // ContextualCheckBlockHeaderVolatile and run last. The parent must exist; AcceptBlockHeader
    // sends the genesis block past this function.
    AssertLockHeld(::cs_main);
    const CBlockIndex* pindexPrev{prev};
    Assert(pindexPrev != nullptr);
    const int32_t height{prev->nHeight + 1};
    const CChainParams& chainparams{chainman.GetParams()};
    const Consensus::Params& params{chainparams.GetConsensus()};

    if (header.nBits != NextWorkRequired(prev, header, params)) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-diffbits", "incorrect proof of work");
    }

    if (chainman.m_options.enforce_checkpoints) {
        const CheckpointMap& checkpoints{chainparams.Checkpoints()};
        const CBlockIndex* last_checkpoint{blockman.FindLastCheckpointIndex(checkpoints)};
        // AcceptBlockHeader answers for known headers before it comes here, so a new header below
        // the last checkpoint belongs to another branch. The checkpoint's own height is covered by
        // the next test, which compares the hash.
        if (last_checkpoint && height < last_checkpoint->nHeight) {
            LogInfo("ERROR: %s: forked chain older than last checkpoint (height %d)\n", "ContextualCheckBlockHeader", height);
            return state.Invalid(BlockValidationResult::BLOCK_CHECKPOINT, "bad-fork-prior-to-checkpoint");
        }
        if (const auto it{checkpoints.find(height)}; it != checkpoints.end() && it->second != GetBlockIdentity(header)) {
            LogInfo("ERROR: %s: rejected by checkpoint lock-in at %d\n", "ContextualCheckBlockHeader", height);
            return state.Invalid(BlockValidationResult::BLOCK_CHECKPOINT, "checkpoint-mismatch");
        }
    }

    // The time has to be strictly later than the median of the ancestors; an equal time is refused
    // as well. The parent's own time may be later than this one, as miners' clocks differ.
    if (header.GetBlockTime() <= prev->MedianTimePast()) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-too-old", "block's timestamp is too early");
    }

    if (params.fEnforceVep94 && params.nTargetSpacing > 0) {
        // The first block of a difficulty period may lie at most 600 seconds before its parent in
        // time. With a timespan of 1,209,600 seconds and a spacing of 600 the interval is 2,016,
        // so heights 2,016, 4,032 and so on are tested. The outer test keeps a spacing of zero out
        // of the division.
        const int64_t interval{params.nTargetTimespan / params.nTargetSpacing};
        if (interval > 0 && height % interval == 0 && header.GetBlockTime() < prev->GetBlockTime() - 600) {
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "time-timewarp-attack",
                                 "block's timestamp is too early on diff adjustment block");
        }
    }

    const int64_t now{TicksSinceEpoch<std::chrono::seconds>(NodeClock::now())};
    // The result is BLOCK_TIME_FUTURE and not an invalid header: the same header can become
    // acceptable once the clock has moved on, so it is not a lasting verdict.
    if (header.GetBlockTime() > now + 2 * 60 * 60) {
        return state.Invalid(BlockValidationResult::BLOCK_TIME_FUTURE, "time-too-new", "block timestamp too far in the future");
    }

    const int32_t version{header.nVersion};
    // Each deployment retires the versions below its own number from its height on. A header at a
    // height where all three are in force needs version 4 or higher.
    if ((version < 2 && height >= params.DeploymentHeight(Consensus::DEPLOYMENT_VEP34)) ||
        (version < 3 && height >= params.DeploymentHeight(Consensus::DEPLOYMENT_DERSIG)) ||
        (version < 4 && height >= params.DeploymentHeight(Consensus::DEPLOYMENT_CLTV))) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, strprintf("bad-version(0x%08x)", version),
                             strprintf("rejected nVersion=0x%08x block", version));
    }

    if (IsSoftwareExpired(header.GetBlockTime())) {
        // One late clock is not enough: the chain about a day back must be past the expiry too.
        const CBlockIndex* back{prev->GetAncestor(prev->nHeight - std::min(144, prev->nHeight))};
        if (back && IsSoftwareExpired(back->MedianTimePast())) {
            return state.Invalid(BlockValidationResult::BLOCK_TIME_FUTURE, "node-expired", "node software has expired");
        }
    }

    return ContextualCheckBlockHeaderVolatile(header, state, chainman, prev);
}

bool ContextualCheckBlockHeaderVolatile(const CBlockHeader& header, BlockValidationState& state, ChainstateManager& chainman,
                                        const CBlockIndex* prev)
{
    // The header checks that ConnectBlock runs again at connection, so a block accepted earlier
    // still has to satisfy them. Part of them depends on the state of the deployments. Unlike the
    // function above, this one takes a null parent and then expects height 0.
    AssertLockHeld(::cs_main);
    const Consensus::Params& params{chainman.GetConsensus()};
    const int32_t height{prev ? prev->nHeight + 1 : 0};

    if (!header.fHeaderV2) {
        return state.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "bad-version-blake2b", "New blocks require header v2 / Blake2b PoW");
    }
    if (header.nHeight != height) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-header-height", "Height in block header does not match prevblock height+1");
    }
    if (height < params.nVersionReservedUnlockHeight && (static_cast<uint32_t>(header.nVersion) & VERSION_RESERVED_MASK) != 0) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-reserved",
                             "Reserved version bits must stay 0 before nVersionReservedUnlockHeight");
    }

    const int64_t window{params.nMinerConfirmationWindow};
    for (const Consensus::DeploymentPos pos : {Consensus::DEPLOYMENT_TESTDUMMY, Consensus::DEPLOYMENT_TAPROOT}) {
        const Consensus::VersionBitsDeployment& deployment{params.deployments[pos]};
        const int64_t max_height{deployment.max_activation_height};
        if (max_height == Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT) continue;
        if (chainman.m_deployment_cache.State(prev, params, pos) != ThresholdState::STARTED) continue;
        // Example with a window of 2,016 and a highest activation height of 20,160: blocks 16,128
        // to 18,143 have to signal. That is one full window, and it leaves the window from 18,144
        // to 20,159 between the signalling and the activation.
        if (height < max_height - 2 * window || height >= max_height - window) continue;
        // The bit means something only in a version that starts with the version-bits pattern, so
        // both are required.
        const bool signals{(header.nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS &&
                           (header.nVersion & VersionBitsCache::Mask(params, pos)) != 0};
        if (!signals) {
            const std::string name{VersionBitsDeploymentNames[pos].name};
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-version-" + name,
                                 strprintf("Block must signal for %s approaching max_activation_height=%d", name, max_height));
        }
    }
    return true;
}

bool ContextualCheckBlock(const CBlock& block, BlockValidationState& state, ChainstateManager& chainman, const CBlockIndex* prev)
{
    // Checks a block against its parent: lock times, the height in the coinbase, the witness
    // commitment and, when the parent's record is known, size, signature operations and weight.
    // The parent may be null for the genesis block. CheckBlock has to come first, as the first
    // transaction and its first input are read here without a test.
    AssertLockHeld(::cs_main);
    const Consensus::Params& params{chainman.GetConsensus()};
    const int32_t height{prev ? prev->nHeight + 1 : 0};

    // Without a parent there is no median to take (the genesis block during a reindex or an import):
    // its own time is the cut-off.
    const int64_t lock_time_cutoff{(prev && height >= params.DeploymentHeight(Consensus::DEPLOYMENT_CSV)) ? prev->MedianTimePast()
                                                                                                          : block.GetBlockTime()};
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsFinalTx(*tx, height, lock_time_cutoff)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= params.DeploymentHeight(Consensus::DEPLOYMENT_VEP34)) {
        CScript expect;
        expect.PushInteger(height);
        const CScript& script_sig{block.vtx[0]->vin[0].scriptSig};
        // The coinbase script has to begin with the height written as a script integer; what
        // follows is free. The length is compared first, so that the comparison of the bytes does
        // not run past the end of a short script.
        if (script_sig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), script_sig.begin())) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-height", "block height mismatch in coinbase");
        }
    }

    if (!CheckWitnessMalleation(block, height >= params.DeploymentHeight(Consensus::DEPLOYMENT_SEGWIT), state)) return false;

    // The weight is computed here, but compared further down: when the parent has not been
    // connected yet, the function returns before that, and ConnectBlock makes the comparison.
    const uint64_t weight{SerializedWeight(block)};
    uint64_t cap{FLEX_CAP_FLOOR};
    if (prev) {
        // The parent's cap and counts are known only once it was connected; connection applies the
        // cap to this block otherwise.
        if (!prev->IsValid(BLOCK_VALID_SCRIPTS)) return true;
        cap = FlexCapForHeight(prev->nFlexCap, prev->nFlexNearFullCount, prev->nFlexSmallCount, height, params.nHalvingInterval).cap;
    }
    const BlockLimits limits{DeriveBlockLimits(cap)};
    if (block.SerializeSize(TX_NO_WITNESS) > limits.max_serialized_size) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-length", "size limits failed");
    }
    if (!CheckLegacySigOps(block, limits, state)) return false;
    if (weight > cap) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight",
                             strprintf("%s : flex weight limit failed", "ContextualCheckBlock"));
    }
    return true;
}

// Runs a block through all checks on top of the current tip without keeping any effect. The coins
// go into a scratch view that is dropped, and an index entry on the stack takes the place of a
// real one. block_hash must stay alive as long as that entry, which points at it.
bool TestBlockValidity(BlockValidationState& state, const CChainParams& chainparams, Chainstate& chainstate, const CBlock& block,
                       CBlockIndex* prev, bool check_pow, bool check_merkle_root)
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* pindexPrev{prev};
    Assert(pindexPrev && pindexPrev == chainstate.m_chain.Tip());
    CCoinsViewCache view{&chainstate.CoinsTip()};
    const uint256 block_hash{GetBlockIdentity(block)};
    CBlockIndex index{block};
    index.phashBlock = &block_hash;
    index.pprev = prev;
    index.nHeight = prev->nHeight + 1;
    index.nFlexCap = FLEX_CAP_FLOOR;
    index.nFlexNearFullCount = 0;
    index.nFlexSmallCount = 0;

    ChainstateManager& chainman{chainstate.m_chainman};
    if (!ContextualCheckBlockHeader(block, state, chainstate.m_blockman, chainman, prev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeader: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!CheckBlock(block, state, chainparams.GetConsensus(), check_pow, check_merkle_root, &chainstate.m_blockman.WorkMemo())) {
        LogError("%s: Consensus::CheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    if (!ContextualCheckBlock(block, state, chainman, prev)) {
        LogError("%s: Consensus::ContextualCheckBlock: %s\n", "TestBlockValidity", state.ToString());
        return false;
    }
    // just_check makes ConnectBlock stop before it writes undo data or touches the block index. It
    // also tells it that work and merkle root were dealt with above, in the way this function's
    // caller asked.
    if (!chainstate.ConnectBlock(block, state, &index, view, /*just_check=*/true)) return false;
    Assert(state.IsValid());
    return true;
}

// Applies a block to the view and checks everything that needs its coins. Failures in the
// transaction loop are put into the state and end the loop, and the queued script checks are
// waited for before the verdict. On success the entry gets its cap record, undo data and validity;
// with just_check none of that is written. After a failure the view may hold part of the block, so
// the caller has to drop it.
bool Chainstate::ConnectBlock(const CBlock& block, BlockValidationState& state, CBlockIndex* pindex, CCoinsViewCache& view,
                              bool just_check)
{
    AssertLockHeld(::cs_main);
    Assert(pindex);
    Assert(pindex->GetBlockHash() == GetBlockIdentity(block));
    ChainstateManager& chainman{m_chainman};
    const Consensus::Params& params{chainman.GetConsensus()};
    const bool parallel_scripts{chainman.m_script_threads_enabled && chainman.m_check_queue.HasThreads()};
    const bool bench{GetLogger().ShouldLog(VLog::BENCH, VLog::Level::Debug)};
    const SteadyClock::time_point time_0{SteadyClock::now()};

    // A test run leaves out work and merkle root here because TestBlockValidity has already called
    // CheckBlock with the choice its caller made.
    if (!CheckBlock(block, state, params, !just_check, !just_check, &m_blockman.WorkMemo())) {
        if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) {
            // The block was accepted before, so its data changed on the way back from disk.
            return ReportFatalError(chainman.GetNotifications(), state, _("Corrupt block found indicating potential hardware failure."));
        }
        LogError("%s: Consensus::CheckBlock: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    const uint256 parent_hash{pindex->pprev ? pindex->pprev->GetBlockHash() : uint256{}};
    // The view has to stand exactly at the parent, with a null hash under the genesis block.
    // Spending and adding coins on any other state would give a wrong set without any error
    // showing.
    Assert(view.GetBestBlock() == parent_hash);

    if (!ContextualCheckBlockHeaderVolatile(block, state, chainman, pindex->pprev)) {
        LogError("%s: Consensus::ContextualCheckBlockHeaderVolatile: %s\n", "ConnectBlock", state.ToString());
        return false;
    }

    ++chainman.num_blocks_total;
    const int32_t period{params.nHalvingInterval};

    // The genesis block adds nothing to the coins: its cap record is stored and the best block is
    // set, but its transactions are not applied. Its coinbase output can therefore never be spent.
    if (pindex->GetBlockHash() == params.hashGenesisBlock) {
        const uint64_t weight{SerializedWeight(block)};
        if (weight > FLEX_CAP_FLOOR) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", "flex weight limit failed");
        }
        if (just_check) return true;
        const FlexCapRecord record{FlexCapStateForBlock(pindex->pprev, pindex->nHeight, weight, period)};
        pindex->nFlexCap = record.cap;
        pindex->nFlexNearFullCount = record.near_full_count;
        pindex->nFlexSmallCount = record.small_count;
        RaiseFlexCapPeak(record.cap);
        m_blockman.m_dirty_index_entries.insert(pindex);
        view.SetBestBlock(pindex->GetBlockHash());
        return true;
    }

    bool script_checks{true};
    const uint256& assumed_valid{chainman.AssumedValidBlock()};
    if (!assumed_valid.IsNull()) {
        // Scripts of a block under the assumed-valid one are skipped only while it lies on the best
        // header's chain, that chain has enough work, and the block is buried deep enough below it.
        const CBlockIndex* av_index{m_blockman.LookupBlockIndex(assumed_valid)};
        const CBlockIndex* best_header{chainman.m_best_header};
        if (av_index && av_index->GetAncestor(pindex->nHeight) == pindex && best_header &&
            best_header->GetAncestor(pindex->nHeight) == pindex && best_header->nChainWork >= chainman.MinimumChainWork()) {
            // Scripts are still checked when the work above this block is worth at most two weeks,
            // that is 60 * 60 * 24 * 7 * 2 = 1,209,600 seconds. Only a block buried deeper than
            // that is taken without them; its other checks run all the same.
            script_checks = WorkEquivalentTime(*best_header, *pindex, *best_header, params) <= ASSUMED_VALID_MIN_BURIAL_SECONDS;
        }
    }

    std::chrono::nanoseconds step{};
    const SteadyClock::time_point time_1{BenchAdd(chainman.m_bench_sanity, time_0, step)};
    if (bench) {
        LogDebug(VLog::BENCH, "    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
                 BenchSeconds{chainman.m_bench_sanity}.count(), BenchPerBlock(chainman.m_bench_sanity, chainman.num_blocks_total));
    }

    const int32_t height{pindex->nHeight};
    Assert(pindex->pprev);
    // Refusing a transaction whose id still has unspent outputs costs one lookup per output. The
    // search is left out on a chain that holds the known VEP34 block, as coinbases that name their
    // height no longer repeat. Above DUPLICATE_RULE_ALWAYS_ABOVE the search is made in any case.
    bool enforce_duplicate_rule{!IsAllowedDuplicateCoinbaseBlock(*pindex)};
    if (const CBlockIndex* vep34_block{pindex->pprev->GetAncestor(params.nVep34Height)};
        vep34_block && vep34_block->GetBlockHash() == params.hashVep34Block) {
        enforce_duplicate_rule = false;
    }
    if (enforce_duplicate_rule || height > DUPLICATE_RULE_ALWAYS_ABOVE) {
        for (const CTransactionRef& tx : block.vtx) {
            for (uint32_t o = 0; o < tx->vout.size(); ++o) {
                if (view.HaveCoin(COutPoint{tx->GetHash(), o})) {
                    // Only the state is set here. The transaction loop below does not start with
                    // an invalid state, and the common exit after the script queue logs the reason
                    // and returns.
                    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-VEP30", "tried to overwrite transaction");
                }
            }
        }
    }

    const int lock_flags{height >= params.DeploymentHeight(Consensus::DEPLOYMENT_CSV) ? static_cast<int>(LOCKTIME_VERIFY_SEQUENCE) : 0};
    const uint32_t flags{GetBlockScriptFlags(*pindex, chainman)};
    const SteadyClock::time_point time_2{BenchAdd(chainman.m_bench_forks, time_1, step)};
    if (bench) {
        LogDebug(VLog::BENCH, "    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
                 BenchSeconds{chainman.m_bench_forks}.count(), BenchPerBlock(chainman.m_bench_forks, chainman.num_blocks_total));
    }

    // Queued checks point into this array: it is sized once and never grows while they run.
    std::vector<PrecomputedTransactionData> txsdata(block.vtx.size());
    std::optional<CCheckQueueControl<CScriptCheck>> control;
    // Without worker threads control stays empty, and CheckInputScripts then runs the scripts on
    // the spot. With them the checks are collected and handed to the queue, and the outcome is
    // known only after Complete().
    if (script_checks && parallel_scripts) control.emplace(&chainman.m_check_queue);

    const uint64_t block_weight{SerializedWeight(block)};
    // The parent is connected at this point, so its record is final and the cap computed from it
    // is the one that counts. ContextualCheckBlock may have returned before this comparison.
    const FlexCapRecord record{FlexCapStateForBlock(pindex->pprev, height, block_weight, period)};
    if (record.cap < block_weight) {
        return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-weight", strprintf("%s : flex weight limit failed", "ConnectBlock"));
    }
    const BlockLimits limits{DeriveBlockLimits(record.cap)};

    const CTransaction& coinbase{*block.vtx[0]};
    // CheckTxInputs and the data-carrier check in the loop below pass over the coinbase, so its
    // outputs get their own two checks here.
    for (bool (*check)(const CTransaction&, TxValidationState&) : {&CheckOutputScriptTypes, &CheckOnlyCommitmentDataCarrier}) {
        TxValidationState tx_state;
        if (!check(coinbase, tx_state)) {
            return state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                                 tx_state.GetDebugMessage() + " in generation tx " + coinbase.GetHash().ToString());
        }
    }

    // There is one undo record for each transaction except the coinbase: vtxundo[i - 1] belongs to
    // transaction i. DisconnectBlock counts on this numbering.
    CBlockUndo blockundo;
    blockundo.vtxundo.reserve(block.vtx.size() - 1);
    CAmount fees{0};
    uint64_t inputs{0};
    int64_t sigops_cost{0};
    std::vector<int> prev_heights;
    // Each transaction is applied to the view before the next one is checked. A transaction can
    // therefore spend an output created earlier in the block, but not one that comes later.
    for (size_t i = 0; i < block.vtx.size() && state.IsValid(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        inputs += tx.vin.size();

        if (!tx.IsCoinBase()) {
            CAmount txfee{0};
            TxValidationState tx_state;
            if (!Consensus::CheckTxInputs(tx, tx_state, view, height, txfee, CheckTxInputsRules::OutputScriptTypes) ||
                !CheckNoDataCarrierOutputs(tx, tx_state)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage() + " in transaction " + tx.GetHash().ToString());
                break;
            }
            fees += txfee;
            // Tested after every addition, so the running sum never goes further than one fee
            // above MAX_MONEY and cannot overflow.
            if (fees > MAX_MONEY) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange",
                              "accumulated fee in the block out of range");
                break;
            }
            // The division rounds down: a weight of 561 gives a size of 140. PreChecks rounds the
            // same way for its consensus minimum, so that the pool and the chain agree about the
            // fee.
            const int64_t vsize{static_cast<int64_t>(SerializedWeight(tx) / 4)};
            if (!MeetsMinimumFee(txfee, vsize)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-min-fee",
                              strprintf("fee %d is below the minimum %d", txfee, MinimumFeeForVsize(vsize)));
                break;
            }
            prev_heights.resize(tx.vin.size());
            // The heights of the spent coins have to be read before UpdateCoins takes those coins
            // out of the view at the end of the round. The same goes for the signature operation
            // count further down.
            for (size_t j = 0; j < tx.vin.size(); ++j) {
                prev_heights[j] = static_cast<int>(view.LookupCoin(tx.vin[j].prevout).nHeight);
            }
            if (!SequenceLocksSatisfied(tx, lock_flags, prev_heights, *pindex)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-nonfinal",
                              "contains a non-VEP68-final transaction " + tx.GetHash().ToString());
                break;
            }
        }

        const int64_t cost{GetTransactionSigOpCost(tx, view, flags)};
        if ((cost > 0 && sigops_cost > std::numeric_limits<int64_t>::max() - cost) ||
            (cost < 0 && sigops_cost < std::numeric_limits<int64_t>::min() - cost)) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "sigops overflow");
            break;
        }
        sigops_cost += cost;
        if (sigops_cost > static_cast<int64_t>(limits.max_sigops_cost)) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-blk-sigops", "too many sigops");
            break;
        }

        if (!tx.IsCoinBase() && script_checks) {
            std::vector<CScriptCheck> checks;
            TxValidationState tx_state;
            // Results are stored only in a test run, where the same scripts are likely to be met
            // again when the block is connected. A real connection uses what is in the caches and
            // adds nothing to them.
            if (!CheckInputScripts(tx, tx_state, view, flags, /*sig_store=*/just_check, /*full_store=*/just_check, txsdata[i],
                                   chainman.m_script_caches, control ? &checks : nullptr)) {
                state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, tx_state.GetRejectReason(), tx_state.GetDebugMessage());
                break;
            }
            // The queue starts on these checks while the loop goes on with the next transaction. A
            // failing script may thus be noticed several transactions late, which does no harm, as
            // the view is dropped then.
            if (control) control->Add(std::move(checks));
        }

        CTxUndo coinbase_undo;
        // The new record has to exist before back() is used in the next line. The coinbase writes
        // into a local record that is thrown away.
        if (i > 0) blockundo.vtxundo.emplace_back();
        UpdateCoins(tx, view, i == 0 ? coinbase_undo : blockundo.vtxundo.back(), height);
    }

    BenchAdd(chainman.m_bench_connect, time_2, step);
    if (bench) {
        const double ms{BenchMs{step}.count()};
        LogDebug(VLog::BENCH, "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs (%.2fms/blk)]\n",
                 block.vtx.size(), ms, ms / static_cast<double>(block.vtx.size()), inputs <= 1 ? 0.0 : ms / static_cast<double>(inputs - 1),
                 BenchSeconds{chainman.m_bench_connect}.count(), BenchPerBlock(chainman.m_bench_connect, chainman.num_blocks_total));
    }

    // The fees are complete only after the loop, so the limit on the coinbase is tested here and
    // not together with the coinbase's other checks.
    const CAmount reward_limit{fees + GetBlockSubsidy(height, params)};
    if (state.IsValid() && coinbase.GetValueOut() > reward_limit) {
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-cb-amount",
                      strprintf("coinbase pays too much (actual=%d vs limit=%d)", coinbase.GetValueOut(), reward_limit));
    }

    if (control) {
        // Complete() waits for the queued checks even when the block has already failed, as the
        // workers still read txsdata, which is destroyed when this function returns. Their result
        // is used only when nothing else was wrong, so the first reason found is kept.
        const std::optional<std::pair<ScriptError, std::string>> failure{control->Complete()};
        control.reset();
        if (failure && state.IsValid()) {
            state.Invalid(BlockValidationResult::BLOCK_CONSENSUS,
                          strprintf("mandatory-script-verify-flag-failed (%s)", ScriptErrorText(failure->first)), failure->second);
        }
    }

    if (!state.IsValid()) {
        LogInfo("Block validation error: %s\n", state.ToString());
        return false;
    }

    const SteadyClock::time_point time_4{SteadyClock::now()};
    chainman.m_bench_verify += time_4 - time_2;
    if (bench) {
        const double ms{BenchMs{time_4 - time_2}.count()};
        LogDebug(VLog::BENCH, "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n", inputs - 1, ms,
                 inputs <= 1 ? 0.0 : ms / static_cast<double>(inputs - 1), BenchSeconds{chainman.m_bench_verify}.count(),
                 BenchPerBlock(chainman.m_bench_verify, chainman.num_blocks_total));
    }

    // A test run ends here. From this line on the index entry, the set of dirty entries and the
    // undo file are changed.
    if (just_check) return true;

    // The record is stored in the entry because each child derives its own cap from it through
    // FlexCapStateForBlock. Marking the entry as dirty has the next index write save it.
    pindex->nFlexCap = record.cap;
    pindex->nFlexNearFullCount = record.near_full_count;
    pindex->nFlexSmallCount = record.small_count;
    RaiseFlexCapPeak(record.cap);
    m_blockman.m_dirty_index_entries.insert(pindex);
    // The undo data is written before the validity of the entry rises and before the view names
    // this block as its best. A block that counts as connected can then be taken off again.
    if (!m_blockman.WriteBlockUndo(blockundo, state, *pindex)) return false;

    const SteadyClock::time_point time_5{BenchAdd(chainman.m_bench_undo, time_4, step)};
    if (bench) {
        LogDebug(VLog::BENCH, "    - Write undo data: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
                 BenchSeconds{chainman.m_bench_undo}.count(), BenchPerBlock(chainman.m_bench_undo, chainman.num_blocks_total));
    }

    // An entry that already has this validity, for example one connected before a reorganisation,
    // is left as it is, and so is a failed one.
    if (!(pindex->nStatus & BLOCK_FAILED_MASK) && (pindex->nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_SCRIPTS) {
        pindex->RaiseValidity(BLOCK_VALID_SCRIPTS);
        m_blockman.m_dirty_index_entries.insert(pindex);
    }

    view.SetBestBlock(pindex->GetBlockHash());
    BenchAdd(chainman.m_bench_index, time_5, step);
    if (bench) {
        LogDebug(VLog::BENCH, "    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
                 BenchSeconds{chainman.m_bench_index}.count(), BenchPerBlock(chainman.m_bench_index, chainman.num_blocks_total));
    }
    return true;
}

// Takes the effects of a block out of the view. Transactions go from last to first, and each loses
// its outputs before its inputs are restored. When a transaction spent an output made earlier in
// the same block, that output has to come back before its creator is undone. OK means that
// everything matched, UNCLEAN that the work was done but something did not fit, FAILED that it
// stopped half-way.
DisconnectResult Chainstate::DisconnectBlock(const CBlock& block, const CBlockIndex* pindex, CCoinsViewCache& view)
{
    AssertLockHeld(::cs_main);
    Assert(pindex && pindex->pprev);
    CBlockUndo blockundo;
    if (!m_blockman.ReadBlockUndo(blockundo, *pindex)) {
        LogError("DisconnectBlock(): failure reading undo data\n");
        return DISCONNECT_FAILED;
    }
    // The coinbase has no undo record, hence the difference of one. A wrong count would pair
    // transactions with the undo data of others.
    if (blockundo.vtxundo.size() + 1 != block.vtx.size()) {
        LogError("DisconnectBlock(): block and undo data inconsistent\n");
        return DISCONNECT_FAILED;
    }

    const Consensus::Params& params{m_chainman.GetConsensus()};
    const bool enforce_duplicate_rule{!IsUnspendableDuplicateCoinbaseBlock(*pindex)};
    // Bounds the search for a sibling output in RestoreCoinFromUndo by the number of outputs a
    // block at this height can have at most.
    const uint64_t max_outputs{DeriveBlockLimits(FlexCapAfterGrowth(pindex->nHeight, params.nHalvingInterval)).max_outputs};
    bool clean{true};
    // A sibling's record passes the checksum, which binds only the parent: each transaction's coins
    // are checked to be ones it could spend before they go back; on failure every caller drops the view.
    node::UndoFit fit{block, pindex->nHeight, m_blockman.WitnessRulesApply(*pindex)};

    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx{*block.vtx[i]};
        const Txid& txid{tx.GetHash()};
        const bool is_coinbase{tx.IsCoinBase()};
        // The coinbase of a block whose outputs a later duplicate overwrote has nothing of its own left.
        const bool tolerate_mismatch{is_coinbase && !enforce_duplicate_rule};

        for (uint32_t o = 0; o < tx.vout.size(); ++o) {
            if (!IsSpendableScript(tx.vout[o].scriptPubKey)) continue;
            Coin coin;
            const bool spent{view.SpendCoin(COutPoint{txid, o}, &coin)};
            // What comes out of the view has to be the very coin this block created: same output,
            // same height, same coinbase flag. A difference makes the result unclean, but the loop
            // goes on, as ReplayBlocks needs the rest undone even then.
            if (!spent || tx.vout[o] != coin.out || static_cast<int64_t>(coin.nHeight) != pindex->nHeight || coin.fCoinBase != is_coinbase) {
                if (!tolerate_mismatch) clean = false;
            }
        }

        if (i > 0) {
            CTxUndo& txundo{blockundo.vtxundo[i - 1]};
            if (txundo.vprevout.size() != tx.vin.size()) {
                LogError("DisconnectBlock(): transaction and undo data inconsistent\n");
                return DISCONNECT_FAILED;
            }
            // The full test runs only when fit.Plain does not already settle the matter. It
            // returns a text when the record cannot belong to this transaction, and that ends the
            // disconnection before any of its coins goes back.
            if (!fit.Plain(i, txundo)) {
                if (const std::optional<std::string> misfit{fit.Transaction(i, txundo)}) {
                    m_blockman.LogUndoMisfit(*pindex, *misfit);
                    LogError("DisconnectBlock(): failure reading undo data\n");
                    return DISCONNECT_FAILED;
                }
            }
            for (size_t j = tx.vin.size(); j-- > 0;) {
                const DisconnectResult res{RestoreCoinFromUndo(std::move(txundo.vprevout[j]), view, tx.vin[j].prevout, max_outputs)};
                if (res == DISCONNECT_FAILED) return DISCONNECT_FAILED;
                if (res == DISCONNECT_UNCLEAN) clean = false;
            }
        }
    }

    view.SetBestBlock(pindex->pprev->GetBlockHash());
    return clean ? DISCONNECT_OK : DISCONNECT_UNCLEAN;
}

// ---------------------------------------------------------------------------------------------
// Candidate tips, block-index loading and the block-tree consistency check

void Chainstate::TryAddBlockIndexCandidate(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    // A candidate needs at least the tip's work, with the sequence and address tie-breaks.
    if (m_chain.Tip() != nullptr && CompareBlockIndexByWork(pindex, m_chain.Tip())) return;
    // The active chainstate takes every entry that got past the test above. With the sets filled
    // this way, FindMostWorkChain can simply take the last element.
    if (this == &m_chainman.ActiveChainstate()) {
        setBlockIndexCandidates.insert(pindex);
        return;
    }
    // The background chainstate only ever works towards the snapshot base.
    const CBlockIndex* base{Assert(m_chainman.GetSnapshotBaseBlock())};
    if (!m_disabled && base->GetAncestor(pindex->nHeight) == pindex) setBlockIndexCandidates.insert(pindex);
}

// Removes the entries that are worse than the tip. The set is sorted by the same comparison, so
// they all lie at its front and the loop can stop at the first one that is not worse. The tip is
// not worse than itself and stays, which is why an empty set at the end means that the tip was
// missing.
void Chainstate::PruneBlockIndexCandidates()
{
    AssertLockHeld(cs_main);
    auto it = setBlockIndexCandidates.begin();
    while (it != setBlockIndexCandidates.end() && CompareBlockIndexByWork(*it, m_chain.Tip())) {
        setBlockIndexCandidates.erase(it++);
    }
    Assert(!setBlockIndexCandidates.empty());
}

// ---------------------------------------------------------------------------------------------
// Temporary rollbacks

namespace {
Mutex g_rollback_test_hook_mutex;
std::function<void(TemporaryRollbackTestPoint)> g_rollback_test_hook GUARDED_BY(g_rollback_test_hook_mutex);
//! Read first on every call, so that normal runs take no lock.
std::atomic<bool> g_rollback_test_hook_set{false};

void RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint point)
{
    // The hook is copied under its mutex and called without it, so a hook may take other locks or
    // install another hook without blocking itself.
    if (!g_rollback_test_hook_set.load(std::memory_order_acquire)) return;
    std::function<void(TemporaryRollbackTestPoint)> hook{WITH_LOCK(g_rollback_test_hook_mutex, return g_rollback_test_hook)};
    if (hook) hook(point);
}

/**
 * The entries whose failure marks a rollback from tip down below first set: first and the entries
 * built on it that carry a failure bit, except those at or above an entry marked invalid itself
 * that is not on the rolled-back chain (first to tip). Those were invalid before the rollback (a
 * failed validation, a hand invalidation) or became so for a reason of their own. Lowest first.
 */
std::vector<CBlockIndex*> TemporaryRollbackMarks(node::BlockManager& blockman, const CBlockIndex& first, const CBlockIndex& tip)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(cs_main);
    std::vector<CBlockIndex*> above;
    for (auto& [_, entry] : blockman.m_block_index) {
        if (entry.GetAncestor(first.nHeight) == &first) above.push_back(&entry);
    }
    std::sort(above.begin(), above.end(), CompareBlockIndexByHeight);
    const auto rolled_back{[&](const CBlockIndex* entry) { return entry == &first || tip.GetAncestor(entry->nHeight) == entry; }};
    // Example: the chain 100, 101, 102 is rolled back from 100, and a side block 102b on 101 had
    // failed by itself. 102b carries its own invalid mark and is not on the rolled-back chain, so
    // it is kept, and so is a block on top of it, whose parent is in this set. 100, 101 and 102
    // become marks.
    std::set<const CBlockIndex*> kept;
    std::vector<CBlockIndex*> marks;
    for (CBlockIndex* entry : above) {
        // Parents come first: a kept parent has been seen.
        if ((entry != &first && kept.contains(entry->pprev)) || ((entry->nStatus & BLOCK_FAILED_VALID) && !rolled_back(entry))) {
            kept.insert(entry);
        } else if (entry->nStatus & BLOCK_FAILED_MASK) {
            marks.push_back(entry);
        }
    }
    return marks;
}

/** Writes the block index, with the marks cleared, and then removes the rollback's record; false
 *  when either write fails. */
bool ForgetTemporaryRollback(node::BlockManager& blockman, const uint256& first) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(cs_main);
    // The cleared marks have to be on disk before the record goes. A crash between the two writes
    // leaves the record, and the next start repeats the clearing. In the other order a crash would
    // leave blocks marked invalid with nothing that says why.
    if (!blockman.WriteBlockIndexDB()) return false;
    RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint::WRITTEN);
    return blockman.m_tree_db->EraseTemporaryRollback(first);
}
} // namespace

void SetTemporaryRollbackTestHook(std::function<void(TemporaryRollbackTestPoint)> hook)
{
    LOCK(g_rollback_test_hook_mutex);
    g_rollback_test_hook_set = static_cast<bool>(hook);
    g_rollback_test_hook = std::move(hook);
}

// Takes the chain back below the given block for a while. The pair of hashes is written to the
// database before the chain moves, so that a process that stops half-way is put right by
// EndUnfinishedTemporaryRollbacks. An empty result means that nothing was begun. Otherwise
// EndTemporaryRollback has to be called even when the state reports a failure, as the counter
// stays raised until then.
std::optional<TemporaryRollback> Chainstate::BeginTemporaryRollback(BlockValidationState& state, CBlockIndex& first)
{
    AssertLockNotHeld(m_activation_mutex);
    AssertLockNotHeld(::cs_main);
    AssertLockNotHeld(m_chainman.m_temporary_rollback_mutex);
    // Counted before anything changes, once no user's edit runs: its end would undo an edit made
    // meanwhile, so none is made until then.
    WITH_LOCK(m_chainman.m_temporary_rollback_mutex, ++m_chainman.m_temporary_rollbacks);
    const auto nothing_begun{[&] {
        WITH_LOCK(m_chainman.m_temporary_rollback_mutex, --m_chainman.m_temporary_rollbacks);
        return std::nullopt;
    }};
    TemporaryRollback rollback;
    {
        LOCK(cs_main);
        // Only a block on the current chain above genesis can be rolled back. The counter was
        // raised already, so this way out has to lower it again.
        if (first.nHeight == 0 || !m_chain.Includes(&first)) return nothing_begun();
        rollback = {first.GetBlockHash(), Assert(m_chain.Tip())->GetBlockHash()};
        // The index goes first, so that a start always finds the blocks the record names.
        if (!m_blockman.WriteBlockIndexDB() || !m_blockman.m_tree_db->WriteTemporaryRollback(rollback.first, rollback.tip)) {
            ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to block index database."));
            return nothing_begun();
        }
    }
    RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint::RECORDED);
    (void)InvalidateBlock(state, &first);
    // With the block marked invalid, the chain settles on the best branch that does not contain
    // it. This may connect other blocks, so the tip need not be the parent of the given block.
    if (state.IsValid()) (void)ActivateBestChain(state);
    RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint::ROLLED_BACK);
    return rollback;
}

// Clears the marks of the rollback, has the best header chosen anew, writes the index and removes
// the record. Then the counter goes down and the best chain is activated, which normally
// reconnects the old blocks. If the write fails, the counter stays raised, and
// RunUnlessTemporarilyRolledBack goes on refusing edits.
bool Chainstate::EndTemporaryRollback(BlockValidationState& state, const TemporaryRollback& rollback)
{
    AssertLockNotHeld(m_activation_mutex);
    AssertLockNotHeld(::cs_main);
    AssertLockNotHeld(m_chainman.m_temporary_rollback_mutex);
    {
        LOCK(cs_main);
        if (const CBlockIndex* first{m_blockman.LookupBlockIndex(rollback.first)}) {
            const CBlockIndex* tip{m_blockman.LookupBlockIndex(rollback.tip)};
            const CBlockIndex* active_tip{m_chain.Tip()};
            // When the recorded tip is not in the index, the first block takes its place, and only
            // that block counts as part of the rolled-back chain.
            for (CBlockIndex* entry : TemporaryRollbackMarks(m_blockman, *first, tip ? *tip : *first)) ClearEntryFailure(*entry, active_tip);
            m_chainman.RecomputeBestHeader();
        }
        RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint::CLEARED);
        // Still in progress when the record stays: the next start ends the rollback.
        if (!ForgetTemporaryRollback(m_blockman, rollback.first)) {
            return ReportFatalError(m_chainman.GetNotifications(), state, _("Failed to write to block index database."));
        }
    }
    // Users' edits from here on stand: nothing clears their marks any more.
    WITH_LOCK(m_chainman.m_temporary_rollback_mutex, --m_chainman.m_temporary_rollbacks);
    return ActivateBestChain(state) && state.IsValid();
}

// The edit runs while the mutex is held that BeginTemporaryRollback needs to raise the counter, so
// a rollback cannot begin in the middle of an edit. The edit itself must not begin or end a
// rollback, as that would ask for the same mutex. False means that the edit was not run.
bool ChainstateManager::RunUnlessTemporarilyRolledBack(const std::function<void()>& edit)
{
    LOCK(m_temporary_rollback_mutex);
    if (m_temporary_rollbacks > 0) return false;
    edit();
    return true;
}

namespace {
/** Ends the rollbacks the block tree database still records: a process stopped between a
 *  rollback's record and its end. Each one's marks are cleared and logged, the index written and the
 *  record removed. False when a record cannot be read or the write fails. */
bool EndUnfinishedTemporaryRollbacks(node::BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(cs_main);
    std::vector<std::pair<uint256, uint256>> rollbacks;
    if (!blockman.m_tree_db->ReadTemporaryRollbacks(rollbacks)) return false;
    for (const auto& [first_hash, tip_hash] : rollbacks) {
        size_t cleared{0};
        if (CBlockIndex* first{blockman.LookupBlockIndex(first_hash)}) {
            const CBlockIndex* tip{blockman.LookupBlockIndex(tip_hash)};
            for (CBlockIndex* entry : TemporaryRollbackMarks(blockman, *first, tip ? *tip : *first)) {
                // Only the status and the set of dirty entries are changed here, unlike in
                // ClearEntryFailure. LoadBlockIndex derives the candidates, the best header and
                // the best invalid block from the status right after this.
                entry->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_MASK);
                blockman.m_dirty_index_entries.insert(entry);
                ++cleared;
            }
        }
        LogWarning("Undid a rollback left unfinished by dumptxoutset: %u block(s) from block %s on are no longer marked invalid\n",
                   cleared, first_hash.ToString());
        RunTemporaryRollbackTestHook(TemporaryRollbackTestPoint::CLEARED);
        if (!ForgetTemporaryRollback(blockman, first_hash)) {
            LogError("%s: failed to write the block index database\n", "LoadBlockIndex");
            return false;
        }
    }
    return true;
}
} // namespace

// Reads the index from the database and derives what is not stored in it: the candidates of each
// chainstate, the best header and the best invalid block. Unfinished rollbacks are ended in
// between, so that the marks are right when they are read. False stands for a failed read or write
// and also for a shutdown during the loop.
bool ChainstateManager::LoadBlockIndex()
{
    AssertLockHeld(cs_main);
    // During a reindex the index is rebuilt from the block files instead.
    if (!m_blockman.m_files_indexed.load()) return true;
    if (!m_blockman.LoadBlockIndexDB(SnapshotBlockhash())) return false;
    if (m_blockman.IsPruneMode()) m_blockman.RemoveLeftoverPrunedFiles();
    // Before the candidates are derived: they follow from the marks as they stand afterwards.
    if (!EndUnfinishedTemporaryRollbacks(m_blockman)) return false;

    std::vector<CBlockIndex*> entries{m_blockman.AllBlockIndexEntries()};
    std::sort(entries.begin(), entries.end(), CompareBlockIndexByHeight);
    const CBlockIndex* base{GetSnapshotBaseBlock()};
    for (CBlockIndex* pindex : entries) {
        if (m_interrupt) return false;
        // A candidate needs its own transactions and those of all its ancestors, and a non-zero
        // m_chain_tx_count says so. The genesis block passes without a count, having no parent.
        // The snapshot base passes although the blocks below it may not be there.
        if (pindex == base || (pindex->IsValid(BLOCK_VALID_TRANSACTIONS) && (pindex->m_chain_tx_count != 0 || pindex->pprev == nullptr))) {
            for (Chainstate* chainstate : GetAll()) chainstate->TryAddBlockIndexCandidate(pindex);
        }
        if (pindex->nStatus & BLOCK_FAILED_MASK) {
            if (!m_best_invalid_block || pindex->nChainWork > m_best_invalid_block->nChainWork) m_best_invalid_block = pindex;
        } else if (pindex->IsValid(BLOCK_VALID_TREE) && (!m_best_header || CompareBlockIndexByWork(m_best_header, pindex))) {
            m_best_header = pindex;
        }
    }
    return true;
}

// With the option at n, the check runs about once in n calls: never at 0, on each call at 1, and
// roughly every hundredth time at 100.
bool ChainstateManager::ShouldCheckBlockIndex() const
{
    const int32_t every{*Assert(m_options.check_block_index)};
    if (every == 0) return false;
    FastRandomContext rng;
    return rng.randrange(static_cast<uint64_t>(every)) == 0;
}

// Starts from the active tip and takes an entry only if it has strictly more work, so the tip wins
// a tie. It goes through the whole index and is called when the best header has been marked
// invalid or when marks were cleared. Failed entries are passed over, so the marks have to be up
// to date before the call.
void ChainstateManager::RecomputeBestHeader()
{
    AssertLockHeld(cs_main);
    m_best_header = ActiveChain().Tip();
    for (auto& [_, entry] : m_blockman.m_block_index) {
        if (entry.nStatus & BLOCK_FAILED_MASK) continue;
        if (!m_best_header || entry.nChainWork > m_best_header->nChainWork) m_best_header = &entry;
    }
}

// Estimates which share of all transactions is verified at this block. Example: the chain data
// states 1,000,000 transactions and a rate of 5 per second, and 40,000 seconds have passed since.
// The total is then estimated as 1,200,000, and a block with a count of 600,000 gives 0.5. Above
// the stated count the block's own time and count are used instead.
double ChainstateManager::GuessVerificationProgress(const CBlockIndex* pindex) const
{
    if (pindex == nullptr) return 0.0;
    if (pindex->m_chain_tx_count == 0) {
        LogDebug(VLog::VALIDATION, "Block %d has unset m_chain_tx_count. Unable to estimate verification progress.\n", pindex->nHeight);
        return 0.0;
    }
    const ChainTxData& data{GetParams().TxCountEstimate()};
    const int64_t now{GetTime()};
    double total;
    if (pindex->m_chain_tx_count <= data.nChainTxCount) {
        total = static_cast<double>(data.nChainTxCount) + static_cast<double>(now - data.nTimestamp) * data.dTxPerSecond;
    } else {
        total = static_cast<double>(pindex->m_chain_tx_count) + static_cast<double>(now - pindex->GetBlockTime()) * data.dTxPerSecond;
    }
    return std::min<double>(1.0, static_cast<double>(pindex->m_chain_tx_count) / total);
}

// Walks the whole block tree and asserts what the rest of the code relies on: counts, validity
// that needs the same of all ancestors, the candidate sets and the list of blocks waiting for
// data. There is no recursion. For each property a pointer holds the first entry on the current
// path that has it; it is set on the way down and cleared when the walk leaves that entry. The
// cost grows with the index, hence the random skipping at the top.
void ChainstateManager::CheckBlockIndex()
{
    if (!ShouldCheckBlockIndex()) return;
    LOCK(cs_main);

    // Before the genesis block is connected there is no chain to compare with, and the index may
    // hold at most that one entry.
    if (ActiveChain().Height() < 0) {
        Assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    // The tree as a map from parent to children, except the best-header chain, which the walk
    // follows last at every node.
    CChain best_hdr_chain;
    best_hdr_chain.RebuildToTip(Assert(m_best_header));
    std::multimap<CBlockIndex*, CBlockIndex*> forward;
    for (auto& [_, entry] : m_blockman.m_block_index) {
        if (best_hdr_chain.Includes(&entry)) continue;
        Assert(entry.pprev != nullptr);
        forward.emplace(entry.pprev, &entry);
    }
    // Each entry lies either in the map or on the best-header chain. A chain of height h has h + 1
    // entries, which is where the added one comes from.
    Assert(forward.size() + static_cast<size_t>(best_hdr_chain.Height()) + 1 == m_blockman.m_block_index.size());

    CBlockIndex* pindex{Assert(best_hdr_chain[0])};
    const CBlockIndex* snap_base{GetSnapshotBaseBlock()};
    const std::vector<Chainstate*> chainstates{GetAll()};
    Chainstate* const active{&ActiveChainstate()};

    // The oldest entry on the current path with each property.
    CBlockIndex* first_invalid{nullptr};
    // Null in any of these means that no entry from genesis down to the current one has the
    // property. Most assertions below are written as "if this is still null, then".
    CBlockIndex* first_missing{nullptr};
    CBlockIndex* first_never_processed{nullptr};
    CBlockIndex* first_not_tree_valid{nullptr};
    CBlockIndex* first_not_transactions_valid{nullptr};
    CBlockIndex* first_not_chain_valid{nullptr};
    CBlockIndex* first_not_scripts_valid{nullptr};
    // Above the snapshot base, data and validity are judged from the base upward.
    CBlockIndex* snap_first_missing{nullptr};
    CBlockIndex* snap_first_never_processed{nullptr};
    CBlockIndex* snap_first_not_transactions_valid{nullptr};
    CBlockIndex* snap_first_not_chain_valid{nullptr};
    CBlockIndex* snap_first_not_scripts_valid{nullptr};
    // Called on entering the snapshot base and again on leaving it. The second swap brings back
    // the values the path had below the base.
    const auto swap_snapshot_trackers = [&] {
        std::swap(first_missing, snap_first_missing);
        std::swap(first_never_processed, snap_first_never_processed);
        std::swap(first_not_transactions_valid, snap_first_not_transactions_valid);
        std::swap(first_not_chain_valid, snap_first_not_chain_valid);
        std::swap(first_not_scripts_valid, snap_first_not_scripts_valid);
    };
    const auto is_snap_ancestor = [&](const CBlockIndex* entry) {
        return snap_base != nullptr && snap_base->GetAncestor(entry->nHeight) == entry;
    };

    size_t visited{0};
    int32_t height{0};
    while (pindex != nullptr) {
        ++visited;
        const uint32_t validity{pindex->nStatus & BLOCK_VALID_MASK};
        // The trackers are updated before the assertions, so an entry counts as part of its own
        // path: an invalid block is itself the first invalid one.
        if (!first_invalid && (pindex->nStatus & BLOCK_FAILED_VALID)) first_invalid = pindex;
        if (!first_missing && !(pindex->nStatus & BLOCK_HAVE_DATA)) first_missing = pindex;
        if (!first_never_processed && pindex->nTx == 0) first_never_processed = pindex;
        if (pindex->pprev) {
            if (!first_not_tree_valid && validity < BLOCK_VALID_TREE) first_not_tree_valid = pindex;
            if (!first_not_transactions_valid && validity < BLOCK_VALID_TRANSACTIONS) first_not_transactions_valid = pindex;
            if (!first_not_chain_valid && validity < BLOCK_VALID_CHAIN) first_not_chain_valid = pindex;
            if (!first_not_scripts_valid && validity < BLOCK_VALID_SCRIPTS) first_not_scripts_valid = pindex;
        }

        if (pindex->pprev == nullptr) {
            Assert(pindex->GetBlockHash() == GetConsensus().hashGenesisBlock);
            for (Chainstate* chainstate : chainstates) {
                if (chainstate->m_chain.Genesis()) Assert(pindex == chainstate->m_chain.Genesis());
            }
        }
        // ReceivedBlockTransactions gives an entry its place in the order of arrival together with
        // its count. An entry without a count has never been given one and still carries a value
        // from the start.
        if (pindex->m_chain_tx_count == 0) Assert(pindex->nSequenceId <= SEQ_ID_INIT_FROM_DISK);
        const bool have_data{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
        // Without pruning, having the data and knowing the number of transactions are the same
        // thing. Once files have been pruned the number stays while the data is gone, and only one
        // direction still holds.
        if (!m_blockman.m_have_pruned) {
            Assert(have_data == (pindex->nTx > 0));
            Assert(first_missing == first_never_processed);
        } else if (have_data) {
            Assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_HAVE_UNDO) Assert(have_data);
        if (is_snap_ancestor(pindex)) Assert(validity >= BLOCK_VALID_TREE);
        Assert((validity >= BLOCK_VALID_TRANSACTIONS) == (pindex->nTx > 0));
        // The count is above zero exactly when every block on the path has been received. The
        // snapshot base is the exception, as its count comes from the chain parameters.
        Assert((first_never_processed == nullptr || pindex == snap_base) == (pindex->m_chain_tx_count > 0));
        Assert((first_not_transactions_valid == nullptr || pindex == snap_base) == (pindex->m_chain_tx_count > 0));
        Assert(pindex->nHeight == height);
        Assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        Assert(height < 2 || (pindex->pskip != nullptr && pindex->pskip->nHeight < height));
        Assert(first_not_tree_valid == nullptr);
        if (validity >= BLOCK_VALID_CHAIN) Assert(first_not_chain_valid == nullptr);
        if (validity >= BLOCK_VALID_SCRIPTS) Assert(first_not_scripts_valid == nullptr);
        // Without an invalid ancestor no entry may carry a failure mark, the mark for children
        // included. Clearing the marks of a block thus has to reach all of its descendants.
        if (first_invalid == nullptr) Assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);
        if (pindex->pprev == nullptr) {
            Assert(pindex->m_chain_tx_count == pindex->nTx);
        } else if (pindex->pprev->m_chain_tx_count != 0 && pindex->nTx != 0) {
            Assert(pindex->m_chain_tx_count == pindex->pprev->m_chain_tx_count + pindex->nTx);
        } else {
            Assert((pindex->m_chain_tx_count != 0) == (pindex == snap_base));
        }
        for (Chainstate* chainstate : chainstates) {
            const CBlockIndex* tip{chainstate->m_chain.Tip()};
            if (tip == nullptr) continue;
            const bool is_candidate{chainstate->setBlockIndexCandidates.contains(pindex)};
            // Two things keep an entry out of the set: less work than the tip, or transactions
            // missing somewhere on its path. The next branch says when an entry has to be in it. A
            // background chainstate needs only those that lead to the snapshot base.
            if (CompareBlockIndexByWork(pindex, tip) || (first_never_processed != nullptr && pindex != snap_base)) {
                Assert(!is_candidate);
            } else if (first_invalid == nullptr &&
                       (first_missing == nullptr || pindex == tip || (pindex == snap_base && chainstate->m_from_snapshot_blockhash))) {
                if (chainstate == active || is_snap_ancestor(pindex)) Assert(is_candidate);
            }
        }
        bool unlinked{false};
        // Looks for the entry among those that wait for their parent's data. It may be listed
        // once, and the assertions after the loop say when it has to be and when it must not be.
        for (auto [it, end] = m_blockman.UnlinkedBlocksEqualRange(pindex->pprev); it != end; ++it) {
            Assert(it->first == pindex->pprev);
            if (it->second == pindex) {
                Assert(!unlinked);
                unlinked = true;
            }
        }
        if (pindex->pprev && have_data && first_never_processed != nullptr && first_invalid == nullptr) Assert(unlinked);
        if (!have_data) Assert(!unlinked);
        if (first_missing == nullptr) Assert(!unlinked);
        if (pindex->pprev && have_data && first_never_processed == nullptr && first_missing != nullptr) {
            // Data below a processed block can only be missing because it was pruned.
            Assert(m_blockman.m_have_pruned);
            for (Chainstate* chainstate : chainstates) {
                const CBlockIndex* tip{chainstate->m_chain.Tip()};
                if (tip == nullptr || CompareBlockIndexByWork(pindex, tip) || chainstate->setBlockIndexCandidates.contains(pindex)) continue;
                if (first_invalid == nullptr && (chainstate == active || is_snap_ancestor(pindex))) Assert(unlinked);
            }
        }

        // The base itself is judged with the whole path; the entries above it from the base upward,
        // since the base's own block usually arrives long after those of its descendants.
        if (pindex == snap_base) swap_snapshot_trackers();
        // Down: side branches first, the best-header chain last.
        if (auto range = forward.equal_range(pindex); range.first != range.second) {
            pindex = range.first->second;
            ++height;
            continue;
        }
        if (CBlockIndex* next{best_hdr_chain.Successor(pindex)}) {
            pindex = next;
            ++height;
            continue;
        }
        // Up until an unvisited sibling is found.
        while (pindex != nullptr) {
            if (pindex == snap_base) swap_snapshot_trackers();
            // The walk leaves this entry, and the siblings visited next do not descend from it.
            // Trackers that name it are therefore cleared; those that name an entry further down
            // the path stay.
            for (CBlockIndex** tracker : {&first_invalid, &first_missing, &first_never_processed, &first_not_tree_valid,
                                          &first_not_transactions_valid, &first_not_chain_valid, &first_not_scripts_valid}) {
                if (*tracker == pindex) *tracker = nullptr;
            }
            CBlockIndex* parent{pindex->pprev};
            // Finds this entry among its parent's children in the map and goes to the one after
            // it. When the side branches of the parent are used up and the parent lies on the
            // best-header chain, that chain's next entry follows.
            if (parent != nullptr && !best_hdr_chain.Includes(pindex)) {
                auto [it, end] = forward.equal_range(parent);
                while (true) {
                    Assert(it != end);
                    if (it->second == pindex) break;
                    ++it;
                }
                if (++it != end) {
                    pindex = it->second;
                    break;
                }
                if (best_hdr_chain.Includes(parent)) {
                    CBlockIndex* next{best_hdr_chain.Successor(parent)};
                    Assert((next == nullptr) == (parent == best_hdr_chain.Tip()));
                    if (next != nullptr) {
                        pindex = next;
                        break;
                    }
                }
            }
            pindex = parent;
            --height;
        }
    }
    // An entry that cannot be reached from the genesis block would make the two numbers differ.
    Assert(visited == forward.size() + static_cast<size_t>(best_hdr_chain.Height()) + 1);
}

// ---------------------------------------------------------------------------------------------
// Tip update log and unknown-version warnings

bool WarningBitsConditionChecker::Condition(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    // Bits 8 and 9 carry the proof-of-work kind.
    if ((1U << m_bit) & 0x300U) return false;
    if (((1U << m_bit) & 0x0FFFCC00U) && pindex->nHeight >= 0 && pindex->nHeight >= params.nVersionReservedUnlockHeight) return false;
    if (pindex->nHeight < params.nMinWarningHeight) return false;
    const int32_t version{pindex->nVersion};
    // True for a block that sets this bit although the deployments known here would have left it
    // clear. UpdateTip feeds this condition into the same threshold states as the known
    // deployments, to notice rules that this node does not have.
    return (version & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS && ((version >> m_bit) & 1) != 0 &&
           ((m_chainman.m_deployment_cache.ComputeBlockVersion(pindex->pprev, params) >> m_bit) & 1) == 0;
}

void UpdateTipLog(const ChainstateManager& chainman, const CCoinsViewCache& coins_tip, const CBlockIndex* tip,
                  const std::string& func_name, const std::string& prefix, const std::string& warning_messages)
{
    AssertLockHeld(::cs_main);
    // Bit 31 of the printed version shows the form of the header and not a bit of nVersion, which
    // is masked out first. log2_work is worked out as the ratio of two natural logarithms.
    const uint32_t version{(static_cast<uint32_t>(tip->nVersion) & 0x7FFFFFFFU) | (tip->fHeaderV2 ? 0x80000000U : 0U)};
    LogInfoNoRateLimit("%s%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f cache=%.1fMiB(%utxo)%s\n",
                       prefix, func_name, tip->GetBlockHash().ToString(), tip->nHeight, version,
                       std::log(tip->nChainWork.getdouble()) / std::log(2.0), tip->m_chain_tx_count,
                       FormatISO8601DateTime(tip->GetBlockTime()), chainman.GuessVerificationProgress(tip),
                       static_cast<double>(coins_tip.DynamicMemoryUsage()) * (1.0 / (1 << 20)), coins_tip.CacheEntryCount(),
                       warning_messages.empty() ? std::string{} : strprintf(" warning='%s'", warning_messages));
}

namespace {
/** Bits miners were seen signalling without this node expecting them; never cleared while running. */
std::set<uint8_t>& WarnedVersionBits() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    static std::set<uint8_t> bits;
    return bits;
}
/** -1 until unrecognised versions dominate; then that version, or -2 once two differ. */
int32_t g_unrecognised_version GUARDED_BY(::cs_main){-1};
} // namespace

void Chainstate::UpdateTip(const CBlockIndex* pindexNew)
{
    // Logs a new tip and looks for signs of rules this node does not know. It runs after m_chain
    // has moved, both when a block is connected and when one is taken off. During initial download
    // no warnings are worked out, and a background chainstate only writes its occasional line.
    AssertLockHeld(::cs_main);
    Assert(pindexNew->phashBlock);
    if (this != &m_chainman.ActiveChainstate()) {
        // Only every 2,000th block, so that the active chain's lines stay readable.
        if (pindexNew->nHeight % 2000 == 0) {
            UpdateTipLog(m_chainman, CoinsTip(), pindexNew, "UpdateTip", "[background validation] ", "");
        }
        return;
    }
    if (m_mempool) m_mempool->BumpUpdateCounter(1);

    const Consensus::Params& params{m_chainman.GetConsensus()};
    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    std::vector<bilingual_str> warnings;
    if (!m_chainman.IsInitialBlockDownload()) {
        for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
            const WarningBitsConditionChecker checker{m_chainman, bit};
            const ThresholdState state{checker.GetStateFor(pindexNew, params, m_chainman.m_warning_caches.at(static_cast<size_t>(bit)))};
            if (state == ThresholdState::LOCKED_IN || state == ThresholdState::ACTIVE) {
                bilingual_str message{FormatBilingual(_("WARNING: Unknown new rules activated (versionbit %i) - this software is not secure"), bit)};
                notifications.warningSet(kernel::WarningKind::UnknownRulesActivated, message, false);
                warnings.push_back(std::move(message));
            }
        }

        // Looks at the last 100 blocks. Versions up to 4 date from before version bits and are
        // passed over; a higher version without the version-bits pattern counts as unrecognised;
        // for the others the unexpected bits are counted one by one.
        std::array<int, VERSIONBITS_NUM_BITS> counts{};
        int unrecognised{0};
        const CBlockIndex* pindex{pindexNew};
        for (int i = 0; i < 100 && pindex != nullptr; ++i, pindex = pindex->pprev) {
            const int32_t version{pindex->nVersion};
            if (version <= 4) continue;
            if ((version & VERSIONBITS_TOP_MASK) != VERSIONBITS_TOP_BITS) {
                // Counts as dominating from the 51st of 100 blocks on. The version of that block
                // and of those after it in this backward walk is remembered, and a second,
                // different version turns the value into -2, which names no single version.
                if (++unrecognised > 50) {
                    if (g_unrecognised_version == -1) {
                        g_unrecognised_version = version;
                    } else if (g_unrecognised_version != version) {
                        g_unrecognised_version = -2;
                    }
                }
                continue;
            }
            const int32_t expected{m_chainman.m_deployment_cache.ComputeBlockVersion(pindex->pprev, params)};
            // What remains are the bits the block sets and this node would not have set for a
            // block on the same parent.
            const uint32_t unexpected{static_cast<uint32_t>(version) & ~static_cast<uint32_t>(expected)};
            for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
                if (bit == 8 || bit == 9 || !((unexpected >> bit) & 1)) continue;
                const int count{++counts[static_cast<size_t>(bit)]};
                // Bits 0 to 12 need more than 50 of the 100 blocks, bits 13 and above more than
                // 75. Bits 8 and 9 were passed over above.
                if (count > (bit < 13 ? 50 : 75)) WarnedVersionBits().insert(static_cast<uint8_t>(bit));
            }
        }

        if (!WarnedVersionBits().empty()) {
            bilingual_str message{FormatBilingual(
                _("Warning: Miners are attempting to activate unknown new rules (bit %s)! You may or may not need to act to remain secure"),
                util::Join(WarnedVersionBits(), ", ", [](uint8_t bit) { return strprintf("%d", bit); }))};
            notifications.warningSet(kernel::WarningKind::UnknownRulesSignalled, message, true);
            warnings.push_back(std::move(message));
        }
        if (g_unrecognised_version != -1) {
            bilingual_str message{
                g_unrecognised_version == -2
                    ? _("Warning: Unrecognised block versions are being mined! Unknown rules may or may not be in effect")
                    : FormatBilingual(_("Warning: Unrecognised block version (0x%08x) is being mined! Unknown rules may or may not be in effect"),
                                      static_cast<uint32_t>(g_unrecognised_version))};
            notifications.warningSet(kernel::WarningKind::UnknownBlockVersions, message, true);
            warnings.push_back(std::move(message));
        }
    }
    const uint32_t version_bits{static_cast<uint32_t>(pindexNew->nVersion) & VERSION_BITS_FIELD_MASK};
    const uint32_t expected_bits{static_cast<uint32_t>(m_chainman.m_deployment_cache.ComputeBlockVersion(pindexNew->pprev, params)) &
                                 VERSION_BITS_FIELD_MASK};
    // The first test asks for at least one of bits 13 to 28 to be set in the new tip. Only then is
    // the whole version-bits field compared with what this node would have produced.
    if ((pindexNew->nVersion & 0x1FFFE000) != 0 && version_bits != expected_bits) {
        warnings.push_back(_("Miner violated version bit protocol"));
    }
    UpdateTipLog(m_chainman, CoinsTip(), pindexNew, "UpdateTip", "",
                 util::Join(warnings, ", ", [](const bilingual_str& warning) { return warning.original; }));
}

// ---------------------------------------------------------------------------------------------
// Invalid chains

void Chainstate::FlagFailedDescendants(const CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    // Entries know their parent but not their children, so the whole index is searched. An entry
    // that has a failure mark already keeps it; the others get the mark for blocks above an
    // invalid one.
    for (auto& [_, entry] : m_blockman.m_block_index) {
        if (entry.GetAncestor(pindex->nHeight) == pindex && !(entry.nStatus & BLOCK_FAILED_MASK)) entry.nStatus |= BLOCK_FAILED_CHILD;
    }
}

// Notes an invalid branch after its lowest block was marked. The descendants are marked before the
// best header is chosen again, as RecomputeBestHeader passes over marked entries and would
// otherwise pick one from this branch. There must be a tip, as its figures are logged.
void Chainstate::InvalidChainFound(CBlockIndex* pindexNew)
{
    AssertLockHeld(cs_main);
    if (!m_chainman.m_best_invalid_block || pindexNew->nChainWork > m_chainman.m_best_invalid_block->nChainWork) {
        m_chainman.m_best_invalid_block = pindexNew;
    }
    FlagFailedDescendants(pindexNew);
    if (m_chainman.m_best_header != nullptr && m_chainman.m_best_header->GetAncestor(pindexNew->nHeight) == pindexNew) {
        m_chainman.RecomputeBestHeader();
    }
    LogInfo("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound", pindexNew->GetBlockHash().ToString(),
            pindexNew->nHeight, std::log(pindexNew->nChainWork.getdouble()) / std::log(2.0), FormatISO8601DateTime(pindexNew->GetBlockTime()));
    const CBlockIndex* tip{Assert(m_chain.Tip())};
    LogInfo("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound", tip->GetBlockHash().ToString(),
            m_chain.Height(), std::log(tip->nChainWork.getdouble()) / std::log(2.0), FormatISO8601DateTime(tip->GetBlockTime()));
    CheckForkWarningConditions();
}

// Warns when an invalid chain has clearly more work than ours. With a tip worth 10 units of work
// and a total of 1,000, the invalid chain has to exceed 1,000 + 6 * 10 = 1,060. The warning is
// withdrawn on a later call when this no longer holds. A background chainstate is far behind by
// nature and says nothing.
void Chainstate::CheckForkWarningConditions()
{
    AssertLockHeld(cs_main);
    if (m_chainman.IsInitialBlockDownload() || GetRole() == kernel::ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip{m_chain.Tip()};
    const CBlockIndex* invalid{m_chainman.m_best_invalid_block};
    if (invalid != nullptr && tip != nullptr && invalid->nChainWork > tip->nChainWork + BlockIndexWork(*tip) * 6) {
        LogWarning("Found invalid chain at least ~6 blocks longer than our best chain. Chain state database corruption likely.");
        m_chainman.GetNotifications().warningSet(
            kernel::WarningKind::LargeWorkInvalidChain,
            _("Warning: We do not appear to fully agree with our peers! You may need to upgrade, or other nodes may need to upgrade."), false);
    } else {
        m_chainman.GetNotifications().warningUnset(kernel::WarningKind::LargeWorkInvalidChain);
    }
}

// Keeps several places in step: the status of the entry, the set of failed blocks that
// AcceptBlockHeader searches, the entries to be written, and the candidates. InvalidChainFound
// then deals with the blocks above.
void Chainstate::MarkBlockFailed(CBlockIndex* pindex, const BlockValidationState& state)
{
    AssertLockHeld(cs_main);
    // A mutated copy says nothing about the block with this identity.
    if (state.GetResult() == BlockValidationResult::BLOCK_MUTATED) return;
    pindex->nStatus |= BLOCK_FAILED_VALID;
    m_chainman.m_failed_block_set.insert(pindex);
    m_blockman.m_dirty_index_entries.insert(pindex);
    setBlockIndexCandidates.erase(pindex);
    InvalidChainFound(pindex);
}

// ---------------------------------------------------------------------------------------------
// Best-chain activation

bool HeaderMatchesEntry(const CBlockHeader& header, const CBlockIndex& entry)
{
    // Compares the serialised headers, so that each field that is written counts. The transaction
    // count is taken over from the given header first: the entry's own value may differ until a
    // block is stored, when AcceptBlock copies the checked count into the entry.
    CBlockHeader known{entry.GetBlockHeader()};
    known.nTxCount = header.nTxCount;
    DataStream ours, theirs;
    ours << known;
    theirs << header;
    return ours.size() == theirs.size() && std::equal(ours.begin(), ours.end(), theirs.begin());
}

/** The blocks connected in one activation step, in order; always ends with one empty record. */
class ConnectTrace
{
    // Holds a share of each block, so that the blocks stay alive until the listeners have been
    // told of them, after the step that connected them is over.
    struct PerBlockConnectTrace {
        CBlockIndex* pindex{nullptr};
        std::shared_ptr<const CBlock> pblock;
    };
    std::vector<PerBlockConnectTrace> blocksConnected{1};

public:
    void BlockConnected(CBlockIndex* pindex, std::shared_ptr<const CBlock> pblock)
    {
        Assert(!blocksConnected.back().pindex);
        Assert(pindex);
        Assert(pblock);
        blocksConnected.back().pindex = pindex;
        blocksConnected.back().pblock = std::move(pblock);
        blocksConnected.emplace_back();
    }
    // Takes off the empty record at the end and returns the filled ones. The order of use is
    // therefore many calls of BlockConnected, then one call of this; afterwards there is no empty
    // record left to fill.
    std::vector<PerBlockConnectTrace>& GetBlocksConnected()
    {
        Assert(!blocksConnected.back().pindex);
        blocksConnected.pop_back();
        return blocksConnected;
    }
};

void UpdateFlexCapCurrent(Chainstate& chainstate)
{
    // Publishes, for the whole process, a flex cap derived from the tip's record. The tip of a
    // background chainstate lies far back and must not set it. Without a tip the default applies.
    // Called whenever m_chain was moved.
    AssertLockHeld(cs_main);
    if (chainstate.GetRole() == kernel::ChainstateRole::BACKGROUND) return;
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (tip == nullptr) {
        SetFlexCapCurrent(DEFAULT_BLOCK_FLEX_CAP);
        return;
    }
    SetFlexCapCurrent(FlexCapMaxWithin(tip->nFlexCap, tip->nFlexNearFullCount, tip->nFlexSmallCount, tip->nHeight,
                                       chainstate.m_chainman.GetConsensus().nHalvingInterval, 1024));
}

namespace {
/** Records the mempool's size, memory use and minimum fee rate in the process-wide statistics. */
void RecordMempoolSample(const CTxMemPool& mempool)
{
    LOCK(mempool.cs_pool);
    // The higher of the two fee rates is the one a transaction has to meet: the rolling minimum of
    // a full pool or the configured relay minimum.
    const CAmount min_fee{std::max(mempool.RollingMinFeeRate(mempool.m_opts.max_size_bytes).GetFeePerK(),
                                   mempool.m_opts.min_relay_feerate.GetFeePerK())};
    MempoolStats::Instance().AddSample(mempool.size(), mempool.DynamicMemoryUsage(), min_fee);
}
} // namespace

// Takes the best candidate and follows it down to the current chain. A failed block or missing
// data on the way rules out the candidate and everything between it and that block; they leave the
// set, and the search starts again. Each such round removes at least one entry, so the loop ends.
// The answer can be the tip itself, and it is null when no candidate is left.
CBlockIndex* Chainstate::FindMostWorkChain()
{
    AssertLockHeld(cs_main);
    while (true) {
        if (setBlockIndexCandidates.empty()) return nullptr;
        CBlockIndex* pindexNew{*setBlockIndexCandidates.rbegin()};
        CBlockIndex* pindexTest{pindexNew};
        bool usable{true};
        while (pindexTest != nullptr && !m_chain.Includes(pindexTest)) {
            Assert(pindexTest->m_chain_tx_count != 0 || pindexTest->nHeight == 0);
            const bool failed{(pindexTest->nStatus & BLOCK_FAILED_MASK) != 0};
            const bool missing{!(pindexTest->nStatus & BLOCK_HAVE_DATA)};
            if (failed || missing) {
                // The best invalid block is the head of the branch and not the block that failed,
                // as the warning about a heavier invalid chain compares the work of whole chains.
                if (failed && (!m_chainman.m_best_invalid_block || pindexNew->nChainWork > m_chainman.m_best_invalid_block->nChainWork)) {
                    m_chainman.m_best_invalid_block = pindexNew;
                }
                for (CBlockIndex* failing{pindexNew}; failing != pindexTest; failing = failing->pprev) {
                    if (failed) {
                        failing->nStatus |= BLOCK_FAILED_CHILD;
                        m_blockman.m_dirty_index_entries.insert(failing);
                    } else {
                        // Becomes a candidate again once the missing data arrives.
                        m_blockman.AddUnlinkedBlock(failing);
                    }
                    setBlockIndexCandidates.erase(failing);
                }
                setBlockIndexCandidates.erase(pindexTest);
                usable = false;
                break;
            }
            pindexTest = pindexTest->pprev;
        }
        if (usable) return pindexNew;
    }
}

namespace {
/** "<hash> at height <h>" and the path of the file that holds its data. */
std::pair<std::string, std::string> StoredBlockNames(const node::BlockManager& blockman, const CBlockIndex& entry)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return {strprintf("%s at height %d", entry.GetBlockHash().ToString(), entry.nHeight),
            fs::PathToString(blockman.BlockFileName(FlatFilePos{entry.nFile, entry.nDataOffset}))};
}
} // namespace

// Forgets the stored copy of a block, so that it can be downloaded again. Nothing is changed and
// false is returned for the genesis block, while two chainstates are in use, or when the block is
// on the chain. The descendants leave the candidates as well, because the way up to them now has a
// gap.
bool ChainstateManager::SetAsideStoredBlock(CBlockIndex& entry)
{
    AssertLockHeld(cs_main);
    // Below a snapshot's base the snapshot chain holds blocks that are not stored at all.
    const std::vector<Chainstate*> chainstates{GetAll()};
    if (entry.pprev == nullptr || chainstates.size() != 1) return false;
    for (Chainstate* chainstate : chainstates) {
        if (chainstate->m_chain.Includes(&entry)) return false;
    }
    const std::vector<CBlockIndex*> descendants{m_blockman.SetBlockDataAside(entry)};
    for (Chainstate* chainstate : chainstates) {
        chainstate->setBlockIndexCandidates.erase(&entry);
        for (CBlockIndex* descendant : descendants) chainstate->setBlockIndexCandidates.erase(descendant);
        // Wherever the reorganisation left the tip, it stays a candidate.
        if (CBlockIndex* tip{chainstate->m_chain.Tip()}) chainstate->TryAddBlockIndexCandidate(tip);
    }
    return true;
}

bool Chainstate::ConnectTip(BlockValidationState& state, CBlockIndex* pindexNew, const std::shared_ptr<const CBlock>& pblock,
                            ConnectTrace& connectTrace, DisconnectedBlockTransactions& disconnectpool, std::string& set_aside)
{
    // Connects one block on top of the tip. There are three endings: true; false with an invalid
    // or error state; and false with a state that is still valid and set_aside filled, when the
    // stored copy could not be read and is to be downloaded again. ActivateOneStep tells them
    // apart by the state. A given pblock has to be the very block of pindexNew.
    AssertLockHeld(cs_main);
    Assert(pindexNew->pprev == m_chain.Tip());
    const SteadyClock::time_point time_1{SteadyClock::now()};
    std::shared_ptr<const CBlock> pthisBlock;
    if (pblock) {
        LogDebug(VLog::BENCH, "  - Using cached block\n");
        pthisBlock = pblock;
    } else {
        auto read = std::make_shared<CBlock>();
        if (!m_blockman.ReadBlock(*read, *pindexNew)) {
            // Damage on disk says nothing about the block: it must not be marked, only fetched again.
            const auto [block, file] = StoredBlockNames(m_blockman, *pindexNew);
            if (!m_chainman.SetAsideStoredBlock(*pindexNew)) {
                return ReportFatalError(m_chainman.GetNotifications(), state,
                                        FormatBilingual(_("Block %s cannot be read back from %s: the data there is damaged or missing. "
                                                          "Please restart with -reindex to rebuild the block index from the block files."),
                                                        block, file));
            }
            const bilingual_str no_peer_error{FormatBilingual(_("Block %s cannot be read back from %s: the data there is damaged or missing, "
                                                                "and no connected peer has the block. Its stored copy is set aside: restart the "
                                                                "node connected to a peer that has the block to download it again."),
                                                              block, file)};
            // The peers, when there are any, are waited for; without them nobody can fetch it.
            if (!m_chainman.GetNotifications().blockDataLost(*pindexNew, no_peer_error)) {
                return ReportFatalError(m_chainman.GetNotifications(), state, no_peer_error);
            }
            set_aside = strprintf("Block %s cannot be read back from %s: the data there is damaged or missing. It is downloaded "
                                  "again from a peer that has it.",
                                  block, file);
            LogWarning("%s", set_aside);
            return false;
        }
        pthisBlock = std::move(read);
    }
    const CBlock& blockConnecting{*pthisBlock};
    const SteadyClock::time_point time_2{SteadyClock::now()};
    LogDebug(VLog::BENCH, "  - Load block from disk: %.2fms\n", BenchMs{time_2 - time_1}.count());
    std::chrono::nanoseconds step{};
    SteadyClock::time_point time_3, time_4;
    {
        // The view is a scratch layer on top of the chainstate's cache. A failed block is dropped
        // together with it, and a good one reaches the cache through the flush at the end of this
        // scope.
        CCoinsViewCache view{&CoinsTip()};
        const bool rv{ConnectBlock(blockConnecting, state, pindexNew, view)};
        if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockChecked(blockConnecting, state);
        if (!rv) {
            // Only a block that breaks a rule is marked. An error such as a failed write leaves it
            // as it was, since it says nothing about the block.
            if (state.IsInvalid()) MarkBlockFailed(pindexNew, state);
            LogError("%s: ConnectBlock %s failed, %s\n", "ConnectTip", pindexNew->GetBlockHash().ToString(), state.ToString());
            return false;
        }
        time_3 = BenchAdd(m_chainman.m_bench_connect_total, time_2, step);
        Assert(m_chainman.num_blocks_total > 0);
        LogDebug(VLog::BENCH, "  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
                 BenchSeconds{m_chainman.m_bench_connect_total}.count(),
                 BenchPerBlock(m_chainman.m_bench_connect_total, m_chainman.num_blocks_total));
        const bool flushed{view.Flush()};
        Assert(flushed);
    }
    time_4 = BenchAdd(m_chainman.m_bench_flush, time_3, step);
    LogDebug(VLog::BENCH, "  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(), BenchSeconds{m_chainman.m_bench_flush}.count(),
             BenchPerBlock(m_chainman.m_bench_flush, m_chainman.num_blocks_total));
    // The coins already contain the block at this point, while m_chain still ends at its parent.
    // When this flush fails the function returns in between, and the caller stops the activation.
    if (!FlushStateToDisk(state, FlushStateMode::IfNeeded)) return false;
    const SteadyClock::time_point time_5{BenchAdd(m_chainman.m_bench_chainstate, time_4, step)};
    LogDebug(VLog::BENCH, "  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
             BenchSeconds{m_chainman.m_bench_chainstate}.count(), BenchPerBlock(m_chainman.m_bench_chainstate, m_chainman.num_blocks_total));

    if (m_mempool) {
        // The chain activation holds the pool's (recursive) lock already; taking it here keeps this
        // step correct for any caller.
        LOCK(m_mempool->cs_pool);
        m_mempool->RemoveForConnectedBlock(blockConnecting.vtx, static_cast<unsigned int>(pindexNew->nHeight));
        // A transaction confirmed in the new branch must not be offered to the pool again after
        // the reorganisation, so it also leaves the pool of disconnected ones.
        disconnectpool.DropBlockTransactions(blockConnecting.vtx);
    }
    m_chain.RebuildToTip(pindexNew);
    // From here on the rest reads the new tip from m_chain: first the flex cap, then the download
    // status, then the log line and warnings, which depend on that status.
    UpdateFlexCapCurrent(*this);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexNew);
    if (m_mempool) RecordMempoolSample(*m_mempool);

    const SteadyClock::time_point time_6{BenchAdd(m_chainman.m_bench_postprocess, time_5, step)};
    m_chainman.m_bench_connect_block += time_6 - time_1;
    LogDebug(VLog::BENCH, "  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{step}.count(),
             BenchSeconds{m_chainman.m_bench_postprocess}.count(), BenchPerBlock(m_chainman.m_bench_postprocess, m_chainman.num_blocks_total));
    LogDebug(VLog::BENCH, "- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", BenchMs{time_6 - time_1}.count(),
             BenchSeconds{m_chainman.m_bench_connect_block}.count(),
             BenchPerBlock(m_chainman.m_bench_connect_block, m_chainman.num_blocks_total));

    // For a chainstate that is not active, this block may have been the snapshot base. The call
    // can disable this chainstate, which ActivateBestChain looks for after the step.
    if (this != &m_chainman.ActiveChainstate()) m_chainman.MaybeCompleteSnapshotValidation();
    connectTrace.BlockConnected(pindexNew, std::move(pthisBlock));
    return true;
}

bool Chainstate::DisconnectTip(BlockValidationState& state, DisconnectedBlockTransactions* disconnectpool)
{
    // Takes the tip off the chain: the block is read, undone in a scratch view and flushed into
    // the cache, its transactions go into disconnectpool, and m_chain moves to the parent. Only
    // DISCONNECT_OK is accepted, as an unclean result means that the coins do not fit the block.
    // When the block cannot be read or undone, nothing has changed yet. With a null disconnectpool
    // the transactions are not kept.
    AssertLockHeld(cs_main);
    CBlockIndex* pindexDelete{m_chain.Tip()};
    Assert(pindexDelete);
    Assert(pindexDelete->pprev);
    auto pblock = std::make_shared<CBlock>();
    if (!m_blockman.ReadBlock(*pblock, *pindexDelete)) {
        LogError("DisconnectTip(): Failed to read block\n");
        const auto [block, file] = StoredBlockNames(m_blockman, *pindexDelete);
        return state.Error(strprintf("Failed to disconnect block %s: the block cannot be read back from %s, the data there is "
                                     "damaged or missing. Please restart with -reindex to rebuild the block index from the block files.",
                                     block, file));
    }
    const SteadyClock::time_point start{SteadyClock::now()};
    {
        CCoinsViewCache view{&CoinsTip()};
        // The cache has to stand at the block that is about to be undone. The undo data of any
        // other block would restore the wrong coins.
        Assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        if (DisconnectBlock(*pblock, pindexDelete, view) != DISCONNECT_OK) {
            LogError("DisconnectTip(): DisconnectBlock %s failed\n", pindexDelete->GetBlockHash().ToString());
            const std::string block{StoredBlockNames(m_blockman, *pindexDelete).first};
            const std::string file{fs::PathToString(m_blockman.UndoFileName(FlatFilePos{pindexDelete->nFile, pindexDelete->nUndoOffset}))};
            return state.Error(strprintf("Failed to disconnect block %s: its undo data in %s is damaged or missing, or does not fit "
                                         "the chain state. Please restart with -reindex to rebuild the block index, the undo data "
                                         "and the chain state from the block files.",
                                         block, file));
        }
        const bool flushed{view.Flush()};
        Assert(flushed);
    }
    LogDebug(VLog::BENCH, "- Disconnect block: %.2fms\n", BenchMs{SteadyClock::now() - start}.count());

    // Keep what a prune lock protects reachable from the new tip.
    const int32_t max_height_first{pindexDelete->nHeight - 1};
    for (auto& [name, info] : m_blockman.m_named_prune_locks) {
        // An inactive lock (the maximum height) stays inactive.
        if (info.height_first < static_cast<uint64_t>(max_height_first) || info.height_first == std::numeric_limits<uint64_t>::max()) continue;
        // Each disconnected block moves the lock down by one, if it stood at the height of the new
        // tip or above. When block 100 is taken off, a lock at 99 goes to 98, and one at 98 stays.
        --info.height_first;
        LogDebug(VLog::PRUNE, "%s prune lock moved back to %d\n", name, info.height_first);
    }
    if (!FlushStateToDisk(state, FlushStateMode::IfNeeded)) return false;

    if (disconnectpool && m_mempool) {
        // Runs from the last transaction to the first, the reverse of the order in which the block
        // confirmed them, and before the transactions are handed to disconnectpool.
        for (auto it = pblock->vtx.rbegin(); it != pblock->vtx.rend(); ++it) {
            m_mempool->UpdateSpenderPriorities(**it, static_cast<uint32_t>(pindexDelete->nHeight), /*connected=*/false);
        }
        // What the pool drops to stay within its memory limit cannot come back; its spenders go too.
        for (const CTransactionRef& evicted : disconnectpool->AddTransactionsFromBlock(pblock->vtx)) {
            m_mempool->removeRecursive(*evicted, MemPoolRemovalReason::Reorg);
        }
    }

    m_chain.RebuildToTip(pindexDelete->pprev);
    // The same follow-up as in ConnectTip, but with the parent as the new tip. The listeners are
    // told last, when the chain and the cap already agree.
    UpdateFlexCapCurrent(*this);
    m_chainman.UpdateIBDStatus();
    UpdateTip(pindexDelete->pprev);
    if (ValidationSignals* signals{m_chainman.m_options.signals}) signals->BlockDisconnected(pblock, pindexDelete);
    if (m_mempool) RecordMempoolSample(*m_mempool);
    return true;
}

bool Chainstate::ActivateOneStep(BlockValidationState& state, CBlockIndex* pindexMostWork, const std::shared_ptr<const CBlock>& pblock,
                                 bool& fInvalidFound, ConnectTrace& connectTrace, std::string& set_aside)
{
    // Moves the chain towards the given entry: back to the fork point, then up in batches. It
    // stops as soon as the tip has more work than the old one, so that the caller can release
    // cs_main. fInvalidFound tells the caller to choose another target. False means that the
    // activation cannot go on.
    AssertLockHeld(cs_main);
    CBlockIndex* const pindexOldTip{m_chain.Tip()};
    const CBlockIndex* pindexFork{m_chain.FindForkPoint(pindexMostWork)};

    DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
    bool fBlocksDisconnected{false};
    // Nothing is disconnected when the target builds on the tip, as the fork point then is the
    // tip. This is the usual case.
    while (m_chain.Tip() && m_chain.Tip() != pindexFork) {
        if (!DisconnectTip(state, &disconnectpool)) {
            const bilingual_str failure{Untranslated(state.GetRejectReason())};
            if (fBlocksDisconnected) RestoreChainAfterFailedDisconnect(*pindexOldTip, connectTrace, disconnectpool);
            // Only removals: the mempool must not keep spends of what is no longer on the chain.
            MaybeUpdateMempoolForReorg(disconnectpool, false);
            return ReportFatalError(m_chainman.GetNotifications(), state, failure);
        }
        fBlocksDisconnected = true;
    }

    int32_t nHeight{pindexFork ? pindexFork->nHeight : -1};
    bool keep_going{true};
    while (keep_going && nHeight != pindexMostWork->nHeight) {
        // At most 32 blocks at a time, so that cs_main is released between batches.
        const int32_t nTargetHeight{std::min(nHeight + 32, pindexMostWork->nHeight)};
        // The entries are collected from the top of the batch down and connected from the back of
        // the list, so the lowest comes first. With the chain at 100 and a target at 200, the
        // first batch covers 101 to 132.
        std::vector<CBlockIndex*> vpindexToConnect;
        for (CBlockIndex* pindexIter{pindexMostWork->GetAncestor(nTargetHeight)}; pindexIter && pindexIter->nHeight != nHeight;
             pindexIter = pindexIter->pprev) {
            vpindexToConnect.push_back(pindexIter);
        }
        nHeight = nTargetHeight;

        for (auto it = vpindexToConnect.rbegin(); it != vpindexToConnect.rend(); ++it) {
            CBlockIndex* pindexConnect{*it};
            // The caller's block can only be the target itself. The blocks below it get a null
            // pointer, and ConnectTip reads them from disk.
            if (!ConnectTip(state, pindexConnect, pindexConnect == pindexMostWork ? pblock : std::shared_ptr<const CBlock>{}, connectTrace,
                            disconnectpool, set_aside)) {
                if (state.IsInvalid()) {
                    if (state.GetResult() != BlockValidationResult::BLOCK_MUTATED) InvalidChainFound(vpindexToConnect.front());
                    // A block that breaks a rule is not a failure of the activation. The state is
                    // cleared for the next candidate, after the block was marked and its branch
                    // noted.
                    state = BlockValidationState{};
                    fInvalidFound = true;
                    keep_going = false;
                    break;
                }
                if (state.IsValid()) {
                    // Set aside to be downloaded again: the best chain without it is looked for next.
                    fInvalidFound = true;
                    keep_going = false;
                    break;
                }
                // The node stops; until it does, the candidates agree with wherever the chain got to.
                if (fBlocksDisconnected) RestoreBlockIndexCandidates();
                MaybeUpdateMempoolForReorg(disconnectpool, false);
                return false;
            }
            // Done after each block: entries that were better than the old tip may be worse than
            // the new one, and the set must not keep them.
            PruneBlockIndexCandidates();
            if (!pindexOldTip || m_chain.Tip()->nChainWork > pindexOldTip->nChainWork) {
                // Better than before: release cs_main now.
                keep_going = false;
                break;
            }
        }
    }
    // The transactions of the blocks taken off are offered to the pool after the new branch
    // stands, so they are judged by the new tip. Those that the new branch confirmed have left
    // disconnectpool by then.
    if (fBlocksDisconnected) MaybeUpdateMempoolForReorg(disconnectpool, true);
    if (m_mempool) m_mempool->check(CoinsTip(), int64_t{m_chain.Height()} + 1);
    CheckForkWarningConditions();
    return true;
}

void Chainstate::RestoreChainAfterFailedDisconnect(CBlockIndex& old_tip, ConnectTrace& connectTrace,
                                                   DisconnectedBlockTransactions& disconnectpool)
{
    AssertLockHeld(cs_main);
    // The node stops after this: back where the pass began, every start meets the same
    // reorganisation and fails the same way, naming the same file, instead of at a tip that the
    // start-up checks would read the damage of first. A failed flush has already moved the coins
    // under the tip, and nothing is connected on them.
    if (CoinsTip().GetBestBlock() == Assert(m_chain.Tip())->GetBlockHash()) {
        while (m_chain.Tip() != &old_tip) {
            CBlockIndex* next{old_tip.GetAncestor(m_chain.Height() + 1)};
            if (next == nullptr || next->pprev != m_chain.Tip()) break;
            // The outcome of the reconnection goes into a state of its own. The caller reports why
            // the disconnection failed, and a second problem here must not replace that reason.
            BlockValidationState reconnect_state;
            std::string unused;
            if (!ConnectTip(reconnect_state, next, {}, connectTrace, disconnectpool, unused)) break;
        }
    }
    RestoreBlockIndexCandidates();
}

// Rebuilds the candidates after the chain went back. PruneBlockIndexCandidates may have dropped
// entries that were worse than a tip reached in between but are not worse than the lower tip left
// now. At the end the set is cut to the present tip again.
void Chainstate::RestoreBlockIndexCandidates()
{
    AssertLockHeld(cs_main);
    const CBlockIndex* tip{m_chain.Tip()};
    for (auto& [_, entry] : m_blockman.m_block_index) {
        if (entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.m_chain_tx_count != 0 && !CompareBlockIndexByWork(&entry, tip)) {
            TryAddBlockIndexCandidate(&entry);
        }
    }
    PruneBlockIndexCandidates();
}

bool Chainstate::ActivateBestChain(BlockValidationState& state, std::shared_ptr<const CBlock> pblock)
{
    // The outer loop releases cs_main after each step, so that other threads get a turn. The inner
    // one repeats until the tip is no longer worse than at the start, so nobody sees a weaker
    // chain in between. m_activation_mutex is held over both, which keeps a second activation or
    // an invalidation out. pblock only saves a read from disk. True is also returned when there
    // was nothing to do or a shutdown came.
    LOCK(m_activation_mutex);
    {
        LOCK(cs_main);
        if (m_disabled) {
            LogError("m_disabled is set - this chainstate should not be in operation. Please report this as a bug. %s\n", PACKAGE_BUGREPORT);
            return false;
        }
    }
    ValidationSignals* const signals{m_chainman.m_options.signals};
    CBlockIndex* pindexMostWork{nullptr};
    CBlockIndex* pindexNewTip{nullptr};
    bool exited_ibd{false};
    //! The last block on the way whose stored copy had to be set aside.
    std::string set_aside;
    // The node goes on, but a caller who asked the chain to move hears why it did not get there,
    // whichever pass met the block.
    const auto done{[&] {
        if (!set_aside.empty() && state.IsValid()) state.Error(set_aside);
        return true;
    }};
    do {
        // Keep validation from running far ahead of the listeners; no lock is held here.
        if (signals && signals->PendingCallbackCount() > 10) signals->SyncWithValidationInterfaceQueue();
        bool interrupted{false};
        {
            LOCK(cs_main);
            std::optional<UniqueLock<RecursiveMutex>> mempool_lock;
            // The pool's lock is held through the whole step, so that no other thread sees a pool
            // that does not fit the chain while blocks are moved.
            if (m_mempool) mempool_lock.emplace(m_mempool->cs_pool, "m_mempool->cs_pool", __FILE__, __LINE__);
            const bool was_in_ibd{m_chainman.IsInitialBlockDownload()};
            CBlockIndex* starting_tip{m_chain.Tip()};
            bool stepped{false};
            do {
                if (pindexMostWork == nullptr) pindexMostWork = FindMostWorkChain();
                if (pindexMostWork == nullptr || pindexMostWork == m_chain.Tip()) break;
                // Read before the step, because connecting the last background block disables that
                // chainstate and changes the roles. The listeners are told the role under which
                // the blocks were connected.
                const kernel::ChainstateRole role{GetRole()};
                bool fInvalidFound{false};
                std::shared_ptr<const CBlock> nullBlockPtr;
                // The caller's block stands in for the disk copy only when it is that very block.
                const bool use_block{pblock && GetBlockIdentity(*pblock) == pindexMostWork->GetBlockHash() &&
                                     HeaderMatchesEntry(*pblock, *pindexMostWork)};
                ConnectTrace connectTrace;
                const bool stepped_ok{
                    ActivateOneStep(state, pindexMostWork, use_block ? pblock : nullBlockPtr, fInvalidFound, connectTrace, set_aside)};
                // Blocks connected before a failure (or again after a failed disconnect) are on the
                // chain: the listeners hear of them either way.
                for (auto& trace : connectTrace.GetBlocksConnected()) {
                    Assert(trace.pblock && trace.pindex);
                    if (signals) signals->BlockConnected(role, trace.pblock, trace.pindex);
                }
                if (!stepped_ok) return false;
                stepped = true;
                // An invalid or unreadable block was on the way. With no target set, the next
                // round asks FindMostWorkChain again, and the loop does not end before the new
                // target is reached.
                if (fInvalidFound) pindexMostWork = nullptr;
                pindexNewTip = m_chain.Tip();
                if (m_disabled) break;
            } while (!m_chain.Tip() || (starting_tip && CompareBlockIndexByWork(m_chain.Tip(), starting_tip)));
            if (!stepped) return done();

            // Compares the tip at the start of this step with the chain as it is now. A fork point
            // that equals the new tip means that nothing was connected above it, and the listeners
            // then get no update.
            const CBlockIndex* pindexFork{m_chain.FindForkPoint(starting_tip)};
            const bool still_in_ibd{m_chainman.IsInitialBlockDownload()};
            if (was_in_ibd && !still_in_ibd) exited_ibd = true;
            if (this == &m_chainman.ActiveChainstate() && pindexFork != pindexNewTip) {
                if (signals) signals->UpdatedBlockTip(pindexNewTip, pindexFork, still_in_ibd);
                const auto result{m_chainman.GetNotifications().blockTip(
                    GetSynchronizationState(still_in_ibd, m_blockman.m_files_indexed.load()), *pindexNewTip)};
                if (std::holds_alternative<kernel::Interrupted>(result)) interrupted = true;
            }
            mempool_lock.reset();
            if (!interrupted && signals && this == &m_chainman.ActiveChainstate()) {
                signals->ActiveTipChange(*Assert(pindexNewTip), m_chainman.IsInitialBlockDownload());
            }
        }
        if (interrupted) break;
        if (exited_ibd) {
            LOCK(cs_main);
            // At the end of initial download the larger share of the cache moves from the snapshot
            // chainstate to the background one, when both exist.
            m_chainman.MaybeRebalanceCaches();
        }
        if (!FlushStateToDisk(state, FlushStateMode::Periodic)) return false;
        if (WITH_LOCK(cs_main, return m_disabled)) {
            // The background chainstate reached the snapshot base. The callback runs without
            // cs_main: it waits for the validation queue, whose listeners take cs_main, and
            // restarts the indexes, whose threads take it too.
            if (m_chainman.m_snapshot_done_callback) m_chainman.m_snapshot_done_callback();
            break;
        }
        // A shutdown ends the loop between two steps, when the chain, the coins and the pool
        // agree. The target may not have been reached by then.
        if (m_chainman.m_interrupt) break;
    } while (pindexNewTip != pindexMostWork);
    m_chainman.CheckBlockIndex();
    return done();
}

// ---------------------------------------------------------------------------------------------
// Header and block acceptance

bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** ppindex,
                                          bool min_pow_checked, bool check_pow)
{
    AssertLockHeld(cs_main);
    // A known hash is answered from the index first, then the header is checked by itself, then
    // against its parent. The genesis block has no parent and passes over all of that.
    // min_pow_checked is tested last, so a faulty header gets its own reason first. False there
    // means that the caller has not shown the header's chain to have enough work to be worth a
    // place in the index.
    const uint256 hash{GetBlockIdentity(block)};
    if (hash != GetConsensus().hashGenesisBlock) {
        if (CBlockIndex* known{m_blockman.LookupBlockIndex(hash)}) {
            if (ppindex) *ppindex = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogDebug(VLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader", hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_CACHED_INVALID, "duplicate-invalid");
            }
            return true;
        }
        if (!CheckBlockHeader(block, state, GetConsensus(), check_pow, &m_blockman.WorkMemo())) {
            LogDebug(VLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader", hash.ToString(), state.ToString());
            return false;
        }
        CBlockIndex* pindexPrev{m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        if (!pindexPrev) {
            LogDebug(VLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_MISSING_PREV, "prev-blk-not-found");
        }
        if (pindexPrev->nStatus & BLOCK_FAILED_MASK) {
            LogDebug(VLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, m_blockman, *this, pindexPrev)) {
            LogDebug(VLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", "AcceptBlockHeader", hash.ToString(),
                     state.ToString());
            return false;
        }
        // A parent whose scripts were not checked may lie above a failed block without carrying a
        // mark. The set of failed blocks is searched for one below it, and the entries in between
        // are marked on the way. The next header on the same branch then already stops at the
        // cheaper test of its parent's status.
        if (!pindexPrev->IsValid(BLOCK_VALID_SCRIPTS)) {
            for (CBlockIndex* failed : m_failed_block_set) {
                if (pindexPrev->GetAncestor(failed->nHeight) != failed) continue;
                Assert(failed->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* walk{pindexPrev}; walk != failed; walk = walk->pprev) {
                    walk->nStatus |= BLOCK_FAILED_CHILD;
                    m_blockman.m_dirty_index_entries.insert(walk);
                }
                LogDebug(VLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_INVALID_PREV, "bad-prevblk");
            }
        }
    }
    if (!min_pow_checked) {
        LogDebug(VLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n", "AcceptBlockHeader",
                 hash.ToString());
        return state.Invalid(BlockValidationResult::BLOCK_HEADER_LOW_WORK, "too-little-chainwork");
    }
    CBlockIndex* pindex{m_blockman.AddToBlockIndex(block, m_best_header)};
    if (ppindex) *ppindex = pindex;
    const std::string line{strprintf("Saw new header hash=%s height=%d", hash.ToString(), pindex->nHeight)};
    if (IsInitialBlockDownload()) {
        LogDebug(VLog::VALIDATION, "%s\n", line);
    } else {
        LogInfo("%s\n", line);
    }
    return true;
}

bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state,
                                               const CBlockIndex** ppindex, bool check_pow)
{
    {
        // The headers are taken in order, and the first one refused ends the call; those before it
        // stay accepted. cs_main is held for the whole list and released before the announcement
        // below. *ppindex ends up at the last header that was accepted.
        LOCK(cs_main);
        for (const CBlockHeader& header : headers) {
            CBlockIndex* pindex{nullptr};
            const bool accepted{AcceptBlockHeader(header, state, &pindex, min_pow_checked, check_pow)};
            CheckBlockIndex();
            if (!accepted) return false;
            if (ppindex) *ppindex = pindex;
        }
    }
    if (AnnounceHeaderTip() && IsInitialBlockDownload() && ppindex && *ppindex) {
        const CBlockIndex& last{**ppindex};
        const int64_t spacing_ns{static_cast<int64_t>(GetConsensus().nTargetSpacing) * 1'000'000'000};
        int64_t blocks_left{(GetTime<std::chrono::nanoseconds>().count() - last.GetBlockTime() * 1'000'000'000) / spacing_ns};
        blocks_left = std::max<int64_t>(0, blocks_left);
        // Example: a header 6,000,000 seconds old with a spacing of 600 seconds has 10,000 blocks
        // left. At height 90,000 that gives 90,000 * 1,000 / 100,000 = 900 per mille, printed as
        // 90.0%.
        const int64_t per_mille{last.nHeight == 0 ? 0 : int64_t{last.nHeight} * 1000 / (last.nHeight + blocks_left)};
        LogInfo("Synchronizing blockheaders, height: %d (~%d.%d%%)\n", last.nHeight, per_mille / 10, per_mille % 10);
    }
    return true;
}

namespace {
uint64_t PreviousChainTxSum(const CBlockIndex& entry)
{
    return entry.pprev ? entry.pprev->m_chain_tx_count + entry.nTx : entry.nTx;
}
void WarnUnexpectedChainTxCount(const CBlockIndex& entry, uint64_t expected)
{
    LogWarning("Internal bug detected: block %d has unexpected m_chain_tx_count %i that should be %i (%s %s). Please report this issue here: %s\n",
               entry.nHeight, entry.m_chain_tx_count, expected, CLIENT_NAME, FormatFullVersion(), PACKAGE_BUGREPORT);
}
} // namespace

void ChainstateManager::ReceivedBlockTransactions(const CBlock& block, CBlockIndex* pindexNew, const FlatFilePos& pos)
{
    // Records where the block lies and passes on what its arrival completes. When the parent's
    // count is known, this entry gets its own count, a sequence id and a place among the
    // candidates, and so do the stored blocks that waited above it. With 102 and 103 stored and
    // 101 missing, the arrival of 101 links all three. With the parent's count unknown, the entry
    // joins those that wait.
    AssertLockHeld(cs_main);
    pindexNew->nTx = static_cast<uint32_t>(block.vtx.size());
    const CBlockIndex* base{GetSnapshotBaseBlock()};
    if (pindexNew->m_chain_tx_count != 0 && pindexNew->m_chain_tx_count != PreviousChainTxSum(*pindexNew) && pindexNew != base) {
        WarnUnexpectedChainTxCount(*pindexNew, PreviousChainTxSum(*pindexNew));
        pindexNew->m_chain_tx_count = 0;
    }
    pindexNew->nFile = pos.nFile;
    pindexNew->nDataOffset = pos.nPos;
    pindexNew->nUndoOffset = 0;
    // The undo mark is cleared together with the offset, as undo data found earlier belonged to
    // another stored copy of the block.
    pindexNew->nStatus = (pindexNew->nStatus & ~static_cast<uint32_t>(BLOCK_HAVE_UNDO)) | BLOCK_HAVE_DATA;
    if (pindexNew->nHeight >= GetConsensus().nSegwitHeight) pindexNew->nStatus |= BLOCK_OPT_WITNESS;
    pindexNew->RaiseValidity(BLOCK_VALID_TRANSACTIONS);
    m_blockman.m_dirty_index_entries.insert(pindexNew);

    if (pindexNew->pprev == nullptr || pindexNew->pprev->m_chain_tx_count != 0) {
        // A queue takes the waiting descendants level by level, so a parent has its count before
        // its children add to it.
        std::deque<CBlockIndex*> queue{pindexNew};
        while (!queue.empty()) {
            CBlockIndex* pindex{queue.front()};
            queue.pop_front();
            const uint64_t sum{PreviousChainTxSum(*pindex)};
            if (pindex->m_chain_tx_count != 0 && pindex->m_chain_tx_count != sum) WarnUnexpectedChainTxCount(*pindex, sum);
            pindex->m_chain_tx_count = sum;
            // Later arrivals get higher ids, and the id decides between entries of equal work.
            // LoadChainTip uses 0 for the loaded chain and PreciousBlock uses negative values,
            // both of which come before the ids given here.
            pindex->nSequenceId = m_sequence_counter++;
            for (Chainstate* chainstate : GetAll()) chainstate->TryAddBlockIndexCandidate(pindex);
            auto [it, end] = m_blockman.UnlinkedBlocksEqualRange(pindex);
            while (it != end) {
                queue.push_back(it->second);
                it = m_blockman.m_unlinked_blocks.erase(it);
            }
        }
    } else if (pindexNew->pprev->IsValid(BLOCK_VALID_TREE)) {
        m_blockman.AddUnlinkedBlock(pindexNew);
    }
}

bool ChainstateManager::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockValidationState& state, CBlockIndex** ppindex,
                                    bool fRequested, const FlatFilePos* dbp, bool* fNewBlock, bool min_pow_checked)
{
    // Takes a block in: header, a decision about blocks nobody asked for, checks, storage, and the
    // linking by ReceivedBlockTransactions. True does not say that the block was stored; a known
    // or unwanted one returns true as well, with fNewBlock left false. A non-null dbp says that
    // the block already lies in a block file at that place and only has to be recorded. The chain
    // is not moved here.
    AssertLockHeld(cs_main);
    const CBlock& block{*pblock};
    if (fNewBlock) *fNewBlock = false;
    CBlockIndex* pindexDummy{nullptr};
    CBlockIndex*& pindex{ppindex ? *ppindex : pindexDummy};
    const bool accepted_header{AcceptBlockHeader(block, state, &pindex, min_pow_checked, /*check_pow=*/true)};
    CheckBlockIndex();
    if (!accepted_header) return false;

    // The identity of a sha256d header covers only its first 80 bytes: a copy that differs in the
    // rest must not be stored, connected or marked invalid under the honest block's entry.
    if (!HeaderMatchesEntry(block, *pindex)) {
        return state.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-header-mutated",
                             "header differs from the known header with the same identity");
    }

    const bool fAlreadyHave{(pindex->nStatus & BLOCK_HAVE_DATA) != 0};
    const CBlockIndex* tip{ActiveTip()};
    const bool fHasMoreOrSameWork{tip == nullptr || pindex->nChainWork >= tip->nChainWork};
    const bool fTooFarAhead{pindex->nHeight > ActiveHeight() + MIN_BLOCKS_TO_KEEP};
    if (fAlreadyHave) return true;
    // A block that was not requested is kept only if it is likely to be needed: not far above the
    // tip, not had before, with at least the tip's work and the minimum chain work. nTx stays set
    // after pruning, so a pruned block does not come back this way. This bounds the disk space
    // that such blocks take.
    if (!fRequested) {
        if (fTooFarAhead) return true;
        if (pindex->nTx != 0) return true;
        if (!fHasMoreOrSameWork) return true;
        if (pindex->nChainWork < MinimumChainWork()) return true;
    }

    if (!CheckBlock(block, state, GetConsensus(), /*check_pow=*/true, /*check_merkle_root=*/true, &m_blockman.WorkMemo()) ||
        !ContextualCheckBlock(block, state, *this, pindex->pprev)) {
        // A mutated copy leaves the entry unmarked, so the right copy can still be accepted. Other
        // rule violations belong to the block itself and are remembered, and the header's
        // descendants are refused from then on.
        if (state.IsInvalid() && state.GetResult() != BlockValidationResult::BLOCK_MUTATED) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            m_blockman.m_dirty_index_entries.insert(pindex);
        }
        LogError("%s: %s\n", "AcceptBlock", state.ToString());
        return false;
    }

    // Sent before the block is stored or connected. It has passed the checks made so far and
    // builds directly on the tip, so a listener can pass it on early.
    if (!IsInitialBlockDownload() && tip != nullptr && pindex->pprev == tip && m_options.signals) {
        m_options.signals->NewPoWValidBlock(pindex, pblock);
    }
    if (fNewBlock) *fNewBlock = true;
    try {
        FlatFilePos blockPos{};
        if (dbp) {
            blockPos = *dbp;
            m_blockman.UpdateBlockInfo(block, static_cast<unsigned int>(pindex->nHeight), blockPos);
        } else {
            blockPos = m_blockman.WriteBlock(block, pindex->nHeight);
            if (blockPos.IsNull()) {
                // An error state and not an invalid one: the disk is at fault, and the block stays
                // acceptable.
                state.Error(strprintf("%s: Failed to find position to write new block to disk", "AcceptBlock"));
                return false;
            }
        }
        // The stored block's checked count is the entry's from now on.
        if (pindex->nTxCount != block.nTxCount) pindex->nTxCount = block.nTxCount;
        ReceivedBlockTransactions(block, pindex, blockPos);
    } catch (const std::runtime_error& e) {
        return ReportFatalError(GetNotifications(), state, FormatBilingual(_("System error while saving block to disk: %s"), e.what()));
    }
    // Mode None writes only when pruning is pending, so this gives pruning its turn after new data
    // was written without a write for every block.
    ActiveChainstate().FlushStateToDisk(state, FlushStateMode::None);
    CheckBlockIndex();
    return true;
}

bool ChainstateManager::ProcessNewBlock(const std::shared_ptr<const CBlock>& block, bool force_processing, bool min_pow_checked,
                                        bool* new_block)
{
    // Checks, stores and connects a complete block. CheckBlock runs before AcceptBlock, so that a
    // block with a bad body does not get its header into the index; its marks on the block object
    // make the second run cheap. Then the active chainstate and, when there is one, the background
    // chainstate look for a better chain. True also covers a valid block that did not become the
    // tip.
    if (new_block) *new_block = false;
    {
        BlockValidationState state;
        LOCK(cs_main);
        bool ret{CheckBlock(*block, state, GetConsensus(), /*check_pow=*/true, /*check_merkle_root=*/true, &m_blockman.WorkMemo())};
        if (ret) ret = AcceptBlock(block, state, nullptr, force_processing, nullptr, new_block, min_pow_checked);
        if (!ret) {
            // The listeners learn of a refusal here. For an accepted block they hear the verdict
            // from ConnectTip, when it is connected.
            if (m_options.signals) m_options.signals->BlockChecked(*block, state);
            LogError("%s: AcceptBlock FAILED (%s)\n", "ProcessNewBlock", state.ToString());
            return false;
        }
    }
    AnnounceHeaderTip();

    BlockValidationState state;
    if (!ActiveChainstate().ActivateBestChain(state, block)) {
        LogError("%s: ActivateBestChain failed (%s)\n", "ProcessNewBlock", state.ToString());
        return false;
    }
    Chainstate* background{nullptr};
    {
        LOCK(cs_main);
        if (IsUsable(m_snapshot_chainstate.get()) && IsUsable(m_ibd_chainstate.get())) background = m_ibd_chainstate.get();
    }
    if (background) {
        BlockValidationState bg_state;
        if (!background->ActivateBestChain(bg_state, block)) {
            LogError("%s: [background] ActivateBestChain failed (%s)\n", "ProcessNewBlock", bg_state.ToString());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The mempool after a reorganisation

void Chainstate::MaybeUpdateMempoolForReorg(DisconnectedBlockTransactions& disconnectpool, bool add_to_mempool)
{
    // Brings the pool in line with the chain after blocks were taken off. The returned
    // transactions are accepted anew or removed with their descendants, then the whole pool is
    // searched for entries that the new tip no longer allows, and at last the size limit is
    // applied. With add_to_mempool false nothing is offered, and the first step only removes.
    AssertLockHeld(cs_main);
    if (!m_mempool) return;
    LOCK(m_mempool->cs_pool);

    // Oldest confirmed first, so that a parent is offered before the transactions spending it.
    const std::list<CTransactionRef> returned{disconnectpool.TakeAll()};
    std::vector<Txid> readded;
    for (auto it = returned.rbegin(); it != returned.rend(); ++it) {
        const CTransaction& tx{**it};
        if (!add_to_mempool || tx.IsCoinBase()) {
            // Transactions that spend the outputs of this one may be in the pool. With this one
            // neither on the chain nor in the pool, their inputs are gone, so they have to leave
            // with it.
            m_mempool->removeRecursive(tx, MemPoolRemovalReason::Reorg);
            continue;
        }
        const MempoolAcceptResult result{
            AcceptToMemoryPool(*this, *it, GetTime(), ReorgReadmissionIgnoreRejects(), /*test_accept=*/false)};
        if (result.m_result_type == MempoolAcceptResult::ResultType::REJECTED) {
            m_mempool->removeRecursive(tx, MemPoolRemovalReason::Reorg);
        } else if (m_mempool->exists(GenTxid::Txid(tx.GetHash()))) {
            readded.push_back(tx.GetHash());
        }
    }
    // A transaction entering the pool normally has no children there. These may have some, because
    // transactions spending them came in while they were confirmed, and the links and totals are
    // completed here for all of them at once.
    m_mempool->UpdateTransactionsFromBlock(readded);

    CBlockIndex* tip{Assert(m_chain.Tip())};
    CCoinsViewCache& coins_tip{CoinsTip()};
    // True marks an entry for removal. Being final and having its sequence locks satisfied are
    // tested for every entry. The look at the coins is limited to entries known to spend a
    // coinbase.
    const auto filter_final_and_mature = [&](CTxMemPool::txiter it) EXCLUSIVE_LOCKS_REQUIRED(m_mempool->cs_pool, ::cs_main) {
        const CTransaction& tx{it->GetTx()};
        if (!IsFinalForNextBlock(tip, tx)) return true;
        const LockPoints& lp{it->GetLockPoints()};
        // Stored lock points hold as long as the block they were computed from is on the chain.
        // Comparing them with the tip is then enough, and no input has to be looked up.
        if (TestLockPointValidity(m_chain, lp)) {
            if (!CheckSequenceLocksAtTip(tip, lp)) return true;
        } else {
            // The block the lock points named left the chain: recompute them over the pool's outputs.
            const CCoinsViewMemPool view_mempool{&coins_tip, *m_mempool};
            const std::optional<LockPoints> new_lp{CalculateLockPointsAtTip(tip, view_mempool, tx)};
            if (!new_lp || !CheckSequenceLocksAtTip(tip, *new_lp)) return true;
            it->UpdateLockPoints(*new_lp);
        }
        if (it->GetSpendsCoinbase()) {
            for (const CTxIn& txin : tx.vin) {
                if (m_mempool->exists(GenTxid::Txid(txin.prevout.hash))) continue;
                const Coin& coin{coins_tip.LookupCoin(txin.prevout)};
                Assert(!coin.IsSpent());
                // The next block must be at least COINBASE_MATURITY above the coinbase. With a
                // maturity of 100, a tip at 998 and a coinbase at 900 the distance is 999 - 900 =
                // 99, and the entry goes.
                if (coin.IsCoinBase() && int64_t{tip->nHeight} + 1 - coin.nHeight < COINBASE_MATURITY) return true;
            }
        }
        return false;
    };
    m_mempool->removeForReorg(m_chain, filter_final_and_mature);
    // Comes last, as the readmission above ignored both the fee minimum and a full pool. The pool
    // may hold more than its limit until here.
    LimitMempoolSize(*m_mempool, CoinsTip());
}

// ---------------------------------------------------------------------------------------------
// Invalidation and precious blocks

bool Chainstate::InvalidateBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    // Marks a block invalid and takes the chain back below it, one block for each time cs_main is
    // held, so that others can work in between. The marks are set after each block, so an early
    // end leaves index and chain in agreement. No other branch is connected here; callers activate
    // the best chain afterwards. False stands for the genesis block, a failed disconnection, or a
    // block that was connected again meanwhile.
    AssertLockNotHeld(m_activation_mutex);
    AssertLockNotHeld(::cs_main);
    Assert(pindex);
    if (pindex->nHeight == 0) return false;

    // Follows the walk downwards and ends at the lowest block that was taken off. When the block
    // is not on the chain, it stays the block the caller named.
    CBlockIndex* to_mark_failed{pindex};
    bool pindex_was_in_chain{false};
    bool disconnect_failed{false};
    int disconnected{0};

    LOCK(m_activation_mutex);

    // Entries that may become candidates again as the chain shrinks below them, by chain work.
    std::multimap<const arith_uint256, CBlockIndex*> highpow_outofchain_headers;
    {
        LOCK(cs_main);
        // Collected once before the loop, as a search of the whole index for every block taken off
        // would be slow. Sorted by work, the entries that the lower tip makes eligible can be
        // found directly.
        for (auto& [_, entry] : m_blockman.m_block_index) {
            if (!m_chain.Includes(&entry) && !CompareBlockIndexByWork(&entry, pindex->pprev) && !(entry.nStatus & BLOCK_FAILED_MASK) &&
                entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.m_chain_tx_count != 0) {
                highpow_outofchain_headers.emplace(entry.nChainWork, &entry);
            }
        }
    }

    ValidationSignals* const signals{m_chainman.m_options.signals};
    while (true) {
        if (m_chainman.m_interrupt) break;
        // As in activation: never wait for the listeners while holding a lock.
        if (signals && signals->PendingCallbackCount() > 10) signals->SyncWithValidationInterfaceQueue();

        LOCK(cs_main);
        std::optional<UniqueLock<RecursiveMutex>> mempool_lock;
        if (m_mempool) mempool_lock.emplace(m_mempool->cs_pool, "m_mempool->cs_pool", __FILE__, __LINE__);
        if (!m_chain.Includes(pindex)) break;
        pindex_was_in_chain = true;
        CBlockIndex* invalid_walk_tip{m_chain.Tip()};

        DisconnectedBlockTransactions disconnectpool{MAX_DISCONNECTED_TX_POOL_BYTES};
        const bool ret{DisconnectTip(state, &disconnectpool)};
        ++disconnected;
        // Only the first ten disconnected blocks give their transactions back: a deep invalidation
        // would otherwise flood the pool with transactions that may never confirm.
        MaybeUpdateMempoolForReorg(disconnectpool, ret && disconnected <= 10);
        if (!ret) {
            // The state says why. What was disconnected so far stays so, marked as below, so that the
            // index and the candidates agree with the chain that is left.
            disconnect_failed = true;
            break;
        }
        Assert(invalid_walk_tip->pprev == m_chain.Tip());

        // Each block taken off is marked at once, and the round after it turns the mark of the
        // block above into the one for children. Taking 102, 101 and 100 off, 102 is first invalid
        // itself, then a child once 101 is invalid, and at the end only 100 keeps
        // BLOCK_FAILED_VALID.
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        // The parent is the tip now, and the set of candidates must not be without the tip.
        // PruneBlockIndexCandidates asserts that.
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        if (to_mark_failed->pprev == invalid_walk_tip && (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            // Only the lowest disconnected block keeps the invalid bit.
            to_mark_failed->nStatus = (to_mark_failed->nStatus & ~static_cast<uint32_t>(BLOCK_FAILED_VALID)) | BLOCK_FAILED_CHILD;
            m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        }

        // Entries with at least the new tip's work are candidates again.
        auto candidate_it{highpow_outofchain_headers.lower_bound(invalid_walk_tip->pprev->nChainWork)};
        while (candidate_it != highpow_outofchain_headers.end()) {
            CBlockIndex* candidate{candidate_it->second};
            // The tie-breaks of the comparison count as well, so of the entries with exactly the
            // new tip's work only those not ranked below it come back.
            if (!CompareBlockIndexByWork(candidate, invalid_walk_tip->pprev)) {
                setBlockIndexCandidates.insert(candidate);
                candidate_it = highpow_outofchain_headers.erase(candidate_it);
            } else {
                ++candidate_it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    {
        LOCK(cs_main);
        // Something connected the block again meanwhile.
        if (m_chain.Includes(to_mark_failed)) return false;

        // Needed in its own right for a block that was never on the chain: the loop above did
        // nothing for it, and this is where it gets its mark.
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        m_blockman.m_dirty_index_entries.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        m_chainman.m_failed_block_set.insert(to_mark_failed);

        // Blocks that arrived during the loop may be candidates now.
        for (auto& [_, entry] : m_blockman.m_block_index) {
            if (!(entry.nStatus & BLOCK_FAILED_MASK) && entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.m_chain_tx_count != 0 &&
                !CompareBlockIndexByWork(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        // After the marks are final, the blocks above the lowest failed one are marked too, and
        // the best header is chosen again if it was on this branch.
        InvalidChainFound(to_mark_failed);
    }

    m_chainman.CheckBlockIndex();

    if (pindex_was_in_chain) {
        LOCK(cs_main);
        // The caller activates the best chain next; until then the tip is the failed block's parent.
        (void)m_chainman.GetNotifications().blockTip(
            GetSynchronizationState(m_chainman.IsInitialBlockDownload(), m_blockman.m_files_indexed.load()), *to_mark_failed->pprev);
        if (signals) signals->ActiveTipChange(*Assert(m_chain.Tip()), m_chainman.IsInitialBlockDownload());
    }
    return !disconnect_failed;
}

void Chainstate::ClearBlockFailureFlags(CBlockIndex* pindex)
{
    // Clears the failure marks of a block, of its descendants and of its ancestors. The ancestors
    // have to be included, as a block cannot be acceptable above one that is still marked. The
    // descendants go through ClearEntryFailure, which also makes them candidates where they have
    // earned it.
    AssertLockHeld(cs_main);
    const int nHeight{pindex->nHeight};
    const CBlockIndex* tip{m_chain.Tip()};
    for (auto& [_, entry] : m_blockman.m_block_index) {
        if (entry.IsValid() || entry.GetAncestor(nHeight) != pindex) continue;
        ClearEntryFailure(entry, tip);
    }
    for (CBlockIndex* walk{pindex}; walk != nullptr; walk = walk->pprev) {
        if (walk->nStatus & BLOCK_FAILED_MASK) {
            walk->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_MASK);
            m_blockman.m_dirty_index_entries.insert(walk);
            m_chainman.m_failed_block_set.erase(walk);
        }
    }
}

// Takes back for one entry what MarkBlockFailed and the marking of children did. The status has to
// be cleared first, as IsValid answers false for a marked entry. Only an entry better than the tip
// joins the candidates. The best invalid block becomes unknown when it was this one, and the next
// invalid block found sets it again.
void Chainstate::ClearEntryFailure(CBlockIndex& entry, const CBlockIndex* tip)
{
    AssertLockHeld(cs_main);
    entry.nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_MASK);
    m_blockman.m_dirty_index_entries.insert(&entry);
    if (entry.IsValid() && entry.m_chain_tx_count != 0 && tip != nullptr && CompareBlockIndexByWork(tip, &entry)) {
        setBlockIndexCandidates.insert(&entry);
    }
    if (&entry == m_chainman.m_best_invalid_block) m_chainman.m_best_invalid_block = nullptr;
    m_chainman.m_failed_block_set.erase(&entry);
}

// Makes a block win against others of equal work. It gets the id -1, and the next block treated
// this way -2, so the latest request comes first. A block with less work than the tip changes
// nothing and counts as success. The choice does not stand against a chain with more work.
bool Chainstate::PreciousBlock(BlockValidationState& state, CBlockIndex* pindex)
{
    AssertLockNotHeld(m_activation_mutex);
    AssertLockNotHeld(::cs_main);
    {
        LOCK(cs_main);
        const CBlockIndex* tip{Assert(m_chain.Tip())};
        if (pindex->nChainWork < tip->nChainWork) return true;
        if (tip->nChainWork > m_chainman.m_last_precious_work) {
            // The chain grew since the last call: start the counter again.
            m_chainman.m_reverse_sequence_counter = -1;
        }
        m_chainman.m_last_precious_work = tip->nChainWork;
        // Taken out before its sort key changes, put back after.
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_chainman.m_reverse_sequence_counter;
        // The counter stops at the smallest 32-bit number instead of wrapping to a positive id,
        // which would lose against ordinary blocks.
        if (m_chainman.m_reverse_sequence_counter > std::numeric_limits<int32_t>::min()) --m_chainman.m_reverse_sequence_counter;
        if (pindex->IsValid() && pindex->m_chain_tx_count != 0) {
            setBlockIndexCandidates.insert(pindex);
            PruneBlockIndexCandidates();
        }
    }
    return ActivateBestChain(state, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Header pre-synchronisation reports and the coinbase witness commitment

namespace {
/** How far (per mille) a header at this height and time lies on the way to now. */
int64_t HeaderSyncPerMille(int64_t height, int64_t block_time, int64_t target_spacing)
{
    // Height 0 is answered early, since with no blocks left either the division below would be by
    // zero. A time ahead of the clock counts as no blocks left.
    if (height <= 0) return 0;
    const int64_t spacing_ns{target_spacing * 1'000'000'000};
    const int64_t blocks_left{std::max<int64_t>(0, (GetTime<std::chrono::nanoseconds>().count() - block_time * 1'000'000'000) / spacing_ns)};
    return height * 1000 / (height + blocks_left);
}

} // namespace

std::optional<size_t> WitnessCommitmentIndex(const CBlock& block)
{
    // Goes through all outputs and keeps the last match, so a later commitment replaces an earlier
    // one. An empty result means a block without transactions or without a commitment.
    if (block.vtx.empty()) return std::nullopt;
    std::optional<size_t> commitpos;
    const std::vector<CTxOut>& outputs{block.vtx[0]->vout};
    for (size_t o = 0; o < outputs.size(); ++o) {
        const CScript& script{outputs[o].scriptPubKey};
        if (script.size() >= MIN_WITNESS_COMMITMENT_SIZE &&
            std::equal(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end(), script.begin())) {
            commitpos = o;
        }
    }
    return commitpos;
}

void ChainstateManager::ReportHeadersPresync(const arith_uint256& /*work*/, int64_t height, int64_t timestamp)
{
    // Tells the user how far the first, unstored pass over the headers has come. cs_main is
    // released before the notification goes out. Reports stop for good once a stored header chain
    // has the minimum work.
    AssertLockNotHeld(::cs_main);
    {
        LOCK(cs_main);
        // Once the real chain has the minimum work, pre-synchronisation is of no interest to the user.
        if (m_best_header == nullptr || m_best_header->nChainWork >= GetConsensus().nMinimumChainWork) return;
        const auto now{MockSteadyClock::now()};
        // Reports come at least 250 milliseconds apart, so at most four in a second; calls in
        // between return without a trace.
        if (now < m_last_presync_report + std::chrono::milliseconds{250}) return;
        m_last_presync_report = now;
    }
    const bool initial_download{IsInitialBlockDownload()};
    GetNotifications().headerTip(GetSynchronizationState(initial_download, m_blockman.m_files_indexed.load()), height, timestamp,
                                 /*presync=*/true);
    if (initial_download) {
        const int64_t per_mille{HeaderSyncPerMille(height, timestamp, GetConsensus().nTargetSpacing)};
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%d.%d%%)\n", height, per_mille / 10, per_mille % 10);
    }
}

void ChainstateManager::AddWitnessNonceToCoinbase(CBlock& block, const CBlockIndex* pindexPrev) const
{
    // Gives the coinbase its one witness item of 32 zero bytes, the value CheckWitnessMalleation
    // expects. Nothing happens without a commitment, below the witness height, or when the
    // coinbase has a witness already. Transactions cannot be changed in place, so a copy replaces
    // the old one; its id stays the same, as the witness is not part of it.
    const std::optional<size_t> commitpos{WitnessCommitmentIndex(block)};
    if (!commitpos) return;
    const int32_t height{pindexPrev == nullptr ? 0 : pindexPrev->nHeight + 1};
    if (height < GetConsensus().nSegwitHeight) return;
    if (block.vtx[0]->HasWitness()) return;
    CMutableTransaction coinbase{*block.vtx[0]};
    if (coinbase.vin.empty()) return;
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

std::vector<unsigned char> ChainstateManager::BuildCoinbaseWitnessCommitment(CBlock& block, const CBlockIndex* pindexPrev) const
{
    // Adds the commitment output to a new block: 6 header bytes and the double hash of the witness
    // root and 32 zero bytes, 38 bytes together. The returned script is empty when the block has a
    // commitment already or no transactions. The new output changes the coinbase's id, so the
    // merkle root of the block has to be computed after this call.
    std::vector<unsigned char> commitment;
    if (!block.vtx.empty() && !WitnessCommitmentIndex(block)) {
        // The coinbase's own leaf counts as zero in the witness root, so adding the output to it
        // does not change what it commits to.
        const uint256 root{WitnessMerkleRootOfBlock(block)};
        const std::vector<unsigned char> nonce(32, 0);
        const uint256 hash{Hash(root, nonce)};
        commitment.assign(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end());
        commitment.insert(commitment.end(), hash.begin(), hash.end());
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout.emplace_back(0, CScript(commitment.begin(), commitment.end()));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    AddWitnessNonceToCoinbase(block, pindexPrev);
    return commitment;
}

// Mempool acceptance of single transactions.

const ignore_rejects_type& ReorgReadmissionIgnoreRejects()
{
    // A disconnected block's transactions were valid a moment ago: fees and pool fullness must not
    // keep them out, and their pool position is as old as can be.
    static const ignore_rejects_type reasons{"mempool min fee not met", "min relay fee not met", "mempool full",
                                             "zero mempool entry sequence", "truc"};
    return reasons;
}

bool MarkInvalidUnlessIgnored(TxValidationResult code, const std::string& reason, const std::string& debug,
                              const ignore_rejects_type& ignore_rejects, TxValidationState& state)
{
    // True means that the rejection stands and the caller has to return. An ignored reason leaves
    // the state untouched, and the caller goes on with the next check. The reason is compared as a
    // whole string, so the names used at the call sites are what users can put on the list.
    if (ignore_rejects.count(reason) != 0) return false;
    state.Invalid(code, reason, debug);
    return true;
}

int64_t GetAccurateTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags)
{
    // Counts what the inputs bring: operations in the input scripts and P2SH scripts, times
    // WITNESS_SCALE_FACTOR, plus the witness operations at face value. The scripts of this
    // transaction's own outputs are not counted. Every input's coin has to be in the view.
    if (tx.IsCoinBase()) return 0;
    int64_t count{0};
    for (const CTxIn& txin : tx.vin) count += txin.scriptSig.CountSigOps(/*accurate=*/false);
    if (flags & SCRIPT_VERIFY_P2SH) count += GetP2SHSigOpCount(tx, view);
    int64_t cost{count * WITNESS_SCALE_FACTOR};
    if (flags & SCRIPT_VERIFY_WITNESS) {
        for (const CTxIn& txin : tx.vin) {
            const Coin& coin{view.LookupCoin(txin.prevout)};
            Assert(!coin.IsSpent());
            cost += static_cast<int64_t>(CountWitnessSigOps(txin.scriptSig, coin.out.scriptPubKey, &txin.scriptWitness, flags));
        }
    }
    return cost;
}

bool TipIsRecentForFeeEstimates(Chainstate& chainstate)
{
    // Fee estimates are misled by a node that lags behind. The tip has to be less than about three
    // hours old and at most one block behind the best header; with no header known, the time alone
    // decides.
    AssertLockHeld(::cs_main);
    const CBlockIndex* tip{chainstate.m_chain.Tip()};
    if (!tip || tip->GetBlockTime() < GetTime() - 3 * 60 * 60) return false;
    const CBlockIndex* best_header{chainstate.m_chainman.m_best_header};
    return !best_header || chainstate.m_chain.Height() + 1 >= best_header->nHeight;
}

void LimitMempoolSize(CTxMemPool& pool, CCoinsViewCache& coins_cache)
{
    // Expired entries go first, which may already make enough room; trimming then removes the rest
    // down to the limit. The outputs that nobody in the pool spends any more are dropped from the
    // coins cache if unchanged, as they were loaded for those transactions.
    AssertLockHeld(::cs_main);
    LOCK(pool.cs_pool);
    const size_t expired{pool.ExpireOlderThan(GetTime<std::chrono::seconds>() - std::chrono::seconds{pool.m_opts.expiry})};
    if (expired != 0) {
        LogDebug(VLog::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    }
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToSize(pool.m_opts.max_size_bytes, &no_spends_remaining);
    for (const COutPoint& outpoint : no_spends_remaining) coins_cache.DropCleanEntry(outpoint);
}

namespace {

/** A virtual size as the 32-bit figure fee-rate arithmetic takes. */
uint32_t AcceptVsize32(int64_t vsize)
{
    // Clamped and not cut: a size of 2^32 + 5 becomes 2^32 - 1 and not 5, so an oversized figure
    // cannot turn into a small one that needs hardly any fee.
    return static_cast<uint32_t>(std::clamp<int64_t>(vsize, 0, std::numeric_limits<uint32_t>::max()));
}

/** The policy pass's flags with the policy-only checks that the ignored reasons name dropped. */
uint32_t PolicyScriptFlags(const ignore_rejects_type& ignore)
{
    // With nothing ignored the full standard set applies. The bare reason leaves only the
    // mandatory flags, and a longer one takes out the bits its own branch names. The mandatory
    // flags are added back at the end, so no ignored reason can switch off a rule that blocks have
    // to follow.
    if (ignore.empty()) return STANDARD_SCRIPT_VERIFY_FLAGS;
    if (ignore.count("non-mandatory-script-verify-flag")) return MANDATORY_SCRIPT_VERIFY_FLAGS;
    uint32_t flags{STANDARD_SCRIPT_VERIFY_FLAGS};
    const auto ignored = [&](const char* reason) { return ignore.count(std::string{"non-mandatory-script-verify-flag-"} + reason) != 0; };
    if (ignored("upgradable")) {
        flags &= ~uint32_t{0x80 | 0x100000};
    } else {
        if (ignored("upgradable-nops")) flags &= ~uint32_t{0x80};
        if (ignored("upgradable-pubkeytype")) flags &= ~uint32_t{0x100000};
    }
    if (ignored("vep62")) {
        flags &= ~uint32_t{0x8 | 0x20 | 0x40};
    } else {
        if (ignored("low_s")) flags &= ~uint32_t{0x8};
        if (ignored("minimaldata")) flags &= ~uint32_t{0x40};
        if (ignored("cleanstack")) flags &= ~uint32_t{0x100};
    }
    if (ignored("strictenc")) flags &= ~uint32_t{0x2};
    if (ignored("minimalif")) flags &= ~uint32_t{0x2000};
    if (ignored("nullfail")) flags &= ~uint32_t{0x4000};
    if (ignored("witness_pubkeytype")) flags &= ~uint32_t{0x8000};
    if (ignored("const_scriptcode")) flags &= ~uint32_t{0x10000};
    return flags | MANDATORY_SCRIPT_VERIFY_FLAGS;
}

/** a - b clamped to the signed 64-bit range. */
CAmount AcceptSaturatingSub(CAmount a, CAmount b)
{
    CAmount diff;
    // Subtracting a negative number can only overflow upwards, and subtracting a positive one only
    // downwards, so the sign of b picks the limit. The largest value minus -1 gives the largest
    // value.
    if (!__builtin_sub_overflow(a, b, &diff)) return diff;
    return b < 0 ? std::numeric_limits<CAmount>::max() : std::numeric_limits<CAmount>::min();
}

/**
 * One acceptance: the pool, a coins view that first reads through the pool and then, once the inputs
 * are loaded, through an empty view, and the state of the subpackage evaluated so far. Serves one
 * call of an entry point; staged changes not applied are discarded with it.
 */
class MemPoolAccept
{
public:
    // m_view starts on the empty m_dummy, so a lookup made before PreChecks sets a real source
    // finds nothing. The pool's view reads through to the coins cache of the active chainstate.
    explicit MemPoolAccept(CTxMemPool& mempool, Chainstate& active_chainstate) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
        : m_pool(mempool), m_view(&m_dummy), m_viewmempool(&active_chainstate.CoinsTip(), m_pool),
          m_active_chainstate(active_chainstate)
    {
    }

    /** What the entry point asks of this acceptance. */
    struct ATMPArgs {
        // Made through the functions below, each of which sets the switches for one way in.
        // Several members are references, so the lists and parameters given to those functions
        // have to outlive the arguments.
        const CChainParams& m_chainparams;
        const int64_t m_accept_time;
        const ignore_rejects_type& m_ignore_rejects;
        //! Outpoints pulled into the coins cache, dropped again when nothing is accepted.
        std::vector<COutPoint>& m_coins_to_uncache;
        const bool m_test_accept;
        const bool m_allow_replacement;
        const bool m_allow_sibling_eviction;
        const bool m_package_submission;
        const bool m_package_feerates;
        const std::optional<CFeeRate> m_client_maxfeerate;
        const bool m_allow_carveouts;

        static ATMPArgs SingleAccept(const CChainParams& chainparams, int64_t accept_time,
                                     const ignore_rejects_type& ignore_rejects, std::vector<COutPoint>& coins_to_uncache,
                                     bool test_accept)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, test_accept,
                            /*allow_replacement=*/true, /*allow_sibling_eviction=*/true, /*package_submission=*/false,
                            /*package_feerates=*/false, /*client_maxfeerate=*/std::nullopt, /*allow_carveouts=*/true};
        }
        /** Testing a whole package: nothing replaced, nothing carved out, nothing submitted. */
        static ATMPArgs PackageTestAccept(const CChainParams& chainparams, int64_t accept_time,
                                          const ignore_rejects_type& ignore_rejects, std::vector<COutPoint>& coins_to_uncache)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, /*test_accept=*/true,
                            /*allow_replacement=*/false, /*allow_sibling_eviction=*/false, /*package_submission=*/false,
                            /*package_feerates=*/false, /*client_maxfeerate=*/std::nullopt, /*allow_carveouts=*/false};
        }
        /** Submitting a child with its parents, judged at the package fee rate. */
        static ATMPArgs PackageChildWithParents(const CChainParams& chainparams, int64_t accept_time,
                                                const ignore_rejects_type& ignore_rejects,
                                                std::vector<COutPoint>& coins_to_uncache,
                                                const std::optional<CFeeRate>& client_maxfeerate)
        {
            return ATMPArgs{chainparams, accept_time, ignore_rejects, coins_to_uncache, /*test_accept=*/false,
                            /*allow_replacement=*/true, /*allow_sibling_eviction=*/false, /*package_submission=*/true,
                            /*package_feerates=*/true, client_maxfeerate, /*allow_carveouts=*/false};
        }
        /** One transaction of a package tried alone: no waived rules and no trim until the package is done. */
        static ATMPArgs SingleInPackageAccept(const ATMPArgs& package_args)
        {
            // Static because the arguments keep a reference to the list and not a copy. It is
            // empty whatever the package's own arguments waive.
            static const ignore_rejects_type no_ignored_rejects{};
            return ATMPArgs{package_args.m_chainparams, package_args.m_accept_time, no_ignored_rejects,
                            package_args.m_coins_to_uncache, package_args.m_test_accept, /*allow_replacement=*/true,
                            /*allow_sibling_eviction=*/true, /*package_submission=*/true, /*package_feerates=*/false,
                            package_args.m_client_maxfeerate, /*allow_carveouts=*/false};
        }
    };

    /** Everything learned about one transaction on its way in. */
    struct Workspace {
        // m_ptx and m_hash refer to the caller's pointer and its transaction, so both have to stay
        // alive and in place as long as the workspace is used.
        explicit Workspace(const CTransactionRef& ptx) : m_ptx(ptx), m_hash(ptx->GetHash()) {}
        //! Pool transactions this one would replace: true for an input conflict, false for one added by
        //! output-script reuse or as a TRUC sibling. A key keeps its first mark.
        std::map<Txid, bool> m_conflicts;
        // The pool entries behind m_conflicts. The two are kept in step: a sibling to be evicted
        // is added to both, and a waived ancestor is taken out of both.
        CTxMemPool::setEntries m_iters_conflicting;
        CTxMemPool::setEntries m_ancestors;
        CTxMemPool::txiter m_tx_handle;
        bool m_sibling_eviction{false};
        int64_t m_vsize{0};
        CAmount m_base_fees{0};
        //! The staged entry's modified fee less any sub-dust penalty.
        CAmount m_modified_fees{0};
        CFeeRate m_package_feerate{0};
        const CTransactionRef& m_ptx;
        const Txid& m_hash;
        TxValidationState m_state;
        PrecomputedTransactionData m_precomputed_txdata;
    };

    MempoolAcceptResult AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Evaluates the transactions as one group, in order; submits them unless in test mode. */
    PackageMempoolAcceptResult AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** A group of two or more, or one transaction alone; call ResetSubpackageState after it. */
    PackageMempoolAcceptResult AcceptSubpackageOrSingle(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** A child with its unconfirmed parents: each transaction alone first, the rest together. */
    PackageMempoolAcceptResult AcceptPackage(const Package& package, ATMPArgs& args) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

private:
    bool PackageMempoolChecks(const ATMPArgs& args, const std::vector<CTransactionRef>& txns, std::vector<Workspace>& workspaces,
                              int64_t total_vsize, PackageValidationState& package_state)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    bool SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces, PackageValidationState& package_state,
                       std::map<Wtxid, MempoolAcceptResult>& results) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    /** Forgets one subpackage: its totals, conflicts, staged changes and the pool-derived coins it loaded. */
    void ResetSubpackageState() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    bool PreChecks(ATMPArgs& args, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    bool CheckMinFeeRates(int64_t vsize, CAmount fees, TxValidationState& state, const ignore_rejects_type& ignore)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    bool ReplacementChecks(Workspace& ws, const ignore_rejects_type& ignore) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    bool PolicyScriptChecks(const ignore_rejects_type& ignore, Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    bool ConsensusScriptChecks(Workspace& ws) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);
    void FinalizeSubpackage() EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_pool.cs_pool);

    CTxMemPool& m_pool;
    CCoinsViewCache m_view;
    // Sits between m_view and the chainstate's cache, so that a lookup finds outputs of pool
    // transactions and, in a package, those of the transactions checked before.
    CCoinsViewMemPool m_viewmempool;
    CCoinsView m_dummy;
    Chainstate& m_active_chainstate;

    /** What the transactions evaluated so far add up to. */
    struct SubPackageState {
        // These totals describe the whole subpackage, also when it consists of one transaction.
        // FinalizeSubpackage and the log lines read them.
        CAmount m_total_modified_fees{0};
        int64_t m_total_vsize{0};
        //! Set once an evaluated transaction has a conflict.
        bool m_rbf{false};
        std::list<CTransactionRef> m_replaced_transactions;
        std::unique_ptr<MempoolStagedChanges> m_changeset;
        //! Modified fees and virtual sizes of everything to be replaced.
        ReplacementTotals m_totals;
    };
    SubPackageState m_subpackage;
};

// Does all the work short of scripts and the economics of a replacement. Checks that need no coins
// come first, then pool lookups, then the inputs are loaded, then fees, limits and conflicts. On
// success the workspace holds fees, size, ancestors and conflicts, and the entry is staged but not
// yet in the pool. On false the reason is in the workspace's state, and TX_PACKAGE_RETRY marks a
// failure that a package may cure.
bool MemPoolAccept::PreChecks(ATMPArgs& args, Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    const CTransactionRef& ptx = ws.m_ptx;
    const CTransaction& tx = *ptx;
    const Txid& hash = ws.m_hash;
    const ignore_rejects_type& ignore = args.m_ignore_rejects;
    TxValidationState& state = ws.m_state;
    const kernel::MemPoolOptions& opts = m_pool.m_opts;
    const bool truc_enforced{opts.truc_policy == TrucPolicy::Enforce};

    // Checks that need no coins.
    if (!CheckTransactionSanity(tx, state)) return false;
    if (!CheckTaprootOutputsDisabled(tx, args.m_chainparams.GetConsensus(), state)) return false;
    if (tx.IsCoinBase()) return state.Invalid(TxValidationResult::TX_CONSENSUS, "coinbase");
    if (!CheckOutputScriptTypes(tx, state)) return false;
    if (tx.version == TRUC_VERSION && opts.truc_policy == TrucPolicy::Reject) {
        return state.Invalid(TxValidationResult::TX_POLICY, "version");
    }

    CBlockIndex* tip{m_active_chainstate.m_chain.Tip()};
    uint64_t weight_cap{FLEX_CAP_FLOOR};
    // The limit for the next block and not for the tip's, as that is the earliest block this
    // transaction can be in.
    if (tip) {
        weight_cap = FlexCapForHeight(tip->nFlexCap, tip->nFlexNearFullCount, tip->nFlexSmallCount, tip->nHeight + 1,
                                      args.m_chainparams.GetConsensus().nHalvingInterval).cap;
    }
    if (opts.require_standard) {
        std::string reason;
        if (!CheckStandardTx(tx, opts, weight_cap, reason, ignore)) {
            return state.Invalid(TxValidationResult::TX_POLICY, reason);
        }
    }
    // Smaller transactions could be mistaken for an inner node of the merkle tree.
    if (GetSerializeSize(TX_NO_WITNESS(tx)) <= 64 &&
        MarkInvalidUnlessIgnored(TxValidationResult::TX_POLICY, "tx-size-small", "", ignore, state)) {
        return false;
    }
    Assert(m_active_chainstate.m_chain.Tip());
    if (!IsFinalForNextBlock(tip, tx) &&
        MarkInvalidUnlessIgnored(TxValidationResult::TX_TOO_EARLY, "non-final", "", ignore, state)) {
        return false;
    }
    // The witness id is asked first, so that an exact copy is told apart from a transaction with
    // the same id and another witness. AcceptPackage makes the same distinction.
    if (m_pool.exists(GenTxid::Wtxid(tx.GetWitnessHash()))) {
        return state.Invalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-in-mempool");
    }
    if (m_pool.exists(GenTxid::Txid(hash))) {
        return state.Invalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-same-nonwitness-data-in-mempool");
    }

    const bool spk_reuse_active{g_reject_spk_reuse && ignore.count("txn-spk-reused") == 0};
    if (!RecordInputConflicts(tx, m_pool, opts.rbf_policy, args.m_allow_replacement, ignore, ws.m_conflicts, state)) {
        return false;
    }
    CTxMemPoolEntry::ScriptStates script_states;
    // Applies the rule that a script is used once in the pool. Pool transactions that already use
    // one of these scripts become conflicts marked false, and emplace leaves a true mark from an
    // input conflict as it is. Two outputs of this transaction to the same script are refused.
    // script_states remembers the scripts for the inputs below.
    if (spk_reuse_active) {
        for (const CTxOut& txout : tx.vout) {
            const uint160 key{ScriptUseKey(txout.scriptPubKey)};
            if (const auto users{m_pool.m_script_users.find(key)}; users != m_pool.m_script_users.end()) {
                if (users->second.first) ws.m_conflicts.emplace(users->second.first->GetHash(), false);
                if (users->second.second) ws.m_conflicts.emplace(users->second.second->GetHash(), false);
            }
            if (script_states.count(key) != 0 &&
                MarkInvalidUnlessIgnored(TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-twinoutputs", "", ignore, state)) {
                return false;
            }
            script_states[key] |= ScriptUse::PAID_TO;
        }
    }

    // Load the inputs once, recording what this pulls into the chainstate's cache.
    CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
    m_view.SetBackend(m_viewmempool);
    for (const CTxIn& txin : tx.vin) {
        // Noted before the lookup, because the lookup itself brings the coin into the cache. After
        // it the test would find every coin cached, and nothing would be dropped again when the
        // transaction is refused.
        if (!coins_cache.HasCachedUnspentCoin(txin.prevout)) args.m_coins_to_uncache.push_back(txin.prevout);
        if (!m_view.HaveCoin(txin.prevout)) {
            // A confirmed output of this very transaction means it was mined already.
            for (size_t out = 0; out < tx.vout.size(); ++out) {
                // Only coins already in the cache are asked about, so an unknown input does not
                // cost a read for every output. A transaction mined long ago may therefore be
                // reported as missing its inputs instead.
                if (coins_cache.HasCachedUnspentCoin(COutPoint(hash, static_cast<uint32_t>(out)))) {
                    return state.Invalid(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-known");
                }
            }
            return state.Invalid(TxValidationResult::TX_INPUTS_ABSENT, "bad-txns-inputs-missingorspent");
        }
    }
    const uint256 best_block{m_view.GetBestBlock()};
    // From here on no coin reaches the view: a later lookup of anything not loaded fails.
    m_view.SetBackend(m_dummy);
    // The coins and the chain have to stand at the same block. Heights and lock times computed
    // below would otherwise belong to different tips.
    Assert(m_active_chainstate.m_blockman.LookupBlockIndex(best_block) == m_active_chainstate.m_chain.Tip());

    const std::optional<LockPoints> lock_points{CalculateLockPointsAtTip(tip, m_view, tx)};
    if (!lock_points || !CheckSequenceLocksAtTip(tip, *lock_points)) {
        return state.Invalid(TxValidationResult::TX_TOO_EARLY, "non-VEP68-final");
    }
    const int32_t next_height{tip->nHeight + 1};
    // Also sets the base fee, the sum of the inputs less the sum of the outputs. From here on the
    // coins count as checked for existence, maturity and amounts.
    if (!Consensus::CheckTxInputs(tx, state, m_view, next_height, ws.m_base_fees, CheckTxInputsRules::OutputScriptTypes)) {
        return false;
    }
    if (!CheckNoDataCarrierOutputs(tx, state)) return false;

    if (const int32_t maturity{opts.min_relay_maturity}; maturity != 0) {
        for (const CTxIn& txin : tx.vin) {
            const int64_t coin_height{m_view.LookupCoin(txin.prevout).nHeight};
            // Example with a required depth of 6 and a next height of 1,000: an input confirmed at
            // 994 passes, one at 995 does not. After an ignored failure the loop ends, as further
            // inputs could only repeat it.
            if (coin_height > int64_t{next_height} - maturity) {
                if (MarkInvalidUnlessIgnored(TxValidationResult::TX_TOO_EARLY, "bad-txns-input-immature-depth", "", ignore, state)) {
                    return false;
                }
                break;
            }
        }
    }

    if (spk_reuse_active) {
        // The second half of the rule on reused scripts, which has to wait for the input coins.
        // Spending from a script that an output of this transaction pays again is refused. A pool
        // transaction recorded second for that script becomes a conflict.
        for (const CTxIn& txin : tx.vin) {
            const uint160 key{ScriptUseKey(m_view.LookupCoin(txin.prevout).out.scriptPubKey)};
            if (const auto found{script_states.find(key)}; found != script_states.end() && (found->second & ScriptUse::PAID_TO) &&
                MarkInvalidUnlessIgnored(TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-change", "", ignore, state)) {
                return false;
            }
            if (const auto users{m_pool.m_script_users.find(key)}; users != m_pool.m_script_users.end() && users->second.second) {
                ws.m_conflicts.emplace(users->second.second->GetHash(), false);
            }
            script_states[key] |= ScriptUse::SPENT;
        }
    }

    if (opts.require_standard) {
        std::string reason;
        if (!CheckStandardInputs(tx, m_view, opts, "bad-txns-input-", reason, ignore)) {
            return state.Invalid(TxValidationResult::TX_INPUTS_POLICY, reason);
        }
    }
    // The count is made only when one of the two settings needs it. With datacarrier_fullcount
    // both kinds of bytes are held against the limit together, and an unset limit counts as zero.
    if (opts.datacarrier_fullcount || !opts.accept_nonstd_datacarrier) {
        const auto [datacarrier_bytes, other_bytes] = CountTxDataCarrierBytes(tx, m_view);
        if (other_bytes > 0 && !opts.accept_nonstd_datacarrier && ignore.count("txn-datacarrier-nonstandard") == 0) {
            return state.Invalid(TxValidationResult::TX_INPUTS_POLICY, "txn-datacarrier-nonstandard");
        }
        if (opts.datacarrier_fullcount && ignore.count("txn-datacarrier-exceeded") == 0 &&
            datacarrier_bytes + other_bytes > opts.max_datacarrier_bytes.value_or(0)) {
            return state.Invalid(TxValidationResult::TX_INPUTS_POLICY, "txn-datacarrier-exceeded");
        }
    }
    if (tx.HasWitness() && opts.require_standard) {
        std::string reason;
        if (!CheckStandardWitness(tx, m_view, "bad-witness-", reason, ignore)) {
            return state.Invalid(TxValidationResult::TX_WITNESS_POLICY, reason);
        }
    }

    const int64_t sigop_cost{GetTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS)};
    // Kept with the entry, so that a reorganisation has to test the maturity only of those that
    // spend a coinbase.
    bool spends_coinbase{false};
    for (const CTxIn& txin : tx.vin) {
        if (m_view.LookupCoin(txin.prevout).IsCoinBase()) {
            spends_coinbase = true;
            break;
        }
    }

    // The coin-blocks minimum is held against the priority the entry will start with, which counts
    // the extra data weight in its size.
    const int32_t extra_weight{DataCarrierExtraWeight(tx, m_view, g_weight_per_data_byte)};
    const auto [in_chain_value, value_age_sum] = CoinAgeOfInputs(tx, m_view, next_height);
    {
        int64_t weight_with_extra;
        if (__builtin_add_overflow(GetTransactionWeight(tx), int64_t{extra_weight}, &weight_with_extra)) ThrowArithOutOfBounds();
        const int64_t entry_vsize{VirtualSizeFromWeight(weight_with_extra, sigop_cost, g_bytes_per_sigop)};
        // The priority arithmetic takes a 32-bit size. A larger one is an error of its own and
        // must not be cut down to a small number.
        if (entry_vsize > std::numeric_limits<uint32_t>::max()) ThrowArithOutOfBounds();
        const double priority{PriorityFromCoinAge(CalculateModifiedSize(tx, static_cast<uint32_t>(entry_vsize)), value_age_sum)};
        if (static_cast<double>(opts.min_relay_coin_blocks) > priority &&
            MarkInvalidUnlessIgnored(TxValidationResult::TX_TOO_EARLY, "bad-txns-input-immature-coinblocks", "", ignore, state)) {
            return false;
        }
    }
    // Zero is for transactions that come back after a reorganisation, which should rank as old.
    // Others get the pool's current sequence number.
    const uint64_t entry_sequence{ignore.count("zero mempool entry sequence") ? 0 : m_pool.GetSequence()};

    // One set of staged changes serves the whole subpackage, so a later transaction finds the
    // earlier ones as ancestors although none is in the pool yet.
    if (!m_subpackage.m_changeset) m_subpackage.m_changeset = m_pool.StartStagedChanges();
    MempoolStagedChanges& changeset{*m_subpackage.m_changeset};
    ws.m_tx_handle = changeset.StageEntry(ptx, ws.m_base_fees, args.m_accept_time, static_cast<uint32_t>(tip->nHeight),
                                          entry_sequence, CoinAgeCache{value_age_sum, in_chain_value}, spends_coinbase,
                                          extra_weight, sigop_cost, *lock_points);
    if (spk_reuse_active) {
        changeset.ModifyStagedEntry(ws.m_tx_handle, [&](CTxMemPoolEntry& entry) { entry.m_script_states = std::move(script_states); });
    }
    // Policy looks at the modified fee, which an operator can raise or lower. The consensus
    // minimum further down looks at the fee really paid.
    ws.m_modified_fees = ws.m_tx_handle->GetModifiedFee();
    ws.m_vsize = ws.m_tx_handle->GetTxSize();

    if (opts.subdust_fee_penalty) {
        CAmount penalty{0};
        // Each output below the dust threshold adds what it lacks: with a threshold of 546, an
        // output of 500 costs 46. The entry and the workspace are lowered by the same amount, so
        // that they go on agreeing. The consensus minimum still sees the full fee.
        for (const CTxOut& txout : tx.vout) {
            const CAmount threshold{DustThreshold(txout, opts.dust_relay_feerate)};
            if (txout.nValue < threshold) penalty = SaturatingAdd(penalty, AcceptSaturatingSub(threshold, txout.nValue));
        }
        if (penalty > 0) {
            changeset.ModifyStagedEntry(ws.m_tx_handle, [&](CTxMemPoolEntry& entry) { entry.ApplySubDustPenalty(penalty); });
            ws.m_modified_fees = AcceptSaturatingSub(ws.m_modified_fees, penalty);
        }
    }
    if (opts.require_standard && ignore.count("dust") == 0 &&
        !CheckEphemeralDustZeroFee(tx, opts.dust_relay_feerate, ws.m_base_fees, ws.m_modified_fees, state)) {
        return false;
    }

    const uint64_t sigop_limit{DeriveBlockLimits(weight_cap).max_standard_tx_sigops_cost};
    if (static_cast<uint64_t>(sigop_cost) > sigop_limit) {
        if (MarkInvalidUnlessIgnored(TxValidationResult::TX_POLICY, "bad-txns-too-many-sigops", strprintf("%d", sigop_cost), ignore, state)) {
            return false;
        }
    } else if (g_bytes_per_sigop_strict != 0) {
        // The size has to pay for the signature operations. A size of 200 with 20 bytes for each
        // operation allows 200 * 4 / 20 = 40 units of cost. The stricter count over the inputs is
        // made only when the first limit was met.
        const int64_t allowed{ws.m_vsize * 4 / int64_t{g_bytes_per_sigop_strict}};
        if (allowed < GetAccurateTransactionSigOpCost(tx, m_view, STANDARD_SCRIPT_VERIFY_FLAGS) &&
            MarkInvalidUnlessIgnored(TxValidationResult::TX_POLICY, "bad-txns-too-many-sigops", strprintf("%d", sigop_cost), ignore, state)) {
            return false;
        }
    }

    // A TRUC transaction may fall below the relay minimum by itself, as a child in the same
    // package can pay for it. The fee rate check further down still applies to one that comes
    // alone.
    if (!(tx.version == TRUC_VERSION && truc_enforced)) {
        const CAmount relay_fee{opts.min_relay_feerate.FeeFor(AcceptVsize32(ws.m_vsize))};
        if (ws.m_modified_fees < relay_fee && ignore.count("min relay fee not met") == 0) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "min relay fee not met",
                                 strprintf("%d < %d", ws.m_modified_fees, relay_fee));
        }
    }
    // The consensus minimum rounds the size down and looks at the fee actually paid.
    const int64_t floor_vsize{GetTransactionWeight(tx) / 4};
    if (!MeetsMinimumFee(ws.m_base_fees, floor_vsize)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-min-fee",
                             strprintf("fee %d is below the minimum %d", ws.m_base_fees, MinimumFeeForVsize(floor_vsize)));
    }
    // In a group judged at its package fee rate the single transaction is not tested.
    // AcceptTransactionGroup makes this check later on the totals.
    if (!args.m_package_feerates && !CheckMinFeeRates(ws.m_vsize, ws.m_modified_fees, state, ignore)) return false;

    std::set<Txid> conflict_txids;
    for (const auto& [txid, by_input] : ws.m_conflicts) conflict_txids.insert(txid);
    ws.m_iters_conflicting = m_pool.FindEntrySet(conflict_txids);

    CTxMemPool::Limits limits{opts.limits};
    // With exactly one conflict the limits take into account that the conflicting entry will leave
    // the pool. The Assert states that this conflict really has an entry there.
    if (ws.m_conflicts.size() == 1 && args.m_allow_carveouts) {
        Assert(ws.m_iters_conflicting.size() == 1);
        limits = LimitsWithOneConflict(limits, ws.m_iters_conflicting);
    }
    const CTxMemPool::Limits first_limits{ignore.count("too-long-mempool-chain") ? CTxMemPool::Limits::Unlimited : limits};
    auto ancestors{changeset.AncestorsOf(ws.m_tx_handle, first_limits)};
    if (ancestors) {
        ws.m_ancestors = std::move(*ancestors);
    } else {
        const std::string first_error{util::ErrorString(ancestors).original};
        // A transaction that is too large for the exception, or for which it is switched off, gets
        // the first error. The second attempt allows one ancestor, as the count of 2 includes the
        // transaction itself.
        if (!args.m_allow_carveouts || ws.m_vsize > EXTRA_DESCENDANT_TX_SIZE_LIMIT || (tx.version == TRUC_VERSION && truc_enforced)) {
            return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", first_error);
        }
        // One more small child of a transaction with a single in-pool ancestor: room for the other
        // side of a two-party contract to bump it.
        const CTxMemPool::Limits carveout{.ancestor_count = 2,
                                          .ancestor_size_vbytes = limits.ancestor_size_vbytes,
                                          .descendant_count = SaturatingAdd(limits.descendant_count, int64_t{1}),
                                          .descendant_size_vbytes = SaturatingAdd(limits.descendant_size_vbytes, EXTRA_DESCENDANT_TX_SIZE_LIMIT)};
        auto retried{changeset.AncestorsOf(ws.m_tx_handle, carveout)};
        // The message of the first attempt is kept, because it names the ordinary limits, which
        // the user can do something about.
        if (!retried) return state.Invalid(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", first_error);
        ws.m_ancestors = std::move(*retried);
    }

    if (truc_enforced && ignore.count("truc") == 0) {
        std::string reason;
        if (const auto violation{CheckSingleTrucRules(ptx, "truc-", reason, ignore, ws.m_ancestors, conflict_txids, ws.m_vsize)}) {
            // When the rule is broken by a sibling that could be evicted, the sibling becomes one
            // more conflict and the transaction goes on. It then has to pay for the eviction like
            // for any replacement in ReplacementChecks.
            if (args.m_allow_sibling_eviction && violation->second) {
                const Txid& sibling{violation->second->GetHash()};
                ws.m_conflicts.emplace(sibling, false);
                conflict_txids.insert(sibling);
                const auto sibling_entry{m_pool.FindEntry(sibling)};
                if (!sibling_entry) throw std::logic_error("TRUC sibling is not in the mempool");
                ws.m_iters_conflicting.insert(*sibling_entry);
                ws.m_sibling_eviction = true;
            } else {
                return state.Invalid(TxValidationResult::TX_POOL_POLICY, reason, violation->first);
            }
        }
    }

    bool reuse_ancestor{false};
    // A transaction cannot replace something it depends on: with the ancestor gone, the output it
    // spends would be gone too. A conflict through script reuse alone is reported separately in
    // reuse_ancestor, as that one can be waived.
    if (const auto error{CheckAncestorsNotConflicting(ws.m_ancestors, ws.m_conflicts, hash, &reuse_ancestor)}) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx", *error);
    }
    if (reuse_ancestor) {
        if (MarkInvalidUnlessIgnored(TxValidationResult::TX_POOL_POLICY, "txn-spk-reused-chained", "", ignore, state)) {
            return false;
        }
        // Waived: the transaction enters beside its ancestors. Evicting one would leave it spending
        // an output that exists nowhere.
        for (const CTxMemPool::txiter ancestor : ws.m_ancestors) {
            const auto found{ws.m_conflicts.find(ancestor->GetTx().GetHash())};
            // Ancestors that conflict by an input are left alone here; the loop takes out only
            // those that came in through script reuse.
            if (found == ws.m_conflicts.end() || found->second) continue;
            ws.m_conflicts.erase(found);
            ws.m_iters_conflicting.erase(ancestor);
        }
    }

    if (!ws.m_conflicts.empty()) m_subpackage.m_rbf = true;
    return true;
}

// Two floors: the rolling minimum, which rises when the pool is full, and the configured relay
// minimum. Both failures are TX_PACKAGE_RETRY, which tells AcceptPackage that a child may make up
// for them. Called with one transaction's figures or with the totals of a package.
bool MemPoolAccept::CheckMinFeeRates(int64_t vsize, CAmount fees, TxValidationState& state, const ignore_rejects_type& ignore)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    const uint32_t size{AcceptVsize32(vsize)};
    const CAmount mempool_fee{m_pool.RollingMinFeeRate(m_pool.m_opts.max_size_bytes).FeeFor(size)};
    if (mempool_fee > 0 && fees < mempool_fee && ignore.count("mempool min fee not met") == 0) {
        return state.Invalid(TxValidationResult::TX_PACKAGE_RETRY, "mempool min fee not met", strprintf("%d < %d", fees, mempool_fee));
    }
    const CAmount relay_fee{m_pool.m_opts.min_relay_feerate.FeeFor(size)};
    if (fees >= relay_fee || ignore.count("min relay fee not met") != 0) return true;
    return state.Invalid(TxValidationResult::TX_PACKAGE_RETRY, "min relay fee not met", strprintf("%d < %d", fees, relay_fee));
}

// For a single transaction; a group goes through PackageReplacementChecks instead. PreChecks must
// have staged the entry and collected the conflicts. m_totals receives the fees and sizes of what
// is replaced, which the log line uses later.
bool MemPoolAccept::ReplacementChecks(Workspace& ws, const ignore_rejects_type& ignore)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    return SingleReplacementChecks(*ws.m_tx_handle, ws.m_iters_conflicting, ws.m_sibling_eviction, ignore, m_pool,
                                   *m_subpackage.m_changeset, m_subpackage.m_totals, ws.m_state);
}

// Runs the scripts under the standard flags, which are stricter than those of a block. It comes
// before ConsensusScriptChecks, so that this check can refuse a transaction as nonstandard and the
// second one should then pass.
bool MemPoolAccept::PolicyScriptChecks(const ignore_rejects_type& ignore, Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;
    // Signatures go to the cache for the consensus pass; the whole-script result would not match its flags.
    if (!CheckInputScripts(tx, state, m_view, PolicyScriptFlags(ignore), /*sig_store=*/true, /*full_store=*/false,
                           ws.m_precomputed_txdata, m_active_chainstate.m_chainman.m_script_caches)) {
        // A peer may have stripped the witness: say so, so that the transaction is not remembered
        // as invalid by its txid.
        if (!tx.HasWitness() && SpendsWitnessOrModernOutput(tx, m_view)) {
            const std::string reason{state.GetRejectReason()};
            const std::string debug{state.GetDebugMessage()};
            state = TxValidationState{};
            state.Invalid(TxValidationResult::TX_WITNESS_MISSING, reason, debug);
        }
        return false;
    }
    return true;
}

// Runs the scripts again under the flags of the next block and stores the whole result, so that
// ConnectBlock can use it. Because of that the coins are first compared with the pool and the
// chainstate: a wrong coin would otherwise carry its result into block validation. A failure after
// the policy pass is an inconsistency and is logged as a bug.
bool MemPoolAccept::ConsensusScriptChecks(Workspace& ws)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    const CTransaction& tx = *ws.m_ptx;
    TxValidationState& state = ws.m_state;

    // The flags of the block after the tip.
    CBlockIndex* tip{Assert(m_active_chainstate.m_chain.Tip())};
    // GetBlockScriptFlags reads the hash of the block to look for an exception, and the next block
    // has no hash yet. The null hash takes its place and has to live as long as the entry that
    // points at it.
    const uint256 no_hash{};
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;
    next.phashBlock = &no_hash;
    const uint32_t flags{GetBlockScriptFlags(next, m_active_chainstate.m_chainman) | MEMPOOL_EXTRA_SCRIPT_VERIFY_FLAGS};

    // Every coin the checks will use must be what the pool or the chainstate holds.
    Assert(!tx.IsCoinBase());
    CCoinsViewCache& coins_tip{m_active_chainstate.CoinsTip()};
    bool checked_ok{true};
    for (const CTxIn& txin : tx.vin) {
        const Coin& coin{m_view.LookupCoin(txin.prevout)};
        // A spent coin here means that the view does not hold this input. The loop ends, the
        // scripts are not run, and the transaction is refused through the error path at the end.
        if (coin.IsSpent()) {
            checked_ok = false;
            break;
        }
        if (const CTransactionRef txFrom{m_pool.get(txin.prevout.hash)}) {
            Assert(txFrom->GetHash() == txin.prevout.hash);
            Assert(txFrom->vout.size() > txin.prevout.n);
            Assert(txFrom->vout[txin.prevout.n] == coin.out);
        } else {
            const std::optional<Coin> coinFromUTXOSet{coins_tip.GetCoin(txin.prevout)};
            Assert(coinFromUTXOSet && !coinFromUTXOSet->IsSpent());
            Assert(coinFromUTXOSet->out == coin.out);
        }
    }
    if (checked_ok && CheckInputScripts(tx, state, m_view, flags, /*sig_store=*/true, /*full_store=*/true,
                                        ws.m_precomputed_txdata, m_active_chainstate.m_chainman.m_script_caches)) {
        return true;
    }
    LogError("BUG! PLEASE REPORT THIS! CheckInputScripts failed against latest-block but not STANDARD flags %s, %s\n",
             ws.m_hash.ToString(), state.ToString());
    return false;
}

// Turns the staged changes into real ones: each transaction to be replaced is logged and kept for
// the result, then the removals and additions happen together in Commit. The log has to come
// first, as the entries named in it are gone afterwards. The empty changeset that remains makes a
// second call end in the Assert.
void MemPoolAccept::FinalizeSubpackage()
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    MempoolStagedChanges& changeset{*Assert(m_subpackage.m_changeset)};
    const std::vector<CTxMemPool::txiter>& added{changeset.GetEntryOrder()};
    for (const CTxMemPool::txiter it : changeset.GetRemovals()) {
        std::string log_string{strprintf("replacing mempool tx %s (wtxid=%s, fees=%s, vsize=%s). ", it->GetTx().GetHash().ToString(),
                                         it->GetTx().GetWitnessHash().ToString(), it->GetFee(), it->GetTxSize())};
        FeeFracSizeFromVsize(m_subpackage.m_total_vsize);
        if (added.size() == 1) {
            const CTransaction& new_tx{added.front()->GetTx()};
            log_string += strprintf("New tx %s (wtxid=%s, fees=%s, vsize=%s)", new_tx.GetHash().ToString(),
                                    new_tx.GetWitnessHash().ToString(), m_subpackage.m_total_modified_fees, m_subpackage.m_total_vsize);
        } else {
            std::vector<CTransactionRef> added_txns;
            for (const CTxMemPool::txiter entry : added) added_txns.push_back(entry->GetSharedTx());
            log_string += strprintf("New package %s with %lu txs, fees=%s, vsize=%s", ComputePackageHash(added_txns).ToString(),
                                    added.size(), m_subpackage.m_total_modified_fees, m_subpackage.m_total_vsize);
        }
        LogDebug(VLog::MEMPOOL, "%s\n", log_string);
        m_subpackage.m_replaced_transactions.push_back(it->GetSharedTx());
    }
    changeset.Commit();
    m_subpackage.m_changeset.reset();
}

// Takes one transaction through all stages: PreChecks, the caller's fee limit, dust, replacement,
// the two script passes, commit and trimming. A test run stops before the commit and leaves the
// pool as it was. Failures that a package could cure are returned through fee_failure, which adds
// the fee rate they were judged at.
MempoolAcceptResult MemPoolAccept::AcceptSingleTransaction(const CTransactionRef& ptx, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    LOCK(m_pool.cs_pool);
    Workspace ws(ptx);
    const std::vector<Wtxid> single_wtxid{ptx->GetWitnessHash()};
    const ignore_rejects_type& ignore = args.m_ignore_rejects;
    const auto fee_failure = [&]() {
        return MempoolAcceptResult::FeeFailure(ws.m_state, CFeeRate(ws.m_modified_fees, AcceptVsize32(ws.m_vsize)), single_wtxid);
    };

    if (!PreChecks(args, ws)) {
        if (ws.m_state.GetResult() == TxValidationResult::TX_PACKAGE_RETRY) return fee_failure();
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    m_subpackage.m_total_modified_fees = ws.m_modified_fees;
    m_subpackage.m_total_vsize = ws.m_vsize;

    // The limit protects the sender from a fee entered by mistake, so a higher rate is refused
    // even though the pool would welcome it.
    if (args.m_client_maxfeerate && CFeeRate(ws.m_modified_fees, AcceptVsize32(ws.m_vsize)) > *args.m_client_maxfeerate) {
        ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded", "");
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    if (m_pool.m_opts.require_standard) {
        Wtxid dummy_wtxid;
        // A transaction spending from a parent with dust has to spend that dust as well. Alone,
        // the list holds this transaction, and its parents are looked up in the pool.
        if (!CheckEphemeralDustSpent({ptx}, m_pool.m_opts.dust_relay_feerate, m_pool, ws.m_state, dummy_wtxid)) {
            return MempoolAcceptResult::Failure(ws.m_state);
        }
    }
    if (m_subpackage.m_rbf && !ReplacementChecks(ws, ignore)) {
        if (ws.m_state.GetResult() == TxValidationResult::TX_PACKAGE_RETRY) return fee_failure();
        return MempoolAcceptResult::Failure(ws.m_state);
    }
    // Only now the dear part: signatures.
    if (!PolicyScriptChecks(ignore, ws)) return MempoolAcceptResult::Failure(ws.m_state);
    if (!ConsensusScriptChecks(ws)) return MempoolAcceptResult::Failure(ws.m_state);

    const CFeeRate effective_feerate{ws.m_modified_fees, AcceptVsize32(ws.m_vsize)};
    if (args.m_test_accept) {
        return MempoolAcceptResult::Success({}, ws.m_vsize, ws.m_base_fees, effective_feerate, single_wtxid);
    }

    FinalizeSubpackage();

    // No trimming inside a package: a parent with a low fee could be evicted before the child that
    // pays for it has arrived. AcceptPackage trims once at the end.
    if (!args.m_package_submission && ignore.count("mempool full") == 0) {
        LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());
        // The trimming may remove the transaction that was just added, when it has the lowest fee
        // rate. It was committed by then, but the caller has to hear that it did not stay.
        if (!m_pool.exists(GenTxid::Txid(ws.m_hash))) {
            ws.m_state.Invalid(TxValidationResult::TX_PACKAGE_RETRY, "mempool full", "");
            return MempoolAcceptResult::FeeFailure(ws.m_state, effective_feerate, single_wtxid);
        }
    }

    // Sent after the trimming, so the listeners hear of transactions that are really in the pool.
    // The sequence number is taken under the pool's lock, which keeps the messages in the order of
    // the changes.
    if (ValidationSignals* signals{m_pool.m_opts.signals}) {
        const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(ws.m_hash))};
        const bool chainstate_current{!m_active_chainstate.m_chainman.IsInitialBlockDownload() &&
                                      TipIsRecentForFeeEstimates(m_active_chainstate)};
        const NewMempoolTransactionInfo info{ptx, ws.m_base_fees, ws.m_vsize, static_cast<int32_t>(entry.GetHeight()), ignore,
                                             args.m_package_submission, chainstate_current,
                                             entry.GetMemPoolParentsConst().empty()};
        signals->TransactionAddedToMempool(info, m_pool.GetAndIncrementSequence());
    }

    if (!m_subpackage.m_replaced_transactions.empty() && LogCategoryEnabled(VLog::MEMPOOL)) {
        LogDebug(VLog::MEMPOOL, "replaced %u mempool transactions with 1 new transaction for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced_transactions.size(),
                 AcceptSaturatingSub(ws.m_modified_fees, m_subpackage.m_totals.conflicting_fees),
                 AcceptSaturatingSub(ws.m_vsize, m_subpackage.m_totals.conflicting_size));
    }

    const CFeeRate min_fee_rate{std::max(m_pool.RollingMinFeeRate(m_pool.m_opts.max_size_bytes), m_pool.m_opts.min_relay_feerate)};
    MempoolStats::Instance().AddSample(m_pool.size(), m_pool.DynamicMemoryUsage(), min_fee_rate.GetFeePerK());

    return MempoolAcceptResult::Success(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                                        effective_feerate, single_wtxid);
}

// Package acceptance.

void MemPoolAccept::ResetSubpackageState()
{
    AssertLockHeld(::cs_main);
    // Assigning a fresh state also drops a changeset that was not committed, and with it the
    // staged entries of a failed subpackage.
    m_subpackage = SubPackageState{};
    // Coins served from the pool or from earlier package transactions may be spent or gone by the
    // next subpackage; confirmed coins stay cached for later lookups.
    for (const COutPoint& outpoint : m_viewmempool.GetNonBaseCoins()) m_view.DropCleanEntry(outpoint);
    m_viewmempool.ClearTemporaryCoins();
}

bool MemPoolAccept::PackageMempoolChecks(const ATMPArgs& args, const std::vector<CTransactionRef>& txns,
                                         std::vector<Workspace>& workspaces, int64_t total_vsize,
                                         PackageValidationState& package_state)
{
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    Assert(std::all_of(txns.cbegin(), txns.cend(), [this](const CTransactionRef& tx) {
        return !m_pool.exists(GenTxid::Txid(tx->GetHash()));
    }));
    Assert(txns.size() == workspaces.size());

    // Tests the package as a whole against the chain limits, since transactions that each fit
    // alone can exceed them together. The reason can be waived by name.
    if (args.m_ignore_rejects.count("package-mempool-limits") == 0) {
        if (auto limits{m_pool.CheckPackageChainLimits(txns, total_vsize)}; !limits) {
            return package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-mempool-limits",
                                         util::ErrorString(limits).original);
        }
    }
    if (!m_subpackage.m_rbf) return true;

    std::vector<PackageReplacementMember> members;
    members.reserve(workspaces.size());
    // The members hold pointers into the workspaces, so that vector must not grow or move while
    // the checks run.
    for (Workspace& ws : workspaces) members.push_back({ws.m_tx_handle, &ws.m_ancestors, &ws.m_iters_conflicting});
    return PackageReplacementChecks(members, m_pool, *Assert(m_subpackage.m_changeset), m_subpackage.m_totals, package_state);
}

bool MemPoolAccept::SubmitPackage(const ATMPArgs& args, std::vector<Workspace>& workspaces,
                                  PackageValidationState& package_state, std::map<Wtxid, MempoolAcceptResult>& results)
{
    // Commits the group first and then runs the consensus scripts, because ConsensusScriptChecks
    // compares the coins with the pool and a child needs its parents there. A transaction that
    // fails is taken out again through a second set of changes. After a success each transaction
    // gets its result and its message to the listeners.
    AssertLockHeld(::cs_main);
    AssertLockHeld(m_pool.cs_pool);
    Assert(std::all_of(workspaces.cbegin(), workspaces.cend(), [this](const Workspace& ws) {
        return !m_pool.exists(GenTxid::Txid(ws.m_ptx->GetHash()));
    }));

    FinalizeSubpackage();

    bool all_submitted{true};
    for (Workspace& ws : workspaces) {
        if (ConsensusScriptChecks(ws)) continue;
        // The policy pass accepted these scripts: a consensus failure is an inconsistency of ours.
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_state));
        all_submitted = false;
        package_state.Invalid(PackageValidationResult::PACKAGE_MEMPOOL_ERROR,
                              strprintf("BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: %s",
                                        ws.m_ptx->GetHash().ToString()),
                              "");
        if (!m_subpackage.m_changeset) m_subpackage.m_changeset = m_pool.StartStagedChanges();
        m_subpackage.m_changeset->MarkForRemoval(*Assert(m_pool.FindEntry(ws.m_ptx->GetHash())));
    }
    if (!all_submitted) {
        Assert(m_subpackage.m_changeset)->Commit();
        m_subpackage.m_changeset.reset();
        return false;
    }

    if (!m_subpackage.m_replaced_transactions.empty() && LogCategoryEnabled(VLog::MEMPOOL)) {
        LogDebug(VLog::MEMPOOL, "replaced %u mempool transactions with %u new one(s) for %s additional fees, %d delta bytes\n",
                 m_subpackage.m_replaced_transactions.size(), workspaces.size(),
                 AcceptSaturatingSub(m_subpackage.m_total_modified_fees, m_subpackage.m_totals.conflicting_fees),
                 AcceptSaturatingSub(m_subpackage.m_total_vsize, m_subpackage.m_totals.conflicting_size));
    }

    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    ValidationSignals* const signals{m_pool.m_opts.signals};
    const bool chainstate_current{signals && !m_active_chainstate.m_chainman.IsInitialBlockDownload() &&
                                  TipIsRecentForFeeEstimates(m_active_chainstate)};
    bool first{true};
    for (Workspace& ws : workspaces) {
        const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(ws.m_hash))};
        // Judged as a package, every member reports the common fee rate together with the ids of
        // all members it was computed from. Otherwise each reports its own rate and only itself.
        const CFeeRate effective_feerate{args.m_package_feerates ? ws.m_package_feerate
                                                                 : CFeeRate{ws.m_modified_fees, AcceptVsize32(ws.m_vsize)}};
        const std::vector<Wtxid> fee_wtxids{args.m_package_feerates ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()}};
        std::list<CTransactionRef> replaced;
        // The replaced transactions belong to the group and not to one member. They are put into
        // the first result only, so that nobody who adds up the results counts them twice.
        if (first) replaced = std::move(m_subpackage.m_replaced_transactions);
        first = false;
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Success(std::move(replaced), ws.m_vsize, ws.m_base_fees,
                                                                                 effective_feerate, fee_wtxids));
        if (signals) {
            const NewMempoolTransactionInfo info{ws.m_ptx, ws.m_base_fees, ws.m_vsize, static_cast<int32_t>(entry.GetHeight()),
                                                 args.m_ignore_rejects, args.m_package_submission, chainstate_current,
                                                 m_pool.SpendsNoPoolOutputs(*ws.m_ptx)};
            signals->TransactionAddedToMempool(info, m_pool.GetAndIncrementSequence());
        }
    }
    return true;
}

PackageMempoolAcceptResult MemPoolAccept::AcceptTransactionGroup(const std::vector<CTransactionRef>& txns, ATMPArgs& args)
{
    // Takes the transactions through each phase together: PreChecks for all, then TRUC rules,
    // fees, limits, replacement and dust, and only then scripts. Parents have to come before
    // children. The first failure ends the group, and the results then name the transaction at
    // fault while the others have no entry. In test mode nothing is committed.
    AssertLockHeld(::cs_main);
    PackageValidationState package_state;
    std::map<Wtxid, MempoolAcceptResult> results;
    if (!CheckPackageWellFormed(txns, package_state, /*require_sorted=*/true)) {
        return PackageMempoolAcceptResult(package_state, std::move(results));
    }
    std::vector<Workspace> workspaces;
    workspaces.reserve(txns.size());
    for (const CTransactionRef& tx : txns) workspaces.emplace_back(tx);

    LOCK(m_pool.cs_pool);
    const ignore_rejects_type& ignore{args.m_ignore_rejects};
    const auto tx_failed = [&](Workspace& ws) {
        package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
        results.emplace(ws.m_ptx->GetWitnessHash(), MempoolAcceptResult::Failure(ws.m_state));
        return PackageMempoolAcceptResult(package_state, std::move(results));
    };

    for (Workspace& ws : workspaces) {
        // Each transaction is staged here in turn, so its later relatives count it among their
        // ancestors.
        if (!PreChecks(args, ws)) return tx_failed(ws);
        if (args.m_client_maxfeerate && CFeeRate(ws.m_modified_fees, AcceptVsize32(ws.m_vsize)) > *args.m_client_maxfeerate) {
            ws.m_state.Invalid(TxValidationResult::TX_POOL_POLICY, "max feerate exceeded", "");
            return tx_failed(ws);
        }
        // Later transactions of the group may spend these outputs.
        m_viewmempool.AddTemporaryOutputs(*ws.m_ptx);
    }

    if (m_pool.m_opts.truc_policy == TrucPolicy::Enforce) {
        for (Workspace& ws : workspaces) {
            std::string reason;
            if (const auto error{CheckPackageTrucRules(ws.m_ptx, ws.m_vsize, "truc-", reason, ignore, txns, ws.m_ancestors)}) {
                package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, reason, *error);
                return PackageMempoolAcceptResult(package_state, {});
            }
        }
    }

    // Saturating sums: operator deltas can push modified fees to the 64-bit limits.
    CAmount total_fees{0};
    int64_t total_vsize{0};
    std::vector<Wtxid> all_wtxids;
    all_wtxids.reserve(workspaces.size());
    for (const Workspace& ws : workspaces) {
        total_fees = SaturatingAdd(total_fees, ws.m_modified_fees);
        total_vsize = SaturatingAdd(total_vsize, ws.m_vsize);
        all_wtxids.push_back(ws.m_ptx->GetWitnessHash());
    }
    m_subpackage.m_total_modified_fees = total_fees;
    m_subpackage.m_total_vsize = total_vsize;
    // Example: a parent of 200 bytes without a fee and a child of 100 bytes paying 3,000 have a
    // common rate of 3,000 / 300 = 10 per byte. A low parent is carried by its child in this way.
    const CFeeRate package_feerate{total_fees, AcceptVsize32(total_vsize)};

    if (args.m_package_feerates && ignore.count("package-fee-too-low") == 0) {
        TxValidationState fee_state;
        // The list given is empty on purpose: for a package the one way to waive the fee is
        // "package-fee-too-low", tested just before, and not the reasons for single transactions.
        if (!CheckMinFeeRates(total_vsize, total_fees, fee_state, /*ignore=*/{})) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
            // The shortfall is reported on the last transaction, the child, because that is the
            // one whose fee would have to go up.
            results.emplace(workspaces.back().m_ptx->GetWitnessHash(),
                            MempoolAcceptResult::FeeFailure(fee_state, package_feerate, all_wtxids));
            return PackageMempoolAcceptResult(package_state, std::move(results));
        }
    }

    // A single transaction needs no group check, as PreChecks has held it against the limits
    // already.
    if (txns.size() > 1 && !PackageMempoolChecks(args, txns, workspaces, total_vsize, package_state)) {
        return PackageMempoolAcceptResult(package_state, std::move(results));
    }

    if (m_pool.m_opts.require_standard && ignore.count("dust") == 0 && ignore.count("unspent-dust") == 0 &&
        ignore.count("missing-ephemeral-spends") == 0) {
        TxValidationState child_state;
        Wtxid child_wtxid;
        if (!CheckEphemeralDustSpent(txns, m_pool.m_opts.dust_relay_feerate, m_pool, child_state, child_wtxid)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_TX, "unspent-dust");
            results.emplace(child_wtxid, MempoolAcceptResult::Failure(child_state));
            return PackageMempoolAcceptResult(package_state, std::move(results));
        }
    }

    for (Workspace& ws : workspaces) {
        ws.m_package_feerate = package_feerate;
        // The dear part comes after everything that could refuse the group cheaply. The package
        // rate was set just before, as SubmitPackage needs it in the workspace.
        if (!PolicyScriptChecks(ignore, ws)) return tx_failed(ws);
        if (args.m_test_accept) {
            const bool by_package{args.m_package_feerates};
            results.emplace(ws.m_ptx->GetWitnessHash(),
                            MempoolAcceptResult::Success(std::move(m_subpackage.m_replaced_transactions), ws.m_vsize, ws.m_base_fees,
                                                         by_package ? package_feerate : CFeeRate{ws.m_modified_fees, AcceptVsize32(ws.m_vsize)},
                                                         by_package ? all_wtxids : std::vector<Wtxid>{ws.m_ptx->GetWitnessHash()}));
        }
    }
    if (args.m_test_accept) return PackageMempoolAcceptResult(package_state, std::move(results));

    // A failure here is already recorded in the state and the results.
    SubmitPackage(args, workspaces, package_state, results);
    return PackageMempoolAcceptResult(package_state, std::move(results));
}

PackageMempoolAcceptResult MemPoolAccept::AcceptSubpackageOrSingle(const std::vector<CTransactionRef>& subpackage, ATMPArgs& args)
{
    AssertLockHeld(::cs_main);
    // A rest of one transaction is judged by its own fee rate and its own limits, with eviction of
    // a sibling allowed. A rest of several keeps the arguments of the package. The result has the
    // same form in both cases.
    if (subpackage.size() > 1) return AcceptTransactionGroup(subpackage, args);
    const CTransactionRef& tx{subpackage.front()};
    ATMPArgs single_args{ATMPArgs::SingleInPackageAccept(args)};
    const MempoolAcceptResult result{AcceptSingleTransaction(tx, single_args)};
    PackageValidationState package_state;
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
    }
    return PackageMempoolAcceptResult(package_state, {{tx->GetWitnessHash(), result}});
}

PackageMempoolAcceptResult MemPoolAccept::AcceptPackage(const Package& package, ATMPArgs& args)
{
    // Tries every transaction alone first, so that one which stands by itself is judged by its own
    // fee and not at the rate of the package. Those that lack an input or a fee are collected and
    // tried together. Then the pool is trimmed, and the results are put together from the single
    // tries and the group, with those that did not survive the trimming turned into failures.
    AssertLockHeld(::cs_main);
    Assert(!package.empty());
    PackageValidationState package_state;
    if (!CheckPackageWellFormed(package, package_state, /*require_sorted=*/true)) {
        return PackageMempoolAcceptResult(package_state, {});
    }

    if (package.size() > 1) {
        if (!IsChildWithParents(package)) {
            package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-parents");
            return PackageMempoolAcceptResult(package_state, {});
        }
        const CTransactionRef& child{package.back()};
        std::unordered_set<Txid, SaltedIdHasher> parent_txids;
        for (size_t i = 0; i + 1 < package.size(); ++i) parent_txids.insert(package[i]->GetHash());
        // Judged against the confirmed coins only: a pool parent outside the package is not allowed.
        CCoinsViewCache& coins_cache{m_active_chainstate.CoinsTip()};
        for (const CTxIn& txin : child->vin) {
            if (!coins_cache.HasCachedUnspentCoin(txin.prevout)) args.m_coins_to_uncache.push_back(txin.prevout);
        }
        // The coins cache is the source for this test only. The next line but one puts the empty
        // view back, since the later checks have to look through the pool.
        m_view.SetBackend(coins_cache);
        const bool parents_unconfirmed{std::all_of(child->vin.cbegin(), child->vin.cend(), [&](const CTxIn& txin) {
            return parent_txids.count(txin.prevout.hash) != 0 || m_view.HaveCoin(txin.prevout);
        })};
        m_view.SetBackend(m_dummy);
        if (!parents_unconfirmed) {
            package_state.Invalid(PackageValidationResult::PACKAGE_POLICY, "package-not-child-with-unconfirmed-parents");
            return PackageMempoolAcceptResult(package_state, {});
        }
    }

    LOCK(m_pool.cs_pool);
    std::map<Wtxid, MempoolAcceptResult> final_results;
    std::map<Wtxid, MempoolAcceptResult> individual_results;
    bool quit_early{false};
    std::vector<CTransactionRef> txns_package_eval;
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        const Txid& txid{tx->GetHash()};
        if (m_pool.exists(GenTxid::Wtxid(wtxid))) {
            // A transaction that is already in the pool counts as accepted and keeps the size and
            // fee recorded with its entry. This lets a package be sent again after a part of it
            // got in.
            const CTxMemPoolEntry& entry{*Assert(m_pool.GetEntry(txid))};
            final_results.emplace(wtxid, MempoolAcceptResult::MempoolTx(entry.GetTxSize(), entry.GetFee()));
        } else if (m_pool.exists(GenTxid::Txid(txid))) {
            // Same txid, other witness: the pool's copy stands in for ours, which is not validated.
            const CTransactionRef pool_tx{Assert(m_pool.get(txid))};
            final_results.emplace(wtxid, MempoolAcceptResult::MempoolTxDifferentWitness(pool_tx->GetWitnessHash()));
        } else {
            const PackageMempoolAcceptResult single{AcceptSubpackageOrSingle({tx}, args)};
            ResetSubpackageState();
            const MempoolAcceptResult& result{single.m_tx_results.at(wtxid)};
            const TxValidationResult code{result.m_state.GetResult()};
            if (result.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED) {
                Assert(m_pool.exists(GenTxid::Wtxid(wtxid)));
                final_results.emplace(wtxid, result);
            } else if (package.size() == 1 ||
                       (code != TxValidationResult::TX_INPUTS_ABSENT && code != TxValidationResult::TX_PACKAGE_RETRY)) {
                // Not curable by the group; the later transactions are still tried alone.
                quit_early = true;
                package_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
                individual_results.emplace(wtxid, result);
            } else {
                // A missing input may be an output of a parent that waits in this list as well,
                // and a low fee may be made up by the child. Both are tried once more in the
                // group.
                individual_results.emplace(wtxid, result);
                txns_package_eval.push_back(tx);
            }
        }
    }

    std::optional<PackageMempoolAcceptResult> group;
    if (!quit_early && !txns_package_eval.empty()) {
        group.emplace(AcceptSubpackageOrSingle(txns_package_eval, args));
        ResetSubpackageState();
    } else {
        group.emplace(package_state, std::map<Wtxid, MempoolAcceptResult>{});
    }
    ResetSubpackageState();
    // One trimming for the whole package, after the parents and the child had their chance. What
    // it removes is found by the loop below, which asks the pool again for every transaction.
    LimitMempoolSize(m_pool, m_active_chainstate.CoinsTip());

    TxValidationState mempool_full;
    mempool_full.Invalid(TxValidationResult::TX_POOL_POLICY, "mempool full", "");
    for (const CTransactionRef& tx : package) {
        const Wtxid& wtxid{tx->GetWitnessHash()};
        // The result of the group comes first, as it is the latest word on a transaction. Then
        // come those accepted or found in the pool earlier, which may have been evicted since.
        // What remains failed alone and was not tried again.
        if (auto it{group->m_tx_results.find(wtxid)}; it != group->m_tx_results.end()) {
            if (it->second.m_result_type == MempoolAcceptResult::ResultType::ACCEPTED && !m_pool.exists(GenTxid::Wtxid(wtxid))) {
                group->m_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
                final_results.insert_or_assign(wtxid, MempoolAcceptResult::Failure(mempool_full));
            } else {
                final_results.insert_or_assign(wtxid, it->second);
            }
        } else if (auto found{final_results.find(wtxid)}; found != final_results.end()) {
            if (!m_pool.exists(GenTxid::Txid(tx->GetHash()))) {
                group->m_state.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
                found->second = MempoolAcceptResult::Failure(mempool_full);
            }
        } else {
            final_results.insert_or_assign(wtxid, individual_results.at(wtxid));
        }
    }
    return PackageMempoolAcceptResult(group->m_state, std::move(final_results));
}

} // namespace

MempoolAcceptResult AcceptToMemoryPool(Chainstate& active_chainstate, const CTransactionRef& tx, int64_t accept_time,
                                       const ignore_rejects_type& ignore_rejects, bool test_accept)
{
    // Takes one transaction through an acceptance object made for this call. The flush at the end
    // keeps the coins cache, which the lookups may have filled, within its budget. Its outcome
    // goes into a state of its own and does not change the answer about the transaction.
    AssertLockHeld(::cs_main);
    CTxMemPool* const pool{active_chainstate.GetMempool()};
    Assert(active_chainstate.GetMempool() != nullptr);
    std::vector<COutPoint> coins_to_uncache;
    auto args{MemPoolAccept::ATMPArgs::SingleAccept(active_chainstate.m_chainman.GetParams(), accept_time, ignore_rejects,
                                                    coins_to_uncache, test_accept)};
    const MempoolAcceptResult result{MemPoolAccept(*pool, active_chainstate).AcceptSingleTransaction(tx, args)};
    if (result.m_result_type != MempoolAcceptResult::ResultType::ACCEPTED) {
        // Leave the coins cache as it was found, so that bad transactions cannot fill it.
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().DropCleanEntry(outpoint);
    }
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::Periodic);
    return result;
}

MempoolAcceptResult ChainstateManager::SubmitToMempool(const CTransactionRef& tx, bool test_accept,
                                                       const ignore_rejects_type& ignore_rejects)
{
    AssertLockHeld(::cs_main);
    Chainstate& active_chainstate{ActiveChainstate()};
    CTxMemPool* const pool{active_chainstate.GetMempool()};
    // A node can run without a pool, for example while a chainstate has given it up. The caller
    // gets an ordinary failure then, whereas AcceptToMemoryPool asserts that there is one.
    if (!pool) {
        TxValidationState state;
        state.Invalid(TxValidationResult::TX_NO_POOL, "no-mempool", "");
        return MempoolAcceptResult::Failure(state);
    }
    MempoolAcceptResult result{AcceptToMemoryPool(active_chainstate, tx, GetTime(), ignore_rejects, test_accept)};
    pool->check(active_chainstate.CoinsTip(), active_chainstate.m_chain.Height() + 1);
    return result;
}

PackageMempoolAcceptResult ProcessNewPackage(Chainstate& active_chainstate, CTxMemPool& pool, const Package& package,
                                             bool test_accept, const std::optional<CFeeRate>& client_maxfeerate,
                                             const ignore_rejects_type& ignore_rejects)
{
    // A test takes the transactions as one group just as they are given; a real submission has to
    // be a child with its parents. The limit on the fee rate applies to the submission only. Coins
    // loaded for the checks are dropped from the cache after a test or a failed package, and kept
    // after a success.
    AssertLockHeld(::cs_main);
    Assert(!package.empty());
    Assert(std::all_of(package.cbegin(), package.cend(), [](const CTransactionRef& tx) { return tx != nullptr; }));

    std::vector<COutPoint> coins_to_uncache;
    const CChainParams& chainparams{active_chainstate.m_chainman.GetParams()};
    const int64_t accept_time{GetTime<std::chrono::seconds>().count()};
    PackageMempoolAcceptResult result{[&]() EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        if (test_accept) {
            auto args{MemPoolAccept::ATMPArgs::PackageTestAccept(chainparams, accept_time, ignore_rejects, coins_to_uncache)};
            return MemPoolAccept(pool, active_chainstate).AcceptTransactionGroup(package, args);
        }
        auto args{MemPoolAccept::ATMPArgs::PackageChildWithParents(chainparams, accept_time, ignore_rejects, coins_to_uncache,
                                                                  client_maxfeerate)};
        return MemPoolAccept(pool, active_chainstate).AcceptPackage(package, args);
    }()};

    if (test_accept || result.m_state.IsInvalid()) {
        for (const COutPoint& outpoint : coins_to_uncache) active_chainstate.CoinsTip().DropCleanEntry(outpoint);
    }
    // Keeps the coins cache within its limits; the outcome does not concern the package.
    BlockValidationState state_dummy;
    active_chainstate.FlushStateToDisk(state_dummy, FlushStateMode::Periodic);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Chainstate start-up: replay of an interrupted coins write, the genesis block, the loaded tip and
// the re-verification of the last blocks

bool Chainstate::RollforwardBlock(const CBlockIndex* pindex, CCoinsViewCache& inputs)
{
    // Applies the spends and outputs of a block without checking it, as it was checked when it was
    // first connected. Used for the forward part of ReplayBlocks.
    AssertLockHeld(cs_main);
    CBlock block;
    if (!m_blockman.ReadBlock(block, *pindex)) {
        LogError("ReplayBlock(): ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
        return false;
    }
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            // The result is not looked at: the interrupted write may have removed this coin
            // already, which is no sign of damage here.
            for (const CTxIn& txin : tx->vin) inputs.SpendCoin(txin.prevout);
        }
        // The block was connected once before: outputs may already stand in the database.
        AddCoins(inputs, *tx, pindex->nHeight, /*check_for_overwrite=*/true);
    }
    return true;
}

bool Chainstate::ReplayBlocks()
{
    // Repairs a coins database whose write was interrupted. Such a database names two heads, the
    // one it was moving to and the one it came from. The blocks from the old head back to the fork
    // are undone and those up to the new head applied, all in one cache that is flushed at the
    // end. Without the marker the last write was complete, and there is nothing to do.
    LOCK(cs_main);
    CCoinsViewDB& db{CoinsDB()};
    CCoinsViewCache cache{&db};

    const std::vector<uint256> hashHeads{db.GetHeadBlocks()};
    if (hashHeads.empty()) return true;
    if (hashHeads.size() != 2) {
        LogError("ReplayBlocks(): unknown inconsistent state\n");
        return false;
    }

    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    notifications.progress(_("Replaying blocks…"), 0, false);
    LogInfo("Replaying blocks\n");

    // The marker holds the head the write moves to first, then the head it started from.
    const CBlockIndex* pindexNew{m_blockman.LookupBlockIndex(hashHeads[0])};
    if (pindexNew == nullptr) {
        LogError("ReplayBlocks(): reorganization to unknown block requested\n");
        return false;
    }
    const CBlockIndex* pindexOld{nullptr};
    int nForkHeight{0};
    // A null second head means that the write started from an empty database. Nothing has to be
    // undone then, and the forward part starts at height 1.
    if (!hashHeads[1].IsNull()) {
        pindexOld = m_blockman.LookupBlockIndex(hashHeads[1]);
        if (pindexOld == nullptr) {
            LogError("ReplayBlocks(): reorganization from unknown block requested\n");
            return false;
        }
        const CBlockIndex* pindexFork{LastCommonAncestor(pindexOld, pindexNew)};
        Assert(pindexFork != nullptr);
        // Back to the fork; the genesis block is never taken off.
        while (pindexOld != pindexFork) {
            if (pindexOld->nHeight > 0) {
                CBlock block;
                if (!m_blockman.ReadBlock(block, *pindexOld)) {
                    LogError("RollbackBlock(): ReadBlock() failed at %d, hash=%s\n", pindexOld->nHeight, pindexOld->GetBlockHash().ToString());
                    return false;
                }
                LogInfo("Rolling back %s (%i)\n", pindexOld->GetBlockHash().ToString(), pindexOld->nHeight);
                const DisconnectResult res{DisconnectBlock(block, pindexOld, cache)};
                if (res == DISCONNECT_FAILED) {
                    LogError("RollbackBlock(): DisconnectBlock failed at %d, hash=%s\n", pindexOld->nHeight, pindexOld->GetBlockHash().ToString());
                    return false;
                }
                // An unclean disconnection is expected: the write stopped part-way through the block.
            }
            pindexOld = pindexOld->pprev;
        }
        nForkHeight = pindexFork->nHeight;
    }

    // Forward to the new head.
    for (int nHeight = nForkHeight + 1; nHeight <= pindexNew->nHeight; ++nHeight) {
        const CBlockIndex* pindex{Assert(pindexNew->GetAncestor(nHeight))};
        LogInfo("Rolling forward %s (%i)\n", pindex->GetBlockHash().ToString(), nHeight);
        notifications.progress(_("Replaying blocks…"),
                               static_cast<int>(int64_t{nHeight - nForkHeight} * 100 / (pindexNew->nHeight - nForkHeight)), false);
        if (!RollforwardBlock(pindex, cache)) return false;
    }

    // The cache gets the new head and is flushed once. If the process stops before that, the
    // database still has its marker, and the next start begins the replay again from the same
    // place.
    cache.SetBestBlock(pindexNew->GetBlockHash());
    cache.Flush();
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}

bool Chainstate::LoadGenesisBlock()
{
    // Stores the genesis block on the first start. On later starts it is found in the index and
    // the call returns at once. ReceivedBlockTransactions makes the new entry a candidate, and a
    // later activation connects it.
    LOCK(cs_main);
    const CChainParams& params{m_chainman.GetParams()};
    const CBlock& block{params.GenesisBlock()};
    if (m_blockman.LookupBlockIndex(GetBlockIdentity(block)) != nullptr) return true;
    try {
        const FlatFilePos blockPos{m_blockman.WriteBlock(block, 0)};
        if (blockPos.IsNull()) {
            LogError("%s: writing genesis block to disk failed\n", "LoadGenesisBlock");
            return false;
        }
        CBlockIndex* pindex{m_blockman.AddToBlockIndex(block, m_chainman.m_best_header)};
        m_chainman.ReceivedBlockTransactions(block, pindex, blockPos);
    } catch (const std::runtime_error& e) {
        LogError("%s: failed to write genesis block: %s\n", "LoadGenesisBlock", e.what());
        return false;
    }
    return true;
}

bool Chainstate::LoadChainTip()
{
    // Sets m_chain to the block that the coins name as their best. The block index and the coins
    // cache have to be loaded first. False means that the coins name a block the index does not
    // know. No block is read or checked here.
    AssertLockHeld(cs_main);
    const CCoinsViewCache& coins_cache{CoinsTip()};
    Assert(!coins_cache.GetBestBlock().IsNull());
    const CBlockIndex* tip{m_chain.Tip()};
    if (tip != nullptr && tip->GetBlockHash() == coins_cache.GetBestBlock()) {
        UpdateFlexCapCurrent(*this);
        return true;
    }

    CBlockIndex* pindex{m_blockman.LookupBlockIndex(coins_cache.GetBestBlock())};
    if (pindex == nullptr) return false;
    m_chain.RebuildToTip(pindex);
    m_chainman.UpdateIBDStatus();
    tip = m_chain.Tip();

    // The loaded chain wins ties against candidates of equal work received in this run. The set's
    // order depends on the id, so an entry in it is taken out before the id changes.
    for (CBlockIndex* entry{m_chain.Tip()}; entry != nullptr; entry = entry->pprev) {
        if (entry->nSequenceId == 0) continue;
        const bool was_candidate{setBlockIndexCandidates.erase(entry) > 0};
        entry->nSequenceId = 0;
        if (was_candidate) setBlockIndexCandidates.insert(entry);
    }

    // A tip marked failed (an interrupted repair) stays for now; tip activation rewinds it.
    const CBlockIndex* last_valid{tip};
    while ((last_valid->nStatus & BLOCK_FAILED_MASK) && last_valid->pprev != nullptr) last_valid = last_valid->pprev;
    if (last_valid == tip) {
        PruneBlockIndexCandidates();
    } else {
        LogWarning("Loaded chain tip %s (height %d) is marked invalid; the chain will be rewound to %s (height %d)\n",
                   tip->GetBlockHash().ToString(), tip->nHeight, last_valid->GetBlockHash().ToString(), last_valid->nHeight);
        // The candidates from the last valid block upwards stay, so that the activation has a
        // valid chain to go back to. Comparing with the marked tip would drop them.
        auto it = setBlockIndexCandidates.begin();
        while (it != setBlockIndexCandidates.end() && CompareBlockIndexByWork(*it, last_valid)) it = setBlockIndexCandidates.erase(it);
        Assert(!setBlockIndexCandidates.empty());
    }

    LogInfo("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n", tip->GetBlockHash().ToString(), m_chain.Height(),
            FormatIsoDateTime(tip->GetBlockTime()), m_chainman.GuessVerificationProgress(tip));

    if (GetRole() != kernel::ChainstateRole::BACKGROUND) {
        // Only the two states of initial download are possible in this message, as it is sent
        // during start-up, before the usual updates of the tip.
        const SynchronizationState sync_state{m_blockman.m_files_indexed.load() ? SynchronizationState::INIT_DOWNLOAD
                                                                                  : SynchronizationState::INIT_REINDEX};
        std::ignore = m_chainman.GetNotifications().blockTip(sync_state, *pindex);
    }
    UpdateFlexCapCurrent(*this);
    return true;
}

bool Chainstate::CorrectRdtsInvalidBlocks(bilingual_str& error)
{
    // Looks for entries that do not carry a version-2 header and are not yet marked failed,
    // invalidates them and activates the best remaining chain, which is then flushed. The marks
    // show how far an earlier run came: a failed tip means that the rewind is still to be done.
    // True is also returned when there is nothing to do or a shutdown came; on false the error
    // holds the text for the user.
    std::vector<CBlockIndex*> entries;
    bool tip_failed{false};
    {
        LOCK(cs_main);
        const CBlockIndex* tip{m_chain.Tip()};
        if (tip == nullptr) return true;
        tip_failed = (tip->nStatus & BLOCK_FAILED_MASK) != 0;
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if ((entry.nStatus & BLOCK_FAILED_MASK) == 0 && !entry.fHeaderV2) entries.push_back(&entry);
        }
    }
    // Lowest first: invalidating an ancestor marks its descendants, which are then skipped.
    std::sort(entries.begin(), entries.end(), [](const CBlockIndex* a, const CBlockIndex* b) { return a->nHeight < b->nHeight; });
    if (entries.empty() && !tip_failed) return true;

    kernel::Notifications& notifications{m_chainman.GetNotifications()};
    notifications.progress(_("Correcting inherited chain state…"), 0, false);
    if (tip_failed) {
        LogInfo("RDTS: the active chain tip is marked invalid (a previous correction was interrupted before the coins database "
                "was written); rewinding to the last valid block\n");
    }
    const bilingual_str correction_failed{_("Failed to correct an inherited block that is invalid under the BLAKE2b hardfork")};
    bool invalidated{false};
    if (!entries.empty()) {
        LogInfo("RDTS: %d block(s) inherited from a client that was not enforcing the BLAKE2b hardfork are invalid under it; correcting\n",
                entries.size());
        for (CBlockIndex* entry : entries) {
            // The next start finds the tip marked failed and finishes the work.
            if (m_chainman.m_interrupt) return true;
            int rewind{0};
            {
                LOCK(cs_main);
                // The entry may have been marked since the list was made, as a descendant of one
                // handled before it.
                if (entry->nStatus & BLOCK_FAILED_MASK) continue;
                if (m_chain.Includes(entry)) {
                    // Counts the blocks from the tip down to this one, both included: with the tip
                    // at 105 and the entry at 103 there are three.
                    rewind = m_chain.Height() + 1 - entry->nHeight;
                    // Every block to be taken off has to be on disk, and this is known before the
                    // first one goes. The chain then stays whole when the correction is
                    // impossible.
                    for (const CBlockIndex* walk{m_chain.Tip()}; walk != nullptr && walk->nHeight >= entry->nHeight; walk = walk->pprev) {
                        if (!m_blockman.BlockDataMissing(*walk)) continue;
                        LogError("RDTS: cannot correct inherited invalid block %s at height %d: required block data has been pruned\n",
                                 entry->GetBlockHash().ToString(), entry->nHeight);
                        error = _("A block inherited from a client that was not enforcing the BLAKE2b hardfork is invalid under it, "
                                  "and correcting it needs block data that has been pruned");
                        return false;
                    }
                }
            }
            LogInfo("RDTS: block %s at height %d is invalid under the BLAKE2b hardfork and was inherited from a non-enforcing client; "
                    "marking it invalid%s\n",
                    entry->GetBlockHash().ToString(), entry->nHeight,
                    rewind > 0 ? strprintf(" and rewinding the active chain by %d block(s)", rewind) : std::string{});
            BlockValidationState state;
            if (!InvalidateBlock(state, entry) || !state.IsValid()) {
                LogError("RDTS: failed to invalidate %s: %s\n", entry->GetBlockHash().ToString(), state.ToString());
                error = correction_failed;
                return false;
            }
            invalidated = true;
        }
    }

    if (invalidated || tip_failed) {
        BlockValidationState state;
        // Both have to be looked at: ActivateBestChain can return true and still leave an error in
        // the state, when a block on the way was set aside to be downloaded again.
        if (!ActivateBestChain(state, nullptr) || !state.IsValid()) {
            LogError("RDTS: failed to activate best chain after correction: %s\n", state.ToString());
            error = correction_failed;
            return false;
        }
        // Written at once and completely, so that the coins on disk match the corrected chain
        // before the start goes on.
        if (!FlushStateToDisk(state, FlushStateMode::Always)) {
            LogError("RDTS: failed to flush the corrected chain state: %s\n", state.ToString());
            error = correction_failed;
            return false;
        }
    }
    notifications.progress(bilingual_str{}, 100, false);
    return true;
}

CVerifyDB::CVerifyDB(kernel::Notifications& notifications) : m_notifications{notifications}
{
    m_notifications.progress(_("Verifying blocks…"), 0, false);
}

CVerifyDB::~CVerifyDB()
{
    // Sent from the destructor, so that the display which the constructor opened at 0 is closed on
    // every way out, failures included.
    m_notifications.progress(bilingual_str{}, 100, false);
}

VerifyDBResult CVerifyDB::VerifyDB(Chainstate& chainstate, const Consensus::Params& consensus_params, CCoinsView& coinsview,
                                   int nCheckLevel, int nCheckDepth)
{
    // Goes back from the tip for nCheckDepth blocks and checks each of them as far as the level
    // asks. From level 3 on the blocks are also undone in a scratch view over coinsview, and level
    // 4 applies them again. m_chain is not moved. A depth of zero or less, or one beyond the
    // chain, means the whole chain above genesis.
    AssertLockHeld(cs_main);
    CChain& chain{chainstate.m_chain};
    CBlockIndex* const tip{chain.Tip()};
    if (tip == nullptr || tip->pprev == nullptr) return VerifyDBResult::Success;

    const int height{chain.Height()};
    if (nCheckDepth <= 0 || nCheckDepth > height) nCheckDepth = height;
    nCheckLevel = std::clamp(nCheckLevel, 0, 4);
    LogInfo("Verifying last %i blocks at level %i\n", nCheckDepth, nCheckLevel);
    CCoinsViewCache coins{&coinsview};
    CBlockIndex* pindex{nullptr};
    CBlockIndex* pindexFailure{nullptr};
    int64_t nGoodTransactions{0};
    BlockValidationState state;
    int reportDone{0};
    bool skipped_no_block_data{false};
    bool skipped_l3_checks{false};
    LogInfo("Verification progress: 0%%\n");
    const bool is_snapshot_cs{chainstate.m_from_snapshot_blockhash.has_value()};
    const auto report = [&](int percentageDone) {
        // A log line appears when a new full ten percent is reached, while the notification goes
        // out for every block.
        if (reportDone < percentageDone / 10) {
            LogInfo("Verification progress: %d%%\n", percentageDone);
            reportDone = percentageDone / 10;
        }
        m_notifications.progress(_("Verifying blocks…"), percentageDone, false);
    };

    for (pindex = tip; pindex != nullptr && pindex->pprev != nullptr; pindex = pindex->pprev) {
        // At level 4 the way back takes the first half of the scale and the reconnection the
        // second. With a depth of 100 and 40 blocks walked, level 4 shows 20% and lower levels
        // show 40%.
        const double walked{static_cast<double>(height - pindex->nHeight) / static_cast<double>(nCheckDepth)};
        report(std::clamp(static_cast<int>(walked * (nCheckLevel >= 4 ? 50 : 100)), 1, 99));
        if (pindex->nHeight <= height - nCheckDepth) break;
        // Missing data is expected on a pruned node or under a snapshot, and the walk simply ends
        // there. Otherwise the failed read that follows counts as damage.
        if ((chainstate.m_blockman.IsPruneMode() || is_snapshot_cs) && !(pindex->nStatus & BLOCK_HAVE_DATA)) {
            LogInfo("VerifyDB(): block verification stopping at height %d (no data). This could be due to pruning or use of an "
                    "assumeutxo snapshot.\n",
                    pindex->nHeight);
            skipped_no_block_data = true;
            break;
        }
        CBlock block;
        if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
            LogError("Verification error: ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
            return VerifyDBResult::CorruptedBlockDb;
        }
        if (nCheckLevel >= 1 && !CheckBlock(block, state, consensus_params, /*check_pow=*/true, /*check_merkle_root=*/true,
                                            &chainstate.m_blockman.WorkMemo())) {
            LogError("Verification error: found bad block at %d, hash=%s (%s)\n", pindex->nHeight, pindex->GetBlockHash().ToString(),
                     state.ToString());
            return VerifyDBResult::CorruptedBlockDb;
        }
        if (nCheckLevel >= 2 && (pindex->nStatus & BLOCK_HAVE_UNDO) && pindex->nFile != -1) {
            CBlockUndo undo;
            if (!chainstate.m_blockman.ReadBlockUndo(undo, *pindex, block)) {
                LogError("Verification error: found bad undo data at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return VerifyDBResult::CorruptedBlockDb;
            }
        }
        if (nCheckLevel >= 3) {
            // Disconnecting needs the coins in memory: only while both caches fit the budget.
            if (coins.DynamicMemoryUsage() + chainstate.CoinsTip().DynamicMemoryUsage() <= chainstate.m_coinstip_cache_bytes) {
                Assert(coins.GetBestBlock() == pindex->GetBlockHash());
                const DisconnectResult res{chainstate.DisconnectBlock(block, pindex, coins)};
                if (res == DISCONNECT_FAILED) {
                    LogError("Verification error: irrecoverable inconsistency in block data at %d, hash=%s\n", pindex->nHeight,
                             pindex->GetBlockHash().ToString());
                    return VerifyDBResult::CorruptedBlockDb;
                }
                if (res == DISCONNECT_UNCLEAN) {
                    // The count starts again at each unclean block, and pindexFailure moves down
                    // with the walk. At the end it names the lowest such block, and the count
                    // covers the transactions in the good blocks below it.
                    nGoodTransactions = 0;
                    pindexFailure = pindex;
                } else {
                    nGoodTransactions += static_cast<int64_t>(block.vtx.size());
                }
            } else {
                // A block left out keeps the scratch view where it was, so the reconnection at
                // level 4 has nothing to build on and is left out too.
                skipped_l3_checks = true;
            }
        }
        if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::Interrupted;
    }
    if (pindexFailure != nullptr) {
        LogError("Verification error: coin database inconsistencies found (last %i blocks, %i good transactions before that)\n",
                 height - pindexFailure->nHeight + 1, nGoodTransactions);
        return VerifyDBResult::CorruptedBlockDb;
    }
    if (skipped_l3_checks) {
        LogWarning("Skipped verification of level >=3 (insufficient database cache size). Consider increasing -dbcache.\n");
    }
    // pindex cannot be null here: the tip has a parent, and the walk stops at the genesis block at
    // the latest.
    const int block_count{height - pindex->nHeight};

    // Reconnect the blocks taken off, on the same throw-away cache.
    if (nCheckLevel >= 4 && !skipped_l3_checks) {
        while (pindex != tip) {
            const double left{static_cast<double>(height - pindex->nHeight) / static_cast<double>(nCheckDepth)};
            report(std::clamp(100 - static_cast<int>(left * 50), 1, 99));
            // Steps up before connecting, as the entry at which the walk stopped was not undone
            // itself.
            pindex = chain.Successor(pindex);
            CBlock block;
            if (!chainstate.m_blockman.ReadBlock(block, *pindex)) {
                LogError("Verification error: ReadBlock failed at %d, hash=%s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
                return VerifyDBResult::CorruptedBlockDb;
            }
            if (!chainstate.ConnectBlock(block, state, pindex, coins)) {
                LogError("Verification error: found unconnectable block at %d, hash=%s (%s)\n", pindex->nHeight,
                         pindex->GetBlockHash().ToString(), state.ToString());
                return VerifyDBResult::CorruptedBlockDb;
            }
            if (chainstate.m_chainman.m_interrupt) return VerifyDBResult::Interrupted;
        }
    }

    LogInfo("Verification: No coin database inconsistencies in last %i blocks (%i transactions)\n", block_count, nGoodTransactions);
    if (skipped_l3_checks) return VerifyDBResult::SkippedL3Checks;
    if (skipped_no_block_data) return VerifyDBResult::SkippedMissingBlocks;
    return VerifyDBResult::Success;
}

// ---------------------------------------------------------------------------------------------
// Block-file import

void BlockFilePassResult::Accepted(const FlatFilePos* pos)
{
    // Counts the block and widens the range of files it came from. Blocks imported from outside
    // the block directory have no position and leave the range empty.
    ++loaded;
    if (pos == nullptr) return;
    first_file = std::min(first_file.value_or(pos->nFile), pos->nFile);
    last_file = std::max(last_file.value_or(pos->nFile), pos->nFile);
}

namespace {
/** A record stating this many block bytes or fewer cannot hold a block (a version-2 header alone takes 166). */
constexpr uint64_t BLOCK_RECORD_SIZE_FLOOR{165};

/** Gives the import's file back to the system and the process its I/O priority, on every way out. */
class ImportFileRelease
{
    AutoFile& m_file;
    // A flag and a plain value rather than an optional: the optimiser cannot then mistake the value
    // for one read before it was set.
    bool m_restore_ioprio;
    int m_old_ioprio;

public:
    ImportFileRelease(AutoFile& file, std::optional<int> old_ioprio)
        : m_file{file}, m_restore_ioprio{old_ioprio.has_value()}, m_old_ioprio{old_ioprio.value_or(0)}
    {
    }
    ~ImportFileRelease() { Release(); }
    ImportFileRelease(const ImportFileRelease&) = delete;
    ImportFileRelease& operator=(const ImportFileRelease&) = delete;

    // Called by LoadExternalBlockFile before it logs the time, and again by the destructor. The
    // second call finds no file and a cleared flag, and so does nothing.
    void Release()
    {
        if (std::FILE* file{m_file.release()}) CloseAndDropCache(file);
        if (m_restore_ioprio) {
            m_restore_ioprio = false;
            if (SetIoPriority(m_old_ioprio) == -1) LogInfo("failed to restore ioprio\n");
        }
    }
};

/** Buffer size and rewind allowance for reading `bytes` bytes of records (below 1: unknown). The whole
 *  span stays readable, so a block can be re-read after its header without touching the disk; a span
 *  too large for the cap is read through a window of the cap's size instead. */
std::pair<uint64_t, uint64_t> RecordBufferSizes(int64_t bytes, uint64_t max_buffer_bytes)
{
    if (bytes < 1) return {21, 20};
    // Example with a cap of 64 MiB: 10 MiB of records get a buffer of 20 MiB, with 10 MiB and 8
    // bytes to step back over. 200 MiB do not fit and get a window of 64 MiB, of which 32 MiB can
    // be stepped back over. The doubling is left out where it would overflow.
    const uint64_t size{static_cast<uint64_t>(bytes)};
    const uint64_t whole{std::max(size <= std::numeric_limits<uint64_t>::max() / 2 ? 2 * size : size, size + 9)};
    if (whole <= max_buffer_bytes) return {whole, size + 8};
    const uint64_t window{std::max<uint64_t>(max_buffer_bytes, 21)};
    return {window, window / 2};
}

/** Where the next record of a pass lies, or why there is none. */
struct RecordSearch {
    enum class Outcome {
        RECORD, //!< a record of `size` block bytes starts at the read position
        SKIP,   //!< not a record here: search on from the resume position
        END,    //!< no further record
        STOP,   //!< a tail pass ends at damaged or torn data: `why`
    };
    Outcome outcome;
    uint64_t size{0};
    std::string why{};
};

/** The file the records are read from, and how far a pass has come in it. */
struct RecordFile {
    BufferedFile& reader;
    int64_t start_offset; //!< file offset of the reader's position 0
    int64_t file_size;    //!< -1 when unknown
    uint64_t resume{0};   //!< reader position the next search starts from
    uint64_t after_magic{0};

    /** Whether size block bytes fit into the file from the read position on. */
    bool Fits(uint64_t size) const
    {
        // With the size unknown each record is taken to fit, and one that is cut short shows when
        // it is read.
        if (file_size < 0) return true;
        const int64_t file_pos{start_offset + static_cast<int64_t>(reader.GetPos())};
        // The position is compared with the size first, so that the difference is not negative
        // when it is turned into an unsigned number.
        return file_pos >= 0 && file_pos <= file_size && size <= static_cast<uint64_t>(file_size - file_pos);
    }
};

/** Scans for the network magic and reads the record header there; anything else is passed over. */
RecordSearch FindScatteredRecord(RecordFile& file, const MessageStartChars& message_start)
{
    using Outcome = RecordSearch::Outcome;
    uint64_t size{0};
    try {
        file.reader.FindByte(std::byte{message_start[0]});
        // The next search starts one byte behind the byte just found and not behind the whole
        // magic. A false start can then not hide a real record that begins within it.
        file.resume = file.reader.GetPos() + 1;
        file.after_magic = file.resume;
        MessageStartChars magic;
        file.reader >> magic;
        if (magic != message_start) return {Outcome::SKIP};
        file.reader >> size;
    } catch (const std::exception&) {
        // The end of the file.
        return {Outcome::END};
    }
    // The size is tested before anything is read with it. A figure that no block can have means
    // that the magic was chance, and the search goes on.
    if (size <= BLOCK_RECORD_SIZE_FLOOR || !file.Fits(size)) return {Outcome::SKIP};
    return {Outcome::RECORD, size};
}

/** Reads the record header that must start at the resume position; space never written ends the
 *  records, anything else that is not a whole record header stops them. */
RecordSearch FindContiguousRecord(RecordFile& file, const MessageStartChars& message_start, const node::BlockManager& blockman)
{
    using Outcome = RecordSearch::Outcome;
    const uint64_t record_offset{static_cast<uint64_t>(file.start_offset) + file.resume};
    const uint64_t left{file.file_size < 0 ? std::numeric_limits<uint64_t>::max()
                                           : static_cast<uint64_t>(std::max<int64_t>(file.file_size - static_cast<int64_t>(record_offset), 0))};
    if (left == 0) return {Outcome::END};
    std::array<std::byte, STORAGE_HEADER_BYTES> head{};
    // Near the end of the file fewer bytes than a whole header are read. The tests below can then
    // tell space that was never written from a header that was cut off.
    const std::span<std::byte> got{std::span{head}.first(static_cast<size_t>(std::min<uint64_t>(left, head.size())))};
    try {
        file.reader.read(got);
    } catch (const std::exception& e) {
        return {Outcome::STOP, 0, strprintf("the record header cannot be read: %s", e.what())};
    }
    // Comes before the test for a short header: unwritten space at the end of a file is the normal
    // end of the records, even if less than a header is left of it.
    if (blockman.IsUnwrittenSpace(got, record_offset)) return {Outcome::END};
    if (got.size() < head.size()) return {Outcome::STOP, 0, "the record header is cut short by the end of the file"};
    MessageStartChars magic;
    uint64_t size{0};
    SpanReader{head} >> magic >> size;
    if (magic != message_start) return {Outcome::STOP, 0, "no block record starts there"};
    if (size <= BLOCK_RECORD_SIZE_FLOOR) return {Outcome::STOP, 0, strprintf("the record states %u block bytes, too few for a block", size)};
    if (!file.Fits(size)) return {Outcome::STOP, 0, strprintf("the record states %u block bytes, more than the file holds", size)};
    return {Outcome::RECORD, size};
}
} // namespace

namespace {
/** Records read ahead of their acceptance at most: their work is checked in one batch on all cores. */
constexpr size_t IMPORT_READ_AHEAD_RECORDS{128};
/** Block bytes read ahead at most, which bounds the memory the read-ahead blocks take. */
constexpr uint64_t IMPORT_READ_AHEAD_BYTES{64 << 20};

/** Runs a task on a thread of its own until it goes out of scope (then joined), or at once on the
 *  caller's thread when no thread can be started. */
class BackgroundTask
{
public:
    explicit BackgroundTask(const std::function<void()>& task)
    {
        // When the system refuses a thread the task runs here and now, so the caller can count on
        // it having run by the end of the scope in both cases.
        try {
            m_thread = std::thread{task};
        } catch (const std::system_error&) {
            task();
        }
    }
    ~BackgroundTask()
    {
        // Waiting here keeps the data that the task refers to alive until it is done, also when
        // the scope is left by a return or an exception.
        if (m_thread.joinable()) m_thread.join();
    }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

private:
    std::thread m_thread;
};

/** A block record read ahead of its acceptance, or what ended the records. */
struct ScannedRecord {
    enum class Kind {
        RECORD,  //!< header, hash and (unless stored when read) block are set
        DAMAGED, //!< an import passes over it: `why`
        STOP,    //!< a tail pass ends here: `why`
        END,     //!< no further record
    };
    Kind kind{Kind::END};
    //! Reader position where the search for it began, and of its block data.
    uint64_t record_pos{0};
    uint64_t block_pos{0};
    //! Where the scan went on after it (for the damage log line).
    uint64_t resume{0};
    uint64_t size{0};
    CBlockHeader header;
    uint256 hash;
    std::shared_ptr<CBlock> block;
    std::string why;
};

/** What the scan of one pass reads with. */
struct RecordScan {
    RecordFile& file;
    const CChainParams& params;
    const node::BlockManager& blockman;
    bool tail;
    uint64_t max_record_bytes;
    //! Whether the block of that hash is stored already: its data is then not read.
    std::function<bool(const uint256&)> stored;
};

/** The next record of the pass: passed-over data is skipped, a block not stored yet is read whole. */
ScannedRecord ScanRecord(const RecordScan& scan)
{
    using Kind = ScannedRecord::Kind;
    // The header is read first, and the block only when it is not stored yet. file.resume is moved
    // ahead of each step that can fail, so that an import goes on behind the damage instead of
    // meeting it again. Each turn of the loop ends in a record, in a reason to stop, or in a
    // search further on.
    RecordFile& file{scan.file};
    BufferedFile& blkdat{file.reader};
    const int32_t flex_period{scan.params.GetConsensus().nHalvingInterval};
    while (true) {
        if (blkdat.eof()) return {};
        blkdat.SetPos(file.resume);
        // Without an argument this lifts the limit that the record before had set. The header of
        // the next record lies beyond it.
        blkdat.SetLimit();
        ScannedRecord out;
        out.record_pos = file.resume;
        const RecordSearch search{scan.tail ? FindContiguousRecord(file, scan.params.MessageStart(), scan.blockman)
                                            : FindScatteredRecord(file, scan.params.MessageStart())};
        if (search.outcome == RecordSearch::Outcome::SKIP) continue;
        if (search.outcome == RecordSearch::Outcome::END) return {};
        if (search.outcome == RecordSearch::Outcome::STOP) {
            out.kind = Kind::STOP;
            out.why = search.why;
            return out;
        }
        out.size = search.size;
        try {
            out.block_pos = blkdat.GetPos();
            if (out.size > scan.max_record_bytes) {
                // Cannot be re-read within the window: pass over it, resuming after its magic.
                file.resume = file.after_magic;
                throw std::ios_base::failure(
                    strprintf("record of %u bytes exceeds the import window of %u bytes", out.size, scan.max_record_bytes));
            }
            file.resume = out.block_pos + out.size;
            // Nothing behind the stated end of the record can be read while the limit stands, so a
            // damaged block cannot take bytes from the record after it.
            blkdat.SetLimit(out.block_pos + out.size);
            blkdat >> out.header;
            // The weight allowed at the height the header claims bounds the size before any memory
            // is spent on the block. ContextualCheckBlock and ConnectBlock judge the block by the
            // real cap later.
            const uint64_t max_size{DeriveBlockLimits(FlexCapAfterGrowth(out.header.fHeaderV2 ? out.header.nHeight : 0, flex_period)).max_weight};
            if (out.size > max_size) {
                if (scan.tail) {
                    out.kind = Kind::STOP;
                    out.why = strprintf("the record states %u block bytes, more than a block at its height may have", out.size);
                    return out;
                }
                // In an import such a size means that this was not a record at all. The search
                // goes on right behind its first byte, as a real record may lie within the stated
                // length.
                file.resume = file.after_magic;
                continue;
            }
            out.hash = GetBlockIdentity(out.header);
            // Moves to the end of the record and, when the block is wanted, back to its start. The
            // rewind allowance covers that, because larger records were refused above.
            blkdat.SkipTo(out.block_pos + out.size);
            if (!scan.stored(out.hash)) {
                blkdat.SetPos(out.block_pos);
                out.block = std::make_shared<CBlock>();
                blkdat >> TX_WITH_WITNESS(*out.block);
                // A tail's records follow one another exactly; an import resumes after what the block took.
                if (!scan.tail) file.resume = blkdat.GetPos();
                // A record holds its block exactly: one stating more would have its entry point at bytes
                // that are not all the block's.
                if (const uint64_t used{blkdat.GetPos() - out.block_pos}; used != out.size) {
                    throw std::ios_base::failure(strprintf("the record states %u block bytes, but its block takes %u", out.size, used));
                }
            }
            out.kind = Kind::RECORD;
        } catch (const std::exception& e) {
            // Dropped, so that a block read only in part is never taken for a whole one. The
            // header and hash may be set, but the kind tells the caller not to use them.
            out.block.reset();
            out.kind = scan.tail ? Kind::STOP : Kind::DAMAGED;
            out.why = scan.tail ? strprintf("the block cannot be read: %s", e.what()) : std::string{e.what()};
        }
        out.resume = file.resume;
        return out;
    }
}
} // namespace

void ChainstateManager::CheckReadAheadWork(std::span<const CBlockHeader> headers) const
{
    // Called from a thread of its own, where an exception that got out would end the process.
    // Hence everything is caught here, and a failure costs only time.
    try {
        // The answer is left to acceptance, which finds every valid header in the memo; a failure only
        // means that the headers after it are checked there, one by one.
        (void)CheckProofOfWorkBatch(headers, GetConsensus(), &m_blockman.WorkMemo());
    } catch (const std::exception& e) {
        LogDebug(VLog::REINDEX, "Checking the work of the blocks read ahead failed (%s); they are checked on acceptance\n", e.what());
    }
}

BlockFilePassResult ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp,
                                              std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent, uint64_t max_buffer_bytes)
{
    AssertLockNotHeld(cs_main);
    // Either both (a reindex) or neither (-loadblock).
    Assert(!dbp == !blocks_with_unknown_parent);
    const auto start{SteadyClock::now()};

    std::optional<int> old_ioprio;
    // The old priority is remembered only when it could be read and the lower one was set.
    // Otherwise there is nothing to restore.
    if (const int prio{GetIoPriority()}; prio != -1 && SetIoPriorityIdle() != -1) old_ioprio = prio;
    ImportFileRelease release{file_in, old_ioprio};
    const BlockFilePassResult result{ReadBlockFileRecords(file_in, dbp, blocks_with_unknown_parent, max_buffer_bytes, BlockFilePass::IMPORT)};
    // On a shutdown the function returns without the log line, and the destructor of the release
    // object closes the file and restores the priority.
    if (result.interrupted) return result;
    release.Release();
    LogInfo("Loaded %i blocks from external file in %dms\n", result.loaded, Ticks<std::chrono::milliseconds>(SteadyClock::now() - start));
    return result;
}

BlockFilePassResult ChainstateManager::ReadBlockFileRecords(AutoFile& file_in, FlatFilePos* dbp,
                                                            std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent,
                                                            uint64_t max_buffer_bytes, BlockFilePass pass)
{
    // Two steps overlap: the next chunk of records is read and its work checked on another thread,
    // while the chunk before it is accepted here in the order of the file. An import passes over
    // damaged data. A tail pass ends there and leaves the reason and the file offset in the
    // result. A shutdown is noticed between two records.
    const bool tail{pass == BlockFilePass::RECOVER_TAIL};
    const uint256& genesis_hash{GetConsensus().hashGenesisBlock};
    BlockFilePassResult result;
    try {
        // The size stays -1 when the file cannot tell it, and the buffer and the size tests then
        // work with an unknown length.
        int64_t start_offset{0};
        int64_t file_size{-1};
        try {
            start_offset = file_in.tell();
            file_size = file_in.size();
        } catch (const std::exception&) {
            file_size = -1;
        }
        const auto [buffer_bytes, rewind_bytes]{RecordBufferSizes(file_size < 0 ? -1 : file_size - start_offset, max_buffer_bytes)};
        BufferedFile blkdat{file_in, buffer_bytes, rewind_bytes};
        RecordFile file{.reader = blkdat, .start_offset = start_offset, .file_size = file_size, .resume = blkdat.GetPos()};
        // A record must lie wholly within the bytes the reader can step back over.
        const RecordScan scan{.file = file, .params = GetParams(), .blockman = m_blockman, .tail = tail, .max_record_bytes = rewind_bytes,
                              .stored = [this](const uint256& hash) {
                                  LOCK(cs_main);
                                  const CBlockIndex* pindex{m_blockman.LookupBlockIndex(hash)};
                                  return pindex != nullptr && (pindex->nStatus & BLOCK_HAVE_DATA);
                              }};
        const auto stop{[&](std::string why, uint64_t reader_pos) {
            result.stop_reason = std::move(why);
            result.stop_offset = static_cast<uint64_t>(start_offset) + reader_pos;
        }};
        // False when the pass must end at this record.
        const auto accept{[&](ScannedRecord& record) {
            if (record.kind == ScannedRecord::Kind::DAMAGED) {
                // Damaged data: log it and go on scanning.
                LogDebug(VLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n", "LoadExternalBlockFile",
                         record.resume - 1, record.why);
                return true;
            }
            ++result.read;
            // The position is that of the block and not of its record header. The index and the
            // list of blocks waiting for a parent both store it in this form.
            if (dbp) dbp->nPos = static_cast<uint64_t>(start_offset) + record.block_pos;
            std::shared_ptr<CBlock> pblock;
            {
                LOCK(cs_main);
                // The block came before its parent. With a position at hand it is noted under the
                // parent's hash, and AcceptWaitingChildren reads it again once the parent is in.
                // An import from outside has no position to note, and the block is passed over.
                if (record.hash != genesis_hash && m_blockman.LookupBlockIndex(record.header.hashPrevBlock) == nullptr) {
                    LogDebug(VLog::REINDEX, "%s: Out of order block %s, parent %s not known\n", "LoadExternalBlockFile",
                             record.hash.ToString(), record.header.hashPrevBlock.ToString());
                    if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(record.header.hashPrevBlock, *dbp);
                    return true;
                }
                CBlockIndex* pindex{m_blockman.LookupBlockIndex(record.hash)};
                if (tail && dbp && pindex && (pindex->nStatus & BLOCK_HAVE_DATA) &&
                    (pindex->nFile != dbp->nFile || pindex->nDataOffset != dbp->nPos)) {
                    // A second copy, written after the last flush, of a block the index holds elsewhere:
                    // the block was downloaded again after its stored copy was set aside as damaged, and
                    // the kill came before the index heard of it. The copy the index names is kept only
                    // when it reads back.
                    CBlock stored;
                    auto copy{std::make_shared<CBlock>()};
                    // The scan reads no block ahead that the index holds: this copy is read here.
                    if (!m_blockman.ReadBlock(stored, *pindex) && (record.block || m_blockman.ReadBlock(*copy, *dbp, record.hash)) &&
                        SetAsideStoredBlock(*pindex)) {
                        if (!record.block) record.block = std::move(copy);
                        LogInfo("Block %s at height %d is taken from its copy written after the last flush: the copy the index "
                                "names is damaged\n",
                                record.hash.ToString(), pindex->nHeight);
                    }
                }
                if (pindex == nullptr || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                    // Not read ahead only when it was stored then; pruned away since, it is passed over.
                    if (!record.block) return true;
                    pblock = record.block;
                    BlockValidationState state;
                    // fRequested is set, so the limits for blocks nobody asked for do not apply: a
                    // block in our own files is wanted in any case.
                    if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr, /*min_pow_checked=*/true)) result.Accepted(dbp);
                    // A block that breaks a rule does not end the pass, and the next record is
                    // tried. An error state is about the system, for example a failed write, and
                    // would meet every further block as well.
                    if (state.IsError()) {
                        stop(state.ToString(), record.record_pos);
                        return false;
                    }
                } else if (record.hash != genesis_hash && pindex->nHeight % 1000 == 0) {
                    LogDebug(VLog::REINDEX, "Block Import: already had block %s at height %d\n", record.hash.ToString(), pindex->nHeight);
                }
            }
            // Runs after cs_main was released, as activation takes its own mutex before that lock.
            // A tail pass does not activate here.
            if (!tail && !ActivateWhileImporting(record.hash, pblock)) return false;
            // Done for a block that was already known too, since children may have been noted
            // while this block's record was still to come.
            if (blocks_with_unknown_parent) AcceptWaitingChildren(record.hash, *blocks_with_unknown_parent, pass, result);
            return true;
        }};

        // Records are read ahead a chunk at a time. A chunk's work is checked on all cores while the
        // chunk before it is accepted, in order: acceptance answers every proof-of-work check from the
        // memo, and the digests overlap the rest of acceptance.
        std::vector<ScannedRecord> ready;
        std::optional<ScannedRecord> last;
        // Ends when the last record has been seen and the final chunk was accepted. In the first
        // round nothing is ready yet, and only reading and the check of the work take place.
        while (!last || !ready.empty()) {
            std::vector<ScannedRecord> next;
            std::vector<CBlockHeader> headers;
            uint64_t block_bytes{0};
            // The byte limit is tested before a record is read, so a chunk can go beyond it by one
            // block.
            while (!last && next.size() < IMPORT_READ_AHEAD_RECORDS && block_bytes < IMPORT_READ_AHEAD_BYTES) {
                if (m_interrupt) {
                    result.interrupted = true;
                    return result;
                }
                ScannedRecord record{ScanRecord(scan)};
                if (record.kind == ScannedRecord::Kind::STOP || record.kind == ScannedRecord::Kind::END) {
                    last = std::move(record);
                    break;
                }
                // A record without a block was stored already, so its work does not have to be
                // checked again and it takes no part in the limit.
                if (record.block) {
                    block_bytes += record.size;
                    headers.push_back(record.header);
                }
                next.push_back(std::move(record));
            }
            {
                // The task refers to headers, which live in this round of the outer loop. It is
                // joined at the end of this scope, before they go away and before the new chunk
                // becomes the one to accept.
                const BackgroundTask check_next{[&] { CheckReadAheadWork(headers); }};
                for (ScannedRecord& record : ready) {
                    if (m_interrupt) {
                        result.interrupted = true;
                        return result;
                    }
                    try {
                        if (!accept(record)) return result;
                    } catch (const std::exception& e) {
                        if (tail) {
                            stop(strprintf("the block cannot be read: %s", e.what()), record.record_pos);
                            return result;
                        }
                        LogDebug(VLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n", "LoadExternalBlockFile",
                                 record.resume - 1, e.what());
                    }
                }
            }
            ready = std::move(next);
        }
        // Reported after all records before it were accepted, so that the offset and the loaded
        // blocks fit together.
        if (last->kind == ScannedRecord::Kind::STOP) stop(last->why, last->record_pos);
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalError(FormatBilingual(_("System error while loading external block file: %s"), e.what()));
    }
    return result;
}

bool ChainstateManager::ActivateWhileImporting(const uint256& hash, const std::shared_ptr<CBlock>& pblock)
{
    // The genesis block is connected as soon as it is met, since the blocks after it can be judged
    // only on a chain that has a tip.
    if (hash == GetConsensus().hashGenesisBlock && WITH_LOCK(cs_main, return ActiveChain().Tip() == nullptr)) {
        BlockValidationState state;
        if (!ActiveChainstate().ActivateBestChain(state, nullptr)) return false;
    }
    if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed.load() && pblock) {
        // Keep the blocks on disk within the prune target while importing.
        for (Chainstate* chainstate : GetAll()) {
            BlockValidationState state;
            if (!chainstate->ActivateBestChain(state, pblock)) {
                LogDebug(VLog::REINDEX, "failed to activate chain (%s)\n", state.ToString());
                return false;
            }
        }
    }
    AnnounceHeaderTip();
    return true;
}

void ChainstateManager::AcceptWaitingChildren(const uint256& hash, std::multimap<uint256, FlatFilePos>& blocks_with_unknown_parent,
                                              BlockFilePass pass, BlockFilePassResult& result)
{
    // Blocks remembered earlier that waited for this one, and their own children.
    std::deque<uint256> queue{hash};
    // A queue takes the place of recursion, so a long row of blocks that waited on one another
    // does not use up the stack. Each accepted child is added and looked up as a parent in its
    // turn.
    while (!queue.empty()) {
        const uint256 head{queue.front()};
        queue.pop_front();
        auto range{blocks_with_unknown_parent.equal_range(head)};
        while (range.first != range.second) {
            // The range moves on before the element is used, as the erase below makes this
            // iterator invalid and leaves the others in the map untouched.
            auto it{range.first++};
            auto pblockrecursive{std::make_shared<CBlock>()};
            if (m_blockman.ReadBlock(*pblockrecursive, it->second)) {
                const uint256 child_hash{GetBlockIdentity(*pblockrecursive)};
                LogDebug(VLog::REINDEX, "%s: Processing out of order child %s of %s\n", "LoadExternalBlockFile", child_hash.ToString(),
                         head.ToString());
                LOCK(cs_main);
                BlockValidationState dummy;
                if (AcceptBlock(pblockrecursive, dummy, nullptr, /*fRequested=*/true, &it->second, nullptr, /*min_pow_checked=*/true)) {
                    result.Accepted(&it->second);
                    queue.push_back(child_hash);
                }
            }
            // Erased whether or not the block could be read and accepted. Each noted position is
            // tried once, and a damaged one does not come back.
            blocks_with_unknown_parent.erase(it);
            if (pass == BlockFilePass::IMPORT) AnnounceHeaderTip();
        }
    }
}

bool ChainstateManager::RecoverUnflushedBlocks()
{
    // After an unclean stop the block files can hold blocks that the index on disk does not know.
    // They are read from the end of the flushed part of each file and accepted, damaged ends are
    // cut off, and the index is written. The caller must not hold cs_main, as the genesis block
    // may have to be connected first.
    AssertLockNotHeld(cs_main);
    // A pending reindex reads every block file anyway.
    if (!m_blockman.m_files_indexed.load()) return true;
    const std::vector<FlatFilePos> starts{m_blockman.UnflushedTailStarts()};
    if (starts.empty()) return true;
    // Blocks join the index only above a connected genesis block, as in an import: an empty chain is
    // activated first (start-up would do so next anyway).
    if (WITH_LOCK(cs_main, return ActiveChain().Tip() == nullptr)) {
        BlockValidationState state;
        if (!ActiveChainstate().ActivateBestChain(state, nullptr) || WITH_LOCK(cs_main, return ActiveChain().Tip() == nullptr)) {
            LogError("%s: connecting the genesis block failed (%s)\n", "RecoverUnflushedBlocks", state.ToString());
            return false;
        }
    }
    // Shared by all files, because a block's parent may have been written to another one. Children
    // are accepted when the parent turns up, whichever file that is.
    std::multimap<uint256, FlatFilePos> blocks_with_unknown_parent;
    BlockFilePassResult recovered;
    std::set<int> damaged;
    for (FlatFilePos pos : starts) {
        AutoFile file{m_blockman.OpenBlockFile(pos, /*fReadOnly=*/true)};
        if (file.IsNull()) continue;
        const BlockFilePassResult result{
            ReadBlockFileRecords(file, &pos, &blocks_with_unknown_parent, MAX_EXTERNAL_BLOCK_FILE_BUFFER, BlockFilePass::RECOVER_TAIL)};
        if (!result.stop_reason.empty()) {
            LogInfo("Stopped reading the records written after the last flush in %s at offset %u: %s\n",
                    fs::PathToString(m_blockman.BlockFileName(pos).filename()), result.stop_offset, result.stop_reason);
            damaged.insert(pos.nFile);
        }
        // Adds this file's result to the total. The optional values stay empty as long as no file
        // gave a block, and the log line at the end needs them only when something was loaded.
        recovered.loaded += result.loaded;
        if (result.first_file) recovered.first_file = std::min(recovered.first_file.value_or(*result.first_file), *result.first_file);
        if (result.last_file) recovered.last_file = std::max(recovered.last_file.value_or(*result.last_file), *result.last_file);
        if (result.interrupted) break;
    }
    // What is left here waited for a parent that none of the files held. These blocks stay out of
    // the index and can be downloaded again.
    if (!blocks_with_unknown_parent.empty()) {
        LogInfo("Skipped %u blocks written after the last flush whose parent is unknown\n", blocks_with_unknown_parent.size());
    }
    LOCK(cs_main);
    // What lies behind the last recovered block of a damaged tail is overwritten by the next blocks
    // anyway; cut off now, a torn record can never run into a new one, nor be met again at the next start.
    for (const int file : damaged) (void)m_blockman.CutBlockFileToUsedSize(file);
    if (recovered.loaded == 0) return true;
    // A position of 0 is enough here, as only the name of the file is wanted.
    const auto file_name{[&](int file) { return fs::PathToString(m_blockman.BlockFileName(FlatFilePos{file, 0}).filename()); }};
    const std::string range{*recovered.first_file == *recovered.last_file
                                ? file_name(*recovered.first_file)
                                : strprintf("%s to %s", file_name(*recovered.first_file), file_name(*recovered.last_file))};
    LogInfo("Recovered %d blocks written after the last flush (%s)\n", recovered.loaded, range);
    // On disk at once: a crash before the next flush finds them in the index.
    return m_blockman.WriteBlockIndexDB();
}
