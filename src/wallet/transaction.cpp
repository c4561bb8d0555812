// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/transaction.h>

#include <interfaces/chain.h>
#include <tinyformat.h>

#include <stdexcept>
#include <string>

namespace wallet {

// Renders transaction states as log text, keeps the per-filter amount memo, and copies, refreshes
// and compares wallet transaction records. The state is a variant, so the code branches on the
// alternative it holds. An amount stored with CachedAmount::Set is returned by Get until MarkDirty
// clears the valid bits, which CopyFrom does once it has replaced the fields.
std::string TxStateString(const TxState& state)
{
    return std::visit([](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) {
            return strprintf("Confirmed (block=%s, height=%i, index=%i)", s.confirmed_block_hash.ToString(), s.confirmed_block_height, s.index_in_block);
        } else if constexpr (std::is_same_v<T, TxStateInMempool>) {
            return "InMempool";
        } else if constexpr (std::is_same_v<T, TxStateBlockConflicted>) {
            return strprintf("BlockConflicted (block=%s, height=%i)", s.conflicting_block_hash.ToString(), s.conflicting_block_height);
        } else if constexpr (std::is_same_v<T, TxStateInactive>) {
            return strprintf("Inactive (abandoned=%i)", s.abandoned);
        } else {
            return strprintf("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(), s.index);
        }
    }, state);
}

// Converts by type, not by tag: inactive is tag 2 in TxSyncState but tag 3 in TxState, so carrying
// the index over would select block-conflicted.
TxState ToTxState(const TxSyncState& state)
{
    return std::visit([](const auto& s) -> TxState { return s; }, state);
}

std::optional<CAmount> CachedAmount::Get(unsigned int filter) const
{
    if (filter >= FILTER_VALUES) throw std::out_of_range("CachedAmount: ownership filter out of range");
    // With m_valid 5 (bits 0 and 2), filter 2 gives its amount and filter 1 gives none; a memoised
    // zero is thus distinct from a missing amount.
    if (((m_valid >> filter) & 1) == 0) return std::nullopt;
    return m_value[filter];
}

void CachedAmount::Set(unsigned int filter, CAmount amount)
{
    if (filter >= FILTER_VALUES) throw std::out_of_range("CachedAmount: ownership filter out of range");
    m_value[filter] = amount;
    m_valid |= static_cast<uint8_t>(1U << filter);
}

int64_t CWalletTx::GetTxTime() const
{
    return m_time_smart != 0 ? m_time_smart : m_time_received;
}

// Leaves m_ordered_it and m_mempool_conflicts alone: the iterator points into the order index that
// holds the other record.
void CWalletTx::CopyFrom(const CWalletTx& other)
{
    mapValue = other.mapValue;
    vOrderForm = other.vOrderForm;
    m_time_received_is_tx_time = other.m_time_received_is_tx_time;
    m_time_received = other.m_time_received;
    m_time_smart = other.m_time_smart;
    m_from_me = other.m_from_me;
    m_order_pos = other.m_order_pos;
    m_tx = other.m_tx;
    m_state = other.m_state;
    MarkDirty();
}

void CWalletTx::MarkDirty()
{
    for (CachedAmount& amount : m_amount_cache) amount.Reset();
    m_change_cached = false;
    m_cache_empty = true;
}

void CWalletTx::RefreshStateFromChain(interfaces::Chain& chain)
{
    uint256 block_hash;
    // Points into the alternative inside m_state, so the lookup below writes the height in place;
    // assigning another alternative to m_state leaves it dangling.
    int* height{nullptr};
    if (auto* conf = state<TxStateConfirmed>()) {
        block_hash = conf->confirmed_block_hash;
        height = &conf->confirmed_block_height;
    } else if (auto* conflict = state<TxStateBlockConflicted>()) {
        block_hash = conflict->conflicting_block_hash;
        height = &conflict->conflicting_block_height;
    } else {
        return;
    }
    bool active{false};
    if (!chain.findBlock(block_hash, interfaces::FoundBlock().height(*height).inActiveChain(active)) || !active) {
        // The block left the active chain while the wallet was closed; the transaction may come back.
        m_state = TxStateInactive{/*abandoned=*/false};
    }
}

bool CWalletTx::IsEquivalentTo(const CWalletTx& other) const
{
    CMutableTransaction mine{*m_tx};
    CMutableTransaction theirs{*other.m_tx};
    // Witnesses need no clearing, since GetHash is the txid, which does not cover them.
    for (CTxIn& in : mine.vin) in.scriptSig = CScript();
    for (CTxIn& in : theirs.vin) in.scriptSig = CScript();
    return mine.GetHash() == theirs.GetHash();
}

} // namespace wallet
