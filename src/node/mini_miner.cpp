// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <node/mini_miner.h>

#include <consensus/flexcap.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/feefrac.h>
#include <util/overflow.h>

#include <algorithm>
#include <limits>

namespace node {

CAmount SelectionMinFee(const CFeeRate& rate, int64_t vsize)
{
    if (vsize < 1) return 0;
    Assert(vsize <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()));
    return std::max(MinimumFeeForVsize(vsize), rate.FeeFor(static_cast<uint32_t>(vsize)));
}

MiniMiner::MiniMiner(const CTxMemPool& mempool, const std::vector<COutPoint>& outpoints)
{
    LOCK(mempool.cs_pool);
    for (const COutPoint& outpoint : outpoints) {
        if (!mempool.exists(GenTxid::Txid(outpoint.hash))) {
            // Confirmed or unknown: nothing to bump.
            m_outpoint_bump_fees.emplace(outpoint, 0);
            continue;
        }
        m_requested_outpoints[outpoint.hash].push_back(outpoint);
        if (const CTransaction* spender{mempool.SpenderOf(outpoint)}) {
            const CTxMemPool::txiter entry{mempool.FindEntry(spender->GetHash()).value()};
            CTxMemPool::setEntries descendants;
            mempool.CollectDescendants(entry, descendants);
            for (const CTxMemPool::txiter& d : descendants) m_replaced_txids.insert(d->GetTx().GetHash());
        }
    }
    if (m_requested_outpoints.empty()) return;

    std::vector<Txid> requested_txids;
    requested_txids.reserve(m_requested_outpoints.size());
    for (const auto& [txid, _] : m_requested_outpoints) requested_txids.push_back(txid);
    const std::vector<CTxMemPool::txiter> cluster{mempool.CollectClusters(requested_txids)};
    if (cluster.empty()) {
        m_ready = false;
        return;
    }

    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_replaced_txids.count(txid) == 0) {
            const auto [pos, inserted] = m_entry_map.emplace(
                txid, MiniMinerEntry{it->GetSharedTx(), it->GetTxSize(), it->GetSizeWithAncestors(), it->GetModifiedFee(),
                                     it->GetModFeesWithAncestors()});
            if (inserted) m_entry_list.push_back(pos);
        } else if (const auto requested{m_requested_outpoints.find(txid)}; requested != m_requested_outpoints.end()) {
            // Its spender goes away with it; the new transaction takes its place without a bump.
            for (const COutPoint& outpoint : requested->second) m_outpoint_bump_fees.emplace(outpoint, 0);
            m_requested_outpoints.erase(requested);
        }
    }
    for (const CTxMemPool::txiter& it : cluster) {
        const Txid& txid{it->GetTx().GetHash()};
        if (m_replaced_txids.count(txid) != 0) continue;
        CTxMemPool::setEntries descendants;
        mempool.CollectDescendants(it, descendants);
        std::vector<EntryIter>& list{m_descendant_lists[txid]};
        for (const CTxMemPool::txiter& d : descendants) {
            if (const auto found{m_entry_map.find(d->GetTx().GetHash())}; found != m_entry_map.end()) list.push_back(found);
        }
    }
}

MiniMiner::MiniMiner(const std::vector<MiniMinerEntry>& manual_entries, const std::map<Txid, std::set<Txid>>& descendant_caches)
{
    for (const MiniMinerEntry& entry : manual_entries) {
        const Txid& txid{entry.GetTx()->GetHash()};
        if (descendant_caches.count(txid) == 0) {
            m_ready = false;
            return;
        }
        const auto [pos, inserted] = m_entry_map.emplace(txid, entry);
        if (inserted) m_entry_list.push_back(pos);
    }
    for (const auto& [txid, descendants] : descendant_caches) {
        if (descendants.empty()) {
            m_ready = false;
            return;
        }
        std::vector<EntryIter> list;
        for (const Txid& d : descendants) {
            const auto found{m_entry_map.find(d)};
            if (found == m_entry_map.end()) {
                m_ready = false;
                return;
            }
            list.push_back(found);
        }
        m_descendant_lists[txid] = std::move(list);
    }
}

namespace {

/** The lower of an entry's own and ancestor fee fractions: what a miner would see it at. */
FeeFrac MiniMinerScore(const MiniMinerEntry& entry)
{
    const FeeFrac own{entry.GetModifiedFee(), FeeFracSizeFromVsize(entry.GetTxSize())};
    const FeeFrac ancestor{entry.GetModFeesWithAncestors(), FeeFracSizeFromVsize(entry.GetSizeWithAncestors())};
    return std::min(own, ancestor);
}

} // namespace

void MiniMiner::RemoveSelectedPackage(const EntrySet& package)
{
    for (const EntryIter& member : package) {
        const int64_t size{member->second.GetTxSize()};
        const CAmount fee{member->second.GetModifiedFee()};
        m_selected_txids.insert(member->first);
        m_selected_fees = SaturatingAdd(m_selected_fees, fee);
        m_selected_vsize = SaturatingAdd(m_selected_vsize, size);
        if (const auto descendants{m_descendant_lists.find(member->first)}; descendants != m_descendant_lists.end()) {
            for (const EntryIter& d : descendants->second) d->second.UpdateAncestorState(-size, -fee);
        }
    }
    for (const EntryIter& member : package) {
        m_descendant_lists.erase(member->first);
        m_entry_list.erase(std::remove(m_entry_list.begin(), m_entry_list.end(), member), m_entry_list.end());
        m_entry_map.erase(member);
    }
}

void MiniMiner::SimulateSelection(const std::optional<CFeeRate>& target_feerate)
{
    uint32_t step{0};
    while (!m_entry_map.empty()) {
        // The figures change with every selection: sort anew.
        std::sort(m_entry_list.begin(), m_entry_list.end(), [](const EntryIter& a, const EntryIter& b) {
            const FeeFrac score_a{MiniMinerScore(a->second)}, score_b{MiniMinerScore(b->second)};
            if (score_a == score_b) return a->first < b->first;
            return score_a > score_b;
        });
        const EntryIter best{m_entry_list.front()};
        if (target_feerate &&
            SelectionMinFee(*target_feerate, best->second.GetSizeWithAncestors()) > best->second.GetModFeesWithAncestors()) {
            break;
        }
        EntrySet package;
        EntrySet to_process{best};
        while (!to_process.empty()) {
            const EntryIter member{*to_process.begin()};
            package.insert(member);
            for (const CTxIn& txin : member->second.GetTx()->vin) {
                const auto parent{m_entry_map.find(txin.prevout.hash)};
                if (parent != m_entry_map.end() && package.count(parent) == 0) to_process.insert(parent);
            }
            to_process.erase(member);
        }
        for (const EntryIter& member : package) m_selection_order.emplace(member->first, step);
        RemoveSelectedPackage(package);
        ++step;
    }
    m_ready = false;
}

std::map<Txid, uint32_t> MiniMiner::SelectionOrder()
{
    SimulateSelection(std::nullopt);
    return m_selection_order;
}

std::map<COutPoint, CAmount> MiniMiner::BumpFeesPerOutpoint(const CFeeRate& target_feerate)
{
    if (!m_ready) return {};
    SimulateSelection(target_feerate);
    for (const Txid& txid : m_selected_txids) {
        const auto requested{m_requested_outpoints.find(txid)};
        if (requested == m_requested_outpoints.end()) continue;
        for (const COutPoint& outpoint : requested->second) m_outpoint_bump_fees.emplace(outpoint, 0);
        m_requested_outpoints.erase(requested);
    }
    for (const auto& [txid, outpoints] : m_requested_outpoints) {
        const auto entry{m_entry_map.find(txid)};
        if (entry == m_entry_map.end()) continue;
        const MiniMinerEntry& e{entry->second};
        const CAmount ancestor_bump{SelectionMinFee(target_feerate, e.GetSizeWithAncestors()) - e.GetModFeesWithAncestors()};
        const CAmount own_bump{SelectionMinFee(target_feerate, e.GetTxSize()) - e.GetModifiedFee()};
        const CAmount bump{std::max({ancestor_bump, own_bump, CAmount{0}})};
        for (const COutPoint& outpoint : outpoints) m_outpoint_bump_fees.emplace(outpoint, bump);
    }
    return m_outpoint_bump_fees;
}

std::optional<CAmount> MiniMiner::TotalBumpFee(const CFeeRate& target_feerate)
{
    if (!m_ready) return std::nullopt;
    SimulateSelection(target_feerate);

    EntrySet to_process;
    EntrySet package;
    for (const auto& [txid, _] : m_requested_outpoints) {
        if (m_selected_txids.count(txid) != 0) continue;
        const auto entry{m_entry_map.find(txid)};
        if (entry == m_entry_map.end()) continue;
        to_process.insert(entry);
        package.insert(entry);
    }
    std::set<Txid> processed;
    while (!to_process.empty()) {
        const EntryIter member{*to_process.begin()};
        for (const CTxIn& txin : member->second.GetTx()->vin) {
            const auto parent{m_entry_map.find(txin.prevout.hash)};
            if (parent == m_entry_map.end()) continue;
            package.insert(parent);
            if (processed.count(parent->first) == 0) to_process.insert(parent);
        }
        processed.insert(member->first);
        to_process.erase(member);
    }
    int64_t size{0};
    CAmount fees{0};
    for (const EntryIter& member : package) {
        size = SaturatingAdd(size, member->second.GetTxSize());
        fees = SaturatingAdd(fees, member->second.GetModifiedFee());
    }
    const CAmount required{SelectionMinFee(target_feerate, size)};
    return required > fees ? required - fees : 0;
}

} // namespace node
