// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <net_processing.h>

#include <addrman.h>
#include <banman.h>
#include <blockencodings.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/bloom.h>
#include <common/interface_ui.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/timeoffsets.h>
#include <node/txdownloadman_impl.h>
#include <node/txreconciliation.h>
#include <policy/fees.h>
#include <policy/feerate.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <headerssync.h>
#include <pow.h>
#include <consensus/work/kind.h>
#include <scheduler.h>
#include <validation.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <typeinfo>
#include <utility>

using namespace std::chrono_literals;

namespace {

/** Interval between keep-alive pings. */
constexpr auto PEERMAN_PING_INTERVAL{2min};
/** A ping unanswered this long disconnects the peer. */
constexpr auto PEERMAN_TIMEOUT_INTERVAL{20min};
/** Lifetime of an address-fetch connection. */
constexpr auto PEERMAN_ADDR_FETCH_LIFETIME{5min};
/** Tokens added to the address bucket when we ask a peer for addresses. */
constexpr double PEERMAN_GETADDR_TOKENS{1000.0};
/** Limited peers serve blocks this many target spacings deep; a tip younger than that lets them
 *  stand in for full ones. */
constexpr int64_t PEERMAN_LIMITED_TIP_SPACINGS{144 - 1};
/** Known-address filter of a peer. */
constexpr uint32_t PEERMAN_ADDR_KNOWN_ENTRIES{5000};
constexpr double PEERMAN_ADDR_KNOWN_FP_RATE{0.001};
/** Known-transaction filter of a relaying peer. */
constexpr uint32_t PEERMAN_KNOWN_TXS_ENTRIES{50000};
constexpr double PEERMAN_KNOWN_TXS_FP_RATE{0.000001};
/** A "getheaders" is not repeated to a peer within this time. */
constexpr auto PEERMAN_HEADERS_RESPONSE_TIME{2min};
/** Base deadline of the initial headers sync, plus 1 ms per target spacing still to catch up. */
constexpr auto PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_BASE{15min};
constexpr auto PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER{1ms};
/** A best header younger than this means the headers are caught up. */
constexpr auto PEERMAN_HEADERS_CAUGHT_UP_AGE{24h};
/** Blocks in flight per peer, and the depth a direct fetch walks back. */
constexpr int PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER{16};
/** The tip is recent enough for direct fetch within this many target spacings. */
constexpr int64_t PEERMAN_DIRECT_FETCH_SPACINGS{20};
/** Blocks of work behind the tip that a header chain must reach before it is stored. */
constexpr int64_t PEERMAN_ANTI_DOS_TIP_BLOCKS{144};
/** Outbound peers spared the chain-sync check once their headers reach our tip. */
constexpr int PEERMAN_MAX_OUTBOUND_PROTECTED{4};
/** Periodic eviction and stale-tip task. */
constexpr auto PEERMAN_EXTRA_PEER_CHECK_INTERVAL{45s};
constexpr auto PEERMAN_STALE_CHECK_INTERVAL{10min};
constexpr int64_t PEERMAN_STALE_TIP_SPACINGS{3};
constexpr auto PEERMAN_MINIMUM_CONNECT_TIME{30s};
constexpr auto PEERMAN_CHAIN_SYNC_TIMEOUT{20min};
constexpr auto PEERMAN_CHAIN_SYNC_RESPONSE_TIME{2min};

/** Pre-synchronisation progress of one peer: the claimed work, and height and time while the
 *  first phase runs. */
struct PresyncStats {
    arith_uint256 work;
    std::optional<std::pair<int64_t, uint32_t>> height_time;
};

/** Work first; then an absent position is less than a present one, and positions compare by
 *  height, then time. */
bool PresyncStatsGreater(const PresyncStats& a, const PresyncStats& b)
{
    if (a.work != b.work) return a.work > b.work;
    return a.height_time > b.height_time;
}

/** Builds a message from its type and the serialized arguments. */
template <typename... Args>
CSerializedNetMsg PeermanMakeMsg(std::string type, Args&&... args)
{
    CSerializedNetMsg msg;
    msg.m_type = std::move(type);
    VectorWriter{msg.data, 0, std::forward<Args>(args)...};
    return msg;
}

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
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x5a ^ (i * 7)));
    sig.push_back(0x02);
    sig.push_back(0x20);
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x3c ^ (i * 11)));
    std::vector<unsigned char> payload;
    VectorWriter{payload, 0, alert, sig};
    return payload;
}

} // namespace

const std::vector<unsigned char> FinalAlertPayload{PeermanBuildFinalAlert()};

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


namespace {

/** The transaction-relay record of one peer. */
struct PeerTxRelay {
    mutable Mutex m_filter_lock;
    bool m_wants_txs GUARDED_BY(m_filter_lock){false};
    std::unique_ptr<BloomFilter> m_peer_filter GUARDED_BY(m_filter_lock){nullptr};

    mutable Mutex m_inv_lock;
    RollingBloomFilter m_known_txs GUARDED_BY(m_inv_lock){PEERMAN_KNOWN_TXS_ENTRIES, PEERMAN_KNOWN_TXS_FP_RATE};
    std::set<uint256> m_pending_invs GUARDED_BY(m_inv_lock);
    bool m_mempool_asked GUARDED_BY(m_inv_lock){false};
    std::chrono::microseconds m_next_inv_time GUARDED_BY(m_inv_lock){0};
    /** Only the message-processing thread uses it. */
    uint64_t m_inv_sequence{1};
    std::atomic<CAmount> m_peer_feerate{0};
};

/** The protocol record of one peer. */
struct Peer {
    const NodeId m_id;
    const ServiceFlags m_local_services;
    std::atomic<ServiceFlags> m_remote_services{NODE_NONE};
    const bool m_inbound;

    Mutex m_discourage_lock;
    bool m_discourage GUARDED_BY(m_discourage_lock){false};

    /** Our "version" went to this outbound peer; message-processing thread only. */
    bool m_version_sent{false};
    std::atomic<int> m_start_height{-1};

    std::atomic<uint64_t> m_ping_nonce{0};
    std::atomic<std::chrono::microseconds> m_ping_sent_time{0us};
    std::atomic<bool> m_ping_requested{false};

    std::atomic<bool> m_relays_wtxid{false};

    CAmount m_feefilter_sent{0};
    std::chrono::microseconds m_next_feefilter_time{0};

    // Address relay.
    std::unique_ptr<RollingBloomFilter> m_addr_known;
    std::atomic<bool> m_addr_relay_on{false};
    bool m_sent_getaddr{false};
    std::atomic<bool> m_prefers_addrv2{false};
    double m_addr_tokens{1.0};
    std::atomic<uint64_t> m_addrs_rate_limited{0};
    std::atomic<uint64_t> m_addrs_processed{0};

    Mutex m_getdata_lock;
    std::deque<CInv> m_getdata_queue GUARDED_BY(m_getdata_lock);

    bool m_wants_headers{false};
    std::atomic<std::chrono::seconds> m_clock_offset{0s};

    // Header synchronisation; only the message-processing thread touches these but the low-work sync.
    NodeClock::time_point m_last_getheaders_time{};
    Mutex m_low_work_sync_lock;
    std::unique_ptr<HeadersSyncState> m_low_work_sync GUARDED_BY(m_low_work_sync_lock);
    /** Deadline of the initial headers sync; the maximum once caught up. */
    std::chrono::microseconds m_headers_deadline{0};
    bool m_inv_getheaders_sent{false};

    Peer(NodeId id, ServiceFlags local_services, bool inbound)
        : m_id{id}, m_local_services{local_services}, m_inbound{inbound} {}

    /** The relay record, created once by the handshake; null for peers that relay no transactions. */
    PeerTxRelay* GetTxRelay() EXCLUSIVE_LOCKS_REQUIRED(!m_tx_relay_lock)
    {
        return WITH_LOCK(m_tx_relay_lock, return m_tx_relay.get());
    }
    PeerTxRelay* SetTxRelay() EXCLUSIVE_LOCKS_REQUIRED(!m_tx_relay_lock)
    {
        LOCK(m_tx_relay_lock);
        Assume(!m_tx_relay);
        m_tx_relay = std::make_unique<PeerTxRelay>();
        return m_tx_relay.get();
    }

private:
    Mutex m_tx_relay_lock;
    std::unique_ptr<PeerTxRelay> m_tx_relay GUARDED_BY(m_tx_relay_lock);
};

using PeerRef = std::shared_ptr<Peer>;

/** One outstanding block request. */
struct QueuedBlock {
    const CBlockIndex* pindex;
    std::unique_ptr<PartiallyDownloadedBlock> partialBlock;
};

struct ChainSyncState {
    std::chrono::seconds m_deadline{0};
    const CBlockIndex* m_work_header{nullptr};
    bool m_getheaders_sent{false};
    bool m_protected{false};
};

/** Block and header synchronisation state of one peer; guarded by the main lock. */
struct NodeSyncState {
    const CBlockIndex* m_best_known_block{nullptr};
    uint256 m_last_unknown_block_hash{};
    const CBlockIndex* m_last_common_block{nullptr};
    const CBlockIndex* m_best_header_sent{nullptr};
    bool m_sync_started{false};
    std::chrono::microseconds m_stall_start{0};
    std::list<QueuedBlock> m_blocks_in_flight;
    std::chrono::microseconds m_download_start{0};
    bool m_preferred_download{false};
    bool m_wants_hb_compact{false};
    bool m_sends_compact{false};
    ChainSyncState m_chain_sync;
    int64_t m_last_block_announce_time{0};
};

class PeerManagerImpl final : public PeerManager
{
public:
    PeerManagerImpl(CConnman& connman, AddrMan& addrman, BanMan* banman, ChainstateManager& chainman,
                    CTxMemPool& pool, node::Warnings& warnings, Options opts);

    // NetEventsInterface
    void RegisterPeer(const CNode& node, ServiceFlags our_services) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_tx_download_lock);
    void FinalizeNode(const CNode& node) override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_tx_download_lock, !m_presync_lock);
    bool HasDesiredServiceFlags(ServiceFlags services) const override;
    bool ProcessMessages(CNode* pfrom, std::atomic<bool>& interrupt) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock);
    bool SendMessages(CNode* pto) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock);

    // PeerManager
    bool CopyNodeStats(NodeId nodeid, PeerSyncStats& stats) const override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    PeerManagerInfo Summary() const override;
    void RequestPingAll() override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void SetBestBlockInfo(int height, std::chrono::seconds time) override
    {
        m_tip_height = height;
        m_tip_time = time;
    }
    void UnitTestMisbehaving(NodeId peer_id) override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock);
    void SetLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) override;
    ServiceFlags DesiredServiceFlags(ServiceFlags services) const override;
    int PeersDownloadingFromCount() const override { return WITH_LOCK(::cs_main, return m_peers_downloading_from); }
    void CheckForStaleTipAndEvictPeers() override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void StartScheduledTasks(CScheduler& scheduler) override;

    // Header synchronisation and outbound eviction.
    void EvictExtraOutboundPeers(std::chrono::seconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool TipMayBeStale() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool TipCanDirectFetch() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool BlockFilesLoading() const;
    arith_uint256 AntiDoSWorkThreshold() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer);
    void ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers, bool via_compact_block)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_presync_lock);
    void ProcessHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_presync_lock);
    bool IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_low_work_sync_lock, !m_presync_lock);
    bool TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex* chain_start, std::vector<CBlockHeader>& headers)
        EXCLUSIVE_LOCKS_REQUIRED(!peer.m_low_work_sync_lock, !m_presync_lock);
    void HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers);
    void UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header, bool received_new_header,
                                           bool may_have_more_headers) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void UpdateBlockAvailability(NodeId nodeid, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ProcessBlockAvailability(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ProcessBlockInv(CNode& pfrom, Peer& peer, const std::vector<CInv>& invs, const std::atomic<bool>& interrupt);
    void MaybeSendInitialGetHeaders(CNode& pto, Peer& peer, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool CheckHeadersSyncDeadline(CNode& pto, Peer& peer, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ReportPresyncIfSignalled() EXCLUSIVE_LOCKS_REQUIRED(!m_presync_lock);
    PeerManagerTestAccess::HeaderSync GetHeaderSync(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_presync_lock);
    void SetSyncStartedForTest(NodeId nodeid)
    {
        LOCK(::cs_main);
        NodeSyncState* state{NodeStateFor(nodeid)};
        if (!state || state->m_sync_started) return;
        state->m_sync_started = true;
        ++m_sync_started_count;
    }

    // Test access (see PeerManagerTestAccess).
    void MaybePunishNodeForBlock(NodeId nodeid, const BlockValidationState& state, bool via_compact_block,
                                 const std::string& message = "");
    bool AddBlockInFlight(NodeId nodeid, const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    PeerManagerTestAccess::Counters GetCounters() const;
    bool QueueGetData(NodeId nodeid, const CInv& inv) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);

private:
    PeerRef GetPeerRef(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    NodeSyncState* NodeStateFor(NodeId id) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const NodeSyncState* NodeStateFor(NodeId id) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    bool RejectIncomingTxs(const CNode& peer) const;
    bool EnableAddressRelay(const CNode& node, Peer& peer);

    void Misbehaving(Peer& peer, const std::string& message);
    bool MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer);

    void PushNodeVersion(CNode& pnode, const Peer& peer);
    void MaybeSendPing(CNode& node_to, Peer& peer, std::chrono::microseconds now);

    void ProcessVersion(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void ProcessVerack(CNode& pfrom, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void ProcessSendTxRcncl(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessPong(CNode& pfrom, Peer& peer, DataStream& vRecv, std::chrono::microseconds time_received);

    FastRandomContext m_random;
    FeeFilterQuantizer m_fee_filter_quantizer;
    const CChainParams& m_chainparams;
    CConnman& m_connman;
    AddrMan& m_addrman;
    BanMan* const m_banman;
    ChainstateManager& m_chainman;
    CTxMemPool& m_mempool;

    mutable Mutex m_tx_download_lock ACQUIRED_BEFORE(m_mempool.cs);
    node::TxDownloadManagerImpl m_txdownload GUARDED_BY(m_tx_download_lock);

    std::unique_ptr<TxReconciliationTracker> m_txreconciliation;

    std::atomic<int> m_tip_height{-1};
    std::atomic<std::chrono::seconds> m_tip_time{0s};

    std::chrono::seconds m_next_stale_tip_check GUARDED_BY(::cs_main){0s};

    node::Warnings& m_warnings;
    TimeOffsets m_outbound_time_offsets{m_warnings};

    const Options m_opts;

    bool m_initial_sync_finished GUARDED_BY(::cs_main){false};

    mutable Mutex m_peer_lock;
    std::map<NodeId, PeerRef> m_peer_map GUARDED_BY(m_peer_lock);

    std::map<NodeId, NodeSyncState> m_node_states GUARDED_BY(::cs_main);

    int m_sync_started_count GUARDED_BY(::cs_main){0};

    std::atomic<int> m_wtxid_relay_peers{0};
    int m_outbound_peers_with_protect_from_disconnect GUARDED_BY(::cs_main){0};
    int m_num_preferred_download_peers GUARDED_BY(::cs_main){0};

    /** Requests in flight by block hash: the peer and its entry in that peer's list. */
    std::multimap<uint256, std::pair<NodeId, std::list<QueuedBlock>::iterator>> mapBlocksInFlight GUARDED_BY(::cs_main);

    int m_peers_downloading_from GUARDED_BY(::cs_main){0};

    Mutex m_presync_lock;
    std::map<NodeId, PresyncStats> m_presync_stats GUARDED_BY(m_presync_lock);
    NodeId m_presync_best_peer GUARDED_BY(m_presync_lock){-1};
    /** Set when the best pre-synchronisation advanced and its progress is to be reported. */
    std::atomic<bool> m_presync_signal{false};
    /** The last inv-announced block that made us ask a peer without a headers sync for headers. */
    uint256 m_last_inv_sync_trigger GUARDED_BY(::cs_main){};
    /** Clock time of the last connected block; 0 until the stale-tip check first looks. */
    std::atomic<std::chrono::seconds> m_last_tip_update{0s};
};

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
    if (m_opts.reconcile_txs) m_txreconciliation = std::make_unique<TxReconciliationTracker>(TXRECONCILIATION_VERSION);
}

PeerRef PeerManagerImpl::GetPeerRef(NodeId id) const
{
    LOCK(m_peer_lock);
    auto it = m_peer_map.find(id);
    return it != m_peer_map.end() ? it->second : nullptr;
}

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

bool PeerManagerImpl::RejectIncomingTxs(const CNode& peer) const
{
    if (peer.IsBlockOnlyConn() || peer.IsFeelerConn()) return true;
    return m_opts.ignore_incoming_txs && !peer.HasPermission(NetPermissionFlags::Relay);
}

bool PeerManagerImpl::EnableAddressRelay(const CNode& node, Peer& peer)
{
    if (node.IsBlockOnlyConn()) return false;
    if (!peer.m_addr_relay_on.exchange(true)) {
        peer.m_addr_known = std::make_unique<RollingBloomFilter>(PEERMAN_ADDR_KNOWN_ENTRIES, PEERMAN_ADDR_KNOWN_FP_RATE);
    }
    return true;
}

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

bool PeerManagerImpl::HasDesiredServiceFlags(ServiceFlags services) const
{
    const ServiceFlags desired{DesiredServiceFlags(services)};
    return (services & desired) == desired;
}

void PeerManagerImpl::RegisterPeer(const CNode& node, ServiceFlags our_services)
{
    const NodeId nodeid{node.GetId()};
    {
        LOCK(cs_main);
        m_node_states.emplace_hint(m_node_states.end(), std::piecewise_construct, std::forward_as_tuple(nodeid),
                                   std::forward_as_tuple());
    }
    WITH_LOCK(m_tx_download_lock, m_txdownload.CheckIsEmpty(nodeid));

    if (node.HasPermission(NetPermissionFlags::BloomFilter)) our_services = ServiceFlags(our_services | NODE_BLOOM);
    if (node.HasPermission(NetPermissionFlags::BlockFilterService)) {
        our_services = ServiceFlags(our_services | NODE_COMPACT_FILTERS);
    }
    PeerRef peer = std::make_shared<Peer>(nodeid, our_services, node.IsInboundConn());
    LOCK(m_peer_lock);
    m_peer_map.emplace_hint(m_peer_map.end(), nodeid, std::move(peer));
}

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
                peer = std::move(it->second);
                m_peer_map.erase(it);
            }
        }
        Assert(peer != nullptr);
        m_wtxid_relay_peers -= peer->m_relays_wtxid;
        Assert(m_wtxid_relay_peers >= 0);

        NodeSyncState* state = NodeStateFor(nodeid);
        Assert(state != nullptr);
        if (state->m_sync_started) --m_sync_started_count;

        for (const QueuedBlock& entry : state->m_blocks_in_flight) {
            auto [first, last] = mapBlocksInFlight.equal_range(entry.pindex->GetBlockHash());
            while (first != last) {
                first = first->second.first == nodeid ? mapBlocksInFlight.erase(first) : std::next(first);
            }
        }
        {
            LOCK(m_tx_download_lock);
            m_txdownload.OnPeerDisconnected(nodeid);
        }
        if (m_txreconciliation) m_txreconciliation->ForgetPeer(nodeid);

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

bool PeerManagerImpl::CopyNodeStats(NodeId nodeid, PeerSyncStats& stats) const
{
    {
        LOCK(cs_main);
        const NodeSyncState* state = NodeStateFor(nodeid);
        if (state == nullptr) return false;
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

void PeerManagerImpl::RequestPingAll()
{
    LOCK(m_peer_lock);
    for (auto& [id, peer] : m_peer_map) peer->m_ping_requested = true;
}

void PeerManagerImpl::SetLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds)
{
    LOCK(cs_main);
    if (NodeSyncState* state = NodeStateFor(node)) state->m_last_block_announce_time = time_in_seconds;
}

// Misbehaviour.

void PeerManagerImpl::Misbehaving(Peer& peer, const std::string& message)
{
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

bool PeerManagerImpl::MaybeDiscourageAndDisconnect(CNode& pnode, Peer& peer)
{
    {
        LOCK(peer.m_discourage_lock);
        if (!peer.m_discourage) return false;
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
    if (m_banman) m_banman->Discourage(pnode.m_addr);
    m_connman.DisconnectNode(static_cast<const CNetAddr&>(pnode.m_addr));
    return true;
}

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
    const ServiceFlags my_services{peer.m_local_services};
    const int64_t now{GetTime<std::chrono::seconds>().count()};
    const uint64_t nonce{pnode.GetLocalNonce()};
    const int start_height{m_tip_height.load()};
    const NodeId nodeid{pnode.GetId()};
    const CAddress addr{pnode.m_addr};

    // The peer learns the address we connected it at only when it is a public one of its own.
    const bool share_addr{addr.IsPubliclyRoutable() && !IsProxy(addr) && addr.IsAddrV1Compatible()};
    const CService addr_you{share_addr ? static_cast<CService>(addr) : CService{}};
    const uint64_t your_services{static_cast<uint64_t>(addr.nServices)};
    const bool tx_relay{!RejectIncomingTxs(pnode)};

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

    uint64_t nNonce{1};
    std::string cleanSubVer;
    int starting_height{-1};
    bool fRelay{true};
    if (!vRecv.empty()) {
        vRecv.ignore(26); // services and address of the sender, which nobody fills in
        vRecv >> nNonce;
    }
    if (!vRecv.empty()) {
        std::string strSubVer;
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
        if (!m_connman.CheckIncomingNonce(nNonce)) {
            LogInfo("connected to self at %s, disconnecting\n", pfrom.m_addr.ToStringWithPort());
            pfrom.m_disconnect = true;
            return;
        }
        if (addrMe.IsPubliclyRoutable()) MarkLocalAddressSeen(addrMe);
        PushNodeVersion(pfrom, peer);
    }

    const int greatest_common_version{std::min(static_cast<int>(nVersion), PROTOCOL_VERSION)};
    pfrom.SetCommonVersion(greatest_common_version);
    WITH_LOCK(pfrom.m_subver_mutex, pfrom.m_clean_subver = cleanSubVer);
    pfrom.m_version = nVersion;

    if (nVersion >= WTXID_RELAY_VERSION) {
        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::WTXIDRELAY));
        m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::SENDADDRV2));
    }

    pfrom.m_has_all_wanted_services = HasDesiredServiceFlags(nServices);

    if ((pfrom.IsFullOutboundConn() || pfrom.IsBlockOnlyConn()) && !(nServices & NODE_BLAKE2B)) {
        // A peer on the old header format may stay only in a stale-outbound slot.
        if (!m_connman.DemoteToStaleOutbound(pfrom, static_cast<unsigned int>(m_opts.max_stale_outbound))) return;
    }

    peer.m_remote_services = nServices;
    pfrom.SetAddrLocal(addrMe);
    peer.m_start_height = starting_height;

    if (!pfrom.IsFeelerConn() && !pfrom.IsBlockOnlyConn()) {
        if (fRelay || (peer.m_local_services & NODE_BLOOM)) {
            PeerTxRelay* tx_relay = peer.SetTxRelay();
            WITH_LOCK(tx_relay->m_filter_lock, tx_relay->m_wants_txs = fRelay);
            if (fRelay) pfrom.m_relays_txs = true;
        }
    }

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
        m_num_preferred_download_peers += state->m_preferred_download;
    }

    if (!pfrom.IsInboundConn()) {
        if (EnableAddressRelay(pfrom, peer)) {
            m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETADDR));
            peer.m_sent_getaddr = true;
            peer.m_addr_tokens += PEERMAN_GETADDR_TOKENS;
        }
        m_addrman.Good(pfrom.m_addr, std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()));
    }

    const uint32_t mapped_as{m_connman.LookupAsn(pfrom.m_addr)};
    LogDebug(VLog::NET, "receive version message: %s: version %d, blocks=%d, us=%s, txrelay=%d, peer=%d%s%s%s\n",
             cleanSubVer, nVersion, starting_height, addrMe.ToStringWithPort(), fRelay, pfrom.GetId(),
             g_log_ips ? "," : "", pfrom.LogPeerAddr(g_log_ips),
             mapped_as ? strprintf(", mapped_as=%d", mapped_as) : "");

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

void PeerManagerImpl::ProcessVerack(CNode& pfrom, Peer& peer)
{
    if (pfrom.m_successfully_connected) {
        LogDebug(VLog::NET, "ignoring redundant verack message from peer=%d\n", pfrom.GetId());
        return;
    }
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
        if (!peer.m_relays_wtxid || !m_txreconciliation->IsRegistered(pfrom.GetId())) {
            m_txreconciliation->ForgetPeer(pfrom.GetId());
        }
    }

    {
        LOCK2(::cs_main, m_tx_download_lock);
        const NodeSyncState* state = Assert(NodeStateFor(pfrom.GetId()));
        m_txdownload.OnPeerConnected(pfrom.GetId(),
                                     node::PeerDownloadInfo{
                                         .m_preferred = state->m_preferred_download,
                                         .m_has_relay_permission = pfrom.HasPermission(NetPermissionFlags::Relay),
                                         .m_uses_wtxid = peer.m_relays_wtxid.load(),
                                     });
    }

    pfrom.m_successfully_connected = true;
}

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
                if (ping_time.count() >= 0) {
                    pfrom.PongReceived(ping_time);
                } else {
                    sProblem = "Timing mishap";
                }
            } else {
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
        bPingFinished = true;
        sProblem = "Short payload";
    }

    if (!sProblem.empty()) {
        LogDebug(VLog::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n", pfrom.GetId(), sProblem,
                 nonce_expected, nonce, nAvail);
    }
    if (bPingFinished) peer.m_ping_nonce = 0;
}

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
        // Compact-block negotiation is read once compact-block relay is in place.
        return;
    }
    if (msg_type == NetMsgType::WTXIDRELAY) {
        if (pfrom.m_successfully_connected) {
            LogDebug(VLog::NET, "wtxidrelay received after verack, %s\n", pfrom.DisconnectLogText(g_log_ips));
            pfrom.m_disconnect = true;
            return;
        }
        if (pfrom.GetCommonVersion() >= WTXID_RELAY_VERSION) {
            if (!peer->m_relays_wtxid) {
                peer->m_relays_wtxid = true;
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
        std::vector<CInv> invs;
        UnserializeInvVector(vRecv, invs);
        ProcessBlockInv(pfrom, *peer, invs, interruptMsgProc);
        return;
    }
    if (msg_type == NetMsgType::HEADERS) {
        ProcessHeaders(pfrom, *peer, vRecv);
        return;
    }

    // Topic messages whose handlers are not part of this node yet fall through to the line below.
    LogDebug(VLog::NET, "Unknown command \"%s\" from peer=%d\n", FilterSafeChars(msg_type), pfrom.GetId());
}

bool PeerManagerImpl::ProcessMessages(CNode* pfrom, std::atomic<bool>& interruptMsgProc)
{
    AssertLockHeld(g_msg_processing_mutex);
    PeerRef peer = GetPeerRef(pfrom->GetId());
    if (peer == nullptr) return false;

    // Outbound peers are served only once our "version" went out.
    if (!pfrom->IsInboundConn() && !peer->m_version_sent) return false;

    if (pfrom->m_disconnect) return false;

    // A peer still owed items of an earlier "getdata" sends nothing new to us until they are served.
    if (WITH_LOCK(peer->m_getdata_lock, return !peer->m_getdata_queue.empty())) return true;

    // Reading waits while the peer does not take what we send.
    if (pfrom->m_pause_send) return false;

    auto poll_result{pfrom->PollMessage()};
    if (!poll_result) return false;

    CNetMessage& msg{poll_result->first};
    bool fMoreWork{poll_result->second};

    if (m_opts.capture_messages) {
        try {
            CConnman::CaptureMessage(pfrom->m_addr, msg.m_type, MakeUCharSpan(msg.m_payload), /*is_incoming=*/true);
        } catch (const std::exception& e) {
            LogError("message capture failed: %s\n", e.what());
        }
    }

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
    do {
        nonce = FastRandomContext().rand64();
    } while (nonce == 0);
    peer.m_ping_requested = false;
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

bool PeerManagerImpl::SendMessages(CNode* pto)
{
    AssertLockHeld(g_msg_processing_mutex);
    PeerRef peer = GetPeerRef(pto->GetId());
    if (!peer) return false;

    if (MaybeDiscourageAndDisconnect(*pto, *peer)) return true;

    if (!pto->IsInboundConn() && !peer->m_version_sent) {
        PushNodeVersion(*pto, *peer);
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
    if (pto->m_disconnect) return true;

    {
        LOCK(::cs_main);
        MaybeSendInitialGetHeaders(*pto, *peer, current_time);
        if (CheckHeadersSyncDeadline(*pto, *peer, current_time)) return true;
        ConsiderEviction(*pto, *peer, std::chrono::duration_cast<std::chrono::seconds>(current_time));
    }

    return true;
}

} // namespace

std::unique_ptr<PeerManager> PeerManager::Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                                 ChainstateManager& chainman, CTxMemPool& pool,
                                                 node::Warnings& warnings, Options opts)
{
    return std::make_unique<PeerManagerImpl>(connman, addrman, banman, chainman, pool, warnings, opts);
}

void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options)
{
    if (auto value{args.GetIntOpt("-maxstaleoutbound")}) {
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
        options.max_orphan_txs = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, u32_max));
    }
    if (auto value{args.GetIntOpt("-blockreconstructionextratxn")}) {
        options.max_extra_txs = static_cast<uint32_t>(std::clamp<int64_t>(*value, 0, u32_max));
    }
    if (auto value{args.GetFixedPoint("-blockreconstructionextratxnsize", 4)}) {
        // Units of 0.0001 MB, 100 bytes each; the ceiling keeps the product within 64 bits.
        constexpr int64_t max_units{184467440737095516};
        options.max_extra_txs_bytes = static_cast<uint64_t>(std::clamp<int64_t>(*value, 0, max_units)) * 100;
    }
    if (auto value{args.GetBoolOpt("-capturemessages")}) options.capture_messages = *value;
    if (auto value{args.GetBoolOpt("-blocksonly")}) options.ignore_incoming_txs = *value;
}

// Test access.

namespace {
PeerManagerImpl& PeermanImplOf(PeerManager& peerman) { return static_cast<PeerManagerImpl&>(peerman); }
} // namespace

void PeerManagerTestAccess::MaybePunishNodeForBlock(PeerManager& peerman, NodeId nodeid,
                                                    const BlockValidationState& state, bool via_compact_block,
                                                    const std::string& message)
{
    PeermanImplOf(peerman).MaybePunishNodeForBlock(nodeid, state, via_compact_block, message);
}

bool PeerManagerTestAccess::AddBlockInFlight(PeerManager& peerman, NodeId nodeid, const CBlockIndex* pindex)
{
    LOCK(cs_main);
    return PeermanImplOf(peerman).AddBlockInFlight(nodeid, pindex);
}

PeerManagerTestAccess::Counters PeerManagerTestAccess::GetCounters(PeerManager& peerman)
{
    return PeermanImplOf(peerman).GetCounters();
}

bool PeerManagerTestAccess::QueueGetData(PeerManager& peerman, NodeId nodeid, const CInv& inv)
{
    return PeermanImplOf(peerman).QueueGetData(nodeid, inv);
}

namespace {

bool PeerManagerImpl::AddBlockInFlight(NodeId nodeid, const CBlockIndex* pindex)
{
    NodeSyncState* state = NodeStateFor(nodeid);
    if (!state || !pindex) return false;
    if (state->m_blocks_in_flight.empty()) {
        state->m_download_start = GetTime<std::chrono::microseconds>();
        ++m_peers_downloading_from;
    }
    auto it = state->m_blocks_in_flight.insert(state->m_blocks_in_flight.end(), QueuedBlock{pindex, nullptr});
    mapBlocksInFlight.emplace(pindex->GetBlockHash(), std::make_pair(nodeid, it));
    return true;
}

PeerManagerTestAccess::Counters PeerManagerImpl::GetCounters() const
{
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
    peer->m_getdata_queue.push_back(inv);
    return true;
}

} // namespace

// Header synchronisation and outbound eviction.

namespace {

bool PeerManagerImpl::BlockFilesLoading() const
{
    return m_chainman.m_blockman.m_importing.load() || !m_chainman.m_blockman.m_files_indexed.load();
}

bool PeerManagerImpl::TipCanDirectFetch()
{
    AssertLockHeld(::cs_main);
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    if (!tip) return false;
    const int64_t spacing{m_chainparams.GetConsensus().nTargetSpacing};
    return tip->GetBlockTime() > GetTime<std::chrono::seconds>().count() - spacing * PEERMAN_DIRECT_FETCH_SPACINGS;
}

arith_uint256 PeerManagerImpl::AntiDoSWorkThreshold()
{
    AssertLockHeld(::cs_main);
    arith_uint256 near_chaintip_work{0};
    if (const CBlockIndex* tip{m_chainman.ActiveChain().Tip()}) {
        const arith_uint256 buffer{BlockIndexWork(*tip) * arith_uint256{static_cast<uint64_t>(PEERMAN_ANTI_DOS_TIP_BLOCKS)}};
        near_chaintip_work = tip->nChainWork - std::min(buffer, tip->nChainWork);
    }
    return std::max(near_chaintip_work, m_chainman.MinimumChainWork());
}

bool PeerManagerImpl::SendGetHeadersIfDue(CNode& pfrom, const CBlockLocator& locator, Peer& peer)
{
    const auto now{NodeClock::now()};
    if (now - peer.m_last_getheaders_time <= PEERMAN_HEADERS_RESPONSE_TIME) return false;
    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETHEADERS, locator, uint256{}));
    peer.m_last_getheaders_time = now;
    return true;
}

void PeerManagerImpl::ProcessBlockAvailability(NodeId nodeid)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(nodeid))};
    if (state->m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(state->m_last_unknown_block_hash)};
    if (pindex && pindex->nChainWork > 0) {
        if (!state->m_best_known_block || pindex->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = pindex;
        }
        state->m_last_unknown_block_hash.SetNull();
    }
}

void PeerManagerImpl::UpdateBlockAvailability(NodeId nodeid, const uint256& hash)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(nodeid))};
    ProcessBlockAvailability(nodeid);
    const CBlockIndex* pindex{m_chainman.m_blockman.LookupBlockIndex(hash)};
    if (pindex && pindex->nChainWork > 0) {
        if (!state->m_best_known_block || pindex->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = pindex;
        }
    } else {
        // Resolved once the header arrives.
        state->m_last_unknown_block_hash = hash;
    }
}

void PeerManagerImpl::ProcessHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv)
{
    if (BlockFilesLoading()) {
        LogDebug(VLog::NET, "Unexpected headers message received from peer %d\n", pfrom.GetId());
        return;
    }
    const uint64_t count{ReadCompactSize(vRecv, /*range_check=*/false)};
    if (count > m_opts.max_headers_result) {
        Misbehaving(peer, strprintf("headers message size = %u", count));
        return;
    }
    std::vector<CBlockHeader> headers(count);
    for (CBlockHeader& header : headers) {
        UnserializeBlockHeader(vRecv, header);
        ReadCompactSize(vRecv, /*range_check=*/false); // transaction count, always zero
    }
    ProcessHeadersMessage(pfrom, peer, std::move(headers), /*via_compact_block=*/false);
    ReportPresyncIfSignalled();
}

void PeerManagerImpl::ReportPresyncIfSignalled()
{
    if (!m_presync_signal.exchange(false)) return;
    std::optional<PresyncStats> stats;
    {
        LOCK(m_presync_lock);
        auto it{m_presync_stats.find(m_presync_best_peer)};
        if (it != m_presync_stats.end()) stats = it->second;
    }
    if (stats && stats->height_time) {
        m_chainman.ReportHeadersPresync(stats->work, stats->height_time->first, stats->height_time->second);
    }
}

void PeerManagerImpl::ProcessHeadersMessage(CNode& pfrom, Peer& peer, std::vector<CBlockHeader>&& headers,
                                            bool via_compact_block)
{
    const Consensus::Params& params{m_chainparams.GetConsensus()};
    const size_t nCount{headers.size()};

    if (nCount == 0) {
        // An empty answer ends whatever we asked for, a running pre-synchronisation included.
        LOCK(peer.m_low_work_sync_lock);
        if (peer.m_low_work_sync) {
            peer.m_low_work_sync.reset();
            LOCK(m_presync_lock);
            m_presync_stats.erase(pfrom.GetId());
        }
        peer.m_last_getheaders_time = {};
        return;
    }

    for (const CBlockHeader& header : headers) {
        if (!header.fHeaderV2) {
            Misbehaving(peer, "bad-header-version");
            return;
        }
        const std::optional<uint8_t> kind{WorkKindIndexOf(header, params)};
        if (!kind) {
            Misbehaving(peer, "bad-work-kind");
            return;
        }
        if (!CheckHeaderWorkKind(header, params)) {
            Misbehaving(peer, "bad-work-tail");
            return;
        }
        if (!ScaleFromBits(header.nBits, *kind, params)) {
            Misbehaving(peer, "bad-diffbits");
            return;
        }
    }
    for (size_t i = 1; i < nCount; ++i) {
        if (headers[i].hashPrevBlock != GetBlockIdentity(headers[i - 1])) {
            Misbehaving(peer, "non-continuous headers sequence");
            return;
        }
    }

    bool parent_known{false};
    bool next_work_ok{true};
    {
        LOCK(::cs_main);
        if (const CBlockIndex* chain_start{m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock)}) {
            parent_known = true;
            next_work_ok = CheckHeadersNextWork(headers.data(), nCount, chain_start, params);
        }
    }
    if (!next_work_ok) {
        Misbehaving(peer, "bad-diffbits");
        return;
    }
    // Proof of work on all cores, with the main lock free for everyone else.
    if (parent_known && !CheckProofOfWorkBatch(std::span<const CBlockHeader>{headers}, params)) {
        Misbehaving(peer, "header with invalid proof of work");
        return;
    }

    bool already_validated_work{false};
    bool have_headers_sync{false};
    {
        LOCK(peer.m_low_work_sync_lock);
        already_validated_work = IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
        if (headers.empty()) return;
        have_headers_sync = peer.m_low_work_sync != nullptr;
    }
    // Headers released by a pre-synchronisation come from earlier messages, whose parents were not
    // known when they arrived: their proof of work is left to header acceptance.
    const bool pow_checked{parent_known && !already_validated_work};

    const CBlockIndex* chain_start{
        WITH_LOCK(::cs_main, return m_chainman.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock))};
    if (!chain_start) {
        HandleUnconnectingHeaders(pfrom, peer, headers);
        return;
    }

    peer.m_last_getheaders_time = {};

    const CBlockIndex* last_received_header{nullptr};
    {
        LOCK(::cs_main);
        last_received_header = m_chainman.m_blockman.LookupBlockIndex(GetBlockIdentity(headers.back()));
        if (last_received_header &&
            ((m_chainman.m_best_header && m_chainman.m_best_header->GetAncestor(last_received_header->nHeight) == last_received_header) ||
             m_chainman.ActiveChain().Includes(last_received_header))) {
            already_validated_work = true;
        }
    }
    if (pfrom.HasPermission(NetPermissionFlags::NoBan)) already_validated_work = true;

    if (!already_validated_work && TryLowWorkHeadersSync(peer, pfrom, chain_start, headers)) return;

    const bool received_new_header{last_received_header == nullptr};

    BlockValidationState state;
    const CBlockIndex* pindexLast{nullptr};
    if (!m_chainman.ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &pindexLast, /*check_pow=*/!pow_checked)) {
        if (state.IsInvalid()) {
            MaybePunishNodeForBlock(pfrom.GetId(), state, via_compact_block, "invalid header received");
            return;
        }
    }
    Assume(pindexLast);
    if (!pindexLast) return;

    if (nCount == m_opts.max_headers_result && !have_headers_sync) {
        if (SendGetHeadersIfDue(pfrom, CBlockLocator{WITH_LOCK(::cs_main, return LocatorHashes(pindexLast))}, peer)) {
            LogDebug(VLog::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n", pindexLast->nHeight,
                     pfrom.GetId(), peer.m_start_height.load());
        }
    }

    LOCK(::cs_main);
    UpdatePeerStateForReceivedHeaders(pfrom, peer, *pindexLast, received_new_header,
                                      nCount == m_opts.max_headers_result);
    HeadersDirectFetchBlocks(pfrom, peer, *pindexLast);
}

bool PeerManagerImpl::IsContinuationOfLowWorkHeadersSync(Peer& peer, CNode& pfrom, std::vector<CBlockHeader>& headers)
{
    if (!peer.m_low_work_sync) return false;
    HeadersSyncState::ProcessingResult result{
        peer.m_low_work_sync->ProcessNextHeaders(headers, headers.size() == m_opts.max_headers_result)};
    if (result.success) peer.m_last_getheaders_time = {};
    if (result.request_more) {
        const CBlockLocator locator{peer.m_low_work_sync->NextHeadersRequestLocator()};
        if (!locator.vHave.empty()) {
            SendGetHeadersIfDue(pfrom, locator, peer);
            LogDebug(VLog::NET, "more getheaders (from %s) to peer=%d\n", locator.vHave.front().ToString(), pfrom.GetId());
        }
    }

    if (peer.m_low_work_sync->GetState() == HeadersSyncState::State::FINAL) {
        peer.m_low_work_sync.reset();
        LOCK(m_presync_lock);
        m_presync_stats.erase(pfrom.GetId());
    } else {
        PresyncStats stats{.work = peer.m_low_work_sync->GetPresyncWork(), .height_time = std::nullopt};
        if (peer.m_low_work_sync->GetState() == HeadersSyncState::State::PRESYNC) {
            stats.height_time = std::make_pair(peer.m_low_work_sync->GetPresyncHeight(),
                                               peer.m_low_work_sync->GetPresyncTime());
        }
        LOCK(m_presync_lock);
        m_presync_stats[pfrom.GetId()] = stats;
        bool best_updated{false};
        auto best_it{m_presync_stats.find(m_presync_best_peer)};
        if (best_it == m_presync_stats.end()) {
            NodeId best{-1};
            const PresyncStats* best_stats{nullptr};
            for (const auto& [id, entry] : m_presync_stats) {
                if (!best_stats || PresyncStatsGreater(entry, *best_stats)) {
                    best = id;
                    best_stats = &entry;
                }
            }
            m_presync_best_peer = best;
            best_updated = best == pfrom.GetId();
        } else if (best_it->first == pfrom.GetId() || PresyncStatsGreater(stats, best_it->second)) {
            m_presync_best_peer = pfrom.GetId();
            best_updated = true;
        }
        if (best_updated && stats.height_time) m_presync_signal = true;
    }

    if (result.success) headers.swap(result.pow_validated_headers);
    return result.success;
}

bool PeerManagerImpl::TryLowWorkHeadersSync(Peer& peer, CNode& pfrom, const CBlockIndex* chain_start,
                                            std::vector<CBlockHeader>& headers)
{
    const arith_uint256 total_work{chain_start->nChainWork + CalculateHeadersWork(headers, m_chainparams.GetConsensus())};
    const arith_uint256 minimum_chain_work{WITH_LOCK(::cs_main, return AntiDoSWorkThreshold())};
    if (total_work >= minimum_chain_work) return false;

    if (headers.size() == m_opts.max_headers_result) {
        LOCK(peer.m_low_work_sync_lock);
        peer.m_low_work_sync = std::make_unique<HeadersSyncState>(peer.m_id, m_chainparams.GetConsensus(), chain_start,
                                                                  minimum_chain_work);
        // The first batch is the same message again; its result decides nothing here.
        (void)IsContinuationOfLowWorkHeadersSync(peer, pfrom, headers);
    } else {
        LogDebug(VLog::NET, "Ignoring low-work chain (height=%u) from peer=%d\n", chain_start->nHeight + headers.size(),
                 pfrom.GetId());
    }
    headers.clear();
    return true;
}

void PeerManagerImpl::HandleUnconnectingHeaders(CNode& pfrom, Peer& peer, const std::vector<CBlockHeader>& headers)
{
    const auto [locator, best_height]{WITH_LOCK(::cs_main, return std::make_pair(
        CBlockLocator{LocatorHashes(m_chainman.m_best_header)},
        m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1))};
    if (SendGetHeadersIfDue(pfrom, locator, peer)) {
        LogDebug(VLog::NET, "received header %s: missing prev block %s, sending getheaders (%d) to end (peer=%d)\n",
                 GetBlockIdentity(headers[0]).ToString(), headers[0].hashPrevBlock.ToString(), best_height, pfrom.GetId());
    }
    WITH_LOCK(::cs_main, UpdateBlockAvailability(pfrom.GetId(), GetBlockIdentity(headers.back())));
    // Outbound-type peers are expected to serve a connecting chain; others may simply be behind.
    if (!pfrom.HasPermission(NetPermissionFlags::NoBan) && pfrom.PunishInvalidBlocks()) pfrom.m_disconnect = true;
}

void PeerManagerImpl::UpdatePeerStateForReceivedHeaders(CNode& pfrom, Peer& peer, const CBlockIndex& last_header,
                                                        bool received_new_header, bool may_have_more_headers)
{
    AssertLockHeld(::cs_main);
    (void)peer;
    NodeSyncState* nodestate{Assert(NodeStateFor(pfrom.GetId()))};
    UpdateBlockAvailability(pfrom.GetId(), last_header.GetBlockHash());
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    const arith_uint256 tip_work{tip ? tip->nChainWork : arith_uint256{0}};
    if (received_new_header && last_header.nChainWork > tip_work) {
        nodestate->m_last_block_announce_time = GetTime<std::chrono::seconds>().count();
    }
    if (m_chainman.IsInitialBlockDownload() && !may_have_more_headers && pfrom.IsOutboundOrBlockRelayConn() &&
        (!nodestate->m_best_known_block || nodestate->m_best_known_block->nChainWork < m_chainman.MinimumChainWork())) {
        LogInfo("outbound peer headers chain has insufficient work, %s\n", pfrom.DisconnectLogText(g_log_ips));
        pfrom.m_disconnect = true;
    }
    if (!pfrom.m_disconnect && pfrom.IsFullOutboundConn() && !pfrom.m_is_stale_outbound && nodestate->m_best_known_block) {
        if (m_outbound_peers_with_protect_from_disconnect < PEERMAN_MAX_OUTBOUND_PROTECTED &&
            nodestate->m_best_known_block->nChainWork >= tip_work && !nodestate->m_chain_sync.m_protected) {
            LogDebug(VLog::NET, "Protecting outbound peer=%d from eviction\n", pfrom.GetId());
            nodestate->m_chain_sync.m_protected = true;
            ++m_outbound_peers_with_protect_from_disconnect;
        }
    }
}

void PeerManagerImpl::HeadersDirectFetchBlocks(CNode& pfrom, const Peer& peer, const CBlockIndex& last_header)
{
    AssertLockHeld(::cs_main);
    const CChain& active{m_chainman.ActiveChain()};
    const CBlockIndex* tip{active.Tip()};
    if (!TipCanDirectFetch() || !last_header.IsValid(BLOCK_VALID_TREE) || (last_header.nStatus & BLOCK_FAILED_MASK) ||
        (tip && tip->nChainWork > last_header.nChainWork)) {
        return;
    }
    const bool witness_peer{(peer.m_remote_services.load() & NODE_WITNESS) != 0};
    const int segwit_height{m_chainparams.GetConsensus().nSegwitHeight};
    std::vector<const CBlockIndex*> to_fetch;
    const CBlockIndex* walk{&last_header};
    while (walk && !active.Includes(walk) && to_fetch.size() <= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
        if (!(walk->nStatus & BLOCK_HAVE_DATA) && !mapBlocksInFlight.contains(walk->GetBlockHash()) &&
            (walk->nHeight < segwit_height || witness_peer)) {
            to_fetch.push_back(walk);
        }
        walk = walk->pprev;
    }
    if (walk && !active.Includes(walk)) {
        LogDebug(VLog::NET, "Large reorg, won't direct fetch to %s (%d)\n", last_header.GetBlockHash().ToString(),
                 last_header.nHeight);
        return;
    }
    NodeSyncState* nodestate{Assert(NodeStateFor(pfrom.GetId()))};
    std::vector<CInv> vGetData;
    for (auto it{to_fetch.rbegin()}; it != to_fetch.rend(); ++it) {
        if (nodestate->m_blocks_in_flight.size() >= static_cast<size_t>(PEERMAN_MAX_BLOCKS_IN_TRANSIT_PER_PEER)) break;
        vGetData.emplace_back(witness_peer ? uint32_t{INV_WITNESS_BLOCK} : uint32_t{INV_BLOCK}, (*it)->GetBlockHash());
        AddBlockInFlight(pfrom.GetId(), *it);
        LogDebug(VLog::NET, "Requesting block %s from  peer=%d\n", (*it)->GetBlockHash().ToString(), pfrom.GetId());
    }
    if (vGetData.size() > 1) {
        LogDebug(VLog::NET, "Downloading blocks toward %s (%d) via headers direct fetch\n",
                 last_header.GetBlockHash().ToString(), last_header.nHeight);
    }
    if (vGetData.empty()) return;
    if (!m_opts.ignore_incoming_txs && nodestate->m_sends_compact && vGetData.size() == 1 && mapBlocksInFlight.size() == 1 &&
        last_header.pprev && last_header.pprev->IsValid(BLOCK_VALID_CHAIN) && !(last_header.pprev->nStatus & BLOCK_FAILED_MASK)) {
        // The only block on the way: a compact block may arrive faster than the whole one.
        vGetData[0] = CInv{INV_CMPCT_BLOCK, vGetData[0].hash};
    }
    m_connman.PushMessage(&pfrom, PeermanMakeMsg(NetMsgType::GETDATA, vGetData));
}

void PeerManagerImpl::ProcessBlockInv(CNode& pfrom, Peer& peer, const std::vector<CInv>& invs,
                                      const std::atomic<bool>& interrupt)
{
    LOCK(::cs_main);
    std::optional<uint256> best_block;
    for (const CInv& inv : invs) {
        if (interrupt) return;
        if (inv.type != INV_BLOCK) continue;
        const bool have{m_chainman.m_blockman.LookupBlockIndex(inv.hash) != nullptr};
        LogDebug(VLog::NET, "got inv: %s  %s peer=%d\n", inv.ToString(), have ? "have" : "new", pfrom.GetId());
        UpdateBlockAvailability(pfrom.GetId(), inv.hash);
        if (!have && !BlockFilesLoading() && !mapBlocksInFlight.contains(inv.hash)) best_block = inv.hash;
    }
    if (!best_block) return;
    NodeSyncState* state{Assert(NodeStateFor(pfrom.GetId()))};
    if (state->m_sync_started || (!peer.m_inv_getheaders_sent && *best_block != m_last_inv_sync_trigger)) {
        if (SendGetHeadersIfDue(pfrom, CBlockLocator{LocatorHashes(m_chainman.m_best_header)}, peer)) {
            LogDebug(VLog::NET, "getheaders (%d) %s to peer=%d\n",
                     m_chainman.m_best_header ? m_chainman.m_best_header->nHeight : -1, best_block->ToString(),
                     pfrom.GetId());
        }
        if (!state->m_sync_started) {
            peer.m_inv_getheaders_sent = true;
            m_last_inv_sync_trigger = *best_block;
        }
    }
}

void PeerManagerImpl::MaybeSendInitialGetHeaders(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    AssertLockHeld(::cs_main);
    if (!m_chainman.m_best_header) m_chainman.m_best_header = m_chainman.ActiveChain().Tip();
    if (!m_chainman.m_best_header) return;
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    const ServiceFlags services{peer.m_remote_services.load()};
    const bool serves_blocks{(services & (NODE_NETWORK | NODE_NETWORK_LIMITED)) != 0};
    const bool sync_candidate{state->m_preferred_download ||
                              (serves_blocks && !pto.IsAddrFetchConn() &&
                               (m_num_preferred_download_peers == 0 || mapBlocksInFlight.empty()))};
    if (state->m_sync_started || !serves_blocks || BlockFilesLoading()) return;
    const CBlockIndex* best{m_chainman.m_best_header};
    const auto now_s{std::chrono::duration_cast<std::chrono::seconds>(now)};
    if ((m_sync_started_count == 0 && sync_candidate) ||
        std::chrono::seconds{best->GetBlockTime()} > now_s - PEERMAN_HEADERS_CAUGHT_UP_AGE) {
        const CBlockIndex* start{best->pprev ? best->pprev : best};
        if (SendGetHeadersIfDue(pto, CBlockLocator{LocatorHashes(start)}, peer)) {
            LogDebug(VLog::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n", start->nHeight, pto.GetId(),
                     peer.m_start_height.load());
            state->m_sync_started = true;
            const int64_t behind{now_s.count() - best->GetBlockTime()};
            peer.m_headers_deadline = now + PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_BASE +
                                      PEERMAN_HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * (behind / m_chainparams.GetConsensus().nTargetSpacing);
            ++m_sync_started_count;
        }
    }
}

bool PeerManagerImpl::CheckHeadersSyncDeadline(CNode& pto, Peer& peer, std::chrono::microseconds now)
{
    AssertLockHeld(::cs_main);
    NodeSyncState* state{Assert(NodeStateFor(pto.GetId()))};
    if (!state->m_sync_started || peer.m_headers_deadline == std::chrono::microseconds::max()) return false;
    const CBlockIndex* best{m_chainman.m_best_header};
    if (best && std::chrono::seconds{best->GetBlockTime()} >
                    std::chrono::duration_cast<std::chrono::seconds>(now) - PEERMAN_HEADERS_CAUGHT_UP_AGE) {
        peer.m_headers_deadline = std::chrono::microseconds::max();
        return false;
    }
    if (now > peer.m_headers_deadline && m_sync_started_count == 1 &&
        m_num_preferred_download_peers - state->m_preferred_download >= 1) {
        // Only the sole headers source is timed out, and only when another peer can take over.
        if (!pto.HasPermission(NetPermissionFlags::NoBan)) {
            LogInfo("Timeout downloading headers, %s\n", pto.DisconnectLogText(g_log_ips));
            pto.m_disconnect = true;
            return true;
        }
        LogInfo("Timeout downloading headers from noban peer, not %s\n", pto.DisconnectLogText(g_log_ips));
        state->m_sync_started = false;
        --m_sync_started_count;
        peer.m_headers_deadline = 0us;
    }
    return false;
}

void PeerManagerImpl::ConsiderEviction(CNode& pto, Peer& peer, std::chrono::seconds time_in_seconds)
{
    AssertLockHeld(::cs_main);
    NodeSyncState& state{*Assert(NodeStateFor(pto.GetId()))};
    if (state.m_chain_sync.m_protected || !(pto.IsFullOutboundConn() || pto.IsBlockOnlyConn()) || !state.m_sync_started) {
        return;
    }
    const CBlockIndex* tip{m_chainman.ActiveChain().Tip()};
    const arith_uint256 tip_work{tip ? tip->nChainWork : arith_uint256{0}};
    if (state.m_best_known_block && state.m_best_known_block->nChainWork >= tip_work) {
        if (state.m_chain_sync.m_deadline != 0s) {
            state.m_chain_sync.m_deadline = 0s;
            state.m_chain_sync.m_work_header = nullptr;
            state.m_chain_sync.m_getheaders_sent = false;
        }
    } else if (state.m_chain_sync.m_deadline == 0s ||
               (state.m_chain_sync.m_work_header && state.m_best_known_block &&
                state.m_best_known_block->nChainWork >= state.m_chain_sync.m_work_header->nChainWork)) {
        // The peer caught up with the previous benchmark (or none was set): a new wait against our tip.
        state.m_chain_sync.m_deadline = time_in_seconds + PEERMAN_CHAIN_SYNC_TIMEOUT;
        state.m_chain_sync.m_work_header = tip;
        state.m_chain_sync.m_getheaders_sent = false;
    } else if (state.m_chain_sync.m_deadline > 0s && time_in_seconds > state.m_chain_sync.m_deadline) {
        const std::string best_known{state.m_best_known_block ? state.m_best_known_block->GetBlockHash().ToString() : "<none>"};
        if (state.m_chain_sync.m_getheaders_sent) {
            LogInfo("Outbound peer has old chain, best known block = %s, %s\n", best_known,
                    pto.DisconnectLogText(g_log_ips));
            pto.m_disconnect = true;
        } else {
            const CBlockIndex* work_header{Assert(state.m_chain_sync.m_work_header)};
            SendGetHeadersIfDue(pto, CBlockLocator{LocatorHashes(work_header->pprev)}, peer);
            LogDebug(VLog::NET,
                     "sending getheaders to outbound peer=%d to verify chain work (current best known block:%s, benchmark blockhash: %s)\n",
                     pto.GetId(), best_known, work_header->GetBlockHash().ToString());
            state.m_chain_sync.m_getheaders_sent = true;
            state.m_chain_sync.m_deadline = time_in_seconds + PEERMAN_CHAIN_SYNC_RESPONSE_TIME;
        }
    }
}

void PeerManagerImpl::EvictExtraOutboundPeers(std::chrono::seconds now)
{
    AssertLockHeld(::cs_main);
    if (m_connman.GetExtraBlockRelayCount() > 0) {
        std::pair<NodeId, std::chrono::seconds> youngest{-1, 0s}, next_youngest{-1, 0s};
        m_connman.ForEachNode([&](CNode* pnode) {
            if (!pnode->IsBlockOnlyConn() || pnode->m_disconnect || pnode->m_is_stale_outbound) return;
            if (pnode->GetId() > youngest.first) {
                next_youngest = youngest;
                youngest = {pnode->GetId(), pnode->m_last_block_time.load()};
            }
        });
        NodeId to_disconnect{youngest.first};
        if (youngest.second > next_youngest.second) {
            // The youngest brought us a block more recently: keep it.
            to_disconnect = next_youngest.first;
        }
        m_connman.ForNode(to_disconnect, [&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            AssertLockHeld(::cs_main);
            const NodeSyncState* node_state{NodeStateFor(pnode->GetId())};
            if (!node_state || (now - pnode->m_connected >= PEERMAN_MINIMUM_CONNECT_TIME && node_state->m_blocks_in_flight.empty())) {
                pnode->m_disconnect = true;
                LogDebug(VLog::NET, "disconnecting extra block-relay-only peer=%d (last block received at time %d)\n",
                         pnode->GetId(), pnode->m_last_block_time.load().count());
                return true;
            }
            LogDebug(VLog::NET, "keeping block-relay-only peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                     pnode->GetId(), pnode->m_connected.count(), node_state->m_blocks_in_flight.size());
            return false;
        });
    }

    if (m_connman.GetExtraFullOutboundCount() > 0) {
        NodeId worst_peer{-1};
        int64_t oldest_block_announcement{std::numeric_limits<int64_t>::max()};
        m_connman.ForEachNode([&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
            AssertLockHeld(::cs_main);
            if (!pnode->IsFullOutboundConn() || pnode->m_disconnect || pnode->m_is_stale_outbound) return;
            const NodeSyncState* state{NodeStateFor(pnode->GetId())};
            if (!state || state->m_chain_sync.m_protected) return;
            if (!m_connman.HasMultipleFullOutboundOnNetwork(pnode->ConnectedThroughNetwork())) return;
            if (state->m_last_block_announce_time < oldest_block_announcement ||
                (state->m_last_block_announce_time == oldest_block_announcement && pnode->GetId() > worst_peer)) {
                worst_peer = pnode->GetId();
                oldest_block_announcement = state->m_last_block_announce_time;
            }
        });
        if (worst_peer != -1) {
            const bool disconnected{m_connman.ForNode(worst_peer, [&](CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
                AssertLockHeld(::cs_main);
                const NodeSyncState& state{*Assert(NodeStateFor(pnode->GetId()))};
                if (now - pnode->m_connected > PEERMAN_MINIMUM_CONNECT_TIME && state.m_blocks_in_flight.empty()) {
                    LogDebug(VLog::NET, "disconnecting extra outbound peer=%d (last block announcement received at time %d)\n",
                             pnode->GetId(), oldest_block_announcement);
                    pnode->m_disconnect = true;
                    return true;
                }
                LogDebug(VLog::NET, "keeping outbound peer=%d chosen for eviction (connect time: %d, blocks_in_flight: %d)\n",
                         pnode->GetId(), pnode->m_connected.count(), state.m_blocks_in_flight.size());
                return false;
            })};
            // The surplus is gone; no further peer is needed until the tip looks stale again.
            if (disconnected) m_connman.SetTryNewOutboundPeer(false);
        }
    }
}

bool PeerManagerImpl::TipMayBeStale()
{
    AssertLockHeld(::cs_main);
    const auto now{GetTime<std::chrono::seconds>()};
    if (m_last_tip_update.load() == 0s) m_last_tip_update = now;
    const std::chrono::seconds stale_age{m_chainparams.GetConsensus().nTargetSpacing * PEERMAN_STALE_TIP_SPACINGS};
    return m_last_tip_update.load() < now - stale_age && mapBlocksInFlight.empty();
}

void PeerManagerImpl::CheckForStaleTipAndEvictPeers()
{
    LOCK(::cs_main);
    const auto now{GetTime<std::chrono::seconds>()};
    EvictExtraOutboundPeers(now);
    if (now > m_next_stale_tip_check) {
        if (!BlockFilesLoading() && m_connman.GetNetworkActive() && m_connman.GetUseAddrmanOutgoing() && TipMayBeStale()) {
            LogInfo("Potential stale tip detected, will try using extra outbound peer (last tip update: %d seconds ago)\n",
                    (now - m_last_tip_update.load()).count());
            m_connman.SetTryNewOutboundPeer(true);
        } else if (m_connman.GetTryNewOutboundPeer()) {
            m_connman.SetTryNewOutboundPeer(false);
        }
        m_next_stale_tip_check = now + PEERMAN_STALE_CHECK_INTERVAL;
    }
    if (!m_initial_sync_finished && TipCanDirectFetch()) {
        m_connman.StartExtraBlockRelayPeers();
        m_initial_sync_finished = true;
    }
}

void PeerManagerImpl::StartScheduledTasks(CScheduler& scheduler)
{
    scheduler.scheduleEvery([this] { CheckForStaleTipAndEvictPeers(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(PEERMAN_EXTRA_PEER_CHECK_INTERVAL));
}

PeerManagerTestAccess::HeaderSync PeerManagerImpl::GetHeaderSync(NodeId nodeid)
{
    PeerManagerTestAccess::HeaderSync out;
    PeerRef peer{GetPeerRef(nodeid)};
    if (!peer) return out;
    out.registered = true;
    out.headers_deadline = peer->m_headers_deadline;
    out.has_getheaders_time = peer->m_last_getheaders_time != NodeClock::time_point{};
    out.low_work_sync = WITH_LOCK(peer->m_low_work_sync_lock, return peer->m_low_work_sync != nullptr);
    {
        LOCK(::cs_main);
        if (const NodeSyncState* state{NodeStateFor(nodeid)}) {
            out.sync_started = state->m_sync_started;
            out.best_known_block = state->m_best_known_block;
            out.chain_sync_deadline = state->m_chain_sync.m_deadline;
            out.chain_sync_work_header = state->m_chain_sync.m_work_header;
            out.chain_sync_getheaders_sent = state->m_chain_sync.m_getheaders_sent;
            out.chain_sync_protected = state->m_chain_sync.m_protected;
            out.last_block_announce_time = state->m_last_block_announce_time;
        }
    }
    LOCK(m_presync_lock);
    out.presync_best_peer = m_presync_best_peer;
    out.has_presync_stats = m_presync_stats.contains(nodeid);
    return out;
}

} // namespace

PeerManagerTestAccess::HeaderSync PeerManagerTestAccess::GetHeaderSync(PeerManager& peerman, NodeId nodeid)
{
    return PeermanImplOf(peerman).GetHeaderSync(nodeid);
}

void PeerManagerTestAccess::SetSyncStarted(PeerManager& peerman, NodeId nodeid)
{
    PeermanImplOf(peerman).SetSyncStartedForTest(nodeid);
}
