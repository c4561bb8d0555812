// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing_impl.h>

// Transaction relay, sending side: queueing announcements, what peers are known to have, the
// trickled announcement passes, serving requested transactions, fee filters, "mempool" and the
// retry of our own transactions that no peer has fetched yet.

namespace peerman_detail {

namespace {

/** Mean interval of announcement passes to an outbound peer. */
constexpr auto TXRELAY_OUTBOUND_INV_INTERVAL{2s};
/** Mean interval of announcement passes shared by the inbound peers of one network key. */
constexpr auto TXRELAY_INBOUND_INV_INTERVAL{5s};
/** Announcements per pass grow by this much per 1,000 pending hashes ... */
constexpr size_t TXRELAY_INV_BROADCAST_PER_1000{5};
/** ... up to this many. */
constexpr size_t TXRELAY_INV_BROADCAST_MAX{1000};
/** Mean interval of fee filter sends. */
constexpr auto TXRELAY_FEEFILTER_INTERVAL{10min};
/** Upper bound of the early resend delay after a large change of our minimum fee rate. */
constexpr auto TXRELAY_FEEFILTER_CHANGE_DELAY{5min};
/** Delay of the unbroadcast retry: the base plus a uniformly random part below the jitter. */
constexpr auto TXRELAY_UNBROADCAST_INTERVAL{10min};
constexpr auto TXRELAY_UNBROADCAST_JITTER{5min};

bool TxRelayIsTxItem(uint32_t type)
{
    return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX;
}

std::chrono::milliseconds TxRelayUnbroadcastDelay()
{
    FastRandomContext rng;
    return std::chrono::duration_cast<std::chrono::milliseconds>(TXRELAY_UNBROADCAST_INTERVAL) +
           rng.rand_uniform_duration<std::chrono::milliseconds>(TXRELAY_UNBROADCAST_JITTER);
}

} // namespace

size_t TxInventoryPassLimit(size_t pending)
{
    return std::min(PEERMAN_INVENTORY_BROADCAST_TARGET + TXRELAY_INV_BROADCAST_PER_1000 * (pending / 1000),
                    TXRELAY_INV_BROADCAST_MAX);
}

void PeerManagerImpl::QueueTxForRelay(const Txid& txid, const Wtxid& wtxid)
{
    // The peers are copied out before any inventory lock is taken: an announcement pass takes the
    // pool lock under a peer's inventory lock, and block connection takes the peer lock under the
    // pool lock, so holding the peer lock here while taking an inventory lock could deadlock.
    std::vector<PeerRef> peers;
    {
        LOCK(m_peer_lock);
        peers.reserve(m_peer_map.size());
        for (const auto& [id, peer] : m_peer_map) peers.push_back(peer);
    }
    for (const PeerRef& peer : peers) {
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

CTransactionRef PeerManagerImpl::FindTxToServe(const PeerTxRelay& tx_relay, const GenTxid& gtxid)
{
    // Only what entered the pool before our last announcement pass to this peer: anything newer
    // would tell the peer when we learnt of it.
    if (MempoolTxInfo info{m_mempool.LookupInfoForRelay(gtxid, tx_relay.m_inv_sequence)}; info.tx) return info.tx;
    LOCK(m_recent_block_lock);
    if (m_recent_block_txs) {
        if (const auto it{m_recent_block_txs->find(gtxid.GetHash())}; it != m_recent_block_txs->end()) return it->second;
    }
    return nullptr;
}

bool PeerManagerImpl::ServeTxItems(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt,
                                   std::deque<CInv>::iterator& it, std::vector<CInv>& not_found)
{
    AssertLockHeld(peer.m_getdata_lock);
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    while (it != peer.m_getdata_queue.end() && TxRelayIsTxItem(it->type)) {
        if (interrupt) return false;
        if (pfrom.m_pause_send) break;
        const CInv inv{*it++};
        // Peers that take no part in transaction relay get no answer at all.
        if (!tx_relay) continue;
        const CTransactionRef tx{FindTxToServe(*tx_relay, ToGenTxid(inv))};
        if (!tx) {
            not_found.push_back(inv);
            continue;
        }
        if (inv.type == INV_TX) {
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::TX, TX_NO_WITNESS(*tx)));
        } else {
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::TX, TX_WITH_WITNESS(*tx)));
        }
        // A peer fetched it: our own transaction has reached the network.
        m_mempool.RemoveUnbroadcastTx(tx->GetHash(), false);
    }
    return true;
}

std::chrono::microseconds PeerManagerImpl::NextInboundInvTime(std::chrono::microseconds now, uint64_t network_key)
{
    AssertLockHeld(g_msg_processing_mutex);
    std::chrono::microseconds& next{m_inbound_inv_times[network_key]};
    if (next < now) next = now + m_random.rand_exp_duration(TXRELAY_INBOUND_INV_INTERVAL);
    return next;
}

void PeerManagerImpl::SendTxInventory(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& inv)
{
    AssertLockHeld(g_msg_processing_mutex);
    PeerTxRelay* tx_relay{peer.GetTxRelay()};
    if (!tx_relay) return;
    const bool wtxid_mode{peer.m_relays_wtxid};
    const uint32_t item_type{wtxid_mode ? uint32_t{INV_WTX} : uint32_t{INV_TX}};
    // A full list goes out at once and a new one starts.
    const auto append = [&](const uint256& hash) {
        inv.emplace_back(item_type, hash);
        if (inv.size() == PEERMAN_MAX_INV_SZ) {
            m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::INV, inv));
            inv.clear();
        }
    };

    LOCK(tx_relay->m_inv_lock);
    bool trickle{pto.HasPermission(NetPermissionFlags::NoBan)};
    if (tx_relay->m_next_inv_time < now) {
        trickle = true;
        tx_relay->m_next_inv_time = pto.IsInboundConn() ? NextInboundInvTime(now, pto.m_network_key)
                                                        : now + m_random.rand_exp_duration(TXRELAY_OUTBOUND_INV_INTERVAL);
    }
    if (!trickle) return;

    if (!WITH_LOCK(tx_relay->m_filter_lock, return tx_relay->m_wants_txs)) tx_relay->m_pending_invs.clear();

    const CFeeRate filter_rate{tx_relay->m_peer_feerate.load()};
    if (tx_relay->m_mempool_asked) {
        const std::vector<MempoolTxInfo> entries{m_mempool.AllTxInfo()};
        tx_relay->m_mempool_asked = false;
        LOCK(tx_relay->m_filter_lock);
        for (const MempoolTxInfo& entry : entries) {
            const uint256& hash{wtxid_mode ? entry.tx->GetWitnessHash().ToUint256() : entry.tx->GetHash().ToUint256()};
            tx_relay->m_pending_invs.erase(hash);
            if (entry.fee < filter_rate.FeeFor(static_cast<uint32_t>(entry.vsize))) continue;
            if (tx_relay->m_peer_filter && !tx_relay->m_peer_filter->MatchAndUpdate(*entry.tx)) continue;
            tx_relay->m_known_txs.Insert(hash);
            append(hash);
        }
    }

    // A heap over the pending hashes: a pass sorts only what it sends. The top is what the pool
    // would consider first, so parents go out before their children; hashes that left the pool come
    // first and are dropped.
    std::vector<uint256> candidates(tx_relay->m_pending_invs.begin(), tx_relay->m_pending_invs.end());
    const auto inv_relay_order = [&](const uint256& a, const uint256& b) {
        return m_mempool.CompareByDepthAndScore(b, a, wtxid_mode);
    };
    {
        // One pool lock for the whole ordering instead of one per comparison.
        LOCK(m_mempool.cs_pool);
        std::make_heap(candidates.begin(), candidates.end(), inv_relay_order);
    }
    {
        LOCK(tx_relay->m_filter_lock);
        const size_t limit{TxInventoryPassLimit(tx_relay->m_pending_invs.size())};
        size_t sent{0};
        while (!candidates.empty() && sent < limit) {
            {
                LOCK(m_mempool.cs_pool);
                std::pop_heap(candidates.begin(), candidates.end(), inv_relay_order);
            }
            const uint256 hash{candidates.back()};
            candidates.pop_back();
            tx_relay->m_pending_invs.erase(hash);
            if (tx_relay->m_known_txs.Contains(hash)) continue;
            const MempoolTxInfo info{m_mempool.LookupInfo(wtxid_mode ? GenTxid::Wtxid(hash) : GenTxid::Txid(hash))};
            if (!info.tx) continue;
            if (info.fee < filter_rate.FeeFor(static_cast<uint32_t>(info.vsize))) continue;
            if (tx_relay->m_peer_filter && !tx_relay->m_peer_filter->MatchAndUpdate(*info.tx)) continue;
            ++sent;
            append(hash);
            tx_relay->m_known_txs.Insert(hash);
        }
    }
    // Read after the pass: everything announced in it has a lower sequence number.
    tx_relay->m_inv_sequence = WITH_LOCK(m_mempool.cs_pool, return m_mempool.GetSequence());
}

void PeerManagerImpl::MaybeSendFeeFilterUpdate(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    AssertLockHeld(g_msg_processing_mutex);
    if (m_opts.ignore_incoming_txs) return;
    if (pto.GetCommonVersion() < FEEFILTER_VERSION) return;
    if (!g_args_manager.GetBool("-feefilter", true)) return;
    if (pto.HasPermission(NetPermissionFlags::ForceRelay)) return;
    if (pto.IsBlockOnlyConn()) return;

    CAmount current{m_mempool.RollingMinFeeRate(m_mempool.m_opts.max_size_bytes).GetFeePerK()};
    if (m_chainman.IsInitialBlockDownload()) {
        current = MAX_MONEY;
    } else {
        // Once initial download is over, a peer still holding the download-time filter gets the real
        // one at once.
        if (!m_max_feefilter) m_max_feefilter = m_fee_filter_quantizer.Round(MAX_MONEY);
        if (peer.m_feefilter_sent == *m_max_feefilter) peer.m_next_feefilter_time = 0us;
    }

    if (peer.m_next_feefilter_time < now) {
        const CAmount filter{std::max(m_fee_filter_quantizer.Round(current), m_mempool.m_opts.min_relay_feerate.GetFeePerK())};
        if (filter != peer.m_feefilter_sent) {
            m_connman.PushMessage(&pto, PeermanMakeMsg(NetMsgType::FEEFILTER, filter));
            peer.m_feefilter_sent = filter;
        }
        peer.m_next_feefilter_time = now + m_random.rand_exp_duration(TXRELAY_FEEFILTER_INTERVAL);
    } else if (now + TXRELAY_FEEFILTER_CHANGE_DELAY < peer.m_next_feefilter_time &&
               (current < 3 * peer.m_feefilter_sent / 4 || current > 4 * peer.m_feefilter_sent / 3)) {
        // A large change goes out sooner than the regular interval.
        peer.m_next_feefilter_time = now + m_random.rand_uniform_duration<std::chrono::microseconds>(TXRELAY_FEEFILTER_CHANGE_DELAY);
    }
}

bool PeerManagerImpl::ProcessTxRelayMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv)
{
    if (msg_type == NetMsgType::FEEFILTER) {
        CAmount fee_rate{0};
        vRecv >> fee_rate;
        if (!MoneyRange(fee_rate)) return true;
        if (PeerTxRelay* tx_relay{peer.GetTxRelay()}) tx_relay->m_peer_feerate = fee_rate;
        LogDebug(VLog::NET, "received: feefilter of %s from peer=%d\n", CFeeRate{fee_rate}.ToString(), pfrom.GetId());
        return true;
    }
    if (msg_type == NetMsgType::MEMPOOL) {
        if (!(peer.m_local_services & NODE_BLOOM) && !pfrom.HasPermission(NetPermissionFlags::Mempool)) {
            if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
                LogDebug(VLog::NET, "mempool request with bloom filters disabled, %s\n", pfrom.DisconnectLogText(g_log_ips));
                pfrom.m_disconnect = true;
            }
            return true;
        }
        if (m_connman.OutboundTargetReached(false) && !pfrom.HasPermission(NetPermissionFlags::Mempool)) {
            if (!pfrom.HasPermission(NetPermissionFlags::NoBan)) {
                LogDebug(VLog::NET, "mempool request with bandwidth limit reached, %s\n", pfrom.DisconnectLogText(g_log_ips));
                pfrom.m_disconnect = true;
            }
            return true;
        }
        if (PeerTxRelay* tx_relay{peer.GetTxRelay()}) {
            LOCK(tx_relay->m_inv_lock);
            tx_relay->m_mempool_asked = true;
        }
        return true;
    }
    return false;
}

void PeerManagerImpl::RetryUnbroadcastTxs(CScheduler& scheduler)
{
    for (const Txid& txid : m_mempool.UnbroadcastCopy()) {
        if (const CTransactionRef tx{m_mempool.get(txid)}) {
            QueueTxForRelay(txid, tx->GetWitnessHash());
        } else {
            m_mempool.RemoveUnbroadcastTx(txid, true);
        }
    }
    ScheduleUnbroadcastRetry(scheduler);
}

void PeerManagerImpl::ScheduleUnbroadcastRetry(CScheduler& scheduler)
{
    scheduler.scheduleAfter([this, &scheduler] { RetryUnbroadcastTxs(scheduler); }, TxRelayUnbroadcastDelay());
}

PeerTxRelayTestAccess::State PeerManagerImpl::GetTxRelayState(NodeId nodeid, const std::vector<uint256>& probes)
{
    PeerTxRelayTestAccess::State out;
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return out;
    out.registered = true;
    out.feefilter_sent = peer->m_feefilter_sent;
    out.next_feefilter_time = peer->m_next_feefilter_time;
    PeerTxRelay* tx_relay{peer->GetTxRelay()};
    if (!tx_relay) return out;
    out.has_relay = true;
    out.peer_feerate = tx_relay->m_peer_feerate.load();
    out.inv_sequence = tx_relay->m_inv_sequence;
    LOCK(tx_relay->m_inv_lock);
    out.pending.assign(tx_relay->m_pending_invs.begin(), tx_relay->m_pending_invs.end());
    out.next_inv_time = tx_relay->m_next_inv_time;
    out.mempool_asked = tx_relay->m_mempool_asked;
    for (const uint256& probe : probes) out.known.push_back(tx_relay->m_known_txs.Contains(probe));
    return out;
}

} // namespace peerman_detail

PeerTxRelayTestAccess::State PeerTxRelayTestAccess::Get(PeerManager& peerman, NodeId nodeid, const std::vector<uint256>& probes)
{
    return peerman_detail::PeermanImplOf(peerman).GetTxRelayState(nodeid, probes);
}

size_t PeerTxRelayTestAccess::PassLimit(size_t pending)
{
    return peerman_detail::TxInventoryPassLimit(pending);
}

void PeerTxRelayTestAccess::RetryUnbroadcastTxs(PeerManager& peerman, CScheduler& scheduler)
{
    peerman_detail::PeermanImplOf(peerman).RetryUnbroadcastTxs(scheduler);
}
