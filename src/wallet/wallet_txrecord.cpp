// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/wallet.h>

#include <addresstype.h>
#include <common/system.h>
#include <util/check.h>
#include <util/string.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wallet {

boost::signals2::signal<void(const CTransactionRef&, const uint256&)> NotifyWalletTxStored;

namespace {
//! A new confirmed record may sort after wallet entries up to this much newer than its arrival.
constexpr int64_t TIME_SMART_TOLERANCE_SECONDS{300};
} // namespace

std::string FormatNotifyCommand(std::string command, const Txid& txid, const TxState& state, const std::string& wallet_name)
{
    const auto* confirmed{std::get_if<TxStateConfirmed>(&state)};
    ReplaceAllMatches(command, "%s", txid.GetHex());
    ReplaceAllMatches(command, "%b", confirmed ? confirmed->confirmed_block_hash.GetHex() : "unconfirmed");
    ReplaceAllMatches(command, "%h", confirmed ? util::ToString(confirmed->confirmed_block_height) : "-1");
    // Last, so that nothing in the name is taken for a placeholder.
    ReplaceAllMatches(command, "%w", QuoteForShell(wallet_name));
    return command;
}

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx,
                                bool flush_on_close, bool rescanning_old_block)
{
    LOCK(cs_wallet);
    WalletBatch batch{GetDatabase(), flush_on_close};
    const Txid hash{tx->GetHash()};

    if (IsWalletFlagSet(WALLET_FLAG_AVOID_ADDRESS_REUSE)) {
        std::set<CTxDestination> dests;
        for (const CTxIn& txin : tx->vin) SetSpentKeyState(batch, txin.prevout.hash, txin.prevout.n, /*used=*/true, dests);
        MarkDestinationsDirty(dests);
    }

    const auto [it, inserted]{mapWallet.try_emplace(hash, tx, state)};
    CWalletTx& wtx{it->second};
    const bool was_abandoned{!inserted && wtx.isAbandoned()};
    // What an update changes of the record itself, to put back when it cannot be stored.
    const TxState state_before{wtx.m_state};
    const CTransactionRef tx_before{wtx.m_tx};
    bool updated{update_wtx ? update_wtx(wtx, inserted) : false};
    if (inserted) {
        wtx.m_time_received = static_cast<uint32_t>(GetTimeSeconds());
        wtx.m_order_pos = AllocateOrderPos(&batch);
        wtx.m_ordered_it = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
        wtx.m_time_smart = ComputeTimeSmart(wtx, rescanning_old_block);
        AddToSpends(wtx, &batch);
        UpdateBirthTimeIfEarlier(wtx.GetTxTime());
        MarkPaidDestinations(wtx);
        // Its conflict may have been mined already: no block will tell it so again.
        MarkConflictedByConfirmedSpends(wtx, batch);
    } else {
        // A state of the same kind keeps the stored one: callers pass it only with the same stored form.
        if (wtx.m_state.index() != state.index()) {
            wtx.m_state = state;
            updated = true;
        }
        // A copy with witness data replaces one without, never the reverse.
        if (tx->HasWitness() && !wtx.m_tx->HasWitness()) {
            wtx.m_tx = tx;
            updated = true;
        }
    }

    // A coinbase whose block left the chain can never confirm again, nor can anything spending it.
    if (wtx.IsCoinBase() && wtx.isInactive()) AbandonWithDescendants(wtx, batch);
    // Its block is back (a reorganisation undone, or a node catching up after a crash): what was
    // abandoned along with it can confirm again and must be broadcast again.
    if (wtx.IsCoinBase() && was_abandoned && wtx.isConfirmed()) ReviveAbandonedDescendants(wtx, batch);

    WalletLogPrintf("AddToWallet %s  %s%s %s\n", hash.ToString(), inserted ? "new" : "", updated ? "update" : "", TxStateString(state));

    if ((inserted || updated) && !batch.WriteTx(wtx)) {
        // Memory must not show a record, or a state of it, that a restart would not find.
        if (inserted) {
            m_ordered_txs.erase(wtx.m_ordered_it);
            for (const CTxIn& txin : wtx.m_tx->vin) {
                auto range{m_tx_spends.equal_range(txin.prevout)};
                for (auto spend = range.first; spend != range.second;) {
                    spend = spend->second == hash ? m_tx_spends.erase(spend) : std::next(spend);
                }
            }
            MarkInputsDirty(wtx.m_tx);
            mapWallet.erase(it);
        } else {
            wtx.m_state = state_before;
            wtx.m_tx = tx_before;
            wtx.MarkDirty();
        }
        return nullptr;
    }

    wtx.MarkDirty();
    // A spend found before the coin it spends counted nothing as its debit: it counts it now.
    MarkSpendersDirty(wtx);
    NotifyTransactionChanged(hash, inserted ? ChangeType::NEW : ChangeType::UPDATED);
    NotifyWalletTxStored(wtx.m_tx, TxStateSerializedBlockHash(wtx.m_state));
    StartNotifyCommands(wtx);
    return &wtx;
}

void CWallet::StartNotifyCommands(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    for (const std::string& command : m_notify_commands) {
        // The record is stored already: a command that cannot run is dropped, never failing the caller.
        StartDetachedCommand(FormatNotifyCommand(command, wtx.GetHash(), wtx.m_state, m_name), "-walletnotify");
    }
}

void CWallet::MarkPaidDestinations(const CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    for (const CTxOut& txout : wtx.m_tx->vout) {
        CTxDestination dest;
        if (ExtractDestination(txout.scriptPubKey, dest)) m_address_book[dest].paid_to = true;
    }
}

void CWallet::MarkAllPaidDestinations()
{
    AssertLockHeld(cs_wallet);
    // A wallet of many payments pays to about as many destinations as it has outputs: sorted, they go
    // into the book next to the one before, instead of each searching the whole book.
    std::vector<CTxDestination> dests;
    for (const auto& [txid, wtx] : mapWallet) {
        for (const CTxOut& txout : wtx.m_tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest)) dests.push_back(std::move(dest));
        }
    }
    std::sort(dests.begin(), dests.end());
    dests.erase(std::unique(dests.begin(), dests.end()), dests.end());
    // The hint is where the next, larger destination goes before: just after the one filed last.
    auto hint{m_address_book.begin()};
    for (CTxDestination& dest : dests) {
        const auto it{m_address_book.try_emplace(hint, std::move(dest))};
        it->second.paid_to = true;
        hint = std::next(it);
    }
}

void CWallet::AbandonWithDescendants(CWalletTx& wtx, WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    std::vector<CWalletTx*> todo{&wtx};
    // A record reached along two paths gets the same result; doing it once keeps the walk linear.
    std::set<Txid> done;
    while (!todo.empty()) {
        CWalletTx& record{*todo.back()};
        todo.pop_back();
        if (!done.insert(record.GetHash()).second) continue;
        // A record the user abandoned stays the user's: the coinbase coming back must not revive it.
        const bool by_user{&record != &wtx && record.isAbandoned() && !record.isAbandonedWithCoinbase()};
        record.m_state = TxStateInactive{/*abandoned=*/true, /*with_coinbase=*/!by_user};
        record.MarkDirty();
        batch.WriteTx(record);
        MarkInputsDirty(record.m_tx);
        for (uint32_t i = 0; i < record.m_tx->vout.size(); ++i) {
            const auto range{m_tx_spends.equal_range(COutPoint{record.GetHash(), i})};
            for (auto spend = range.first; spend != range.second; ++spend) {
                if (const auto found{mapWallet.find(spend->second)}; found != mapWallet.end()) todo.push_back(&found->second);
            }
        }
    }
}

void CWallet::ReviveAbandonedDescendants(const CWalletTx& wtx, WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    std::vector<Txid> spenders;
    for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
        const auto range{m_tx_spends.equal_range(COutPoint{wtx.GetHash(), i})};
        for (auto spend = range.first; spend != range.second; ++spend) spenders.push_back(spend->second);
    }
    for (const Txid& spender : spenders) {
        RecursiveUpdateTxState(&batch, spender, [&](CWalletTx& descendant) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
            // What the user abandoned stays abandoned, and so does everything built on it.
            if (!descendant.isAbandonedWithCoinbase()) return TxUpdate::UNCHANGED;
            descendant.m_state = TxStateInactive{/*abandoned=*/false};
            // It left the mempool with its coinbase; nothing but the wallet brings it back.
            m_revived_unsent.insert(descendant.GetHash());
            return TxUpdate::CHANGED_NOTIFY;
        });
    }
}

unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    AssertLockHeld(cs_wallet);
    const unsigned int received{wtx.m_time_received};
    std::optional<uint256> block_hash;
    if (const auto* confirmed{wtx.state<TxStateConfirmed>()}) block_hash = confirmed->confirmed_block_hash;
    if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) block_hash = conflicted->conflicting_block_hash;
    if (!block_hash) return received;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!chain().findBlock(*block_hash, interfaces::FoundBlock().time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", __func__, wtx.GetHash().ToString(), block_hash->ToString());
        return received;
    }
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    int64_t latest_now{received};
    const int64_t latest_tolerated{latest_now + TIME_SMART_TOLERANCE_SECONDS};
    int64_t latest_entry{0};
    for (auto it = m_ordered_txs.rbegin(); it != m_ordered_txs.rend(); ++it) {
        const CWalletTx* other{it->second};
        if (other == &wtx) continue;
        const int64_t entry_time{other->m_time_smart != 0 ? other->m_time_smart : other->m_time_received};
        if (entry_time <= latest_tolerated) {
            latest_entry = entry_time;
            latest_now = std::max(latest_now, entry_time);
            break;
        }
    }
    return static_cast<unsigned int>(std::max(latest_entry, std::min(block_time, latest_now)));
}

bool CWallet::LoadToWallet(const Txid& txid, const UpdateWalletTxFn& fill_wtx, std::vector<CWalletTx*>* order_later)
{
    AssertLockHeld(cs_wallet);
    const auto [it, inserted]{mapWallet.try_emplace(txid, nullptr, TxStateInactive{})};
    CWalletTx& wtx{it->second};
    if (!fill_wtx(wtx, inserted)) {
        // The load fails; an empty placeholder must not stay behind for anyone to read.
        if (inserted) mapWallet.erase(it);
        return false;
    }
    if (m_chain != nullptr) {
        // Read before the check, so that attaching rescans every block connected since.
        if (!m_loaded_states_tip) m_loaded_states_tip = m_chain->tipLocator();
        wtx.RefreshStateFromChain(*m_chain);
    }
    if (inserted) {
        if (order_later != nullptr) {
            order_later->push_back(&wtx);
        } else {
            wtx.m_ordered_it = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
        }
    }
    AddToSpends(wtx);
    for (const CTxIn& txin : wtx.m_tx->vin) {
        const auto parent{mapWallet.find(txin.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        if (const auto* conflicted{parent->second.state<TxStateBlockConflicted>()}) {
            MarkConflicted(conflicted->conflicting_block_hash, conflicted->conflicting_block_height, wtx.GetHash());
        }
    }
    UpdateBirthTimeIfEarlier(wtx.GetTxTime());
    return true;
}

void CWallet::AddToOrderIndex(std::vector<CWalletTx*>& records)
{
    AssertLockHeld(cs_wallet);
    // Records arrive in txid order: filed one by one, each would search the whole index. Sorted (equal
    // positions keeping their order, as an equal key goes after those before it), each goes at the end.
    std::stable_sort(records.begin(), records.end(),
                     [](const CWalletTx* a, const CWalletTx* b) { return a->m_order_pos < b->m_order_pos; });
    for (CWalletTx* wtx : records) wtx->m_ordered_it = m_ordered_txs.emplace_hint(m_ordered_txs.end(), wtx->m_order_pos, wtx);
}

void CWallet::AddToSpends(const CWalletTx& wtx, WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.m_tx->vin) AddToSpends(txin.prevout, wtx.GetHash(), batch);
}

void CWallet::AddToSpends(const COutPoint& outpoint, const Txid& txid, WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    m_tx_spends.emplace(outpoint, txid);
    // A spent coin needs no lock.
    if (IsLockedCoin(outpoint)) {
        if (batch != nullptr) {
            UnlockCoin(outpoint, batch);
        } else {
            WalletBatch own_batch{GetDatabase()};
            UnlockCoin(outpoint, &own_batch);
        }
    }
    SyncMetaData(m_tx_spends.equal_range(outpoint));
}

void CWallet::SyncMetaData(TxSpendsRange range)
{
    AssertLockHeld(cs_wallet);
    // Transactions that differ only in their signatures share what the user attached to the first.
    int64_t min_order_pos{std::numeric_limits<int32_t>::max()};
    const CWalletTx* copy_from{nullptr};
    for (auto it = range.first; it != range.second; ++it) {
        const auto found{mapWallet.find(it->second)};
        if (found == mapWallet.end()) continue;
        if (found->second.m_order_pos < min_order_pos) {
            min_order_pos = found->second.m_order_pos;
            copy_from = &found->second;
        }
    }
    if (copy_from == nullptr) return;
    for (auto it = range.first; it != range.second; ++it) {
        const auto found{mapWallet.find(it->second)};
        if (found == mapWallet.end()) continue;
        CWalletTx& copy_to{found->second};
        if (&copy_to == copy_from || !copy_to.IsEquivalentTo(*copy_from)) continue;
        copy_to.mapValue = copy_from->mapValue;
        copy_to.vOrderForm = copy_from->vOrderForm;
        copy_to.m_time_smart = copy_from->m_time_smart;
        copy_to.m_from_me = copy_from->m_from_me;
    }
}

bool CWallet::IsSpent(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const auto range{m_tx_spends.equal_range(outpoint)};
    for (auto it = range.first; it != range.second; ++it) {
        const auto found{mapWallet.find(it->second)};
        if (found == mapWallet.end()) continue;
        const CWalletTx& spender{found->second};
        if (!spender.isAbandoned() && !spender.isBlockConflicted() && !spender.isMempoolConflicted()) return true;
    }
    return false;
}

const CWalletTx* CWallet::GetConfirmedSpender(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const auto range{m_tx_spends.equal_range(outpoint)};
    for (auto it = range.first; it != range.second; ++it) {
        const CWalletTx* spender{GetWalletTx(it->second)};
        if (spender != nullptr && spender->isConfirmed()) return spender;
    }
    return nullptr;
}

bool CWallet::HasWalletSpend(const CTransactionRef& tx) const
{
    AssertLockHeld(cs_wallet);
    for (uint32_t i = 0; i < tx->vout.size(); ++i) {
        if (IsSpent(COutPoint{tx->GetHash(), i})) return true;
    }
    return false;
}

std::set<Txid> CWallet::GetConflicts(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    std::set<Txid> result;
    const CWalletTx* wtx{GetWalletTx(txid)};
    if (wtx == nullptr) return result;
    for (const CTxIn& txin : wtx->m_tx->vin) {
        if (m_tx_spends.count(txin.prevout) <= 1) continue;
        const auto range{m_tx_spends.equal_range(txin.prevout)};
        for (auto it = range.first; it != range.second; ++it) result.insert(it->second);
    }
    return result;
}

std::set<Txid> CWallet::GetTxConflicts(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    std::set<Txid> result{GetConflicts(wtx.GetHash())};
    result.erase(wtx.GetHash());
    return result;
}

bool CWallet::AddToWalletIfInvolvingMe(const CTransactionRef& tx, const TxSyncState& state, bool update, bool rescanning_old_block)
{
    AssertLockHeld(cs_wallet);
    const Txid& hash{tx->GetHash()};
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
        for (const CTxIn& txin : tx->vin) {
            // Marking conflicts changes states only, never the spends index walked here.
            const auto range{m_tx_spends.equal_range(txin.prevout)};
            for (auto it = range.first; it != range.second; ++it) {
                const Txid& other{it->second};
                if (other == hash) continue;
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                                hash.ToString(), confirmed->confirmed_block_hash.ToString(), other.ToString(),
                                txin.prevout.hash.ToString(), txin.prevout.n);
                MarkConflicted(confirmed->confirmed_block_hash, confirmed->confirmed_block_height, other);
            }
        }
    }

    const bool existed{mapWallet.count(hash) > 0};
    if (existed && !update) return false;
    if (!existed && !IsMine(*tx) && !IsFromMe(*tx)) return false;

    // The managers keep their look-ahead past every paid address; new receive addresses get an entry.
    for (const CTxOut& txout : tx->vout) {
        for (ScriptPubKeyMan* spkm : GetScriptPubKeyMansForScript(txout.scriptPubKey)) {
            for (const WalletDestination& found : spkm->MarkUnusedAddresses(txout.scriptPubKey)) {
                const std::optional<bool> internal{found.internal ? found.internal : IsInternalScriptPubKeyMan(spkm)};
                if (!internal || *internal) continue;
                if (FindAddressBookEntry(found.dest) != nullptr) continue;
                SetAddressBook(found.dest, "", AddressPurpose::RECEIVE);
            }
        }
    }

    if (AddToWallet(std::make_shared<const CTransaction>(*tx), ToTxState(state), /*update_wtx=*/nullptr,
                    /*flush_on_close=*/false, rescanning_old_block) == nullptr) {
        throw std::runtime_error("DB error adding transaction to wallet, write failed");
    }
    return true;
}

bool CWallet::SyncTransaction(const CTransactionRef& tx, const TxSyncState& state, bool update, bool rescanning_old_block)
{
    AssertLockHeld(cs_wallet);
    if (!AddToWalletIfInvolvingMe(tx, state, update, rescanning_old_block)) return false;
    MarkInputsDirty(tx);
    return true;
}

bool CWallet::IsFromMe(const CTransaction& tx) const
{
    LOCK(cs_wallet);
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        return IsMine(txin.prevout) != ISMINE_NO;
    });
}

void CWallet::MarkInputsDirty(const CTransactionRef& tx)
{
    AssertLockHeld(cs_wallet);
    for (const CTxIn& txin : tx->vin) {
        if (const auto found{mapWallet.find(txin.prevout.hash)}; found != mapWallet.end()) found->second.MarkDirty();
    }
}

void CWallet::MarkSpendersDirty(const CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    for (uint32_t n = 0; n < wtx.m_tx->vout.size(); ++n) {
        const auto range{m_tx_spends.equal_range(COutPoint{wtx.GetHash(), n})};
        for (auto it = range.first; it != range.second; ++it) {
            if (const auto found{mapWallet.find(it->second)}; found != mapWallet.end()) found->second.MarkDirty();
        }
    }
}

void CWallet::SetSpentKeyState(WalletBatch& batch, const Txid& txid, unsigned int n, bool used, std::set<CTxDestination>& dests)
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* source{GetWalletTx(txid)};
    // An index past the outputs cannot come from a valid spend; there is nothing to mark.
    if (source == nullptr || n >= source->m_tx->vout.size()) return;
    CTxDestination dest;
    if (!ExtractDestination(source->m_tx->vout[n].scriptPubKey, dest)) return;
    if (IsMine(dest) == ISMINE_NO || IsAddressUsed(dest) == used) return;
    if (used) dests.insert(dest);
    SetAddressUsed(batch, dest, used);
}

bool CWallet::SetAddressUsed(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    AssertLockHeld(cs_wallet);
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    if (used) {
        m_address_book[dest].used = true;
    } else if (const auto found{m_address_book.find(dest)}; found != m_address_book.end()) {
        found->second.used = false;
    }
    return batch.WriteAddressUsed(dest, used);
}

void CWallet::MarkDestinationsDirty(const std::set<CTxDestination>& dests)
{
    AssertLockHeld(cs_wallet);
    if (dests.empty()) return;
    for (auto& [txid, wtx] : mapWallet) {
        if (wtx.m_cache_empty) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest) && dests.count(dest) > 0) {
                wtx.MarkDirty();
                break;
            }
        }
    }
}

void CWallet::RecursiveUpdateTxState(WalletBatch* batch, const Txid& txid, const TryUpdatingStateFn& try_updating_state)
{
    AssertLockHeld(cs_wallet);
    // Ordered sets: descendants are visited smallest txid first, each once.
    std::set<Txid> pending{txid};
    std::set<Txid> visited;
    while (!pending.empty()) {
        const Txid now{*pending.begin()};
        pending.erase(pending.begin());
        visited.insert(now);
        const auto found{mapWallet.find(now)};
        // The spends index lists only records.
        Assert(found != mapWallet.end());
        CWalletTx& wtx{found->second};

        const TxUpdate update{try_updating_state(wtx)};
        if (update == TxUpdate::UNCHANGED) continue;
        wtx.MarkDirty();
        if (batch != nullptr) batch->WriteTx(wtx);
        for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
            const auto range{m_tx_spends.equal_range(COutPoint{now, i})};
            for (auto it = range.first; it != range.second; ++it) {
                if (visited.count(it->second) == 0) pending.insert(it->second);
            }
        }
        if (update == TxUpdate::CHANGED_NOTIFY) NotifyTransactionChanged(now, ChangeType::UPDATED);
        MarkInputsDirty(wtx.m_tx);
    }
}

void CWallet::RecursiveUpdateTxState(const Txid& txid, const TryUpdatingStateFn& try_updating_state)
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{GetDatabase(), /*flush_on_close=*/false};
    RecursiveUpdateTxState(&batch, txid, try_updating_state);
}

void CWallet::MarkConflicted(const uint256& block_hash, int block_height, const Txid& txid)
{
    LOCK(cs_wallet);
    WalletBatch batch{GetDatabase(), /*flush_on_close=*/false};
    MarkConflicted(batch, block_hash, block_height, txid);
}

void CWallet::MarkConflicted(WalletBatch& batch, const uint256& block_hash, int block_height, const Txid& txid)
{
    AssertLockHeld(cs_wallet);
    const int last_height{m_last_block_processed_height};
    // Before any block was processed (e.g. loading during a reindex) no depth can be told.
    if (last_height < 0 || block_height < 0) return;
    const int conflict_depth{-(last_height - block_height + 1)};
    if (conflict_depth >= 0) return;

    RecursiveUpdateTxState(&batch, txid, [&](CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet) {
        // Already conflicted at least this deep: keep the deeper block.
        if (conflict_depth >= GetTxDepthInMainChain(wtx)) return TxUpdate::UNCHANGED;
        wtx.m_state = TxStateBlockConflicted{block_hash, block_height};
        return TxUpdate::CHANGED;
    });
}

void CWallet::MarkConflictedByConfirmedSpends(const CWalletTx& wtx, WalletBatch& batch)
{
    AssertLockHeld(cs_wallet);
    if (wtx.isConfirmed() || wtx.IsCoinBase()) return;
    const Txid txid{wtx.GetHash()};
    for (const CTxIn& txin : wtx.m_tx->vin) {
        const CWalletTx* spender{GetConfirmedSpender(txin.prevout)};
        if (spender == nullptr) continue;
        const TxStateConfirmed& confirmed{*spender->state<TxStateConfirmed>()};
        // Said once, when it is found; a record marked already is passed at every load.
        if (!wtx.isBlockConflicted()) {
            WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n",
                            spender->GetHash().ToString(), confirmed.confirmed_block_hash.ToString(), txid.ToString(),
                            txin.prevout.hash.ToString(), txin.prevout.n);
        }
        MarkConflicted(batch, confirmed.confirmed_block_hash, confirmed.confirmed_block_height, txid);
    }
}

void CWallet::MarkConflictsWithConfirmedSpends()
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{GetDatabase(), /*flush_on_close=*/false};
    for (const auto& [txid, wtx] : mapWallet) MarkConflictedByConfirmedSpends(wtx, batch);
}

} // namespace wallet
