// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NODE_TXRECONCILIATION_H
#define TARNWICK_NODE_TXRECONCILIATION_H

#include <cstdint>
#include <memory>
#include <optional>

using NodeId = int64_t;

/** Version of the reconciliation protocol this node speaks. */
static constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    NotFound,
    Success,
    AlreadyRegistered,
    ProtocolViolation,
};

/** What registration fixes for a peer: who initiates, and the salt both sides share. */
struct ReconciliationPeerState {
    bool m_is_initiator;
    uint64_t m_salt_k0;
    uint64_t m_salt_k1;
};

/** The salt both sides derive from their two salts: a tagged hash of the smaller then the larger. */
ReconciliationPeerState ComputeReconciliationSalt(bool is_initiator, uint64_t salt1, uint64_t salt2);

/**
 * Per-peer registration of transaction-announcement set reconciliation: a peer is pre-registered when
 * we offer reconciliation, registered when its offer arrives with an acceptable version, and
 * forgotten when it leaves or does not complete the negotiation.
 *
 * Thread-safe: every operation holds the tracker's own lock; callers must not hold it.
 */
class TxReconciliationTracker
{
    class Impl;
    const std::unique_ptr<Impl> m_impl;

public:
    explicit TxReconciliationTracker(uint32_t recon_version);
    ~TxReconciliationTracker();

    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    /** Returns the local salt to send to the peer; an existing entry is kept. */
    uint64_t PreRegisterPeer(NodeId peer_id);
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);
    void ForgetPeer(NodeId peer_id);
    bool IsRegistered(NodeId peer_id) const;
    /** The registered state of a peer, none unless registered (for inspection in tests). */
    std::optional<ReconciliationPeerState> GetPeerState(NodeId peer_id) const;
};

#endif // TARNWICK_NODE_TXRECONCILIATION_H
