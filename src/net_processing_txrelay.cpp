// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

// Transaction relay, sending side: queueing announcements and what peers are known to have.

namespace peerman_detail {

void PeerManagerImpl::QueueTxForRelay(const Txid& txid, const Wtxid& wtxid)
{
    LOCK(m_peer_lock);
    for (const auto& [id, peer] : m_peer_map) {
        PeerTxRelay* tx_relay{peer->GetTxRelay()};
        if (!tx_relay) continue;
        LOCK(tx_relay->m_inv_lock);
        // A peer still in its handshake is never queued, not even for later.
        if (tx_relay->m_next_inv_time == std::chrono::microseconds{0}) continue;
        const uint256& hash{peer->m_relays_wtxid ? wtxid.ToUint256() : txid.ToUint256()};
        if (!tx_relay->m_known_txs.Contains(hash)) tx_relay->m_pending_invs.insert(hash);
    }
}

void PeerManagerImpl::MarkTxKnown(Peer& peer, const uint256& hash)
{
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay) return;
    LOCK(tx_relay->m_inv_lock);
    tx_relay->m_known_txs.Insert(hash);
}

} // namespace peerman_detail
