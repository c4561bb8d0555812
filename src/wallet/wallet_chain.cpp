// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <chain.h>
#include <common/args.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {

namespace {
//! A block whose greatest chain time lies this far before the birth time cannot hold a wallet
//! transaction: twice the allowed block-time drift.
constexpr int64_t BLOCK_BEFORE_BIRTH_MARGIN{2 * RESCAN_TIME_MARGIN};
//! Even blocks that touch nothing move the stored best block this often, so a restart rescans little.
constexpr int BEST_BLOCK_WRITE_INTERVAL{144};

/** The wallet transactions filed as spending the outpoint; copied, since updating their states may
 *  run code that files new spends. */
std::vector<Txid> SpendersOf(const std::unordered_multimap<COutPoint, Txid, SaltedOutpointHasher>& spends, const COutPoint& outpoint)
{
    std::vector<Txid> spenders;
    const auto range{spends.equal_range(outpoint)};
    for (auto it = range.first; it != range.second; ++it) spenders.push_back(it->second);
    return spenders;
}
/** The lowest height from which every block up to the tip has its data, looking no lower than lowest
 *  (the tip's own data is taken as held). */
int LowestWithDataDownTo(interfaces::Chain& chain, int tip_height, int lowest)
{
    int height{tip_height};
    while (height > 0 && height != lowest && chain.hasBlockDataAt(height - 1)) --height;
    return height;
}
/**
 * Whether the scan's last failure was a block that could not be read among those only owed (below
 * first_caught_up, the start of what the stored best block left to catch up, when catch_up): the wallet
 * then still loads, as it would have before owing them, with a warning that names the block. A failure
 * in the catch-up range, or a block that left the chain, fails the load as ever.
 */
bool OwedBlockUnreadable(interfaces::Chain& chain, const uint256& failed_block, bool catch_up, int first_caught_up,
                         std::vector<bilingual_str>& warnings)
{
    int height{-1};
    bool active{false};
    if (!chain.findBlock(failed_block, interfaces::FoundBlock().height(height).inActiveChain(active)) || !active) return false;
    if (catch_up && height >= first_caught_up) return false;
    warnings.push_back(FormatBilingual(_("Block %s (height %i) could not be read while the wallet's history was completed: transactions "
                                         "there may be missing. If the issue persists you may want to reindex (see -reindex option)."),
                                       failed_block.ToString(), height));
    return true;
}
} // namespace

void CWallet::RefreshMempoolStatus(CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    if (chain().isInMempool(wtx.GetHash())) {
        if (wtx.InMempool()) return;
        wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{};
    } else {
        return;
    }
    wtx.MarkDirty();
}

void CWallet::FollowChainEvent(const std::function<std::string()>& event, const std::function<void()>& apply)
{
    std::string failure;
    {
        // Held from the event to the flag, so that nothing stores a best block in between.
        LOCK(cs_wallet);
        if (m_stopped_following_chain) return;
        try {
            apply();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        m_stopped_following_chain = true;
    }
    const std::string what{event()};
    WalletLogPrintf("Could not store %s, no longer following the chain: %s\n", what, failure);
    bilingual_str message{FormatBilingual(_("Wallet %s could not store %s: %s"), GetDisplayName(), what, failure)};
    // The cause users meet most: named as the node names it for its own files.
    const fs::path dir{fs::PathFromString(GetDatabase().Filename()).parent_path()};
    std::error_code ec;
    if (!dir.empty() && fs::is_directory(dir, ec) && !HasFreeDiskSpace(dir)) {
        message = _("Disk space is too low!") + Untranslated(" ") + message;
    }
    chain().fatalError(message);
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    FollowChainEvent([&] { return strprintf("mempool transaction %s", tx->GetHash().ToString()); },
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { ApplyTransactionAdded(tx); });
}

void CWallet::ApplyTransactionAdded(const CTransactionRef& tx)
{
    AssertLockHeld(cs_wallet);
    SyncTransaction(tx, TxStateInMempool{}, /*update=*/true, /*rescanning_old_block=*/false);
    const Txid& txid{tx->GetHash()};
    if (const auto found{mapWallet.find(txid)}; found != mapWallet.end()) RefreshMempoolStatus(found->second);
    AddMempoolConflicts(*tx);
}

void CWallet::AddMempoolConflicts(const CTransaction& tx)
{
    AssertLockHeld(cs_wallet);
    const Txid& txid{tx.GetHash()};
    for (const CTxIn& txin : tx.vin) {
        for (const Txid& spender : SpendersOf(m_tx_spends, txin.prevout)) {
            if (spender == txid) continue;
            RecursiveUpdateTxState(/*batch=*/nullptr, spender, [&txid](CWalletTx& wtx) {
                return wtx.m_mempool_conflicts.insert(txid).second ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
            });
        }
    }
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    FollowChainEvent([&] { return strprintf("the removal of mempool transaction %s", tx->GetHash().ToString()); },
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { ApplyTransactionRemoved(tx, reason); });
}

void CWallet::ApplyTransactionRemoved(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    AssertLockHeld(cs_wallet);
    const Txid& txid{tx->GetHash()};
    if (const auto found{mapWallet.find(txid)}; found != mapWallet.end()) RefreshMempoolStatus(found->second);

    // A conflict with a block means it can no longer confirm as it stands; other removals (expiry,
    // size limit, inclusion in a block) leave the record to the other events.
    if (reason == MemPoolRemovalReason::Conflict) {
        SyncTransaction(tx, TxStateInactive{/*abandoned=*/false}, /*update=*/true, /*rescanning_old_block=*/false);
    }

    for (const CTxIn& txin : tx->vin) {
        for (const Txid& spender : SpendersOf(m_tx_spends, txin.prevout)) {
            RecursiveUpdateTxState(/*batch=*/nullptr, spender, [&txid](CWalletTx& wtx) {
                return wtx.m_mempool_conflicts.erase(txid) > 0 ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
            });
        }
    }
}

void CWallet::blockConnected(kernel::ChainstateRole role, const interfaces::BlockInfo& block)
{
    FollowChainEvent([&] { return strprintf("block %s (height %d)", block.blockHash.ToString(), block.height); },
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { ApplyBlockConnected(role, block); });
}

void CWallet::ApplyBlockConnected(kernel::ChainstateRole role, const interfaces::BlockInfo& block)
{
    AssertLockHeld(cs_wallet);
    const CBlock& data{*Assert(block.blockData)};

    // Blocks below a snapshot's base were scanned already (or will be by a rescan); only how far the
    // background validation got matters, for reporting assumed confirmations.
    if (role == kernel::ChainstateRole::BACKGROUND) {
        m_background_validated_height = block.height;
        return;
    }
    if (role == kernel::ChainstateRole::ASSUMEDVALID) {
        if (m_background_validated_height == -1) m_background_validated_height = 0;
    } else if (role == kernel::ChainstateRole::NORMAL) {
        m_background_validated_height = -1;
    }

    SetLastBlockProcessedInMem(block.height, block.blockHash);
    if (int64_t{block.maxChainTime} < m_birth_time.load() - BLOCK_BEFORE_BIRTH_MARGIN) return;

    bool updated{false};
    for (size_t index = 0; index < data.vtx.size(); ++index) {
        const CTransactionRef& tx{data.vtx[index]};
        updated |= SyncTransaction(tx, TxStateConfirmed{block.blockHash, block.height, static_cast<int>(index)},
                                   /*update=*/true, /*rescanning_old_block=*/false);
        ApplyTransactionRemoved(tx, MemPoolRemovalReason::Block);
    }
    // A coinbase confirmed again (in this block or an earlier one) revived payments built on it.
    SubmitRevivedTransactions();

    if (updated || block.height % BEST_BLOCK_WRITE_INTERVAL == 0) {
        WriteBestBlock();
        GetDatabase().IncrementUpdateCounter();
    }
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    FollowChainEvent([&] { return strprintf("the disconnection of block %s (height %d)", block.blockHash.ToString(), block.height); },
                     [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { ApplyBlockDisconnected(block); });
}

void CWallet::ApplyBlockDisconnected(const interfaces::BlockInfo& block)
{
    AssertLockHeld(cs_wallet);
    const CBlock& data{*Assert(block.blockData)};
    const int disconnected_height{block.height};

    for (size_t index = 0; index < data.vtx.size(); ++index) {
        const CTransactionRef& tx{data.vtx[index]};
        // A coinbase whose block is gone can never confirm again.
        SyncTransaction(tx, TxStateInactive{/*abandoned=*/index == 0}, /*update=*/true, /*rescanning_old_block=*/false);

        // The wallet transactions this block's transactions conflicted with may confirm again.
        bool conflicts{false};
        for (const CTxIn& txin : tx->vin) {
            for (const Txid& spender : SpendersOf(m_tx_spends, txin.prevout)) {
                const auto found{mapWallet.find(spender)};
                Assert(found != mapWallet.end());
                conflicts |= spender != tx->GetHash();
                if (!found->second.isBlockConflicted()) continue;
                RecursiveUpdateTxState(spender, [disconnected_height](CWalletTx& wtx) {
                    const auto* conflicted{wtx.state<TxStateBlockConflicted>()};
                    if (conflicted == nullptr || conflicted->conflicting_block_height < disconnected_height) return TxUpdate::UNCHANGED;
                    wtx.m_state = TxStateInactive{/*abandoned=*/false};
                    return TxUpdate::CHANGED;
                });
            }
        }
        // The node put it back into its mempool before this event could be handled (asking waits for
        // that), and its own notification may still be queued: a request answered once the wallet is
        // at the new tip must already see the conflict.
        if (conflicts && chain().isInMempool(tx->GetHash())) AddMempoolConflicts(*tx);
    }

    SetLastBlockProcessed(disconnected_height - 1, *Assert(block.prevBlockHash));
}

void CWallet::SetLastBlockProcessed(int height, const uint256& hash)
{
    AssertLockHeld(cs_wallet);
    SetLastBlockProcessedInMem(height, hash);
    WriteBestBlock();
    GetDatabase().IncrementUpdateCounter();
}

bool CWallet::IsStoredForAnotherChain(interfaces::Chain& chain)
{
    AssertLockHeld(cs_wallet);
    CBlockLocator locator;
    if (!WalletBatch{GetDatabase()}.ReadBestBlock(locator) || locator.IsNull() || !chain.tipHeight()) return false;
    // A locator always ends with the genesis block of the chain it was taken on.
    return chain.getBlockHash(0) != locator.vHave.back();
}

bool CWallet::AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required,
                          bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    // One name the lock analysis can follow.
    CWallet& w{*wallet};
    LOCK(w.cs_wallet);
    Assert(w.m_chain == nullptr || w.m_chain == &chain);
    w.m_chain = &chain;

    if (!g_args_manager.GetBool("-walletcrosschain", DEFAULT_WALLETCROSSCHAIN) && w.IsStoredForAnotherChain(chain)) {
        error = Untranslated("Wallet files should not be reused across chains. Restart tarnwickd with -walletcrosschain to override.");
        return false;
    }

    // Registered before the rescan: blocks connected meanwhile wait for cs_wallet and follow it in order.
    w.m_chain_notifications_handler.reset();
    w.m_chain_notifications_handler = chain.handleNotifications(wallet);

    int rescan_height{0};
    if (!rescan_required) {
        CBlockLocator locator;
        if (WalletBatch{w.GetDatabase()}.ReadBestBlock(locator)) {
            if (const std::optional<int> fork_height{chain.findLocatorFork(locator)}) rescan_height = *fork_height;
        }
    }

    // The loaded records were checked against the chain as it stood then; a block it connected
    // before the wallet was registered reached neither that check nor a notification.
    if (w.m_loaded_states_tip) {
        rescan_height = std::min(rescan_height, chain.findLocatorFork(*w.m_loaded_states_tip).value_or(0));
        w.m_loaded_states_tip.reset();
    }

    // What an earlier scan left unscanned: the scan below takes it in.
    w.LoadPendingRescan(warnings);

    const std::optional<int> tip_height{chain.tipHeight()};
    if (!tip_height) {
        w.SetLastBlockProcessedInMem(-1, uint256{});
        return true;
    }
    w.SetLastBlockProcessedInMem(*tip_height, chain.getBlockHash(*tip_height));
    // Depths can be told now: a stored payment whose input a confirmed one spends is conflicted.
    w.MarkConflictsWithConfirmedSpends();
    std::optional<ScanSpan> owed{w.CurrentOwedRescan().span};
    const bool catch_up{*tip_height != rescan_height};
    if (!catch_up && !owed) return true;

    if (catch_up) {
        // Blocks older than the wallet's first key cannot concern it; without a birth time there is
        // nothing to look for.
        int first_block_height{0};
        if (chain.findFirstBlockWithTimeAndHeight(w.m_birth_time.load() - RESCAN_TIME_MARGIN, rescan_height,
                                                  interfaces::FoundBlock().height(first_block_height))) {
            rescan_height = first_block_height;
        } else {
            rescan_height = *tip_height;
        }
    }

    const bool pruned{chain.havePruned()};
    if (pruned || chain.hasAssumedValidChain()) {
        const int lowest{owed ? std::min(owed->start, rescan_height) : rescan_height};
        const int block_height{LowestWithDataDownTo(chain, *tip_height, lowest)};
        if (catch_up && rescan_height < block_height) {
            if (pruned) {
                error = _("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of a pruned node)");
            } else {
                error = FormatBilingual(_("Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently "
                                          "support loading wallets while blocks are being downloaded out of order when using assumeutxo "
                                          "snapshots. Wallet should be able to load successfully after node sync reaches height %s"),
                                        block_height);
            }
            return false;
        }
        if (owed && owed->start < block_height) {
            // The wallet is still usable; it keeps owing the scan and says so until it can do it.
            warnings.push_back(FormatBilingual(_("The wallet's history is incomplete from block %s (height %i), whose data the node does "
                                                 "not hold: transactions from there on may be missing. The wallet completes it when it is "
                                                 "loaded while the node holds those blocks (on a pruned node, after -reindex)."),
                                               chain.getBlockHash(owed->start).ToString(), owed->start));
            w.WalletLogPrintf("%s\n", warnings.back().original);
            owed.reset();
            if (!catch_up) return true;
        }
    }

    // With nothing missed since the stored best block, only the owed range is scanned; the last processed
    // block stays the tip.
    int scan_from{rescan_height};
    std::optional<int> scan_to;
    if (owed) {
        scan_from = catch_up ? std::min(owed->start, rescan_height) : owed->start;
        if (!catch_up && owed->stop && *owed->stop < *tip_height) scan_to = owed->stop;
    }

    // Owed before the scan is announced (the scan finds it so and writes nothing before its first
    // block), so that a stop asked for on that announcement meets a scan under way.
    const OwedRescan owed_before{w.CurrentOwedRescan()};
    w.StorePendingRescan(RemainingScan(owed_before.span, ScanSpan{scan_from, scan_to}, /*next_unscanned=*/scan_from), owed_before);

    chain.initMessage(_("Rescanning…").translated);
    w.WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip_height - scan_from, scan_from);

    WalletRescanReserver reserver{w};
    if (!reserver.reserve()) {
        error = _("Failed to acquire rescan reserver during wallet initialization");
        return false;
    }
    const ScanResult result{w.ScanForWalletTransactions(chain.getBlockHash(scan_from), scan_from, scan_to, reserver, /*update=*/true,
                                                        /*save_progress=*/true)};
    // A scan stopped by a shutdown before its first block reports success with nothing scanned; storing
    // the tip then would skip every block it never read.
    if (result.status == ScanResult::USER_ABORT || !result.last_scanned_height ||
        (result.status == ScanResult::FAILURE && !OwedBlockUnreadable(chain, result.last_failed_block, catch_up, rescan_height, warnings))) {
        error = _("Failed to rescan the wallet during initialization");
        return false;
    }
    if (scan_to) {
        w.SetLastBlockProcessed(*tip_height, chain.getBlockHash(*tip_height));
    } else {
        w.SetLastBlockProcessed(*result.last_scanned_height, result.last_scanned_block);
    }
    return true;
}

} // namespace wallet
