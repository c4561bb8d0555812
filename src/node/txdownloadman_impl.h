// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_TXDOWNLOADMAN_IMPL_H
#define TARNWICK_NODE_TXDOWNLOADMAN_IMPL_H

#include <common/bloom.h>
#include <consensus/validation.h>
#include <policy/packages.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <txorphanage.h>
#include <txrequest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CTxMemPool;
class FastRandomContext;

namespace node {

/** A peer without the relay permission may not have more announcements in the request tracker. */
static constexpr int32_t MAX_PEER_TX_ANNOUNCEMENTS{5000};
/** A peer without the relay permission with this many requests in flight is overloaded. */
static constexpr int32_t MAX_PEER_TX_REQUEST_IN_FLIGHT{100};
/** Added to the request time of announcements from non-preferred peers. */
static constexpr auto NONPREF_PEER_TX_DELAY{std::chrono::seconds{2}};
/** Added for announcements by txid while a witness-id peer is connected. */
static constexpr auto TXID_RELAY_DELAY{std::chrono::seconds{2}};
/** Added for overloaded peers. */
static constexpr auto OVERLOADED_PEER_TX_DELAY{std::chrono::seconds{2}};
/** Time a peer has to deliver a requested transaction. */
static constexpr auto GETDATA_TX_INTERVAL{std::chrono::seconds{60}};

struct TxDownloadSettings {
    const CTxMemPool& m_mempool;
    FastRandomContext& m_rng;
    uint32_t m_max_orphan_txs;
    bool m_deterministic_txrequest;
};

/** What the peer manager tells the download manager about a peer once its handshake completes. */
struct PeerDownloadInfo {
    bool m_preferred;
    bool m_has_relay_permission;
    bool m_uses_wtxid;
};

/** A one-parent-one-child package to validate, with the peers that sent each. */
struct PackageToValidate {
    Package m_transactions;
    std::vector<NodeId> m_sender_ids;

    PackageToValidate(const CTransactionRef& parent, const CTransactionRef& child, NodeId parent_sender, NodeId child_sender)
        : m_transactions{parent, child}, m_sender_ids{parent_sender, child_sender}
    {
    }

    std::string ToString() const;
};

/** What the caller should do after a mempool rejection. */
struct RejectedTxTodo {
    /** Keep the transaction among the extra transactions for compact-block reconstruction. */
    bool m_keep_for_compact;
    /** Missing parents to mark as known to the sending peer. */
    std::vector<Txid> m_parent_txids;
    /** A package to validate next. */
    std::optional<PackageToValidate> m_package;
};

/**
 * Memory of transactions on their way in: which announced transactions to request, from which
 * peer and when; what is already known, rejected or recently confirmed; orphans and their missing
 * parents; one-parent-one-child packages for parents that a child's fee may carry.
 *
 * Not thread-safe: the owner serialises every call.
 */
class TxDownloadManagerImpl
{
public:
    explicit TxDownloadManagerImpl(const TxDownloadSettings& options);

    void OnPeerConnected(NodeId nodeid, const PeerDownloadInfo& info);
    void OnPeerDisconnected(NodeId nodeid);
    /** Aborts unless the peer has no announcements and no orphan usage. */
    void CheckIsEmpty(NodeId nodeid);
    /** Aborts unless nothing is left of any peer. */
    void CheckIsEmpty();

    /** Whether the announced transaction counts as already known. */
    bool OnTxAnnounced(NodeId peer, const GenTxid& gtxid, std::chrono::microseconds now);
    std::vector<GenTxid> GetRequestsToSend(NodeId nodeid, std::chrono::microseconds current_time);
    void OnNotFound(NodeId nodeid, const std::vector<uint256>& txhashes);
    /** Whether to submit the received transaction, and a package to validate instead if any. */
    std::pair<bool, std::optional<PackageToValidate>> ReceivedTx(NodeId nodeid, const CTransactionRef& ptx);
    void OnMempoolAccepted(const CTransactionRef& tx);
    RejectedTxTodo MempoolRejectedTx(const CTransactionRef& ptx, const TxValidationState& state, NodeId nodeid,
                                     bool first_time_failure);
    void OnPackageRejected(const Package& package);

    bool HasOrphanWork(NodeId peer) const;
    CTransactionRef NextOrphanToReconsider(NodeId peer);
    std::vector<OrphanInfo> OrphanEntries() const;
    void SetMaxOrphans(uint32_t max_orphans);

    void OnBlockConnected(const std::shared_ptr<const CBlock>& pblock);
    void OnBlockDisconnected();
    void OnTipChange();

    // Read access for tests and for the peer manager's checks.
    const TxOrphanage& Orphanage() const { return m_orphanage; }
    const TxRequestTracker& TxRequest() const { return m_txrequest; }

    bool IsKnownTx(const GenTxid& gtxid, bool include_reconsiderable);
    bool RecentRejectsContains(const uint256& hash);
    bool ReconsiderableRejectsContains(const uint256& hash);
    bool ConfirmedRecentlyContains(const uint256& hash);

private:
    TxDownloadSettings m_opts;
    TxOrphanage m_orphanage;
    TxRequestTracker m_txrequest;
    std::unique_ptr<RollingBloomFilter> m_lazy_recent_rejects;
    std::unique_ptr<RollingBloomFilter> m_lazy_recent_rejects_reconsiderable;
    std::unique_ptr<RollingBloomFilter> m_lazy_recent_confirmed_transactions;
    std::map<NodeId, PeerDownloadInfo> m_peer_info;
    int32_t m_num_wtxid_peers{0};

    // Filters are allocated on first use.
    RollingBloomFilter& RecentRejectsFilter();
    RollingBloomFilter& RecentRejectsReconsiderableFilter();
    RollingBloomFilter& RecentConfirmedTransactionsFilter();

    std::vector<Txid> DistinctParents(const CTransaction& tx) const;
    bool MaybeAddOrphanResolutionCandidate(const std::vector<Txid>& unique_parents, const Wtxid& wtxid, NodeId nodeid,
                                           std::chrono::microseconds now);
    std::optional<PackageToValidate> FindParentChildPackage(const CTransactionRef& ptx, NodeId nodeid);
};

} // namespace node

#endif // TARNWICK_NODE_TXDOWNLOADMAN_IMPL_H
