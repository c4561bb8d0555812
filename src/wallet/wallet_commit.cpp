// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Committing the wallet's own transactions and handing unconfirmed ones to the node again.

#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace wallet {

void CWallet::CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                std::vector<std::pair<std::string, std::string>> order_form, bilingual_str* broadcast_warning)
{
    LOCK(cs_wallet);
    std::string text{tx->ToString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    // Stored (and flushed) before the node sees it: after a crash the wallet still knows the spend.
    CWalletTx* wtx{AddToWallet(
        tx, TxStateInactive{},
        [&](CWalletTx& record, bool new_tx) {
            CHECK_NONFATAL(record.mapValue.empty());
            CHECK_NONFATAL(record.vOrderForm.empty());
            record.mapValue = std::move(map_value);
            record.vOrderForm = std::move(order_form);
            record.m_time_received_is_tx_time = 1;
            record.m_from_me = true;
            return true;
        },
        /*flush_on_close=*/true, /*rescanning_old_block=*/false)};
    if (!wtx) throw std::runtime_error{std::string{"CommitTransaction"} + ": Wallet db error, transaction commit failed"};

    // Only the wallet's own records have cached amounts to refresh. A transaction may also spend
    // coins the wallet keeps no record of (given inputs signed with solving data or imported keys):
    // being stored, it must still reach the node, so those inputs are passed over, not an error.
    for (const CTxIn& input : tx->vin) {
        const auto parent{mapWallet.find(input.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        parent->second.MarkDirty();
        NotifyTransactionChanged(parent->second.GetHash(), ChangeType::UPDATED);
    }

    if (!m_broadcast_transactions) return;
    std::string error;
    if (!SubmitTxMemoryPoolAndRelay(*wtx, error, /*relay=*/true)) {
        // Kept and retried by the resubmission passes: a refusal now is no failure of the commit.
        WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", error);
        if (broadcast_warning) *broadcast_warning = FormatBilingual(_("Transaction was not broadcast yet and is being retried: %s"), error);
    }
}

bool CWallet::SubmitTxMemoryPoolAndRelay(CWalletTx& wtx, std::string& err_string, bool relay)
{
    AssertLockHeld(cs_wallet);
    if (!m_broadcast_transactions || wtx.isAbandoned() || wtx.IsCoinBase() || GetTxDepthInMainChain(wtx) != 0) return false;

    WalletLogPrintf("Submitting wtx %s to mempool for relay\n", wtx.GetHash().ToString());
    const bool accepted{chain().broadcastTransaction(wtx.m_tx, m_default_max_tx_fee, relay, err_string)};
    // In the mempool at once, before its notification arrives, so that a send right after sees it.
    if (accepted) wtx.m_state = TxStateInMempool{};
    return accepted;
}

void CWallet::ResubmitWalletTransactions(bool relay, bool force)
{
    if (!m_broadcast_transactions) return;
    unsigned int submitted{0};
    {
        LOCK(cs_wallet);
        // Insertion order, so that parents go before the children that spend them.
        std::map<int64_t, CWalletTx*> to_submit;
        const int64_t newest_received{m_best_block_time.load() - RESEND_MIN_AGE};
        for (auto& [txid, wtx] : mapWallet) {
            if (!wtx.isUnconfirmed()) continue;
            if (!force && static_cast<int64_t>(wtx.m_time_received) > newest_received) continue;
            to_submit.emplace(wtx.m_order_pos, &wtx);
        }
        for (const auto& [order_pos, wtx] : to_submit) {
            std::string unused_error;
            if (SubmitTxMemoryPoolAndRelay(*wtx, unused_error, relay)) ++submitted;
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", "ResubmitWalletTransactions", submitted);
}

void CWallet::SubmitRevivedTransactions()
{
    AssertLockHeld(cs_wallet);
    if (m_revived_unsent.empty() || !m_broadcast_transactions) return;
    // Insertion order, so that parents go before the children that spend them.
    std::multimap<int64_t, CWalletTx*> revived;
    for (auto it{m_revived_unsent.begin()}; it != m_revived_unsent.end();) {
        const auto found{mapWallet.find(*it)};
        if (found == mapWallet.end() || !found->second.isUnconfirmed() || found->second.InMempool()) {
            it = m_revived_unsent.erase(it);
            continue;
        }
        revived.emplace(found->second.m_order_pos, &found->second);
        ++it;
    }
    // Offered any earlier, the node would refuse it as a premature coinbase spend (or for its missing
    // parent) and only the resend passes, hours later, would try again.
    std::set<Txid> waiting;
    for (const auto& [order_pos, wtx] : revived) {
        const bool wait{std::any_of(wtx->m_tx->vin.begin(), wtx->m_tx->vin.end(), [&](const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
            if (waiting.contains(txin.prevout.hash)) return true;
            const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
            return parent != nullptr && IsTxImmatureCoinBase(*parent);
        })};
        if (wait) {
            waiting.insert(wtx->GetHash());
            continue;
        }
        m_revived_unsent.erase(wtx->GetHash());
        std::string error;
        if (!SubmitTxMemoryPoolAndRelay(*wtx, error, /*relay=*/true)) {
            WalletLogPrintf("%s: Transaction %s cannot be broadcast immediately, %s\n", "SubmitRevivedTransactions",
                            wtx->GetHash().ToString(), error);
        }
    }
}

bool CWallet::ShouldResend() const
{
    return m_broadcast_transactions && chain().isReadyToBroadcast() && NodeClock::now() >= m_next_resend;
}

void CWallet::CatchUpWithMempool()
{
    ResubmitWalletTransactions(/*relay=*/false, /*force=*/true);
    LOCK(cs_wallet);
    chain().requestMempoolTransactions(*this);
}

void ResendDueWalletTransactions(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
        if (!wallet->ShouldResend()) continue;
        wallet->ResubmitWalletTransactions(/*relay=*/true, /*force=*/false);
        wallet->m_next_resend = GetDefaultNextResend();
    }
}

} // namespace wallet
