// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <validation.h>

#include <kernel/notifications_interface.h>
#include <logging.h>
#include <pow.h>
#include <tinyformat.h>
#include <util/signalinterrupt.h>

#include <algorithm>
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
