// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <blockfilter.h>
#include <logging.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman_descriptor.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace wallet {

using interfaces::FoundBlock;

namespace {
//! A scan logs that it is still running, and an attach scan saves its progress, this often.
constexpr std::chrono::seconds SCAN_LOG_INTERVAL{60};
//! Progress is reported to the user interface every this many blocks.
constexpr int SCAN_PROGRESS_BLOCKS{100};

/**
 * The wallet's output scripts as a set for the node's block filters, for one rescan. Ranges derived
 * further while the scan runs (found payments top them up) join the set before the next block.
 */
class FastWalletRescanFilter
{
public:
    explicit FastWalletRescanFilter(const CWallet& wallet) : m_wallet{wallet}
    {
        LOCK(m_wallet.cs_wallet);
        Assert(!m_wallet.IsLegacy());
        for (ScriptPubKeyMan* spkm : m_wallet.GetAllScriptPubKeyMans()) {
            const auto& desc_spkm{*Assert(dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm))};
            AddScriptPubKeys(desc_spkm, 0);
            if (desc_spkm.IsHD()) m_last_range_ends.emplace(desc_spkm.GetID(), desc_spkm.GetEndRange());
        }
    }

    void UpdateIfNeeded()
    {
        LOCK(m_wallet.cs_wallet);
        for (auto& [id, last_end] : m_last_range_ends) {
            const auto& desc_spkm{*Assert(dynamic_cast<const DescriptorScriptPubKeyMan*>(m_wallet.GetScriptPubKeyManById(id)))};
            const int32_t end{desc_spkm.GetEndRange()};
            if (end <= last_end) continue;
            AddScriptPubKeys(desc_spkm, last_end);
            last_end = end;
        }
    }

    /** None when the node has no filter for the block. */
    std::optional<bool> MatchesBlock(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatchesAny(BlockFilterType::BASIC, block_hash, m_filter_set);
    }

private:
    void AddScriptPubKeys(const DescriptorScriptPubKeyMan& spkm, int32_t from_index)
    {
        for (const CScript& script : spkm.GetScriptPubKeys(from_index)) m_filter_set.emplace(script.begin(), script.end());
    }

    const CWallet& m_wallet;
    //! Range end of each ranged descriptor manager when last looked at.
    std::map<uint256, int32_t> m_last_range_ends;
    GCSFilter::ElementSet m_filter_set;
};

/** The progress fraction of current between begin and end; 0 for an empty range. */
double ScanFraction(double begin, double end, double current)
{
    return end - begin > 0.0 ? (current - begin) / (end - begin) : 0.0;
}
} // namespace

std::optional<ScanSpan> JoinSpans(const std::optional<ScanSpan>& a, const std::optional<ScanSpan>& b)
{
    if (!a || !b) return a ? a : b;
    return ScanSpan{std::min(a->start, b->start), a->stop && b->stop ? std::optional<int>{std::max(*a->stop, *b->stop)} : std::nullopt};
}

WalletRescanReserver::~WalletRescanReserver()
{
    if (!m_could_reserve) return;
    LOCK(m_wallet.m_rescan_abort_mutex);
    m_wallet.m_rescan_abortable = false;
    m_wallet.m_scanning = false;
    m_wallet.m_scanning_with_passphrase = false;
}

bool WalletRescanReserver::reserve(bool with_passphrase)
{
    Assert(!m_could_reserve);
    // Under the stop requests' lock: a stop answered true from here on is one for this reservation's
    // scan, and none is cleared once it was answered.
    LOCK(m_wallet.m_rescan_abort_mutex);
    if (m_wallet.m_scanning.exchange(true)) return false;
    m_wallet.m_abort_rescan = false;
    m_wallet.m_rescan_abortable = true;
    m_wallet.m_scanning_with_passphrase = with_passphrase;
    m_wallet.m_scanning_start = SteadyClock::now();
    m_wallet.m_scanning_progress = 0;
    m_could_reserve = true;
    return true;
}

bool WalletRescanReserver::isReserved() const
{
    return m_could_reserve && m_wallet.m_scanning;
}

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool update, bool save_progress)
{
    Assert(reserver.isReserved());
    // A stop asked since the reservation was taken stands: the scan ends before its first block. (A scan
    // that follows an ended one under the same reservation takes stops again.)
    WITH_LOCK(m_rescan_abort_mutex, m_rescan_abortable = true);
    const SteadyClock::time_point start_time{reserver.now()};
    SteadyClock::time_point current_time{start_time};
    ScanResult result;

    RunRescanTestHook(RescanTestPoint::STARTED, start_height);
    // Owed before the first block is read, so that a process killed during the scan still knows.
    const ScanSpan span{start_height, max_height};
    OwedRescan owed_before;
    // What stays owed when the scan stopped before the block at next_unscanned (none: it got through):
    // what it did not reach, the blocks it could not read, what a locked wallet could not recognise from
    // where its look-ahead fell short, and what was owed meanwhile by others.
    const auto still_owed{[&](std::optional<int> next_unscanned) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        std::optional<ScanSpan> owed{RemainingScan(owed_before.span, span, next_unscanned)};
        if (result.unreadable) owed = JoinSpans(owed, ScanSpan{result.unreadable->first.height, result.unreadable->last.height});
        if (result.locked_from) owed = JoinSpans(owed, ScanSpan{result.locked_from->height, std::nullopt});
        return JoinSpans(owed, m_owed_meanwhile);
    }};
    {
        LOCK(cs_wallet);
        owed_before = CurrentOwedRescan();
        m_owed_meanwhile.reset();
        // Locked with a look-ahead outrun before, the wallet cannot recognise every payment from the
        // first block on.
        if (LockedLookAheadOutrun()) result.locked_from = interfaces::BlockRef{start_block, start_height};
        StorePendingRescan(still_owed(start_height), owed_before);
    }
    RunRescanTestHook(RescanTestPoint::RECORDED, start_height);

    std::unique_ptr<FastWalletRescanFilter> filter;
    if (!IsLegacy() && chain().hasBlockFilterIndex(BlockFilterType::BASIC)) filter = std::make_unique<FastWalletRescanFilter>(*this);
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    filter ? "fast variant using block filters" : "slow variant inspecting all blocks");

    const std::string title{strprintf("%s %s", GetDisplayName(), _("Rescanning…").translated)};
    ShowProgress(title, 0);

    uint256 tip_hash{WITH_LOCK(cs_wallet, return GetLastBlockHash())};
    uint256 end_hash{tip_hash};
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock().hash(end_hash));
    uint256 block_hash{start_block};
    int block_height{start_height};
    const double progress_begin{chain().guessVerificationProgress(block_hash)};
    double progress_end{chain().guessVerificationProgress(end_hash)};
    double progress_current{progress_begin};
    //! The loop got to the end of its range, or to a block that left the chain (the new branch comes as
    //! notifications); otherwise it stopped before the block at block_height.
    bool completed{false};

    while (!m_abort_rescan && !chain().shutdownRequested()) {
        m_scanning_progress = ScanFraction(progress_begin, progress_end, progress_current);
        if (block_height % SCAN_PROGRESS_BLOCKS == 0 && progress_end - progress_begin > 0.0) {
            ShowProgress(title, std::clamp(static_cast<int>(m_scanning_progress * 100), 1, 99));
        }
        const bool next_interval{reserver.now() >= current_time + SCAN_LOG_INTERVAL};
        if (next_interval) {
            current_time = reserver.now();
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }

        bool fetch_block{true};
        //! The block's transactions were read and synced into the wallet.
        bool read_block{false};
        if (filter) {
            filter->UpdateIfNeeded();
            const std::optional<bool> matches{filter->MatchesBlock(block_hash)};
            if (!matches) {
                LogDebug(VLog::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n", block_height, block_hash.ToString());
            } else if (*matches) {
                LogDebug(VLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height, block_hash.ToString());
            } else {
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                fetch_block = false;
            }
        }

        // Asked before the data is read: the chain may move while the block is read.
        bool block_still_active{false};
        bool next_block{false};
        uint256 next_block_hash;
        chain().findBlock(block_hash, FoundBlock().inActiveChain(block_still_active).nextBlock(FoundBlock().inActiveChain(next_block).hash(next_block_hash)));

        if (fetch_block) {
            CBlock block;
            chain().findBlock(block_hash, FoundBlock().data(block));
            if (block.IsNull()) {
                // An unreadable block is reported and stays owed; the blocks after it are still worth scanning.
                result.last_failed_block = block_hash;
                result.status = ScanResult::FAILURE;
                const interfaces::BlockRef unreadable{block_hash, block_height};
                if (!result.unreadable) result.unreadable = ScanResult::Unreadable{unreadable, unreadable, 0};
                result.unreadable->last = unreadable;
                ++result.unreadable->count;
            } else {
                LOCK(cs_wallet);
                if (!block_still_active) {
                    // The chain reorganised under the scan; the notifications cover the new branch.
                    result.last_failed_block = block_hash;
                    result.status = ScanResult::FAILURE;
                    completed = true;
                    break;
                }
                for (size_t index = 0; index < block.vtx.size(); ++index) {
                    SyncTransaction(block.vtx[index], TxStateConfirmed{block_hash, block_height, static_cast<int>(index)}, update,
                                    /*rescanning_old_block=*/true);
                }
                result.last_scanned_block = block_hash;
                result.last_scanned_height = block_height;
                read_block = true;
                // A payment of this block to an address the wallet never handed out may have outrun the
                // look-ahead of a locked wallet: payments beyond it, from this block on, go unrecognised.
                if (!result.locked_from && LockedLookAheadOutrun()) result.locked_from = interfaces::BlockRef{block_hash, block_height};
            }
        }

        RunRescanTestHook(RescanTestPoint::BLOCK_SCANNED, block_height);
        if (next_interval) {
            WITH_LOCK(cs_wallet, StorePendingRescan(still_owed(block_height + 1), owed_before));
            RunRescanTestHook(RescanTestPoint::PROGRESS_SAVED, block_height + 1);
            // The best block only after what is owed: a kill between the two writes then leaves the
            // owed scan ahead of the best block, and the next load resumes from the best block, not
            // from an older owed start.
            if (save_progress && read_block) {
                LOCK(cs_wallet);
                const CBlockLocator locator{chain().blockLocator(block_hash)};
                if (!locator.IsNull()) {
                    WalletLogPrintf("Saving scan progress %d.\n", block_height);
                    WalletBatch{GetDatabase()}.WriteBestBlock(locator);
                }
            }
        }

        // Blocks after the last processed one arrive as notifications.
        completed = (max_height && block_height >= *max_height) || block_height >= WITH_LOCK(cs_wallet, return GetLastBlockHeight()) ||
                    !next_block;
        if (completed) break;

        block_hash = next_block_hash;
        ++block_height;
        progress_current = chain().guessVerificationProgress(block_hash);
        const uint256 new_tip_hash{WITH_LOCK(cs_wallet, return GetLastBlockHash())};
        if (!max_height && new_tip_hash != tip_hash) progress_end = chain().guessVerificationProgress(new_tip_hash);
        tip_hash = new_tip_hash;
    }
    // From here on abortrescan answers false: the scan has nothing left to stop.
    const bool aborted{EndRescanAborts()};

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        WITH_LOCK(cs_wallet, chain().requestMempoolTransactions(*this));
    }
    ShowProgress(title, 100);
    RunRescanTestHook(RescanTestPoint::SCANNED, block_height);
    WITH_LOCK(cs_wallet, StorePendingRescan(still_owed(completed ? std::nullopt : std::optional<int>{block_height}), owed_before));
    if (block_height != 0 && aborted) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::USER_ABORT;
    } else if (block_height != 0 && chain().shutdownRequested()) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height, progress_current);
        result.status = ScanResult::USER_ABORT;
    } else {
        WalletLogPrintf("Rescan completed in %15dms\n", Ticks<std::chrono::milliseconds>(reserver.now() - start_time));
    }
    WITH_LOCK(cs_wallet, LogIncompleteHistory());
    return result;
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update)
{
    uint256 start_block;
    int start_height{0};
    const bool found{chain().findFirstBlockWithTimeAndHeight(start_time - RESCAN_TIME_MARGIN, 0,
                                                             FoundBlock().hash(start_block).height(start_height))};
    WalletLogPrintf("%s: Rescanning last %i blocks\n", __func__, found ? WITH_LOCK(cs_wallet, return GetLastBlockHeight()) - start_height + 1 : 0);
    if (!found) return start_time;

    const ScanResult result{ScanForWalletTransactions(start_block, start_height, /*max_height=*/std::nullopt, reserver, update,
                                                      /*save_progress=*/false)};
    if (result.status != ScanResult::FAILURE) return start_time;
    int64_t time_max{0};
    CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
    return time_max + RESCAN_TIME_MARGIN + 1;
}

bool CWallet::LockedLookAheadOutrun() const
{
    AssertLockHeld(cs_wallet);
    if (!IsLocked()) return false;
    return std::any_of(m_spk_managers.begin(), m_spk_managers.end(), [](const auto& entry) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(entry.second.get())};
        return desc_spkm != nullptr && desc_spkm->HavePrivateKeys() && desc_spkm->LookAheadOutrun();
    });
}

bool CWallet::OweHistoryFrom(int height)
{
    AssertLockHeld(cs_wallet);
    const ScanSpan from{height, std::nullopt};
    m_owed_meanwhile = JoinSpans(m_owed_meanwhile, from);
    const OwedRescan before{CurrentOwedRescan()};
    const std::optional<ScanSpan> owed{JoinSpans(before.span, from)};
    if (owed == before.span) return false;
    StorePendingRescan(owed, before);
    return true;
}

bool CWallet::RequestRescanAbort()
{
    LOCK(m_rescan_abort_mutex);
    if (!m_scanning || !m_rescan_abortable || m_abort_rescan) return false;
    m_abort_rescan = true;
    return true;
}

bool CWallet::EndRescanAborts()
{
    LOCK(m_rescan_abort_mutex);
    m_rescan_abortable = false;
    return m_abort_rescan;
}

void CWallet::ScanOwedHistory()
{
    auto reserver{std::make_unique<WalletRescanReserver>(*this)};
    {
        // Under the lock that unloading waits with: it meets this scan, or reserves before it.
        LOCK(m_background_scan_mutex);
        if (!reserver->reserve()) return;
        m_owed_scan_running = true;
    }
    // Wherever the scan ends, the reservation goes together with the mark unloading waits for.
    std::shared_ptr<const WalletRescanReserver> held{reserver.release(), [this](const WalletRescanReserver* done) {
        LOCK(m_background_scan_mutex);
        delete done;
        m_owed_scan_running = false;
        m_owed_scan_ended.notify_all();
    }};
    uint256 start_block;
    int start_height{0};
    std::optional<int> stop;
    int blocks{0};
    {
        LOCK(cs_wallet);
        const OwedRescan owed{CurrentOwedRescan()};
        if (!owed.span || owed.start_block.IsNull()) return;
        // What a locked wallet could not derive comes first: the scan must recognise those payments.
        for (const auto& [id, spkm] : m_spk_managers) {
            auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())};
            if (desc_spkm != nullptr && desc_spkm->HavePrivateKeys() && desc_spkm->LookAheadOutrun()) desc_spkm->TopUp();
        }
        // Blocks the node no longer holds stay owed; the load says so.
        start_height = owed.span->start;
        start_block = owed.start_block;
        if (chain().havePruned() || chain().hasAssumedValidChain()) {
            start_height = LowestHeldHeight(owed.span->start);
            if (start_height != owed.span->start &&
                !chain().findAncestorByHeight(m_last_block_processed, start_height, FoundBlock().hash(start_block))) {
                return;
            }
        }
        stop = owed.span->stop;
        if (stop && *stop < start_height) return;
        blocks = (stop ? *stop : m_last_block_processed_height) - start_height + 1;
    }
    const auto scan{[this, start_block, start_height, stop](const WalletRescanReserver& reservation) {
        // The unlock that asked for it has happened: a failed scan leaves its range owed, to be tried again.
        try {
            ScanForWalletTransactions(start_block, start_height, stop, reservation, /*update=*/true, /*save_progress=*/false);
        } catch (const std::exception& e) {
            WalletLogPrintf("Completing the wallet's history failed: %s\n", e.what());
        }
    }};
    WalletLogPrintf("Completing the wallet's history from block %s (%d), %d blocks%s\n", start_block.ToString(), start_height, blocks,
                    blocks > OWED_SCAN_INLINE_BLOCKS ? ", in the background" : "");
    RunRescanTestHook(RescanTestPoint::OWED_RESERVED, start_height);
    if (blocks <= OWED_SCAN_INLINE_BLOCKS) {
        scan(*held);
        return;
    }
    LOCK(m_background_scan_mutex);
    // The thread of an earlier scan released the reservation, under this lock, as its last act.
    if (m_background_scan.joinable()) m_background_scan.join();
    try {
        // This function's own copy of the hold outlives the lock, so that a thread that cannot start
        // never releases it under the lock.
        m_background_scan = std::thread{&util::TraceThread, "walletscan", [scan, held, start_height]() mutable {
            RunRescanTestHook(RescanTestPoint::OWED_THREAD, start_height);
            scan(*held);
            held.reset();
        }};
    } catch (const std::system_error& e) {
        WalletLogPrintf("Completing the wallet's history failed: cannot start a thread: %s\n", e.what());
    }
}

void CWallet::WaitOwedScanEnded(UniqueLock<Mutex>& lock, bool stop)
{
    AssertLockHeld(m_background_scan_mutex);
    if (stop && m_owed_scan_running) RequestRescanAbort();
    m_owed_scan_ended.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(m_background_scan_mutex) { return !m_owed_scan_running; });
    // Past its release the thread takes this lock no more: joining under it cannot wait on it.
    if (m_background_scan.joinable()) m_background_scan.join();
}

void CWallet::WaitForBackgroundScan()
{
    WAIT_LOCK(m_background_scan_mutex, lock);
    WaitOwedScanEnded(lock, /*stop=*/false);
}

void CWallet::StopBackgroundScan()
{
    WAIT_LOCK(m_background_scan_mutex, lock);
    WaitOwedScanEnded(lock, /*stop=*/true);
}

bool CWallet::StopOwedScanAndReserve(WalletRescanReserver& reserver)
{
    WAIT_LOCK(m_background_scan_mutex, lock);
    WaitOwedScanEnded(lock, /*stop=*/true);
    return reserver.reserve();
}

} // namespace wallet
