// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <txorphanage.h>

#include <logging.h>
#include <policy/policy.h>
#include <random.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>

namespace {
std::chrono::seconds OrphanNow() { return GetTime<std::chrono::seconds>(); }
} // namespace

// An entry lives in three places that must change together: m_entries keyed by wtxid,
// m_by_outpoint for each input, and m_orphan_list for random picks. The last two hold map
// iterators, which std::map keeps valid until that element is erased. Usage is charged in full to
// every announcer but counted once in the total: an orphan of weight 400 with two announcers adds
// 400 to each peer and 400 to m_total_usage.
bool TxOrphanage::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const Txid& hash = tx->GetHash();
    const Wtxid& wtxid = tx->GetWitnessHash();
    // The key is the wtxid, so two transactions with one txid but different witnesses are stored
    // as separate orphans.
    if (m_entries.count(wtxid)) {
        AddAnnouncer(wtxid, peer);
        return false;
    }

    // A large orphan could be many times the size of its parents' worth of memory; refuse it.
    const int64_t weight = GetTransactionWeight(*tx);
    if (weight > MAX_ORPHAN_TX_WEIGHT) {
        LogDebug(VLog::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n", weight,
                 hash.ToString(), wtxid.ToString());
        return false;
    }
    // Cannot truncate: the check above caps the weight at 2,392,000, well within 32 bits.
    const auto w = static_cast<uint32_t>(weight);

    // The list size is read before the push_back below, so it is exactly the index this entry is
    // about to occupy.
    auto ret = m_entries.emplace(wtxid, OrphanEntry{tx, {peer}, OrphanNow() + ORPHAN_TX_EXPIRE_TIME, m_orphan_list.size()});
    Assert(ret.second);
    m_orphan_list.push_back(ret.first);
    for (const CTxIn& txin : tx->vin) {
        m_by_outpoint[txin.prevout].insert(ret.first);
    }
    m_total_usage += w;
    m_peer_state[peer].m_usage += w;

    LogDebug(VLog::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n", hash.ToString(),
             wtxid.ToString(), w, m_entries.size(), m_by_outpoint.size());
    return true;
}

bool TxOrphanage::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    auto it = m_entries.find(wtxid);
    if (it == m_entries.end()) return false;
    // A repeat announcement stops here, so a peer is charged only once for the same orphan.
    if (!it->second.m_announcers.insert(peer).second) return false;
    m_peer_state[peer].m_usage += static_cast<uint32_t>(GetTransactionWeight(*it->second.m_tx));
    LogDebug(VLog::TXPACKAGES, "added peer=%d as announcer of orphan tx %s\n", peer, wtxid.ToString());
    return true;
}

// Every removal ends up here, because this is where both indexes and the usage counters are
// unwound. The map element goes last, since the earlier steps still read it through the iterator.
int TxOrphanage::EraseTx(const Wtxid& wtxid)
{
    auto it = m_entries.find(wtxid);
    if (it == m_entries.end()) return 0;
    for (const CTxIn& txin : it->second.m_tx->vin) {
        auto it_prev = m_by_outpoint.find(txin.prevout);
        // The set may be gone already, for instance if the transaction names the same prevout
        // twice and the first pass emptied it.
        if (it_prev == m_by_outpoint.end()) continue;
        it_prev->second.erase(it);
        // Dropping empty sets keeps m_by_outpoint limited to outpoints that some stored orphan
        // spends.
        if (it_prev->second.empty()) m_by_outpoint.erase(it_prev);
    }

    const auto w = static_cast<uint32_t>(GetTransactionWeight(*it->second.m_tx));
    m_total_usage -= w;
    // Pending work is left alone here; TakeWork discards ids that no longer resolve.
    for (NodeId peer : it->second.m_announcers) {
        auto peer_it = m_peer_state.find(peer);
        if (peer_it != m_peer_state.end()) peer_it->second.m_usage -= w;
    }

    // Constant-time removal from the eviction list: the last element takes the freed place.
    const size_t old_pos = it->second.m_list_pos;
    Assert(m_orphan_list[old_pos] == it);
    // With [A, B, C, D], erasing B moves D to position 1, sets its m_list_pos to 1 and pops the
    // tail, giving [A, D, C]. If the erased entry is itself last, the pop alone is enough.
    if (old_pos + 1 != m_orphan_list.size()) {
        EntryIter it_last = m_orphan_list.back();
        m_orphan_list[old_pos] = it_last;
        it_last->second.m_list_pos = old_pos;
    }
    m_orphan_list.pop_back();

    // Insertion time is not stored but recovered from the expiry: an entry expiring at 11200 was
    // added at 10000, so at 10300 it has been held for 300 seconds.
    const auto stored_for = OrphanNow() - (it->second.m_expiry - ORPHAN_TX_EXPIRE_TIME);
    LogDebug(VLog::TXPACKAGES, "   removed orphan tx %s (wtxid=%s) after %ds\n", it->second.m_tx->GetHash().ToString(),
             wtxid.ToString(), stored_for.count());
    m_entries.erase(it);
    return 1;
}

void TxOrphanage::EraseForPeer(NodeId peer)
{
    // Dropping the whole record clears usage and queued work at once, so the loop below only has
    // to fix the announcer sets.
    m_peer_state.erase(peer);
    int erased = 0;
    auto it = m_entries.begin();
    while (it != m_entries.end()) {
        // Taken before the possible erase, which invalidates only the iterator to the removed
        // element.
        auto it_next = std::next(it);
        auto& announcers = it->second.m_announcers;
        // Orphans with another announcer stay, and that peer's usage is unchanged because it was
        // already charged in full.
        if (announcers.erase(peer) && announcers.empty()) {
            erased += EraseTx(it->first);
        }
        it = it_next;
    }
    if (erased > 0) LogDebug(VLog::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
}

void TxOrphanage::EraseForBlock(const CBlock& block)
{
    if (m_entries.empty()) return;
    // Ids are collected first because EraseTx modifies the very sets being walked. An orphan
    // sharing several inputs with the block appears more than once; later EraseTx calls return 0,
    // so the count stays right.
    std::vector<Wtxid> to_erase;
    for (const CTransactionRef& ptx : block.vtx) {
        for (const CTxIn& txin : ptx->vin) {
            // One lookup finds both cases: an orphan that is in the block spends the same
            // outpoints as its confirmed copy, and a conflicting one shares at least one of them.
            auto it = m_by_outpoint.find(txin.prevout);
            if (it == m_by_outpoint.end()) continue;
            for (const EntryIter& orphan : it->second) to_erase.push_back(orphan->first);
        }
    }
    if (to_erase.empty()) return;
    int erased = 0;
    for (const Wtxid& wtxid : to_erase) erased += EraseTx(wtxid);
    LogDebug(VLog::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
}

void TxOrphanage::LimitOrphans(unsigned int max_orphans, FastRandomContext& rng)
{
    const auto now = OrphanNow();
    if (now >= m_next_expiry_sweep) {
        int erased = 0;
        // Chosen so that a sweep leaving nothing behind schedules the next one a full expiry time
        // later: at 10000 this is 10900, and adding 300 gives 11200. If a remaining orphan expires
        // at 10100, the next sweep is at 10400 instead, which lets nearby expiries be handled in
        // one pass.
        auto earliest = now + ORPHAN_TX_EXPIRE_TIME - ORPHAN_TX_EXPIRE_INTERVAL;
        auto it = m_entries.begin();
        while (it != m_entries.end()) {
            auto it_next = std::next(it);
            if (it->second.m_expiry <= now) {
                erased += EraseTx(it->first);
            } else {
                earliest = std::min(earliest, it->second.m_expiry);
            }
            it = it_next;
        }
        m_next_expiry_sweep = earliest + ORPHAN_TX_EXPIRE_INTERVAL;
        if (erased > 0) LogDebug(VLog::TXPACKAGES, "Erased %d orphan tx due to expiration\n", erased);
    }
    unsigned int evicted = 0;
    while (m_entries.size() > max_orphans) {
        // The list exists for this draw, since a std::map cannot be indexed by position. It is
        // never empty here because it has as many elements as m_entries, which exceeds
        // max_orphans.
        const size_t pos = rng.randrange(m_orphan_list.size());
        EraseTx(m_orphan_list[pos]->first);
        ++evicted;
    }
    if (evicted > 0) LogDebug(VLog::TXPACKAGES, "orphanage overflow, removed %u tx\n", evicted);
}

void TxOrphanage::AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng)
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        // Outpoints refer to the parent by txid, so children are found whatever witness the parent
        // carries.
        auto it = m_by_outpoint.find(COutPoint(tx.GetHash(), i));
        if (it == m_by_outpoint.end()) continue;
        for (const EntryIter& elem : it->second) {
            const auto& announcers = elem->second.m_announcers;
            if (announcers.empty()) continue;
            auto chosen = announcers.begin();
            // The announcer is drawn afresh for each matching output, so an orphan spending two
            // outputs of tx can be queued for two peers.
            std::advance(chosen, rng.randrange(announcers.size()));
            m_peer_state[*chosen].m_pending_work.insert(elem->first);
            LogDebug(VLog::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n", elem->second.m_tx->GetHash().ToString(),
                     elem->first.ToString(), *chosen);
        }
    }
}

// True means ids are queued, not that they are still stored, so TakeWork may return null
// afterwards.
bool TxOrphanage::HasWork(NodeId peer) const
{
    auto it = m_peer_state.find(peer);
    return it != m_peer_state.end() && !it->second.m_pending_work.empty();
}

CTransactionRef TxOrphanage::TakeWork(NodeId peer)
{
    auto it = m_peer_state.find(peer);
    if (it == m_peer_state.end()) return nullptr;
    auto& work = it->second.m_pending_work;
    while (!work.empty()) {
        // Copied because erasing the set element would leave a reference dangling.
        const Wtxid wtxid = *work.begin();
        work.erase(work.begin());
        auto orphan = m_entries.find(wtxid);
        if (orphan != m_entries.end()) return orphan->second.m_tx;
    }
    return nullptr;
}

bool TxOrphanage::HasOrphan(const Wtxid& wtxid) const { return m_entries.count(wtxid) > 0; }

bool TxOrphanage::HasOrphanFromPeer(const Wtxid& wtxid, NodeId peer) const
{
    auto it = m_entries.find(wtxid);
    return it != m_entries.end() && it->second.m_announcers.count(peer) > 0;
}

CTransactionRef TxOrphanage::FindOrphan(const Wtxid& wtxid) const
{
    auto it = m_entries.find(wtxid);
    return it == m_entries.end() ? nullptr : it->second.m_tx;
}

std::vector<CTransactionRef> TxOrphanage::ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const
{
    std::vector<EntryIter> found;
    for (uint32_t i = 0; i < parent->vout.size(); ++i) {
        auto it = m_by_outpoint.find(COutPoint(parent->GetHash(), i));
        if (it == m_by_outpoint.end()) continue;
        for (const EntryIter& child : it->second) {
            if (child->second.m_announcers.count(peer)) found.push_back(child);
        }
    }
    // Most recently stored first; ties broken by wtxid so the order is fixed.
    std::sort(found.begin(), found.end(), [](const EntryIter& a, const EntryIter& b) {
        // Every entry gets the same lifetime, so a later expiry means a later insertion; adding an
        // announcer does not change it.
        if (a->second.m_expiry != b->second.m_expiry) return a->second.m_expiry > b->second.m_expiry;
        return a->first < b->first;
    });
    // A child spending several outputs of parent was pushed once for each. The sort puts those
    // equal iterators side by side, which std::unique needs.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<CTransactionRef> ret;
    ret.reserve(found.size());
    for (const EntryIter& e : found) ret.push_back(e->second.m_tx);
    return ret;
}

std::vector<OrphanInfo> TxOrphanage::ListEntries() const
{
    std::vector<OrphanInfo> ret;
    ret.reserve(m_entries.size());
    for (const auto& [wtxid, entry] : m_entries) ret.push_back(OrphanInfo{entry.m_tx, entry.m_announcers, entry.m_expiry});
    return ret;
}

// Sum of the weights of stored orphans this peer announced, shared ones included, so the figures
// for all peers can add up to more than the total.
uint32_t TxOrphanage::UsageByPeer(NodeId peer) const
{
    auto it = m_peer_state.find(peer);
    return it == m_peer_state.end() ? 0 : it->second.m_usage;
}
