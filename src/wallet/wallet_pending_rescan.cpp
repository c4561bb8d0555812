// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The rescan a wallet still owes itself: what a scan it needed left unscanned, kept in the wallet's
// database so that neither a killed process nor an abort leaves a history that looks complete.

#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <sync.h>
#include <util/check.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

namespace {
Mutex g_rescan_test_hook_mutex;
std::function<void(RescanTestPoint, int)> g_rescan_test_hook GUARDED_BY(g_rescan_test_hook_mutex);
//! Read first on every call, so that normal runs take no lock.
std::atomic<bool> g_rescan_test_hook_set{false};

//! A span without a stop goes on past every height.
bool StopsAbove(const std::optional<int>& stop, int height) { return !stop || *stop > height; }

bool SamePending(const std::optional<PendingRescan>& a, const std::optional<PendingRescan>& b)
{
    if (!a || !b) return a.has_value() == b.has_value();
    return a->start.vHave == b->start.vHave && a->stop_height == b->stop_height;
}
} // namespace

void SetRescanTestHook(std::function<void(RescanTestPoint, int)> hook)
{
    LOCK(g_rescan_test_hook_mutex);
    g_rescan_test_hook_set = static_cast<bool>(hook);
    g_rescan_test_hook = std::move(hook);
}

void RunRescanTestHook(RescanTestPoint point, int height)
{
    if (!g_rescan_test_hook_set.load(std::memory_order_acquire)) return;
    std::function<void(RescanTestPoint, int)> hook{WITH_LOCK(g_rescan_test_hook_mutex, return g_rescan_test_hook)};
    if (hook) hook(point, height);
}

std::optional<ScanSpan> RemainingScan(const std::optional<ScanSpan>& before, const ScanSpan& scan, std::optional<int> next_unscanned)
{
    // The heights this scan got through: from its start to the block before the one it stopped at.
    const std::optional<int> covered_stop{next_unscanned ? std::optional<int>{*next_unscanned - 1} : scan.stop};
    std::vector<ScanSpan> left;
    if (before) {
        if (before->start < scan.start) {
            left.push_back({before->start, before->stop ? std::min(*before->stop, scan.start - 1) : scan.start - 1});
        }
        if (covered_stop && StopsAbove(before->stop, *covered_stop)) {
            left.push_back({std::max(before->start, *covered_stop + 1), before->stop});
        }
    }
    if (next_unscanned && (!scan.stop || *next_unscanned <= *scan.stop)) {
        left.push_back({*next_unscanned, scan.stop});
    }
    if (left.empty()) return std::nullopt;

    ScanSpan hull{left.front()};
    for (const ScanSpan& span : left) {
        hull.start = std::min(hull.start, span.start);
        hull.stop = hull.stop && span.stop ? std::optional<int>{std::max(*hull.stop, *span.stop)} : std::nullopt;
    }
    return hull;
}

CWallet::OwedRescan CWallet::CurrentOwedRescan() const
{
    AssertLockHeld(cs_wallet);
    if (!m_pending_rescan) return {};
    // A locator that shares nothing with the chain (it ends with the genesis block, so only a wallet
    // of another chain) is owed from the start.
    interfaces::BlockRef start{uint256{}, 0};
    if (const std::optional<interfaces::BlockRef> fork{FindForkWithLastProcessed(m_pending_rescan->start)}) {
        start = *fork;
    } else if (!m_last_block_processed.IsNull()) {
        m_chain->findAncestorByHeight(m_last_block_processed, 0, interfaces::FoundBlock().hash(start.hash));
    }
    const int32_t stop{m_pending_rescan->stop_height};
    return {m_pending_rescan, ScanSpan{start.height, stop == PendingRescan::NO_STOP_HEIGHT ? std::nullopt : std::optional<int>{stop}},
            start.hash};
}

bool CWallet::RestorePendingRescan(const std::optional<PendingRescan>& pending)
{
    AssertLockHeld(cs_wallet);
    if (SamePending(pending, m_pending_rescan)) return true;
    WalletBatch batch{GetDatabase()};
    const bool written{pending ? batch.WritePendingRescan(*pending) : batch.ErasePendingRescan()};
    // Memory keeps what is true even when the store could not take it: the next write tries again.
    if (!written) WalletLogPrintf("Error: could not store the rescan still owed\n");
    m_pending_rescan = pending;
    return written;
}

bool CWallet::StorePendingRescan(const std::optional<ScanSpan>& span, const OwedRescan& before)
{
    AssertLockHeld(cs_wallet);
    if (!span || span->start > m_last_block_processed_height) return RestorePendingRescan(std::nullopt);
    PendingRescan pending;
    pending.stop_height = span->stop ? *span->stop : PendingRescan::NO_STOP_HEIGHT;
    if (before.span && span->start == before.span->start) {
        pending.start = before.record->start;
    } else {
        CHECK_NONFATAL(m_chain->findAncestorByHeight(m_last_block_processed, span->start, interfaces::FoundBlock().locator(pending.start)));
    }
    return RestorePendingRescan(pending);
}

std::optional<CWallet::IncompleteHistory> CWallet::GetIncompleteHistory() const
{
    AssertLockHeld(cs_wallet);
    const OwedRescan owed{CurrentOwedRescan()};
    if (!owed.span) return std::nullopt;
    // Found by hash along the wallet's own branch: a reorganisation meanwhile cannot make the height
    // name a block of another branch. A wallet without blocks yet has no block to name.
    return IncompleteHistory{owed.start_block, owed.span->start, owed.span->stop};
}

bool CWallet::AddPendingRescanFromTime(int64_t start_time)
{
    AssertLockHeld(cs_wallet);
    int start_height{0};
    if (!chain().findFirstBlockWithTimeAndHeight(start_time - RESCAN_TIME_MARGIN, 0, interfaces::FoundBlock().height(start_height))) return true;
    return AddPendingRescan(ScanSpan{start_height, std::nullopt});
}

bool CWallet::AddPendingRescan(const ScanSpan& span)
{
    AssertLockHeld(cs_wallet);
    const OwedRescan before{CurrentOwedRescan()};
    // Nothing of it scanned yet: what was owed and all of it.
    if (StorePendingRescan(RemainingScan(before.span, span, /*next_unscanned=*/span.start), before)) return true;
    // The caller goes no further: memory keeps what the store still holds.
    m_pending_rescan = before.record;
    return false;
}

void CWallet::LoadPendingRescan(std::vector<bilingual_str>& warnings)
{
    AssertLockHeld(cs_wallet);
    m_pending_rescan.reset();
    PendingRescan stored;
    switch (WalletBatch{GetDatabase()}.ReadPendingRescan(stored)) {
    case RecordRead::ABSENT: return;
    case RecordRead::READ:
        m_pending_rescan = stored;
        return;
    case RecordRead::UNDECODABLE: break;
    }
    // What was owed is unknown: nothing the wallet holds can be older than its first key, so everything
    // from there on is owed. An empty locator names the first block of the chain.
    PendingRescan from_birth;
    int height{0};
    uint256 hash;
    if (!m_chain->findFirstBlockWithTimeAndHeight(m_birth_time.load() - RESCAN_TIME_MARGIN, 0,
                                                  interfaces::FoundBlock().height(height).hash(hash).locator(from_birth.start))) {
        from_birth.start = CBlockLocator{};
        height = 0;
        hash = m_chain->tipHeight() ? m_chain->getBlockHash(0) : uint256{};
    }
    warnings.push_back(FormatBilingual(_("The wallet's record of the history it still has to scan could not be read; its whole history "
                                         "from its birth, block %s (height %i), is scanned again."),
                                       hash.ToString(), height));
    WalletLogPrintf("%s\n", warnings.back().original);
    RestorePendingRescan(from_birth);
}

void CWallet::LogIncompleteHistory() const
{
    AssertLockHeld(cs_wallet);
    if (const std::optional<IncompleteHistory> missing{GetIncompleteHistory()}) {
        WalletLogPrintf("The wallet's history is incomplete from block %s (%d); it will be completed on the next load of the wallet "
                        "or by rescanblockchain\n",
                        missing->hash.ToString(), missing->height);
    }
}

} // namespace wallet
