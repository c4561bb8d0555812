// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/coincontrol.h>

#include <common/args.h>
#include <util/check.h>
#include <wallet/wallet.h>

namespace wallet {

CTxOut PreselectedInput::GetTxOut() const
{
    Assert(m_txout.has_value());
    return *m_txout;
}

// Reads the global arguments at construction, so they must be parsed first; a later change does
// not reach existing objects.
CCoinControl::CCoinControl()
    : m_avoid_partial_spends{g_args_manager.GetBool("-avoidpartialspends", DEFAULT_AVOIDPARTIALSPENDS)}
{
}

const PreselectedInput* CCoinControl::Find(const COutPoint& outpoint) const
{
    // Uses find instead of operator[], so that a lookup never creates an entry and thereby selects
    // the outpoint.
    const auto it{m_selected.find(outpoint)};
    return it == m_selected.end() ? nullptr : &it->second;
}

bool CCoinControl::IsExternalSelected(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    // A selected coin without a recorded output gives false here, though IsSelected gives true.
    return entry != nullptr && entry->HasTxOut();
}

std::optional<CTxOut> CCoinControl::GetExternalOutput(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    if (entry == nullptr || !entry->HasTxOut()) return std::nullopt;
    return entry->GetTxOut();
}

PreselectedInput& CCoinControl::Select(const COutPoint& outpoint)
{
    // Selecting again keeps the entry's other fields but gives it a new position: from a fresh
    // object, A, B, A leaves B at 1 and A at 2.
    PreselectedInput& entry{m_selected[outpoint]};
    entry.SetPosition(m_selection_counter);
    ++m_selection_counter;
    return entry;
}

std::vector<COutPoint> CCoinControl::ListSelected() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_selected.size());
    // Map order, not selection order; GetSelectionPos gives the latter.
    for (const auto& entry : m_selected) outpoints.push_back(entry.first);
    return outpoints;
}

void CCoinControl::SetInputWeight(const COutPoint& outpoint, int64_t weight)
{
    // An entry created here counts as selected for IsSelected and HasSelected, but the counter
    // stays put and GetSelectionPos returns nothing.
    m_selected[outpoint].SetInputWeight(weight);
}

std::optional<int64_t> CCoinControl::GetInputWeight(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    // An absent entry and an entry without a weight look the same to the caller.
    return entry ? entry->GetInputWeight() : std::nullopt;
}

std::optional<uint32_t> CCoinControl::GetSequence(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    return entry ? entry->GetSequence() : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>> CCoinControl::GetScripts(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    if (entry == nullptr) return {std::nullopt, std::nullopt};
    return entry->GetScripts();
}

std::optional<unsigned int> CCoinControl::GetSelectionPos(const COutPoint& outpoint) const
{
    const PreselectedInput* entry{Find(outpoint)};
    return entry ? entry->GetPosition() : std::nullopt;
}

} // namespace wallet
