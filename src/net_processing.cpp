// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing.h>
#include <net_processing_impl.h>

namespace {

// Runs the message side of peer connections: it registers and tears down per-peer state, carries
// out the handshake, dispatches received messages and drives periodic sending. RegisterPeer stores
// sync state under cs_main and then a shared Peer under m_peer_lock; FinalizeNode removes both and
// settles the counters built from them. ProcessMessages takes at most one message per call and
// hands it to ProcessMessage, whose order of tests enforces the handshake. SendMessages sends our
// version to outbound peers first, then handles pings, announcements, timeouts and requests.
// Misbehaving raises a flag that SendMessages later acts on.
std::vector<unsigned char> PeermanBuildFinalAlert()
{
    std::vector<unsigned char> alert;
    VectorWriter w{alert, 0};
    const std::string status{"URGENT: Alert key compromised, upgrade required"};
    w << int32_t{1}                               // version
      << int64_t{0}                               // relay until
      << int64_t{2147483647}                      // expiration
      << int32_t{2147483647}                      // id
      << int32_t{2147483646}                      // cancel
      << std::vector<int32_t>{2147483647}         // cancel set
      << int32_t{0}                               // minimum version
      << int32_t{2147483647}                      // maximum version
      << std::vector<std::string>{}               // sub-version set
      << int32_t{2147483647}                      // priority
      << std::string{}                            // comment
      << status                                   // status bar
      << std::string{};                           // reserved
    // A DER-encoded signature (two 32-byte integers) that no key of ours produced: the old alert
    // system is retired, and every old peer receives the same bytes.
    std::vector<unsigned char> sig{0x30, 0x44, 0x02, 0x20};
    // The integer bytes come from fixed formulas, so they are the same on each run. The parts add
    // up to 2 + 32 + 2 + 32 = 68 bytes, the 0x44 in the header. The integers start with 0x5a and
    // 0x3c, both below 0x80, so DER reads them as positive without a padding byte.
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x5a ^ (i * 7)));
    sig.push_back(0x02);
    sig.push_back(0x20);
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x3c ^ (i * 11)));
    std::vector<unsigned char> payload;
    // Writes message and signature as two byte vectors, each with its length in front. The fields
    // were serialised into alert first so that the message travels as a single byte string.
    VectorWriter{payload, 0, alert, sig};
    return payload;
}

} // namespace

// Built once during static initialisation; ProcessVersion copies it into each alert it sends.
const std::vector<unsigned char> FinalAlertPayload{PeermanBuildFinalAlert()};

// The score appears in the log text and decides nothing. NoBan is tested before
// PunishInvalidBlocks(), so a peer with that permission stays connected whatever the second test
// would say. The penalty is a disconnect; nothing is recorded against the address here.
void HandleDoSPunishment(CConnman& connman, NodeId id, int score, const char* what)
{
    const std::string text{strprintf("peer=%d got DoS score %d on invalid %s", id, score, what)};
    connman.ForNode(id, [&](CNode* node) {
        if (node->HasPermission(NetPermissionFlags::NoBan)) {
            LogDebug(VLog::NET, "%s; tolerating\n", text);
        } else if (node->PunishInvalidBlocks()) {
            LogDebug(VLog::NET, "%s; simply disconnecting\n", text);
            node->m_disconnect = true;
        } else {
            LogDebug(VLog::NET, "%s; tolerating\n", text);
        }
        return true;
    });
}

namespace peerman_detail {

// C++ initialises members in the order of their declaration, not of this list, so m_random has to
// be declared before m_fee_filter_quantizer and m_txdownload, which receive it while being
// constructed. An incremental relay feerate of 1000 or more gives the quantizer 1000, a lower one
// 100.
PeerManagerImpl::PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                                 CTxMemPool& pool, node::Warnings& warnings, Options opts)
    : m_random{opts.deterministic_rng},
      m_fee_filter_quantizer{CFeeRate{pool.m_opts.incremental_relay_feerate.GetFeePerK() >= 1000 ? 1000 : 100}, m_random},
      m_chainparams{chainman.GetParams()},
      m_connman{connman},
      m_addrman{addrman},
      m_banman{banman},
      m_chainman{chainman},
      m_mempool{pool},
      m_txdownload{node::TxDownloadSettings{pool, m_random, opts.max_orphan_txs, opts.deterministic_rng}},
      m_warnings{warnings},
      m_opts{opts}
{
    // The pointer stays null when the option is off; the handshake methods and FinalizeNode test
    // it to learn whether reconciliation is in use.
    if (m_opts.reconcile_txs) m_txreconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
}

// Returns a shared reference, so the Peer outlives the lock and even its removal from the map by
// FinalizeNode. The result is null for an id that is not registered, and callers must test for
// that.
PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LOCK(m_peer_lock);
    auto it = m_peer_map.find(id);
    return it != m_peer_map.end() ? it->second : nullptr;
}

// The pointer leads into m_node_states and stays usable while the caller holds cs_main, the lock
// under which FinalizeNode erases the entry. Do not keep it after releasing that lock.
NodeSyncState* PeerManagerImpl::NodeStateFor(NodeId id)
{
    auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

const NodeSyncState* PeerManagerImpl::NodeStateFor(NodeId id) const
{
    auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

// Block-only and feeler connections refuse transactions whatever their permissions; the Relay
// permission matters against ignore_incoming_txs alone. PushNodeVersion announces the opposite of
// this result, and ProcessSendTxRcncl uses the same test to hold the peer to that announcement.
bool PeerManagerImpl::RejectIncomingTxs(const CNode& peer) const
{
    if (peer.IsBlockOnlyConn() || peer.IsFeelerConn()) return true;
    return m_opts.ignore_incoming_txs && !peer.HasPermission(NetPermissionFlags::Relay);
}

bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.IsBlockOnlyConn()) return false;
    // exchange() returns the old value, so one caller builds the filter and a repeated call keeps
    // the addresses already recorded in it.
    if (!peer.m_addr_relay_on.exchange(true)) {
        peer.m_addr_known = std::make_unique<RollingBloomFilter>(PEERMAN_ADDR_KNOWN_ENTRIES, PEERMAN_ADDR_KNOWN_FP_RATE);
    }
    return true;
}

// A pruned peer is good enough while our tip is recent, because the blocks we lack are then near
// the tip. Age is measured in whole block spacings: with a spacing of 600 s, a tip 6,500 s old
// counts as 10. The test for a positive spacing also prevents a division by zero.
ServiceFlags PeerManagerImpl::DesiredServiceFlags(ServiceFlags services) const
{
    if (services & NODE_NETWORK_LIMITED) {
        const int64_t spacing{m_chainparams.GetConsensus().nTargetSpacing};
        const int64_t age{GetTime<std::chrono::seconds>().count() - m_tip_time.load().count()};
        // A tip time in the future counts as recent.
        if (spacing > 0 && age / spacing <= PEERMAN_LIMITED_TIP_SPACINGS) {
            return ServiceFlags(NODE_NETWORK_LIMITED | NODE_WITNESS);
        }
    }
    return ServiceFlags(NODE_NETWORK | NODE_WITNESS);
}

// The wanted set depends on the offered one. A peer offering NODE_NETWORK_LIMITED and NODE_WITNESS
// passes while the tip is recent and fails once it has aged, when NODE_NETWORK is required
// instead.
bool PeerManagerImpl::HasDesiredServiceFlags(ServiceFlags services) const
{
    const ServiceFlags desired{DesiredServiceFlags(services)};
    return (services & desired) == desired;
}

// Must run before messages are handled for the node, since ProcessMessages and SendMessages give
// up on an id without a Peer. The sync state goes in first, so whoever finds the Peer can also
// find the state that the handshake asserts.
void PeerManagerImpl::RegisterPeer(const CNode& node, ServiceFlags our_services)
{
    const NodeId nodeid{node.GetId()};
    {
        LOCK(cs_main);
        m_node_states.emplace_hint(m_node_states.end(), std::piecewise_construct, std::forward_as_tuple(nodeid),
                                   std::forward_as_tuple());
    }
    WITH_LOCK(m_tx_download_lock, m_txdownload.CheckIsEmpty(nodeid));

    // Permissions add services for this peer alone. They must be added before the Peer is built,
    // because PushNodeVersion announces the set stored there.
    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = ServiceFlags(our_services | NODE_BLOOM);
    if (node.HasPermission(NetPermissionFlags::BlockFilterService)) {
        our_services = ServiceFlags(our_services | NODE_COMPACT_FILTERS);
    }
    PeerRef peer = std::make_shared<Peer>(nodeid, our_services, node.IsInboundConn());
    LOCK(m_peer_lock);
    m_peer_map.emplace_hint(m_peer_map.end(), nodeid, std::move(peer));
}

// Undoes RegisterPeer and what the handshake and block requests added since. cs_main is held for
// the whole teardown, so other holders of that lock see maps and counters change together. Call it
// once for each registered node: the asserts fail when either entry is missing.
void PeerManagerImpl::FinalizeNode(const CNode& node)
{
    const NodeId nodeid{node.GetId()};
    {
        LOCK(cs_main);
        PeerRef peer;
        {
            LOCK(m_peer_lock);
            auto it = m_peer_map.find(nodeid);
            if (it != m_peer_map.end()) {
                // Takes over the map's reference and drops the entry, so later GetPeerRef calls
                // return null while threads already holding a reference can finish with it.
                peer = std::move(it->second);
                m_peer_map.erase(it);
            }
        }
        Assert(peer != nullptr);
        // The flag counts as 0 or 1 and balances the single increment made when the peer's
        // "wtxidrelay" was accepted.
        m_wtxid_relay_peers -= peer->m_relays_wtxid;
        Assert(m_wtxid_relay_peers >= 0);

        NodeSyncState* state = NodeStateFor(nodeid);
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;

        // A block may be in flight from several peers, so just the entries with this node id are
        // erased from the range. erase() returns the next iterator, which keeps the walk valid.
        // The state's own list is left alone because the download counter below still reads
        // whether it is empty.
        for (const QueuedBlock& entry : state->m_blocks_in_flight) {
            auto [first, last] = mapBlocksInFlight.equal_range(entry.pindex->GetBlockHash());
            while (first != last) {
                first = first->second.first == nodeid ? mapBlocksInFlight.erase(first) : std::next(first);
            }
        }
        // Has to follow the loop above: the contains() test must no longer see this peer's
        // requests. A block still in flight from another peer keeps its last_request.
        for (auto& [hash, lost] : m_lost_blocks) {
            lost.headers_asked.erase(nodeid);
            lost.declined.erase(nodeid);
            // Its request went with it: the next peer that has the block is asked at once.
            if (!mapBlocksInFlight.contains(hash)) lost.last_request = 0us;
        }
        {
            LOCK(m_tx_download_lock);
            m_txdownload.OnPeerDisconnected(nodeid);
        }
        if (m_txreconciliation) m_txreconciliation->ForgetPeer(nodeid);

        // The flags are subtracted as 0 or 1, so each counter loses exactly what this peer
        // contributed. This has to happen before m_node_states.erase(), after which state dangles.
        m_num_preferred_download_peers -= state->m_preferred_download;
        m_peers_downloading_from -= !state->m_blocks_in_flight.empty();
        Assert(m_peers_downloading_from >= 0);
        m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected;
        Assert(m_outbound_peers_with_protect_from_disconnect >= 0);

        m_node_states.erase(nodeid);
        WITH_LOCK(m_presync_lock, m_presync_stats.erase(nodeid));

        if (m_node_states.empty()) {
            // Nothing may be left of any peer once the last one is gone.
            Assert(mapBlocksInFlight.empty());
            // These asserts catch bookkeeping errors: a counter raised without a matching decrease
            // shows up here when the last peer leaves.
            Assert(m_num_preferred_download_peers == 0);
            Assert(m_peers_downloading_from == 0);
            Assert(m_outbound_peers_with_protect_from_disconnect == 0);
            Assert(m_wtxid_relay_peers == 0);
            WITH_LOCK(m_tx_download_lock, m_txdownload.CheckIsEmpty());
        }
    }
    if (node.m_successfully_connected && !node.IsBlockOnlyConn() && !node.IsInboundConn()) {
        // Only outbound peers of ours that completed the handshake confirm an address works.
        m_addrman.Connected(node.m_addr, std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));
    }
    LogDebug(VLog::NET, "Cleared nodestate for peer=%d\n", nodeid);
}

// Reads the sync state under cs_main and the Peer afterwards, so the two halves can be moments
// apart. If the peer is finalised in between, the result is false with stats partly filled;
// callers may use stats only after true.
bool PeerManagerImpl::CopyNodeStats(NodeId nodeid, PeerSyncStats& stats) const
{
    {
        LOCK(cs_main);
        const NodeSyncState* state = NodeStateFor(nodeid);
        if (state == nullptr) return false;
        // A height of -1 means that no such block is known yet.
        stats.nSyncHeight = state->m_best_known_block ? state->m_best_known_block->nHeight : -1;
        stats.nCommonHeight = state->m_last_common_block ? state->m_last_common_block->nHeight : -1;
        stats.vHeightInFlight.clear();
        for (const QueuedBlock& queue : state->m_blocks_in_flight) {
            if (queue.pindex) stats.vHeightInFlight.push_back(queue.pindex->nHeight);
        }
        stats.m_last_block_announcement = state->m_last_block_announce_time;
    }

    PeerRef peer = GetPeerRef(nodeid);
    if (peer == nullptr) return false;
    stats.their_services = peer->m_remote_services;
    stats.m_starting_height = peer->m_start_height;
    // Read the nonce before the send time: the send time belongs to the ping the nonce answers.
    const auto ping_wait{peer->m_ping_nonce.load() != 0 && peer->m_ping_sent_time.load() != 0us
                             ? GetTime<std::chrono::microseconds>() - peer->m_ping_sent_time.load()
                             : 0us};
    stats.m_ping_wait = ping_wait;
    if (PeerTxRelay* tx_relay = peer->GetTxRelay()) {
        stats.m_relay_txs = WITH_LOCK(tx_relay->m_filter_lock, return tx_relay->m_wants_txs);
        stats.m_fee_filter_received = tx_relay->m_peer_feerate.load();
    } else {
        stats.m_relay_txs = false;
        stats.m_fee_filter_received = 0;
    }
    stats.m_addr_processed = peer->m_addrs_processed.load();
    stats.m_addr_rate_limited = peer->m_addrs_rate_limited.load();
    stats.m_addr_relay_enabled = peer->m_addr_relay_on.load();
    stats.time_offset = peer->m_clock_offset.load();
    // There is no running score, just the flag shown as 100 or 0. It drops back to 0 once
    // MaybeDiscourageAndDisconnect has consumed the flag.
    stats.m_misbehavior_score = WITH_LOCK(peer->m_discourage_lock, return peer->m_discourage ? 100 : 0);
    return true;
}

PeerManagerInfo PeerManagerImpl::Summary() const
{
    return PeerManagerInfo{
        .median_outbound_time_offset = m_outbound_time_offsets.MedianOffset(),
        .ignores_incoming_txs = m_opts.ignore_incoming_txs,
    };
}

// Sends nothing itself. MaybeSendPing sees the flag on the peer's next SendMessages pass and then
// pings even if an earlier ping is still unanswered.
void PeerManagerImpl::RequestPingAll()
{
    LOCK(m_peer_lock);
    for (auto& [id, peer] : m_peer_map) peer->m_ping_requested = true;
}

void PeerManagerImpl::SetLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    LOCK(cs_main);
    // An id that has no sync state, such as one already finalised, is ignored.
    if (NodeSyncState* state = NodeStateFor(node)) state->m_last_block_announce_time = time_in_seconds;
}

// Misbehaviour.

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
    // Raises the flag and leaves the connection alone, so the calling handler can finish its work
    // with the peer. The penalty follows in SendMessages through MaybeDiscourageAndDisconnect;
    // several reports before that lead to one penalty.
    LOCK(peer.m_discourage_lock);
    const std::string suffix{message.empty() ? "" : ": " + message};
    peer.m_discourage = true;
    LogDebug(VLog::NET, "Misbehaving: peer=%d%s\n", peer.m_id, suffix);
}

void PeerManagerImpl::UnitTestMisbehaving(NodeId peer_id)
{
    PeerRef peer = GetPeerRef(peer_id);
    Assert(peer);
    Misbehaving(*peer, "");
}

// A true result means the peer is being disconnected and makes SendMessages stop for it. Noban and
// manual peers are exempt, and the tests for them come before any action is taken.
bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer)
{
    {
        LOCK(peer.m_discourage_lock);
        if (!peer.m_discourage) return false;
        // Cleared before the exemptions are looked at, so a tolerated peer causes one warning for
        // the report instead of one on every later SendMessages pass.
        peer.m_discourage = false;
    }
    if (pnode.HasPermission(NetPermissionFlags::NoBan)) {
        LogWarning("Not punishing noban peer %d!", peer.m_id);
        return false;
    }
    if (pnode.IsManualConn()) {
        LogWarning("Not punishing manually connected peer %d!", peer.m_id);
        return false;
    }
    if (pnode.m_addr.IsLocal()) {
        // Inbound onion connections arrive from the local proxy: the address says nothing of the peer.
        LogDebug(VLog::NET, "Warning: disconnecting but not discouraging %s peer %d!\n",
                 pnode.m_inbound_onion ? "inbound onion" : "local", peer.m_id);
        pnode.m_disconnect = true;
        return true;
    }
    LogDebug(VLog::NET, "Disconnecting and discouraging peer %d!\n", peer.m_id);
    // Without a ban manager the address is not recorded, but the disconnect still happens. The
    // cast to CNetAddr in the next call leaves out the port, so the peer is named by host and not
    // by a single connection.
    if (m_banman) m_banman->Discourage(pnode.m_addr);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(pnode.m_addr));
    return true;
}

// Chooses the penalty from the validation result. Cases that punish return early, so message is
// logged just for results that carry no penalty.
void PeerManagerImpl::MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                              const std::string& message)
{
    switch (state.GetResult()) {
    case BlockValidationResult::BLOCK_RESULT_UNSET:
        break;
    case BlockValidationResult::BLOCK_CONSENSUS:
    case BlockValidationResult::BLOCK_CACHED_INVALID:
    case BlockValidationResult::BLOCK_MUTATED:
        // A compact block may fail only for what reconstruction got wrong, not the peer.
        if (!via_compact_block) {
            HandleDoSPunishment(m_connman, nodeid, 100, "block");
            return;
        }
        break;
    // via_compact_block makes no difference here: a compact block carries its header in full, so a
    // bad header cannot come from reconstruction.
    case BlockValidationResult::BLOCK_INVALID_HEADER:
    case BlockValidationResult::BLOCK_MISSING_PREV:
    case BlockValidationResult::BLOCK_INVALID_PREV:
    case BlockValidationResult::BLOCK_CHECKPOINT:
        HandleDoSPunishment(m_connman, nodeid, 100, "block header");
        return;
    case BlockValidationResult::BLOCK_TIME_FUTURE:
    case BlockValidationResult::BLOCK_HEADER_LOW_WORK:
        break;
    }
    if (!message.empty()) LogDebug(VLog::NET, "peer=%d: %s\n", nodeid, message);
}

// The handshake.

void PeerManagerImpl::PushNodeVersion(CNode& pnode, const Peer& peer)
{
    // Outbound peers get this message from SendMessages, inbound ones from ProcessVersion as the
    // answer to theirs. The services are the peer's own set, including those added by its
    // permissions in RegisterPeer.
    const ServiceFlags my_services{peer.m_local_services};
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    // If we have connected to ourselves, this nonce comes back on the inbound side, where
    // ProcessVersion checks it with CheckIncomingNonce.
    const uint64_t nonce{pnode.GetLocalNonce()};
    const int start_height{m_tip_height.load()};
    const NodeId nodeid{pnode.GetId()};
    const CAddress addr{pnode.m_addr};

    // The peer learns the address we connected it at only when it is a public one of its own.
    const bool share_addr{addr.IsPubliclyRoutable() && !IsProxy(addr) && addr.IsAddrV1Compatible()};
    const CService addr_you{share_addr ? static_cast<CService>(addr) : CService{}};
    const uint64_t your_services{static_cast<uint64_t>(addr.nServices)};
    const bool tx_relay{!RejectIncomingTxs(pnode)};

    // The order of the fields is the wire format, and ProcessVersion reads the same sequence:
    // version, services, time, receiver's services and address, sender's services and address,
    // nonce, user agent, height, relay flag. The sender's address is left empty.
    m_connman.PushMessage(&pnode, PeermanMakeMsg(NetMsgType::VERSION, PROTOCOL_VERSION, static_cast<uint64_t>(my_services),
                                                 now, your_services, CNetAddr::V1(addr_you),
                                                 static_cast<uint64_t>(my_services), CNetAddr::V1(CService{}), nonce,
                                                 g_user_agent, start_height, tx_relay));
    if (g_log_ips) {
        LogDebug(VLog::NET, "send version message: version %d, blocks=%d, them=%s, txrelay=%d, peer=%d\n",
                 PROTOCOL_VERSION, start_height, addr_you.ToStringWithPort(), tx_relay, nodeid);
    } else {
        LogDebug(VLog::NET, "send version message: version %d, blocks=%d, txrelay=%d, peer=%d\n", PROTOCOL_VERSION,
                 start_height, tx_relay, nodeid);
    }
}

// Checks the peer's version message, then answers and sets up what the connection will use.
// Rejections for services, obsolete version or self-connection return while m_version is still 0,
// so ProcessMessage goes on dropping the peer's other messages. An exception while reading a field
// has the same effect.
void PeerManagerImpl::ProcessVersion(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (pfrom.m_version != 0) {
        LogDebug(VLog::NET, "redundant version message from peer=%d\n", pfrom.GetId());
        return;
    }

    int32_t nVersion;
    uint64_t services_bits;
    int64_t nTime;
    CService addrMe;
    vRecv >> nVersion >> services_bits >> nTime;
    vRecv.ignore(8); // services of the address the peer sees us at
    vRecv >> CNetAddr::V1(addrMe);
    const ServiceFlags nServices{static_cast<ServiceFlags>(services_bits)};

    if (!pfrom.IsInboundConn()) {
        // Done before the checks below, so the address book learns the offered services even of a
        // peer that is then turned away.
        m_addrman.SetServices(pfrom.m_addr, nServices);
    }
    if (pfrom.ExpectServicesFromConn() && !HasDesiredServiceFlags(nServices)) {
        LogDebug(VLog::NET, "peer does not offer the expected services (%08x offered, %08x expected), %s\n",
                 static_cast<uint64_t>(nServices), static_cast<uint64_t>(DesiredServiceFlags(nServices)),
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }

    if (nVersion < MIN_PEER_PROTO_VERSION) {
        LogDebug(VLog::NET, "peer using obsolete version %i, %s\n", nVersion, pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }

    // These defaults stand when the message ends early. Each group is read if bytes remain, so a
    // peer that sends no relay flag is taken to want transactions, and one that sends no height is
    // shown with -1.
    uint64_t nNonce{1};
    std::string cleanSubVer;
    int starting_height{-1};
    bool fRelay{true};
    if (!vRecv.empty()) {
        // The 26 bytes are 8 of services, 16 of IP address and 2 of port.
        vRecv.ignore(26); // services and address of the sender, which nobody fills in
        vRecv >> nNonce;
    }
    if (!vRecv.empty()) {
        std::string strSubVer;
        // The length limit bounds what is read, and the filter keeps unprintable characters out of
        // the log lines that show this string.
        vRecv >> LIMITED_STRING(strSubVer, MAX_SUBVERSION_LENGTH);
        cleanSubVer = FilterSafeChars(strSubVer, SAFE_CHARS_PRINTABLE);
    }
    if (!vRecv.empty()) vRecv >> starting_height;
    if (!vRecv.empty()) {
        uint8_t relay_byte;
        vRecv >> relay_byte;
        fRelay = relay_byte != 0;
    }

    if (pfrom.IsInboundConn()) {
        // Tested before our own version goes out, so a connection to ourselves is cut without an
        // answer.
        if (!m_connman.CheckIncomingNonce(nNonce)) {
            LogInfo("connected to self at %s, disconnecting\n", pfrom.m_addr.ToStringWithPort());
            pfrom.m_disconnect = true;
            return;
        }
        if (addrMe.IsPubliclyRoutable()) MarkLocalAddressSeen(addrMe);
        PushNodeVersion(pfrom, peer);
    }

    const int greatest_common_version{std::min(static_cast<int>(nVersion), PROTOCOL_VERSION)};
    // The lower of the two versions governs the connection: a peer with a newer version than ours
    // is spoken to in ours, an older one in its own.
    pfrom.SetCommonVersion(greatest_common_version);
    WITH_LOCK(pfrom.m_subver_mutex, pfrom.m_clean_subver = cleanSubVer);
    // A nonzero value opens the gate in ProcessMessage for other messages and makes a second
    // version message redundant. It is set after the common version, on which the handlers behind
    // that gate rely.
    pfrom.m_version = nVersion;

    if (nVersion >= WTXID_RELAY_VERSION) {
        // Both must go out before our VERACK; afterwards a peer applying the rules found in
        // ProcessMessage would disconnect us for them.
        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::WTXIDRELAY));
        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::SENDADDRV2));
    }

    pfrom.m_has_all_wanted_services = HasDesiredServiceFlags(nServices);

    // If the demotion is refused, the method ends here: no VERACK is sent and no relay state is
    // set up.
    if ((pfrom.IsFullOutboundConn() || pfrom.IsBlockOnlyConn()) && !(nServices & NODE_BLAKE2B)) {
        // A peer on the old header format may stay only in a stale-outbound slot.
        if (!m_connman.DemoteToStaleOutbound(pfrom, static_cast<unsigned int>(m_opts.max_stale_outbound))) return;
    }

    peer.m_remote_services = nServices;
    pfrom.SetAddrLocal(addrMe);
    peer.m_start_height = starting_height;

    if (!pfrom.IsFeelerConn() && !pfrom.IsBlockOnlyConn()) {
        // Relay state is also created for a peer that declined transactions when we offer
        // NODE_BLOOM, because loading a filter can turn relay on later. m_wants_txs keeps what the
        // peer asked for now.
        if (fRelay || (peer.m_local_services & NODE_BLOOM)) {
            PeerTxRelay* tx_relay = peer.SetTxRelay();
            WITH_LOCK(tx_relay->m_filter_lock, tx_relay->m_wants_txs = fRelay);
            if (fRelay) pfrom.m_relays_txs = true;
        }
    }

    // Relies on the relay state created just above; without it wants_txs is false. PreRegisterPeer
    // returns our salt, and the peer's own "sendtxrcncl" later completes the registration. The
    // offer has to leave before VERACK, since ProcessSendTxRcncl disconnects peers that send it
    // after theirs.
    if (nVersion >= WTXID_RELAY_VERSION && m_txreconciliation) {
        PeerTxRelay* tx_relay = peer.GetTxRelay();
        const bool wants_txs{tx_relay && WITH_LOCK(tx_relay->m_filter_lock, return tx_relay->m_wants_txs)};
        if (wants_txs && !pfrom.IsAddrFetchConn() && !m_opts.ignore_incoming_txs) {
            const uint64_t recon_salt{m_txreconciliation->PreRegisterPeer(pfrom.GetId())};
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::SENDTXRCNCL, TXRECONCILIATION_VERSION, recon_salt));
        }
    }

    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::VERACK));

    {
        LOCK(cs_main);
        NodeSyncState* state = Assert(NodeStateFor(pfrom.GetId()));
        const bool offers_blocks{(nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
        if (pfrom.IsAddrFetchConn()) {
            state->m_preferred_download = false;
        } else if (!pfrom.IsInboundConn() || pfrom.HasPermission(NetPermissionFlags::NoBan)) {
            state->m_preferred_download = offers_blocks;
        } else {
            state->m_preferred_download = false;
        }
        // Runs at most once for a peer, because a second version message is refused at the top.
        // The counter therefore gains 0 or 1, which is what FinalizeNode takes off again.
        m_num_preferred_download_peers += state->m_preferred_download;
    }

    if (!pfrom.IsInboundConn()) {
        if (EnableAddressRelay(pfrom, peer)) {
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETADDR));
            peer.m_sent_getaddr = true;
            // Extra credit for the answer we have just asked for, so that the ordinary rate limit
            // does not discard those addresses.
            peer.m_addr_tokens += PEERMAN_GETADDR_TOKENS;
        }
        // Feelers get this far too: their address is marked good here, and the end of the method
        // then disconnects them.
        m_addrman.Good(pfrom.m_addr, std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));
    }

    const uint32_t mapped_as{m_connman.LookupAsn(pfrom.m_addr)};
    LogDebug(VLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s%s\n",
             cleanSubVer, nVersion, starting_height, addrMe.ToStringWithPort(), fRelay, pfrom.GetId(),
             g_log_ips ? "," : "", pfrom.LogPeerAddr(g_log_ips),
             mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");

    // The result is positive when the peer's clock is ahead of ours. A negative time is raised to
    // 0 first, since subtracting our time from an extreme negative value would overflow.
    peer.m_clock_offset = std::chrono::seconds{std::max<int64_t>(nTime, 0) - GetTime<std::chrono::seconds>().count()};
    if (!pfrom.IsInboundConn()) {
        // Only peers we chose sample our clock: inbound ones could be many of one party.
        m_outbound_time_offsets.Add(peer.m_clock_offset);
        m_outbound_time_offsets.WarnIfOutOfSync();
    }

    if (nVersion < FEEFILTER_VERSION) {
        CSerializedNetMsg alert;
        alert.m_type = "alert";
        alert.data = FinalAlertPayload;
        m_connman.PushMessage(&pfrom, std::move(alert));
    }

    if (pfrom.IsFeelerConn()) {
        LogDebug(VLog::NET, "feeler connection completed, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
    }
}

// Completes the handshake: settles reconciliation, registers the peer for transaction download and
// marks it connected. All negotiated choices have to be final by now, because they are read here.
void PeerManagerImpl::ProcessVerack(CNode& pfrom, Peer& peer)
{
    if (pfrom.m_successfully_connected) {
        LogDebug(VLog::NET, "ignoring redundant verack message from peer=%d\n", pfrom.GetId());
        return;
    }
    // Inbound peers are logged just when net debugging is on, so the volume of the default log
    // does not depend on how many of them connect.
    if (!pfrom.IsInboundConn() || GetLogger().ShouldLog(VLog::NET, VLog::Level::Debug)) {
        const uint32_t mapped_as{m_connman.LookupAsn(pfrom.m_addr)};
        LogInfo("New %s %s peer connected: version: %d, blocks=%d, peer=%d%s%s%s\n",
                ConnectionTypeAsString(pfrom.GetConnectionType()),
                TransportTypeAsString(pfrom.m_transport->GetInfo().transport_type), pfrom.m_version.load(),
                peer.m_start_height.load(), pfrom.GetId(), g_log_ips ? "," : "", pfrom.LogPeerAddr(g_log_ips),
                mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");
    }

    if (pfrom.GetCommonVersion() >= SHORT_IDS_BLOCKS_VERSION) {
        // Low-bandwidth compact blocks of version 2 until the peer is chosen for more.
        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::SENDCMPCT, /*high_bandwidth=*/false, uint64_t{2}));
    }

    if (m_txreconciliation) {
        // Reconciliation needs both wtxid relay and a completed registration. The peer can send
        // neither signal after this point, so a registration that is still half done is dropped.
        if (!peer.m_relays_wtxid || !m_txreconciliation->IsRegistered(pfrom.GetId())) {
            m_txreconciliation->ForgetPeer(pfrom.GetId());
        }
    }

    {
        // Takes cs_main before m_tx_download_lock, the same order as FinalizeNode; the opposite
        // order elsewhere could deadlock. Both are needed, one for the sync state and the other
        // for m_txdownload.
        LOCK2(::cs_main, m_tx_download_lock);
        const NodeSyncState* state = Assert(NodeStateFor(pfrom.GetId()));
        m_txdownload.OnPeerConnected(pfrom.GetId(),
                                     node::PeerDownloadInfo{
                                         .m_preferred = state->m_preferred_download,
                                         .m_has_relay_permission = pfrom.HasPermission(NetPermissionFlags::Relay),
                                         .m_uses_wtxid = peer.m_relays_wtxid.load(),
                                     });
    }

    // Set last, so that neither ProcessMessage nor SendMessages treats the peer as connected
    // before m_txdownload knows it.
    pfrom.m_successfully_connected = true;
}

// Has effect between the peer's version and its verack. The two relay tests disconnect a peer
// whose signal contradicts what was said in the version messages, first what we announced and then
// what the peer did.
void PeerManagerImpl::ProcessSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (!m_txreconciliation) {
        LogDebug(VLog::NET, "sendtxrcncl from peer=%d ignored, as our node does not have txreconciliation enabled\n",
                 pfrom.GetId());
        return;
    }
    if (pfrom.m_successfully_connected) {
        LogDebug(VLog::NET, "sendtxrcncl received after verack, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    if (RejectIncomingTxs(pfrom)) {
        LogDebug(VLog::NET, "sendtxrcncl received to which we indicated no tx relay, %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }
    PeerTxRelay* tx_relay = peer.GetTxRelay();
    if (!tx_relay || !WITH_LOCK(tx_relay->m_filter_lock, return tx_relay->m_wants_txs)) {
        LogDebug(VLog::NET, "sendtxrcncl received which indicated no tx relay to us, %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        return;
    }

    uint32_t peer_txreconcl_version;
    uint64_t remote_salt;
    vRecv >> peer_txreconcl_version >> remote_salt;

    switch (m_txreconciliation->RegisterPeer(pfrom.GetId(), pfrom.IsInboundConn(), peer_txreconcl_version, remote_salt)) {
    case ReconciliationRegisterResult::Success:
        break;
    // An answer to an offer we did not make is ignored and the connection kept, while the two
    // cases below disconnect.
    case ReconciliationRegisterResult::NotFound:
        LogDebug(VLog::NET, "Ignore unexpected txreconciliation signal from peer=%d\n", pfrom.GetId());
        break;
    case ReconciliationRegisterResult::AlreadyRegistered:
        LogDebug(VLog::NET, "txreconciliation protocol violation (sendtxrcncl received from already registered peer), %s\n",
                 pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        break;
    case ReconciliationRegisterResult::ProtocolViolation:
        LogDebug(VLog::NET, "txreconciliation protocol violation, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
        break;
    }
}

// Matches a pong to the outstanding ping. bPingFinished decides whether the wait ends and sProblem
// whether something is logged; the two are independent, so a faulty pong can still end the wait.
void PeerManagerImpl::ProcessPong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received)
{
    const uint64_t nonce_expected{peer.m_ping_nonce.load()};
    const size_t nAvail{vRecv.size()};
    bool bPingFinished{false};
    std::string sProblem;
    uint64_t nonce{0};

    if (nAvail >= sizeof(nonce)) {
        vRecv >> nonce;
        if (nonce_expected != 0) {
            if (nonce == nonce_expected) {
                bPingFinished = true;
                const auto ping_time{time_received - peer.m_ping_sent_time.load()};
                // If the clock was set back in the meantime the difference is negative. It is not
                // recorded as a ping time, but the ping still counts as answered.
                if (ping_time.count() >= 0) {
                    pfrom.PongReceived(ping_time);
                } else {
                    sProblem = "Timing mishap";
                }
            } else {
                // The wait goes on after a wrong nonzero nonce, because the pong may belong to an
                // earlier ping that a requested one has replaced.
                sProblem = "Nonce mismatch";
                if (nonce == 0) {
                    // A zero nonce answers no ping of ours: end the wait rather than time out.
                    bPingFinished = true;
                    sProblem = "Nonce zero";
                }
            }
        } else {
            sProblem = "Unsolicited pong without ping";
        }
    } else {
        // Fewer than 8 bytes cannot hold a nonce, so no match is possible and the wait ends
        // instead of leading to a timeout.
        bPingFinished = true;
        sProblem = "Short payload";
    }

    if (!sProblem.empty()) {
        LogDebug(VLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", pfrom.GetId(), sProblem,
                 nonce_expected, nonce, nAvail);
    }
    if (bPingFinished) peer.m_ping_nonce = 0;
}

// The order of the tests is the protocol state machine: version, then messages allowed before
// verack, then the rest. A new message type belongs below the m_successfully_connected test unless
// it may arrive during the handshake. The local reference keeps the Peer alive for the whole call.
void PeerManagerImpl::ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                     std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc)
{
    AssertLockHeld(g_msg_processing_mutex);
    LogDebug(VLog::NET, "received: %s (%u bytes) peer=%d\n", FilterSafeChars(msg_type), vRecv.size(), pfrom.GetId());

    PeerRef peer = GetPeerRef(pfrom.GetId());
    if (peer == nullptr) return;

    if (msg_type == NetMsgType::VERSION) {
        ProcessVersion(pfrom, *peer, vRecv);
        return;
    }

    if (pfrom.m_version == 0) {
        LogDebug(VLog::NET, "non-version message before version handshake. Message \"%s\" from peer=%d\n",
                 FilterSafeChars(msg_type), pfrom.GetId());
        return;
    }

    if (msg_type == NetMsgType::VERACK) {
        ProcessVerack(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::SENDHEADERS) {
        peer->m_wants_headers = true;
        return;
    }
    if (msg_type == NetMsgType::SENDCMPCT) {
        ProcessSendCmpct(pfrom, vRecv);
        return;
    }
    if (msg_type == NetMsgType::WTXIDRELAY) {
        // The choice has to be settled by verack, since ProcessVerack passes m_relays_wtxid on to
        // m_txdownload once.
        if (pfrom.m_successfully_connected) {
            LogDebug(VLog::NET, "wtxidrelay received after verack, %s\n", pfrom.DisconnectLogText(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        if (pfrom.GetCommonVersion() >= WTXID_RELAY_VERSION) {
            if (!peer->m_relays_wtxid) {
                peer->m_relays_wtxid = true;
                // Counted just on the first signal, because FinalizeNode takes off one per peer at
                // most.
                ++m_wtxid_relay_peers;
            } else {
                LogDebug(VLog::NET, "ignoring duplicate wtxidrelay from peer=%d\n", pfrom.GetId());
            }
        } else {
            LogDebug(VLog::NET, "ignoring wtxidrelay due to old common version=%d from peer=%d\n",
                     pfrom.GetCommonVersion(), pfrom.GetId());
        }
        return;
    }
    if (msg_type == NetMsgType::SENDADDRV2) {
        if (pfrom.m_successfully_connected) {
            LogDebug(VLog::NET, "sendaddrv2 received after verack, %s\n", pfrom.DisconnectLogText(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        peer->m_prefers_addrv2 = true;
        return;
    }
    if (msg_type == NetMsgType::SENDTXRCNCL) {
        ProcessSendTxRcncl(pfrom, *peer, vRecv);
        return;
    }

    // Handlers below rely on what ProcessVerack set up. An early message is dropped and logged,
    // but the peer stays connected.
    if (!pfrom.m_successfully_connected) {
        LogDebug(VLog::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n", FilterSafeChars(msg_type),
                 pfrom.GetId());
        return;
    }

    if (msg_type == NetMsgType::PING) {
        if (pfrom.GetCommonVersion() > PING_NONCE_VERSION) {
            uint64_t nonce{0};
            vRecv >> nonce;
            // Echo the nonce so the peer can match the answer to its request.
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::PONG, nonce));
        }
        return;
    }
    if (msg_type == NetMsgType::PONG) {
        ProcessPong(pfrom, *peer, vRecv, time_received);
        return;
    }

    if (msg_type == NetMsgType::INV) {
        ProcessInv(pfrom, *peer, vRecv, interruptMsgProc);
        return;
    }
    if (msg_type == NetMsgType::TX) {
        ProcessTxMessage(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::HEADERS) {
        ProcessHeaders(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::ADDR || msg_type == NetMsgType::ADDRV2) {
        ProcessAddrMessage(pfrom, *peer, msg_type, vRecv, interruptMsgProc);
        return;
    }
    if (msg_type == NetMsgType::GETADDR) {
        ProcessGetAddr(pfrom, *peer);
        return;
    }
    if (msg_type == NetMsgType::BLOCK) {
        ProcessBlockMessage(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::CMPCTBLOCK) {
        ProcessCmpctBlock(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::GETBLOCKTXN) {
        ProcessGetBlockTxn(pfrom, *peer, vRecv);
        return;
    }
    if (msg_type == NetMsgType::BLOCKTXN) {
        ProcessBlockTxn(pfrom, *peer, vRecv);
        return;
    }
    // Each of these two calls reports whether it handled the message, so the "Unknown command"
    // line is reached when both decline and the type is not "notfound".
    if (ProcessServeMessage(pfrom, *peer, msg_type, vRecv, interruptMsgProc)) return;
    if (ProcessTxRelayMessage(pfrom, *peer, msg_type, vRecv)) return;
    if (msg_type == NetMsgType::NOTFOUND) {
        ProcessNotFound(pfrom, vRecv);
        return;
    }

    // Topic messages whose handlers are not part of this node yet fall through to the line below.
    LogDebug(VLog::NET, "Unknown command \"%s\" from peer=%d\n", FilterSafeChars(msg_type), pfrom.GetId());
}

// Handles older work first: queued "getdata" items, then an orphan, and then at most one new
// message. True asks the caller to come back soon because work remains; false means nothing is
// left or the peer cannot be served now.
bool PeerManagerImpl::ProcessMessages(CNode* pfrom, std::atomic<bool>& interruptMsgProc)
{
    AssertLockHeld(g_msg_processing_mutex);
    PeerRef peer = GetPeerRef(pfrom->GetId());
    if (peer == nullptr) return false;

    // Outbound peers are served only once our "version" went out.
    if (!pfrom->IsInboundConn() && !peer->m_version_sent) return false;

    if (pfrom->m_disconnect) return false;

    {
        LOCK(peer->m_getdata_lock);
        if (!peer->m_getdata_queue.empty()) ServeGetDataQueue(*pfrom, *peer, interruptMsgProc);
    }
    if (interruptMsgProc) return false;

    // One orphan decision per call, before anything new of this peer is read.
    const bool orphan_decided{ProcessOrphanTx(*peer)};
    if (pfrom->m_disconnect) return false;
    if (orphan_decided) return true;

    // A peer still owed items of an earlier "getdata" sends nothing new to us until they are served.
    if (WITH_LOCK(peer->m_getdata_lock, return !peer->m_getdata_queue.empty())) return true;

    // Reading waits while the peer does not take what we send.
    if (pfrom->m_pause_send) return false;

    // The second part of the result tells whether more messages are queued. It becomes the return
    // value, and is raised to true below if this message left "getdata" items or orphans to work
    // on.
    auto poll_result{pfrom->PollMessage()};
    if (!poll_result) return false;

    CNetMessage& msg{poll_result->first};
    bool fMoreWork{poll_result->second};

    if (m_opts.capture_messages) {
        // Capturing is a side task: a failure is logged and the message is still processed.
        try {
            CConnman::CaptureMessage(pfrom->m_addr, msg.m_type, MakeUCharSpan(msg.m_payload), /*is_incoming=*/true);
        } catch (const std::exception& e) {
            LogError("message capture failed: %s\n", e.what());
        }
    }

    // An exception, for example from a malformed payload, ends this message but not the
    // connection. What the handler changed before throwing remains, so handlers should read and
    // check their input before they change state.
    try {
        ProcessMessage(*pfrom, msg.m_type, msg.m_payload, msg.m_time, interruptMsgProc);
        if (interruptMsgProc) return false;
        {
            LOCK(peer->m_getdata_lock);
            if (!peer->m_getdata_queue.empty()) fMoreWork = true;
        }
        // Orphans the message made reconsiderable are taken up on the next pass.
        LOCK(m_tx_download_lock);
        if (m_txdownload.HasOrphanWork(peer->m_id)) fMoreWork = true;
    } catch (const std::exception& e) {
        LogDebug(VLog::NET, "%s(%s, %llu bytes): Exception '%s' (%s) caught\n", __func__,
                 FilterSafeChars(msg.m_type), msg.m_payload_size, e.what(), typeid(e).name());
    } catch (...) {
        LogDebug(VLog::NET, "%s(%s, %llu bytes): Unknown exception caught\n", __func__, FilterSafeChars(msg.m_type),
                 msg.m_payload_size);
    }
    return fMoreWork;
}

// First ends the connection if a ping has waited too long, then sends a new one when it was
// requested or is due. A requested ping goes out even while another is unanswered; its nonce
// replaces the old one and the waiting time starts again.
void PeerManagerImpl::MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now)
{
    if (m_connman.PeerConnectTimeoutElapsed(node_to, now) && peer.m_ping_nonce.load() != 0 &&
        now > peer.m_ping_sent_time.load() + PEERMAN_TIMEOUT_INTERVAL) {
        LogDebug(VLog::NET, "ping timeout: %fs, %s",
                 0.000001 * static_cast<double>((now - peer.m_ping_sent_time.load()).count()),
                 node_to.DisconnectLogText(g_log_ips));
        node_to.m_disconnect = true;
        return;
    }

    bool pingSend{peer.m_ping_requested.load()};
    if (peer.m_ping_nonce.load() == 0 && now > peer.m_ping_sent_time.load() + PEERMAN_PING_INTERVAL) pingSend = true;
    if (!pingSend) return;

    uint64_t nonce;
    // Zero means "no ping outstanding" in m_ping_nonce, so it must not be used as a nonce and is
    // drawn again.
    do {
        nonce = FastRandomContext().rand64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
    // Stored before the nonce, so that CopyNodeStats, which reads them the other way round, does
    // not pair a new nonce with the time of the previous ping.
    peer.m_ping_sent_time = now;
    if (node_to.GetCommonVersion() > PING_NONCE_VERSION) {
        peer.m_ping_nonce = nonce;
        m_connman.PushMessage(&node_to, PeermanMakeMsg(NetMsgType::PING, nonce));
    } else {
        // Such old peers answer no ping; an empty one only keeps the connection busy.
        peer.m_ping_nonce = 0;
        m_connman.PushMessage(&node_to, PeermanMakeMsg(NetMsgType::PING));
    }
}

// Returns false only when the id has no Peer; a pass that disconnects the peer still returns true.
// The steps run in a fixed order and stop as soon as one of the checks decides to drop the peer.
bool PeerManagerImpl::SendMessages(CNode* pto)
{
    AssertLockHeld(g_msg_processing_mutex);
    PeerRef peer = GetPeerRef(pto->GetId());
    if (!peer) return false;

    // Comes first, so that a peer about to be dropped for misbehaviour gets nothing more from this
    // pass.
    if (MaybeDiscourageAndDisconnect(*pto, *peer)) return true;

    if (!pto->IsInboundConn() && !peer->m_version_sent) {
        PushNodeVersion(*pto, *peer);
        // Until this is set, ProcessMessages does not read from an outbound peer, so our version
        // always precedes our answers to it.
        peer->m_version_sent = true;
    }

    if (!pto->m_successfully_connected || pto->m_disconnect) return true;

    const auto current_time{GetTime<std::chrono::microseconds>()};

    if (pto->IsAddrFetchConn() && current_time - pto->m_connected > PEERMAN_ADDR_FETCH_LIFETIME) {
        LogDebug(VLog::NET, "addrfetch connection timeout, %s\n", pto->DisconnectLogText(g_log_ips));
        pto->m_disconnect = true;
        return true;
    }

    MaybeSendPing(*pto, *peer, current_time);
    // MaybeSendPing may just have found a timeout and marked the peer for disconnection.
    if (pto->m_disconnect) return true;

    MaybeFlushAddresses(*pto, *peer, current_time);
    MaybeSendSendHeaders(*pto, *peer);

    {
        // One hold of cs_main covers announcements, timeouts and requests, so they all work from
        // the same chain state. inv and getdata are each filled by several steps and sent as one
        // message. The timeout checks come before the requests, so nothing new is asked of a peer
        // that is being dropped.
        LOCK(::cs_main);
        MaybeSendInitialGetHeaders(*pto, *peer, current_time);
        SendBlockAnnouncements(*pto, *peer);
        std::vector<CInv> inv;
        SendBlockInventory(*pto, *peer, inv);
        SendTxInventory(*pto, *peer, current_time, inv);
        if (!inv.empty()) m_connman.PushMessage(pto, PeermanMakeMsg(NetMsgType::INV, inv));
        if (CheckBlockDownloadTimeouts(*pto, current_time)) return true;
        if (CheckHeadersSyncDeadline(*pto, *peer, current_time)) return true;
        ConsiderEviction(*pto, *peer, std::chrono::duration_cast<std::chrono::seconds>(current_time));
        std::vector<CInv> getdata;
        RequestLostBlocks(*pto, *peer, current_time, getdata);
        RequestBlocks(*pto, *peer, current_time, getdata);
        RequestAnnouncedTxs(*pto, *peer, current_time, getdata);
        if (!getdata.empty()) m_connman.PushMessage(pto, PeermanMakeMsg(NetMsgType::GETDATA, getdata));
    }

    MaybeSendFeeFilterUpdate(*pto, *peer, current_time);

    return true;
}

} // namespace peerman_detail

std::unique_ptr<PeerManager> PeerManager::Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                                 ChainstateManager& chainman, CTxMemPool& pool,
                                                 node::Warnings& warnings, Options opts)
{
    return std::make_unique<peerman_detail::PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

// Options the user did not set keep the value already in options, so the caller's defaults
// survive.
void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (auto value{args.GetIntOpt("-maxstaleoutbound")}) {
        // The 64-bit value is compared before it is narrowed to int: -5 becomes 0, and a number
        // above the limit becomes the limit, with a warning.
        if (*value < 0) {
            options.max_stale_outbound = 0;
        } else if (*value > MAX_STALE_OUTBOUND_LIMIT) {
            options.max_stale_outbound = MAX_STALE_OUTBOUND_LIMIT;
            ReportInitWarning(FormatBilingual(_("Reducing -maxstaleoutbound from %d to %d, the maximum supported value."),
                                        *value, MAX_STALE_OUTBOUND_LIMIT));
        } else {
            options.max_stale_outbound = static_cast<int>(*value);
        }
    }
    if (auto value{args.GetBoolOpt("-txreconciliation")}) options.reconcile_txs = *value;
    constexpr int64_t u32_max{std::numeric_limits<uint32_t>::max()};
    if (auto value{args.GetIntOpt("-maxorphantx")}) {
        // Clamping comes before the cast: -1 gives 0 here, whereas a plain cast would turn it into
        // 4294967295.
        options.max_orphan_txs = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, u32_max));
    }
    if (auto value{args.GetIntOpt("-blockreconstructionextratxn")}) {
        options.max_extra_txs = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, u32_max));
    }
    if (auto value{args.GetFixedPoint("-blockreconstructionextratxnsize", 4)}) {
        // Units of 0.0001 MB, 100 bytes each; the ceiling keeps the product within 64 bits.
        constexpr int64_t max_units{184467440737095516};
        // A setting of 10 is read as 100000 units and gives 10,000,000 bytes. The largest product
        // is 18446744073709551600, 15 below the unsigned maximum. The cast has to come before the
        // multiplication, as a signed product would overflow.
        options.max_extra_txs_bytes = static_cast<uint64_t>(std::clamp<int64_t>(*value, 0, max_units)) * 100;
    }
    if (auto value{args.GetBoolOpt("-capturemessages")}) options.capture_messages = *value;
    if (auto value{args.GetBoolOpt("-blocksonly")}) options.ignore_incoming_txs = *value;
}

// Test access.

void PeerManagerTestAccess::MaybePunishNodeForBlock(PeerManager& peerman, NodeId nodeid,
                                                    const BlockValidationState& state, bool via_compact_block,
                                                    const std::string& message)
{
    peerman_detail::PeermanImplOf(peerman).MaybePunishNodeForBlock(nodeid, state, via_compact_block, message);
}

bool PeerManagerTestAccess::AddBlockInFlight(PeerManager& peerman, NodeId nodeid, const CBlockIndex* pindex)
{
    // Locked here because the implementation's AddBlockInFlight does not lock and looks up state
    // that cs_main guards.
    LOCK(cs_main);
    return peerman_detail::PeermanImplOf(peerman).AddBlockInFlight(nodeid, pindex);
}

PeerManagerTestAccess::Counters PeerManagerTestAccess::GetCounters(PeerManager& peerman)
{
    return peerman_detail::PeermanImplOf(peerman).GetCounters();
}

bool PeerManagerTestAccess::QueueGetData(PeerManager& peerman, NodeId nodeid, const CInv& inv)
{
    return peerman_detail::PeermanImplOf(peerman).QueueGetData(nodeid, inv);
}

namespace peerman_detail {

bool PeerManagerImpl::AddBlockInFlight(NodeId nodeid, const CBlockIndex* pindex)
{
    // An unknown id or a null index is turned down before anything changes. Otherwise the request
    // goes through BlockRequested, so a test gets the ordinary bookkeeping and not a separate
    // imitation.
    if (!NodeStateFor(nodeid) || !pindex) return false;
    BlockRequested(nodeid, *pindex);
    return true;
}

PeerManagerTestAccess::Counters PeerManagerImpl::GetCounters() const
{
    // The lock makes the values one consistent snapshot, except for wtxid_relay: ProcessMessage
    // raises that counter without cs_main, so it can move independently.
    LOCK(cs_main);
    return PeerManagerTestAccess::Counters{
        .sync_started = m_sync_started_count,
        .preferred_download = m_num_preferred_download_peers,
        .downloading_from = m_peers_downloading_from,
        .protected_outbound = m_outbound_peers_with_protect_from_disconnect,
        .wtxid_relay = m_wtxid_relay_peers.load(),
        .blocks_in_flight = mapBlocksInFlight.size(),
        .sync_states = m_node_states.size(),
    };
}

bool PeerManagerImpl::QueueGetData(NodeId nodeid, const CInv& inv)
{
    PeerRef peer = GetPeerRef(nodeid);
    if (!peer) return false;
    LOCK(peer->m_getdata_lock);
    // Appends at the back, as for a request still waiting to be served; the next ProcessMessages
    // call that gets as far as the queue passes it to ServeGetDataQueue.
    peer->m_getdata_queue.push_back(inv);
    return true;
}

} // namespace peerman_detail
