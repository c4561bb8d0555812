// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! The metadata key naming the transaction that replaced a record.
constexpr const char* KEY_REPLACED_BY_TXID{"replaced_by_txid"};

/** The in-memory half of a committed removal, run by the committer under the wallet lock. */
void ForgetRemovedTxs(CWallet& wallet, const std::vector<Txid>& txids) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    AssertLockHeld(wallet.cs_wallet);
    for (const Txid& txid : txids) {
        const auto found{wallet.mapWallet.find(txid)};
        // A txid listed twice is gone after its first turn.
        if (found == wallet.mapWallet.end()) continue;
        CWalletTx& wtx{found->second};
        wallet.m_ordered_txs.erase(wtx.m_ordered_it);
        for (const CTxIn& txin : wtx.m_tx->vin) {
            // Only this transaction's own spends go: another wallet spend of the coin keeps it spent.
            auto range{wallet.m_tx_spends.equal_range(txin.prevout)};
            for (auto it = range.first; it != range.second;) {
                it = it->second == txid ? wallet.m_tx_spends.erase(it) : std::next(it);
            }
        }
        wallet.mapWallet.erase(found);
        wallet.NotifyTransactionChanged(txid, ChangeType::DELETED);
    }
    wallet.MarkDirty();
}

} // namespace

bool CWallet::CanAbandonTransaction(const Txid& txid) const
{
    LOCK(cs_wallet);
    const CWalletTx* wtx{GetWalletTx(txid)};
    // One the wallet abandoned along with a coinbase the user may still abandon for good.
    return wtx != nullptr && (!wtx->isAbandoned() || wtx->isAbandonedWithCoinbase()) && GetTxDepthInMainChain(*wtx) == 0 &&
           !wtx->InMempool();
}

bool CWallet::AbandonTransaction(const Txid& txid)
{
    LOCK(cs_wallet);
    const auto found{mapWallet.find(txid)};
    if (found == mapWallet.end()) return false;
    return AbandonTransaction(found->second);
}

bool CWallet::AbandonTransaction(CWalletTx& wtx, bool with_coinbase)
{
    AssertLockHeld(cs_wallet);
    // A mined, conflicted or mempool transaction may still be (or is) in a block: not ours to give up.
    // Nor is one that the node's start-up load of its mempool file has just taken (its event still
    // queued); one that load has still to reach is kept out of it from now on.
    if (GetTxDepthInMainChain(wtx) != 0 || wtx.InMempool() || (HaveChain() && !chain().withdrawFromMempoolLoad({wtx.GetHash()}))) {
        return false;
    }

    // All or nothing: the records go in one database transaction, and memory keeps the new states only
    // once it is committed, so that no record shows abandoned that a restart finds live (or the reverse).
    const WriteFailureWatch watch{GetDatabase()};
    WalletBatch batch{GetDatabase(), /*flush_on_close=*/false};
    if (!batch.TxnBegin()) return false;
    std::vector<std::pair<CWalletTx*, TxState>> before;
    std::vector<Txid> abandoned;
    RecursiveUpdateTxState(&batch, wtx.GetHash(), [&](CWalletTx& descendant) {
        // A descendant the chain already settled (or that only queued events still show as live) keeps
        // its state, and the walk stops there. So does one abandoned already, unless the user now
        // abandons what the wallet had abandoned only along with a coinbase: that becomes the user's.
        if (descendant.isBlockConflicted() || descendant.isConfirmed() || descendant.InMempool()) return TxUpdate::UNCHANGED;
        if (descendant.isAbandoned() && (with_coinbase || !descendant.isAbandonedWithCoinbase())) return TxUpdate::UNCHANGED;
        before.emplace_back(&descendant, descendant.m_state);
        descendant.m_state = TxStateInactive{/*abandoned=*/true, with_coinbase};
        abandoned.push_back(descendant.GetHash());
        return TxUpdate::CHANGED_NOTIFY;
    });
    if (!watch.Failed() && batch.TxnCommit()) {
        if (HaveChain()) (void)chain().withdrawFromMempoolLoad(abandoned);
        return true;
    }
    batch.TxnAbort();
    WalletLogPrintf("Abandoning transaction %s failed, nothing was changed: %s\n", wtx.GetHash().ToString(),
                    watch.FailureText(GetDisplayName()));
    for (auto it{before.rbegin()}; it != before.rend(); ++it) {
        CWalletTx& record{*it->first};
        record.m_state = it->second;
        record.MarkDirty();
        MarkInputsDirty(record.m_tx);
        NotifyTransactionChanged(record.GetHash(), ChangeType::UPDATED);
    }
    return false;
}

bool CWallet::MarkReplaced(const Txid& original, const Txid& replacement)
{
    LOCK(cs_wallet);
    const auto found{mapWallet.find(original)};
    if (found == mapWallet.end()) return false;
    CWalletTx& wtx{found->second};
    // Callers refuse to bump a transaction that was replaced already.
    Assert(wtx.mapValue.count(KEY_REPLACED_BY_TXID) == 0);
    wtx.mapValue[KEY_REPLACED_BY_TXID] = replacement.GetHex();

    if (chain().isInMempool(original)) {
        wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{/*abandoned=*/false};
    }

    bool success{true};
    WalletBatch batch{GetDatabase()};
    if (!batch.WriteTx(wtx)) {
        WalletLogPrintf("%s: Updating batch tx %s failed\n", "MarkReplaced", wtx.GetHash().ToString());
        // Not shown as replaced while the file does not say so; the mempool state is memory's own.
        wtx.mapValue.erase(KEY_REPLACED_BY_TXID);
        success = false;
    }
    NotifyTransactionChanged(original, ChangeType::UPDATED);
    return success;
}

util::Result<void> CWallet::RemoveTxs(std::vector<Txid> txs_to_remove)
{
    LOCK(cs_wallet);
    bilingual_str error;
    const bool committed{RunWithinTxn(GetDatabase(), "remove transactions", [&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        util::Result<void> result{RemoveTxs(batch, txs_to_remove)};
        if (!result) error = util::ErrorString(result);
        return bool{result};
    })};
    if (!error.empty()) return util::Error{error};
    if (!committed) return util::Error{_("Error starting/committing db txn for wallet transactions removal process")};
    return {};
}

util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, const std::vector<Txid>& txs_to_remove)
{
    AssertLockHeld(cs_wallet);
    if (!batch.HasActiveTxn()) return util::Error{_("The transactions removal process can only be executed within a db txn")};
    for (const Txid& txid : txs_to_remove) {
        if (mapWallet.count(txid) == 0) {
            return util::Error{FormatBilingual(_("Transaction %s does not belong to this wallet"), txid.GetHex())};
        }
        if (!batch.EraseTx(txid)) return util::Error{FormatBilingual(_("Failure removing transaction: %s"), txid.GetHex())};
    }
    // Memory follows the store only once the erasures are committed; an abort leaves both as they were.
    batch.RegisterTxnListener(DbTxnListener{
        .commit_callback = [this, txs_to_remove]() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) { ForgetRemovedTxs(*this, txs_to_remove); },
        .abort_callback = {},
    });
    return {};
}

} // namespace wallet
