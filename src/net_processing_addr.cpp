// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Address relay: receiving "addr" and "addrv2" through a per-peer token bucket, forwarding fresh
// addresses, answering "getaddr" and sending queued addresses in batches.

#include <net_processing.h>
#include <net_processing_impl.h>

#include <array>
#include <vector>

namespace peerman_detail {

/** Most entries in a received or sent address message. */
constexpr size_t PEERMAN_MAX_ADDR_TO_SEND{1000};
/** The token bucket: capacity and refill per second. */
constexpr double PEERMAN_MAX_ADDR_TOKENS{1000.0};
constexpr double PEERMAN_ADDR_TOKENS_PER_SECOND{0.1};
/** Entry times at or below this, or this far ahead, are replaced by now minus five days. */
constexpr int64_t PEERMAN_ADDR_EARLIEST_TIME{100'000'000};
constexpr auto PEERMAN_ADDR_FUTURE_SLACK{10min};
constexpr auto PEERMAN_ADDR_DEFAULT_AGE{5 * 24h};
/** Only entries younger than this, from messages of at most this many entries, are forwarded. */
constexpr auto PEERMAN_ADDR_FRESH_AGE{10min};
constexpr size_t PEERMAN_ADDR_MAX_FORWARDED_MESSAGE{10};
/** Forwarding targets of one address change once per this period. */
constexpr uint64_t PEERMAN_ADDR_ROTATION_SECONDS{24 * 60 * 60};
constexpr uint64_t PEERMAN_SALT_TAG_ADDR_FORWARD{0x3cac0035b5866b90ULL};
/** Time penalty of received addresses in the address manager. */
constexpr auto PEERMAN_ADDR_TIME_PENALTY{2h};
/** A "getaddr" answer: at most this many addresses and this percentage of those known. */
constexpr size_t PEERMAN_GETADDR_MAX_PCT{23};
/** Mean intervals between batches and between self-announcements. */
constexpr auto PEERMAN_ADDR_FLUSH_INTERVAL{30s};
constexpr auto PEERMAN_SELF_ANNOUNCE_INTERVAL{24h};
/** A queue that grew beyond this gives its storage back after a batch. */
constexpr size_t PEERMAN_ADDR_QUEUE_KEEP_CAPACITY{40};

void PeerManagerImpl::AddAddressKnown(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    peer.m_addr_known->Insert(addr.GetKey());
}

void PeerManagerImpl::PushAddress(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    if (!addr.IsValid() || peer.m_addr_known->Contains(addr.GetKey())) return;
    // A peer that never asked for addrv2 cannot read addresses without a legacy form.
    if (!peer.m_prefers_addrv2 && !addr.IsAddrV1Compatible()) return;
    if (peer.m_addr_queue.size() < PEERMAN_MAX_ADDR_TO_SEND) {
        peer.m_addr_queue.push_back(addr);
    } else {
        peer.m_addr_queue[m_random.randrange(peer.m_addr_queue.size())] = addr;
    }
}

void PeerManagerImpl::ForwardAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    const Network net{addr.GetNetwork()};
    if (!reachable && net != NET_IPV4 && net != NET_IPV6 && net != NET_ONION && net != NET_I2P && net != NET_CJDNS) {
        return;
    }
    // The same address goes to the same peers for a day; each address switches at its own moment.
    const uint64_t addr_hash{CServiceHash{0, 0}(addr)};
    const uint64_t now_s{static_cast<uint64_t>(GetTime<std::chrono::seconds>().count())};
    const uint64_t period{(now_s + addr_hash) / PEERMAN_ADDR_ROTATION_SECONDS};
    CSipHasher base{m_connman.SaltedHasher(PEERMAN_SALT_TAG_ADDR_FORWARD)};
    base.Write(addr_hash).Write(period);
    const size_t targets{reachable ? size_t{2} : size_t{1} + static_cast<size_t>(base.Finalize() & 1)};

    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    LOCK(m_peer_lock);
    for (const auto& [id, peer] : m_peer_map) {
        if (!peer->m_addr_relay_on || id == originator) continue;
        if (!peer->m_prefers_addrv2 && !addr.IsAddrV1Compatible()) continue;
        const uint64_t key{CSipHasher{base}.Write(static_cast<uint64_t>(id)).Finalize()};
        for (size_t i = 0; i < targets; ++i) {
            if (key > best[i].first) {
                std::copy_backward(best.begin() + i, best.begin() + targets - 1, best.begin() + targets);
                best[i] = {key, peer.get()};
                break;
            }
        }
    }
    for (size_t i = 0; i < targets && best[i].second; ++i) PushAddress(*best[i].second, addr);
}

void PeerManagerImpl::ProcessAddrMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                                         const std::atomic<bool>& interrupt)
{
    if (!EnableAddressRelay(pfrom, peer)) {
        LogDebug(VLog::NET, "ignoring %s message from %s peer=%d\n", msg_type,
                 ConnectionTypeAsString(pfrom.GetConnectionType()), pfrom.GetId());
        return;
    }

    // The count decides before any entry is read, so an oversized list costs nothing to refuse.
    const uint64_t count{ReadCompactSize(vRecv)};
    if (count > PEERMAN_MAX_ADDR_TO_SEND) {
        Misbehaving(peer, strprintf("%s message size = %u", msg_type, count));
        return;
    }
    const bool v2{msg_type == NetMsgType::ADDRV2};
    std::vector<CAddress> entries;
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        CAddress entry;
        if (v2) {
            vRecv >> CAddress::V2_NETWORK(entry);
        } else {
            vRecv >> CAddress::V1_NETWORK(entry);
        }
        entries.push_back(std::move(entry));
    }

    const auto now_s{GetTime<std::chrono::seconds>()};
    const auto now_us{GetTime<std::chrono::microseconds>()};

    if (peer.m_addr_tokens < PEERMAN_MAX_ADDR_TOKENS) {
        const auto elapsed{std::max(now_us - peer.m_addr_token_time, 0us)};
        const double added{static_cast<double>(elapsed.count()) / 1'000'000.0 * PEERMAN_ADDR_TOKENS_PER_SECOND};
        peer.m_addr_tokens = std::min(peer.m_addr_tokens + added, PEERMAN_MAX_ADDR_TOKENS);
    }
    peer.m_addr_token_time = now_us;

    const bool rate_limited{!pfrom.HasPermission(NetPermissionFlags::Addr)};
    Shuffle(entries.begin(), entries.end(), m_random);
    uint64_t processed{0};
    uint64_t dropped{0};
    std::vector<CAddress> accepted;
    for (CAddress& addr : entries) {
        if (interrupt) return;

        if (peer.m_addr_tokens < 1.0) {
            if (rate_limited) {
                ++dropped;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }

        if (!(addr.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED)) && !HasDesiredServiceFlags(addr.nServices)) continue;

        const int64_t entry_time{TicksSinceEpoch<std::chrono::seconds>(addr.nTime)};
        if (entry_time <= PEERMAN_ADDR_EARLIEST_TIME || entry_time > (now_s + PEERMAN_ADDR_FUTURE_SLACK).count()) {
            addr.nTime = NodeSeconds{now_s - PEERMAN_ADDR_DEFAULT_AGE};
        }
        AddAddressKnown(peer, addr);
        if (m_banman && (m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr))) continue;
        ++processed;

        const bool reachable{g_reachable_networks.Contains(addr.GetNetwork())};
        if (addr.nTime > NodeSeconds{now_s - PEERMAN_ADDR_FRESH_AGE} && !peer.m_sent_getaddr &&
            entries.size() <= PEERMAN_ADDR_MAX_FORWARDED_MESSAGE && addr.IsPubliclyRoutable()) {
            ForwardAddress(peer.m_id, addr, reachable);
        }
        if (reachable) accepted.push_back(addr);
    }
    peer.m_addrs_processed += processed;
    peer.m_addrs_rate_limited += dropped;
    LogDebug(VLog::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n", entries.size(),
             processed, dropped, pfrom.GetId());

    m_addrman.Add(accepted, pfrom.m_addr, PEERMAN_ADDR_TIME_PENALTY);
    if (entries.size() < PEERMAN_MAX_ADDR_TO_SEND) peer.m_sent_getaddr = false;

    if (pfrom.IsAddrFetchConn() && entries.size() > 1) {
        LogDebug(VLog::NET, "addrfetch connection completed, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& pfrom, Peer& peer)
{
    // Only inbound peers are answered: a peer we chose could otherwise tell us apart by what we know.
    if (!pfrom.IsInboundConn()) {
        LogDebug(VLog::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                 ConnectionTypeAsString(pfrom.GetConnectionType()), pfrom.GetId());
        return;
    }
    const bool relay_enabled{EnableAddressRelay(pfrom, peer)};
    Assume(relay_enabled);
    if (peer.m_answered_getaddr) {
        LogDebug(VLog::NET, "Ignoring repeated \"getaddr\". peer=%d\n", pfrom.GetId());
        return;
    }
    peer.m_answered_getaddr = true;
    peer.m_addr_queue.clear();

    const std::vector<CAddress> addresses{
        pfrom.HasPermission(NetPermissionFlags::Addr)
            ? m_connman.SelectKnownAddresses(PEERMAN_MAX_ADDR_TO_SEND, PEERMAN_GETADDR_MAX_PCT, std::nullopt, /*filtered=*/true)
            : m_connman.GetAddressesForPeer(pfrom, PEERMAN_MAX_ADDR_TO_SEND, PEERMAN_GETADDR_MAX_PCT)};
    for (const CAddress& addr : addresses) PushAddress(peer, addr);
}

void PeerManagerImpl::MaybeFlushAddresses(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_on) return;
    LOCK(peer.m_addr_timer_lock);

    if (g_listen && !m_chainman.IsInitialBlockDownload() && peer.m_next_self_announce < now) {
        // Forgetting what the peer knows lets our own address, and others, go to it again.
        if (peer.m_next_self_announce != 0us) peer.m_addr_known->Reset();
        if (const std::optional<CService> local{GetLocalAddrForPeer(node)}) {
            const CAddress local_addr{*local, peer.m_local_services,
                                      NodeSeconds{std::chrono::duration_cast<std::chrono::seconds>(now)}};
            PushAddress(peer, local_addr);
        }
        peer.m_next_self_announce = now + m_random.rand_exp_duration(PEERMAN_SELF_ANNOUNCE_INTERVAL);
    }

    if (now <= peer.m_next_addr_flush) return;
    peer.m_next_addr_flush = now + m_random.rand_exp_duration(PEERMAN_ADDR_FLUSH_INTERVAL);

    std::vector<CAddress>& queue{peer.m_addr_queue};
    if (queue.size() > PEERMAN_MAX_ADDR_TO_SEND) queue.resize(PEERMAN_MAX_ADDR_TO_SEND);
    // Inserting each kept key as we go also drops a second copy of an address within the queue.
    std::erase_if(queue, [&](const CAddress& addr) {
        const std::vector<unsigned char> key{addr.GetKey()};
        if (peer.m_addr_known->Contains(key)) return true;
        peer.m_addr_known->Insert(key);
        return false;
    });
    if (queue.empty()) return;

    if (peer.m_prefers_addrv2) {
        m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::ADDRV2, CAddress::V2_NETWORK(queue)));
    } else {
        m_connman.PushMessage(&node, PeermanMakeMsg(NetMsgType::ADDR, CAddress::V1_NETWORK(queue)));
    }
    queue.clear();
    if (queue.capacity() > PEERMAN_ADDR_QUEUE_KEEP_CAPACITY) std::vector<CAddress>{}.swap(queue);
}

PeerAddrRelayTestAccess::State PeerManagerImpl::GetAddrRelayState(NodeId nodeid, const std::vector<CAddress>& probes)
{
    PeerAddrRelayTestAccess::State state;
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return state;
    state.registered = true;
    state.relay_on = peer->m_addr_relay_on;
    state.sent_getaddr = peer->m_sent_getaddr;
    state.answered_getaddr = peer->m_answered_getaddr;
    state.tokens = peer->m_addr_tokens;
    state.queue = peer->m_addr_queue;
    for (const CAddress& probe : probes) {
        state.known.push_back(peer->m_addr_known && peer->m_addr_known->Contains(probe.GetKey()));
    }
    return state;
}

} // namespace peerman_detail

PeerAddrRelayTestAccess::State PeerAddrRelayTestAccess::Get(PeerManager& peerman, NodeId nodeid,
                                                            const std::vector<CAddress>& probes)
{
    return peerman_detail::PeermanImplOf(peerman).GetAddrRelayState(nodeid, probes);
}
