// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Committing the wallet's own transactions and handing unconfirmed ones to the node again.

#include <wallet/wallet.h>

#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <util/check.h>
#include <util/string.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wallet {

using interfaces::FoundBlock;

namespace {
/** The reasons of the node's refusals that a later block can lift: a lock time or relative lock not yet
 *  reached, a coin too young to spend, an input the node does not hold yet. */
constexpr std::array<std::string_view, 5> REFUSALS_A_BLOCK_CAN_LIFT{
    "non-final", "non-VEP68-final", "bad-txns-premature-spend-of-coinbase", "bad-txns-input-immature-depth",
    "bad-txns-inputs-missingorspent"};

/** The node's refusal text begins with its reason, followed by ", " and details when it has any. */
bool RefusalALaterBlockCanLift(const std::string& error)
{
    const std::string_view reason{std::string_view{error}.substr(0, error.find(", "))};
    return std::find(REFUSALS_A_BLOCK_CAN_LIFT.begin(), REFUSALS_A_BLOCK_CAN_LIFT.end(), reason) != REFUSALS_A_BLOCK_CAN_LIFT.end();
}
} // namespace

void CWallet::CommitTransaction(CTransactionRef tx, std::map<std::string, std::string> map_value,
                                std::vector<std::pair<std::string, std::string>> order_form, bilingual_str* broadcast_warning)
{
    LOCK(cs_wallet);
    // One log line per line of the transaction's text (the logger escapes line breaks inside a line).
    std::string text{tx->ToString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n");
    for (const std::string& line : SplitString(text, '\n')) WalletLogPrintf("%s\n", line);

    // Stored (and flushed) before the node sees it: after a crash the wallet still knows the spend.
    const WriteFailureWatch watch{GetDatabase()};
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
    if (!wtx) {
        throw std::runtime_error{std::string{"CommitTransaction"} + ": Wallet db error, transaction commit failed: " +
                                 watch.FailureText(GetDisplayName())};
    }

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
    // Offered any earlier, the node would refuse it (a premature coinbase spend, a lock not yet
    // reached, a missing parent), and it would wait for the resend passes, hours later.
    std::set<Txid> waiting;
    for (const auto& [order_pos, wtx] : revived) {
        const Txid& txid{wtx->GetHash()};
        const bool parent_waits{std::any_of(wtx->m_tx->vin.begin(), wtx->m_tx->vin.end(),
                                            [&](const CTxIn& txin) { return waiting.contains(txin.prevout.hash); })};
        if (parent_waits || !CanEnterNextBlock(*wtx->m_tx)) {
            waiting.insert(txid);
            continue;
        }
        std::string error;
        if (SubmitTxMemoryPoolAndRelay(*wtx, error, /*relay=*/true)) {
            m_revived_unsent.erase(txid);
        } else if (RefusalALaterBlockCanLift(error)) {
            // The node may be ahead of or behind the wallet's view (it is still connecting blocks, or
            // disconnecting some): the next block tries again.
            WalletLogPrintf("%s: Transaction %s is offered again at the next block, %s\n", "SubmitRevivedTransactions", txid.ToString(),
                            error);
            waiting.insert(txid);
        } else {
            m_revived_unsent.erase(txid);
            WalletLogPrintf("%s: Transaction %s cannot be broadcast immediately, %s\n", "SubmitRevivedTransactions", txid.ToString(),
                            error);
        }
    }
}

bool CWallet::CanEnterNextBlock(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    const int next_height{m_last_block_processed_height + 1};
    int64_t last_mtp{0};
    // A block the node no longer knows: the node decides.
    if (!chain().findBlock(m_last_block_processed, FoundBlock().mtpTime(last_mtp))) return true;
    if (!IsFinalTx(tx, next_height, last_mtp)) return false;
    for (const CTxIn& txin : tx.vin) {
        const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
        if (parent == nullptr) continue;
        // The next block may spend a coinbase one block before the wallet counts it mature.
        if (GetTxBlocksToMaturity(*parent) > 1) return false;
        // Relative locks bind transactions of version 2 and up, on inputs that do not disable them.
        if (tx.version < 2 || (txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG)) continue;
        const auto* confirmed{parent->state<TxStateConfirmed>()};
        const int coin_height{confirmed ? confirmed->confirmed_block_height : next_height};
        const int64_t value{txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_MASK};
        if (txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // The coin's time is the median time past of the block before the one that holds it.
            int64_t coin_time{0};
            if (!chain().findAncestorByHeight(m_last_block_processed, std::max(coin_height - 1, 0), FoundBlock().mtpTime(coin_time))) continue;
            if (coin_time + (value << CTxIn::SEQUENCE_LOCKTIME_GRANULARITY) - 1 >= last_mtp) return false;
        } else if (int64_t{coin_height} + value - 1 >= next_height) {
            return false;
        }
    }
    return true;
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
