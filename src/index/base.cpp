// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <index/base.h>

#include <chain.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <node/abort.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/database_args.h>
#include <primitives/block.h>
#include <sync.h>
#include <txdb.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/time.h>
#include <validation.h>

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {
//! Key of the best-block locator record in every index database.
constexpr uint8_t INDEX_DB_BEST_BLOCK{'B'};

//! A sync-loop commit and progress line at most this often.
constexpr auto INDEX_SYNC_LOG_INTERVAL{std::chrono::seconds{30}};

DBOpenOptions IndexDBOpenOptions()
{
    DBOpenOptions options{.compact_on_open = false, .file_size = 64 << 20};
    node::ApplyDatabaseOptionsFromArgs(g_args_manager, options);
    return options;
}

//! The block the sync loop processes after `previous` on `chain`; null when there is none.
const CBlockIndex* NextBlockToSync(const CBlockIndex* previous, const CChain& chain) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(cs_main);
    if (previous == nullptr) return chain.Genesis();
    if (chain.Includes(previous) && previous != chain.Tip()) return chain[previous->nHeight + 1];
    // The tip, or a block of a branch that is no longer active: go on after the fork point.
    const CBlockIndex* fork{Assert(chain.FindForkPoint(previous))};
    return chain.Successor(fork);
}

interfaces::BlockRef IndexBlockRef(const CBlockIndex& index) { return {index.GetBlockHash(), index.nHeight}; }

std::string IndexBlockText(const CBlockIndex& index)
{
    return strprintf("block %s (height %d)", index.GetBlockHash().ToString(), index.nHeight);
}
} // namespace

CBlockLocator GetLocator(interfaces::Chain& chain, const uint256& block_hash)
{
    CBlockLocator locator;
    Assert(chain.findBlock(block_hash, interfaces::FoundBlock{}.locator(locator)));
    Assert(!locator.IsNull());
    return locator;
}

std::string IndexDBErrorText(std::string_view index_name, const fs::path& db_path, std::string_view error)
{
    constexpr std::string_view prefix{"Fatal LevelDB error: "};
    if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
    return strprintf("The database of the index %s in %s cannot be opened or read (LevelDB: %s). Remove that directory and "
                     "start again: the index is then built anew.",
                     index_name, fs::PathToString(db_path), error);
}

BaseIndex::DB::DB(std::string_view index_name, const fs::path& path, size_t n_cache_size, bool f_memory, bool f_wipe, bool f_obfuscate)
try : CDBWrapper{DBParams{.db_path = path,
                          .cache_size = n_cache_size,
                          .in_memory = f_memory,
                          .wipe_existing = f_wipe,
                          .obfuscate_values = f_obfuscate,
                          .db_options = IndexDBOpenOptions()}}
{
} catch (const dbwrapper_error& e) {
    throw IndexDBError{IndexDBErrorText(index_name, path, e.what())};
}

bool BaseIndex::DB::ReadBestBlock(CBlockLocator& locator) const
{
    if (Read(INDEX_DB_BEST_BLOCK, locator)) return true;
    locator.SetNull();
    return false;
}

void BaseIndex::DB::WriteBestBlock(CDBBatch& batch, const CBlockLocator& locator)
{
    batch.Write(INDEX_DB_BEST_BLOCK, locator);
}

BaseIndex::BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name)
    : m_chain{std::move(chain)}, m_name{std::move(name)}
{
}

BaseIndex::~BaseIndex()
{
    Interrupt();
    Stop();
}

bool BaseIndex::Init()
{
    AssertLockNotHeld(cs_main);
    m_interrupt.Reset();
    WITH_LOCK(m_damage_mutex, m_damage.reset());
    m_stopped_following_chain = false;
    node::NodeContext& node{*Assert(m_chain->context())};
    {
        LOCK(cs_main);
        m_chainstate = &Assert(node.chainman)->ChainstateForIndexing();
    }
    // Registered before the best block and the synced flag are set, so that no block connected
    // from here on is missed.
    Assert(node.validation_signals)->RegisterValidationInterface(this);

    // A database that LevelDB cannot read (damage, an I/O error) is the user's to mend, not a crash.
    try {
        CBlockLocator locator;
        (void)GetDB().ReadBestBlock(locator);

        LOCK(cs_main);
        if (locator.IsNull()) {
            SetBestBlockIndex(nullptr);
        } else {
            const CBlockIndex* best{m_chainstate->m_blockman.LookupBlockIndex(locator.vHave.front())};
            if (best == nullptr) {
                return ReportInitError(Untranslated(strprintf("%s: best block of the index not found. Please rebuild the index.", GetName())));
            }
            // Kept even on a branch that is no longer active: the sync loop rewinds from it.
            SetBestBlockIndex(best);
        }
        const CBlockIndex* best{m_best_block_index.load()};
        std::optional<interfaces::BlockRef> best_ref;
        if (best != nullptr) best_ref = IndexBlockRef(*best);
        if (!CustomInit(best_ref)) return false;
        m_synced = best == m_chainstate->m_chain.Tip();
    } catch (const dbwrapper_error& e) {
        return ReportInitError(Untranslated(IndexDBErrorText(GetName(), GetDB().GetPath(), e.what())));
    }
    m_initialized = true;
    return true;
}

void BaseIndex::Sync()
{
    // A hook that throws must end the node cleanly (chainstate flushed), not the process.
    try {
        SyncLoop();
    } catch (const std::exception& e) {
        FatalErrorMessage(e.what());
    }
}

void BaseIndex::SyncLoop()
{
    const CBlockIndex* pindex{m_best_block_index.load()};
    if (!m_synced) {
        MockSteadyClock::time_point last_log_time{};
        while (true) {
            if (m_interrupt) {
                LogInfo("%s: m_interrupt set; exiting ThreadSync\n", GetName());
                SetBestBlockIndex(pindex);
                (void)Commit();
                return;
            }

            const CBlockIndex* next{WITH_LOCK(cs_main, return NextBlockToSync(pindex, m_chainstate->m_chain))};
            if (next == nullptr) {
                SetBestBlockIndex(pindex);
                (void)Commit();
                // Set under cs_main right after the second look finds nothing, so every block
                // connected from now on reaches BlockConnected with the flag set.
                LOCK(cs_main);
                next = NextBlockToSync(pindex, m_chainstate->m_chain);
                if (next == nullptr) {
                    m_synced = true;
                    break;
                }
            }

            if (next->pprev != pindex && !Rewind(pindex, next->pprev)) {
                FatalError("%s: Failed to rewind index %s to a previous chain tip", "Sync", GetName());
                return;
            }

            CBlock block;
            interfaces::BlockInfo block_info{kernel::MakeBlockInfo(next)};
            if (!m_chainstate->m_blockman.ReadBlock(block, *next)) {
                FatalError("%s: Failed to read block %s from disk", "Sync", next->GetBlockHash().ToString());
                return;
            }
            block_info.blockData = &block;
            if (!Append(block_info, *next)) {
                FatalError("%s: Failed to write block %s to index database", "Sync", next->GetBlockHash().ToString());
                return;
            }

            const auto now{MockSteadyClock::now()};
            if (now - last_log_time > INDEX_SYNC_LOG_INTERVAL) {
                LogInfo("Syncing %s with block chain from height %d\n", GetName(), next->nHeight);
                SetBestBlockIndex(next);
                (void)Commit();
                last_log_time = now;
            }
            pindex = next;
        }
    }

    if (pindex != nullptr) {
        LogInfo("%s is enabled at height %d\n", GetName(), pindex->nHeight);
    } else {
        LogInfo("%s is enabled\n", GetName());
    }
}

bool BaseIndex::BestBlockFlushed(const CBlockIndex* best) const
{
    LOCK(cs_main);
    if (!m_chainstate->CanFlushToDisk()) return false;
    // The coins database names its best block only after the block index is written, and never
    // while a flush (which holds cs_main) is under way.
    const uint256 flushed_hash{m_chainstate->CoinsDB().GetBestBlock()};
    if (flushed_hash.IsNull()) return false;
    const CBlockIndex* flushed{m_chainstate->m_blockman.LookupBlockIndex(flushed_hash)};
    return flushed != nullptr && flushed->GetAncestor(best->nHeight) == best;
}

bool BaseIndex::Commit()
{
    const CBlockIndex* best{m_best_block_index.load()};
    bool flushed{true};
    const bool ok{best != nullptr && Store([&] { return "its state at " + IndexBlockText(*best); }, [&] {
        flushed = BestBlockFlushed(best);
        if (!flushed) return false;
        CDBBatch batch{GetDB()};
        if (!CustomCommit(batch)) return false;
        GetDB().WriteBestBlock(batch, GetLocator(*m_chain, best->GetBlockHash()));
        return GetDB().WriteBatch(batch, /*fSync=*/false);
    })};
    if (!flushed) {
        // A restarted node would not know this block yet; the next commit writes it.
        LogInfo("%s: %s waits for the chainstate to flush block %s before it commits\n", "Commit", GetName(),
                best->GetBlockHash().ToString());
        return false;
    }
    if (!ok) {
        LogError("%s: Failed to commit latest %s state\n", "Commit", GetName());
        return false;
    }
    return true;
}

bool BaseIndex::Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip)
{
    Assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    if (!Store([&] { return "the rewind to " + IndexBlockText(*new_tip); },
               [&] { return CustomRewind(IndexBlockRef(*current_tip), IndexBlockRef(*new_tip)); })) {
        return false;
    }
    // Not committed here: after a restart Init finds the old block and the loop rewinds again.
    SetBestBlockIndex(new_tip);
    return true;
}

bool BaseIndex::Append(const interfaces::BlockInfo& block, const CBlockIndex& index)
{
    return Store([&] { return IndexBlockText(index); }, [&] { return CustomAppend(block); });
}

bool BaseIndex::Store(const std::function<std::string()>& what, const std::function<bool()>& step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        FatalError("Index \"%s\" could not store %s: %s", GetName(), what(), e.what());
        return false;
    }
}

void BaseIndex::BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
{
    if (role == kernel::ChainstateRole::ASSUMEDVALID || !m_synced || m_stopped_following_chain) return;

    const CBlockIndex* best{m_best_block_index.load()};
    if (best == nullptr) {
        if (pindex->nHeight != 0) {
            FatalError("%s: First block connected is not the genesis block (height=%d)", "BlockConnected", pindex->nHeight);
            return;
        }
    } else {
        // A genesis block arriving for an index that holds blocks connects to nothing it knows.
        if (pindex->pprev == nullptr || best->GetAncestor(pindex->nHeight - 1) != pindex->pprev) {
            LogInfo("%s: WARNING: Block %s does not connect to an ancestor of known best chain (tip=%s); not updating index\n",
                    "BlockConnected", pindex->GetBlockHash().ToString(), best->GetBlockHash().ToString());
            return;
        }
        if (best != pindex->pprev && !Rewind(best, pindex->pprev)) {
            FatalError("%s: Failed to rewind index %s to a previous chain tip", "BlockConnected", GetName());
            return;
        }
    }

    interfaces::BlockInfo block_info{kernel::MakeBlockInfo(pindex, block.get())};
    if (Append(block_info, *pindex)) {
        SetBestBlockIndex(pindex);
    } else {
        FatalError("%s: Failed to write block %s to index", "BlockConnected", pindex->GetBlockHash().ToString());
    }
}

void BaseIndex::ChainStateFlushed(kernel::ChainstateRole role, const CBlockLocator& locator)
{
    if (role == kernel::ChainstateRole::ASSUMEDVALID || !m_synced || m_stopped_following_chain) return;
    if (locator.IsNull()) return;

    const uint256& locator_tip_hash{locator.vHave.front()};
    const CBlockIndex* locator_tip{WITH_LOCK(cs_main, return m_chainstate->m_blockman.LookupBlockIndex(locator_tip_hash))};
    if (locator_tip == nullptr) {
        FatalError("%s: First block (hash=%s) in locator was not found", "ChainStateFlushed", locator_tip_hash.ToString());
        return;
    }

    // Synced but still without a block (the genesis notification is queued): nothing to write.
    const CBlockIndex* best{m_best_block_index.load()};
    if (best == nullptr) return;
    if (best->GetAncestor(locator_tip->nHeight) != locator_tip) {
        LogInfo("%s: WARNING: Locator contains block (hash=%s) not on known best chain (tip=%s); not writing index locator\n",
                "ChainStateFlushed", locator_tip_hash.ToString(), best->GetBlockHash().ToString());
        return;
    }
    (void)Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const
{
    AssertLockNotHeld(cs_main);
    if (!m_synced) return false;
    {
        LOCK(cs_main);
        const CBlockIndex* tip{m_chainstate->m_chain.Tip()};
        if (tip == nullptr) return true;
        const CBlockIndex* best{m_best_block_index.load()};
        if (best != nullptr && best->GetAncestor(tip->nHeight) == tip) return true;
    }
    LogInfo("%s: %s is catching up on block notifications\n", "BlockUntilSyncedToCurrentChain", GetName());
    Assert(Assert(m_chain->context())->validation_signals)->SyncWithValidationInterfaceQueue();
    return true;
}

void BaseIndex::Interrupt() { m_interrupt.Trigger(); }

bool BaseIndex::StartBackgroundSync()
{
    if (!m_initialized) throw std::logic_error("Error: Cannot start a non-initialized index");
    m_sync_thread = std::thread{&util::TraceThread, GetName(), [this] { Sync(); }};
    return true;
}

void BaseIndex::Stop()
{
    if (node::NodeContext* node{m_chain->context()}; node && node->validation_signals) {
        node->validation_signals->UnregisterValidationInterface(this);
    }
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

IndexSummary BaseIndex::GetSummary() const
{
    IndexSummary summary{};
    summary.name = GetName();
    summary.synced = m_synced && !DamageText();
    if (const CBlockIndex* best{m_best_block_index.load()}) {
        summary.best_block_height = best->nHeight;
        summary.best_block_hash = best->GetBlockHash();
    } else {
        // Without a best block: height 0 and the genesis hash, also before the chain has one.
        summary.best_block_height = 0;
        ChainstateManager& chainman{*Assert(Assert(m_chain->context())->chainman)};
        const bool have_genesis{WITH_LOCK(cs_main, return chainman.ActiveChain().Genesis() != nullptr)};
        summary.best_block_hash = have_genesis ? m_chain->getBlockHash(0) : GetBlockIdentity(chainman.GetParams().GenesisBlock());
    }
    return summary;
}

void BaseIndex::SetBestBlockIndex(const CBlockIndex* block)
{
    Assert(!m_chainstate->m_blockman.IsPruneMode() || AllowPrune());
    // An index without a best block reads the chain from its start: it holds the lock from height 0,
    // or pruning before its first block would remove what its sync is about to read.
    if (AllowPrune()) {
        node::PruneLockInfo lock_info{.desc = "",
                                      .height_first = block ? static_cast<uint64_t>(block->nHeight) : 0,
                                      .height_last = std::numeric_limits<uint64_t>::max(),
                                      .temporary = true};
        LOCK(cs_main);
        (void)m_chainstate->m_blockman.UpdatePruneLock(GetName(), lock_info, /*sync=*/false);
    }
    // Last: whoever sees the new best block may rely on everything above being done.
    m_best_block_index = block;
}

std::string BaseIndex::DamagedDataText(std::string_view what, const fs::path& dir)
{
    return strprintf("%s: the index is damaged. Remove %s and restart the node so that the index is built again.", what,
                     fs::PathToString(dir));
}

void BaseIndex::StopOnDamage(const std::string& text)
{
    {
        LOCK(m_damage_mutex);
        if (m_damage) return;
        m_damage = text;
    }
    m_stopped_following_chain = true;
    LogError("%s is stopped: %s\n", GetName(), text);
}

std::optional<std::string> BaseIndex::DamageText() const
{
    LOCK(m_damage_mutex);
    return m_damage;
}

void BaseIndex::FatalErrorMessage(const std::string& message)
{
    if (m_stopped_following_chain.exchange(true)) {
        LogError("%s\n", message);
        return;
    }
    node::NodeContext& node{*Assert(m_chain->context())};
    node::AbortNode(node.shutdown_request, node.exit_status, Untranslated(message), node.warnings.get());
}
