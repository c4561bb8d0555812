// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TXORPHANAGE_H
#define TARNWICK_TXORPHANAGE_H

#include <primitives/block.h>
#include <primitives/transaction.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class FastRandomContext;
using NodeId = int64_t;

/** Largest weight of a stored orphan; fixed, whatever the block weight limit is at the time. */
static constexpr int64_t MAX_ORPHAN_TX_WEIGHT{2'392'000};
/** How long an orphan is kept. */
static constexpr std::chrono::seconds ORPHAN_TX_EXPIRE_TIME{1200};
/** How long after the next expiry the expiry sweep runs. */
static constexpr std::chrono::seconds ORPHAN_TX_EXPIRE_INTERVAL{300};

/** One stored orphan as listed for callers. */
struct OrphanInfo {
    CTransactionRef tx;
    std::set<NodeId> announcers;
    std::chrono::seconds expiry;
};

/**
 * Transactions that failed only because some spent outputs were missing, kept so that they can be
 * retried when a parent arrives. Remembers who announced each one, queues retries per peer, drops
 * orphans confirmed or conflicted by a block, expires them after 20 minutes and keeps their number
 * bounded by uniform random eviction.
 *
 * Not thread-safe: the owner serialises all calls.
 */
class TxOrphanage
{
public:
    /** Stores the orphan; if it is stored already, adds the peer as an announcer and returns false. */
    bool AddTx(const CTransactionRef& tx, NodeId peer);
    /** Adds an announcer to a stored orphan; false when not stored or already an announcer. */
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer);
    /** Removes one orphan everywhere; the number of entries removed (0 or 1). */
    int EraseTx(const Wtxid& wtxid);
    /** Forgets a peer that left: its work, its usage, and orphans it alone announced. */
    void EraseForPeer(NodeId peer);
    /** Removes orphans that the block includes or conflicts with. */
    void EraseForBlock(const CBlock& block);
    /** Expires old orphans (at most once per sweep interval), then evicts at random down to max_orphans. */
    void LimitOrphans(unsigned int max_orphans, FastRandomContext& rng);
    /** Queues every orphan spending an output of tx in the work set of one of its announcers. */
    void AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng);
    bool HasWork(NodeId peer) const;
    /** Next stored orphan from the peer's work set, skipping orphans erased since. */
    CTransactionRef TakeWork(NodeId peer);
    bool HasOrphan(const Wtxid& wtxid) const;
    bool HasOrphanFromPeer(const Wtxid& wtxid, NodeId peer) const;
    CTransactionRef FindOrphan(const Wtxid& wtxid) const;
    /** Stored orphans spending an output of parent that peer announced, most recently stored first. */
    std::vector<CTransactionRef> ChildrenFromPeer(const CTransactionRef& parent, NodeId peer) const;
    /** Every entry in wtxid order. */
    std::vector<OrphanInfo> ListEntries() const;

    size_t Size() const { return m_entries.size(); }
    uint32_t TotalOrphanUsage() const { return m_total_usage; }
    uint32_t UsageByPeer(NodeId peer) const;

private:
    struct OrphanEntry {
        CTransactionRef m_tx;
        std::set<NodeId> m_announcers;
        std::chrono::seconds m_expiry;
        size_t m_list_pos;
    };
    using EntryMap = std::map<Wtxid, OrphanEntry>;
    using EntryIter = EntryMap::iterator;

    struct IterComparator {
        bool operator()(const EntryIter& a, const EntryIter& b) const { return a->first < b->first; }
    };

    struct PeerOrphanState {
        std::set<Wtxid> m_pending_work;
        uint32_t m_usage{0};
    };

    uint32_t m_total_usage{0};
    EntryMap m_entries;
    std::map<NodeId, PeerOrphanState> m_peer_state;
    std::map<COutPoint, std::set<EntryIter, IterComparator>> m_by_outpoint;
    std::vector<EntryIter> m_orphan_list;
    std::chrono::seconds m_next_expiry_sweep{0};
};

#endif // TARNWICK_TXORPHANAGE_H
