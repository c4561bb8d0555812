// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_PROCESSING_IMPL_H
#define TARNWICK_NET_PROCESSING_IMPL_H

// The peer manager's private declarations, shared by the files that implement it.

#include <net_processing.h>

#include <addrman.h>
#include <banman.h>
#include <blockencodings.h>
#include <blockfilter.h>
#include <index/blockfilterindex.h>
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


namespace peerman_detail {

using namespace std::chrono_literals;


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

// Block download and announcement.
/** Blocks past the last common block that a peer may be asked for. */
constexpr int PEERMAN_BLOCK_DOWNLOAD_WINDOW{1024};
/** Entries fetched per ancestor lookup while walking a peer's best chain. */
constexpr int PEERMAN_BLOCK_COLLECT_BATCH{128};
/** A limited peer is asked only for blocks less than this far below its best block. */
constexpr int PEERMAN_LIMITED_SERVE_DEPTH{288 - 2};
constexpr std::chrono::seconds PEERMAN_BLOCK_STALLING_TIMEOUT_DEFAULT{2};
constexpr std::chrono::seconds PEERMAN_BLOCK_STALLING_TIMEOUT_MAX{64};
constexpr double PEERMAN_BLOCK_STALLING_TIMEOUT_DECAY{0.85};
/** Download timeout in target spacings: the base, and more per other peer we download from. */
constexpr double PEERMAN_BLOCK_DOWNLOAD_TIMEOUT_BASE{1.0};
constexpr double PEERMAN_BLOCK_DOWNLOAD_TIMEOUT_PER_PEER{0.5};
// Blocks whose stored copy was set aside, downloaded again.
/** How long a set-aside block waits for a connected peer that has it before the node stops: long
 *  enough for a starting node to reach its outbound peers (the DNS seeds are asked after 11 s, the
 *  fixed seeds after a minute) and to hear their headers. It counts from the loss, or from the start
 *  of the network for a loss met while the node starts, before any peer can connect. */
constexpr auto PEERMAN_LOST_BLOCK_WAIT{2min};
/** Past that wait, how often a block that a peer still has on its way is looked at again. */
constexpr auto PEERMAN_LOST_BLOCK_RECHECK{10s};
/** A peer that has not sent a set-aside block this long after it was asked is no longer waited for
 *  alone: the next peer that has it is asked too. */
constexpr auto PEERMAN_LOST_BLOCK_REQUEST_TIMEOUT{30s};
/** A "getdata" goes out whenever it holds this many items. */
constexpr size_t PEERMAN_MAX_GETDATA_SEND{1000};
/** Hashes queued per tip change, and announced by headers per send step. */
constexpr size_t PEERMAN_MAX_BLOCKS_TO_ANNOUNCE{8};
constexpr int PEERMAN_SENDHEADERS_VERSION{70012};
constexpr size_t PEERMAN_INVENTORY_BROADCAST_TARGET{70};
/** Most items an "inv" may carry, received or sent. */
constexpr size_t PEERMAN_MAX_INV_SZ{50000};
// Transaction relay, receiving side.
/** Items of a "notfound" that are looked at: a full tracker of announcements plus a block window. */
constexpr uint64_t PEERMAN_MAX_PEER_TX_NOTFOUND{5000 + 16};
/** A rejected transaction is kept for block reconstruction only below this memory usage. */
constexpr uint64_t PEERMAN_MAX_EXTRA_TX_USAGE{100000};

/** Pre-synchronisation progress of one peer: the claimed work, and height and time while the
 *  first phase runs. */
struct PresyncStats {
    arith_uint256 work;
    std::optional<std::pair<int64_t, uint32_t>> height_time;
};

/** Work first; then an absent position is less than a present one, and positions compare by
 *  height, then time. */
inline bool PresyncStatsGreater(const PresyncStats& a, const PresyncStats& b)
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

    // Address relay: the send queue, its timers and the token bucket's clock.
    std::vector<CAddress> m_addr_queue;
    Mutex m_addr_timer_lock;
    std::chrono::microseconds m_next_addr_flush GUARDED_BY(m_addr_timer_lock){0};
    std::chrono::microseconds m_next_self_announce GUARDED_BY(m_addr_timer_lock){0};
    bool m_answered_getaddr{false};
    std::chrono::microseconds m_addr_token_time{GetTime<std::chrono::microseconds>()};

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

    // Serving blocks: the block hashes a "getblocks" queued for the next inventory step, and the
    // last hash of a full answer, whose request is followed by an "inv" of the tip.
    Mutex m_block_announce_lock;
    std::vector<uint256> m_inv_block_queue GUARDED_BY(m_block_announce_lock);
    uint256 m_getblocks_resume_hash GUARDED_BY(m_block_announce_lock){};
    // Block announcement: blocks to announce by headers, oldest first, and whether we sent "sendheaders".
    std::vector<uint256> m_header_announce_queue GUARDED_BY(m_block_announce_lock);
    std::atomic<bool> m_sendheaders_sent{false};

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

/** A block whose stored copy was set aside, until it is stored again; guarded by the main lock. */
struct LostBlock {
    const CBlockIndex* index;
    //! Tells this record from an earlier one of the same block, whose waits are over.
    uint64_t id;
    //! What the node stops with when, the wait over, no connected peer has the block.
    bilingual_str no_peer_error;
    //! The bounded wait has begun: the network has started.
    bool wait_started{false};
    //! Peers asked for their headers from the block's parent on.
    std::set<NodeId> headers_asked{};
    //! Peers that answered "notfound": never asked again.
    std::set<NodeId> declined{};
    //! When it was last asked of a peer; zero once that request is over.
    std::chrono::microseconds last_request{0};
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
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock, !m_presync_lock, !m_recent_block_lock);
    bool SendMessages(CNode* pto) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock, !m_recent_block_lock);

    // PeerManager
    bool CopyNodeStats(NodeId nodeid, PeerSyncStats& stats) const override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    PeerManagerInfo Summary() const override;
    void QueueTxForRelay(const Txid& txid, const Wtxid& wtxid) override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void RequestPingAll() override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void SetBestBlockInfo(int height, std::chrono::seconds time) override
    {
        m_tip_height = height;
        m_tip_time = time;
    }
    void UnitTestMisbehaving(NodeId peer_id) override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                        std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc) override
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex, !m_peer_lock, !m_tx_download_lock, !m_presync_lock, !m_recent_block_lock);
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
    // Address relay.
    void AddAddressKnown(Peer& peer, const CAddress& addr);
    void PushAddress(Peer& peer, const CAddress& addr);
    void ForwardAddress(NodeId originator, const CAddress& addr, bool reachable) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void MaybeFlushAddresses(CNode& node, Peer& peer, std::chrono::microseconds now);
    void ProcessAddrMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                            const std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ProcessGetAddr(CNode& pfrom, Peer& peer);
    PeerAddrRelayTestAccess::State GetAddrRelayState(NodeId nodeid, const std::vector<CAddress>& probes)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);

    void SetSyncStartedForTest(NodeId nodeid)
    {
        LOCK(::cs_main);
        NodeSyncState* state{NodeStateFor(nodeid)};
        if (!state || state->m_sync_started) return;
        state->m_sync_started = true;
        ++m_sync_started_count;
    }

    // Block download and announcement.
    bool BlockRequested(NodeId nodeid, const CBlockIndex& block, std::list<QueuedBlock>::iterator* out = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void RemoveBlockRequest(const uint256& hash, std::optional<NodeId> from_peer) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    size_t InFlightCount(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool PeerHasHeader(const NodeSyncState& state, const CBlockIndex* pindex) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void FindNextBlocksToDownload(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                  NodeId& staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void TryDownloadingHistoricalBlocks(const Peer& peer, unsigned int count, std::vector<const CBlockIndex*>& blocks,
                                        const CBlockIndex* from_tip, const CBlockIndex* target_block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void CollectBlocksToFetch(std::vector<const CBlockIndex*>& blocks, const Peer& peer, NodeSyncState& state,
                              const CBlockIndex* walk, unsigned int count, int window_end, const CChain* active_chain,
                              NodeId* staller) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool CheckBlockDownloadTimeouts(CNode& pto, std::chrono::microseconds now) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void RequestBlocks(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void DecayStallingTimeout();
    void SubmitReceivedBlock(CNode& node, const std::shared_ptr<const CBlock>& block, bool force_processing,
                             bool min_pow_checked) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ProcessBlockMessage(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    std::optional<std::string> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* index) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void RequestBlockAgain(const CBlockIndex& index, const bilingual_str& no_peer_error) override EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the peer can serve the set-aside block: it offers blocks (with witness data where the
     *  block has it), its best known chain holds the block, within the depth a limited peer serves,
     *  and it has not declined it. */
    bool PeerCanServeLostBlock(const Peer& peer, const NodeSyncState& state, const LostBlock& lost) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The send step's requests of set-aside blocks: the blocks of the peers that have them, the
     *  headers of the others. Records that are settled (stored again, or marked invalid) end here. */
    void RequestLostBlocks(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The block items of a "notfound": a set-aside block the peer was asked for is asked of the next. */
    void LostBlocksNotFound(NodeId nodeid, const std::vector<uint256>& hashes) LOCKS_EXCLUDED(::cs_main);
    /** Whether a connected peer has the set-aside block on its way or has it and may still be asked. */
    bool LostBlockAwaited(const LostBlock& lost) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !m_peer_lock);
    /** Whether the block is set aside and the peer declined it: the download walk passes it by. */
    bool LostBlockDeclined(NodeId nodeid, const CBlockIndex& index) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Starts the bounded wait of the set-aside block on the scheduler, once there is one. */
    void StartLostBlockWait(LostBlock& lost) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The end of a bounded wait (and each look after it): the node stops when no connected peer has
     *  the block still needed by the best chain, gives it up when the best chain no longer needs it,
     *  and looks again later while a peer has it on its way. */
    void EndLostBlockWait(const uint256& hash, uint64_t id) LOCKS_EXCLUDED(::cs_main) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    std::vector<uint256> LostBlockHashes() LOCKS_EXCLUDED(::cs_main);
    void MaybeSendSendHeaders(CNode& node, Peer& peer);
    void SendBlockAnnouncements(CNode& pto, Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !m_recent_block_lock);
    void SendBlockInventory(CNode& pto, Peer& peer, std::vector<CInv>& inv);
    PeerManagerTestAccess::BlockDownload GetBlockDownload(NodeId nodeid);
    // CValidationInterface
    void UpdatedBlockTip(const CBlockIndex* pindexNew, const CBlockIndex* pindexFork, bool fInitialDownload) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ActiveTipChange(const CBlockIndex& new_tip, bool is_ibd) override EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void BlockConnected(kernel::ChainstateRole role, const std::shared_ptr<const CBlock>& pblock,
                        const CBlockIndex* pindex) override EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void BlockChecked(const CBlock& block, const BlockValidationState& state) override EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);

    // Serving blocks, headers, merkle blocks and block filters; bloom filter messages.
    bool ProcessServeMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv,
                             const std::atomic<bool>& interrupt) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    bool MayServeBlock(const CBlockIndex& index) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void ProcessGetData(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(!peer.m_getdata_lock, !m_recent_block_lock);
    void ServeGetDataQueue(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(peer.m_getdata_lock, !m_recent_block_lock);
    void ProcessGetBlockData(CNode& pfrom, Peer& peer, const CInv& inv) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    void ProcessGetBlocks(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    void ProcessGetHeaders(CNode& pfrom, Peer& peer, DataStream& vRecv);
    bool PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                   const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                   BlockFilterIndex*& filter_index);
    void ProcessGetCFilters(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& vRecv);
    void ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& vRecv);
    void PushInventoryMessage(CNode& node, const std::string& msg_type, const std::vector<CInv>& items);
    void PushBlockMessage(CNode& node, const std::string& msg_type, const CBlock& block, bool with_witness);
    void ProcessFilterLoad(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessFilterAdd(CNode& pfrom, Peer& peer, DataStream& vRecv);
    void ProcessFilterClear(CNode& pfrom, Peer& peer);
    std::vector<uint256> GetInvBlockQueue(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    size_t GetDataQueueSize(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    const CBlockIndex* GetBestHeaderSent(NodeId nodeid);
    bool HasPeerBloomFilter(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    // Received "inv" messages.
    void ProcessInv(CNode& pfrom, Peer& peer, DataStream& vRecv, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock, !m_peer_lock);

    // Transaction relay: what each peer is known to have.
    void MarkTxKnown(Peer& peer, const uint256& hash);
    // Transaction relay, sending side: announcement passes, serving, fee filters, "mempool", the
    // unbroadcast retry.
    CTransactionRef FindTxToServe(const PeerTxRelay& tx_relay, const GenTxid& gtxid) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    /** Serves the transaction items at `it` onwards, advancing it; false when interrupted. */
    bool ServeTxItems(CNode& pfrom, Peer& peer, const std::atomic<bool>& interrupt, std::deque<CInv>::iterator& it,
                      std::vector<CInv>& not_found) EXCLUSIVE_LOCKS_REQUIRED(peer.m_getdata_lock, !m_recent_block_lock);
    void SendTxInventory(CNode& pto, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& inv)
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex);
    std::chrono::microseconds NextInboundInvTime(std::chrono::microseconds now, uint64_t network_key)
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex);
    void MaybeSendFeeFilterUpdate(CNode& pto, Peer& peer, std::chrono::microseconds now)
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex);
    bool ProcessTxRelayMessage(CNode& pfrom, Peer& peer, const std::string& msg_type, DataStream& vRecv);
    void RetryUnbroadcastTxs(CScheduler& scheduler) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ScheduleUnbroadcastRetry(CScheduler& scheduler);
    PeerTxRelayTestAccess::State GetTxRelayState(NodeId nodeid, const std::vector<uint256>& probes)
        EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);

    // Transaction relay, receiving side.
    std::vector<OrphanInfo> ListOrphans() override EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void LimitOrphanPool(uint32_t count) override
        EXCLUSIVE_LOCKS_REQUIRED(!g_msg_processing_mutex, !m_tx_download_lock);
    /** The transaction items of an "inv"; returns how many items were taken before a stop. */
    size_t ProcessTxInv(CNode& pfrom, Peer& peer, const std::vector<CInv>& invs, const std::atomic<bool>& interrupt)
        EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock, !m_peer_lock);
    void ProcessTxMessage(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock, !m_peer_lock);
    void ProcessNotFound(CNode& pfrom, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock);
    void ProcessPackage(const node::PackageToValidate& package)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_lock, !m_peer_lock);
    void ProcessValidTx(NodeId nodeid, const CTransactionRef& tx, const std::list<CTransactionRef>& replaced)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_lock, !m_peer_lock);
    std::optional<node::PackageToValidate> ProcessInvalidTx(NodeId nodeid, const CTransactionRef& ptx,
                                                            const TxValidationState& state, bool first_time_failure)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_lock, !m_peer_lock);
    void HandlePackageResult(const node::PackageToValidate& package, const PackageMempoolAcceptResult& result)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, m_tx_download_lock, !m_peer_lock);
    /** Reconsiders the peer's orphans until one is accepted or rejected; false when none was decided. */
    bool ProcessOrphanTx(Peer& peer) EXCLUSIVE_LOCKS_REQUIRED(!m_tx_download_lock, !m_peer_lock);
    void RequestAnnouncedTxs(CNode& node, Peer& peer, std::chrono::microseconds now, std::vector<CInv>& getdata)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !m_tx_download_lock);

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

    mutable Mutex m_tx_download_lock ACQUIRED_BEFORE(m_mempool.cs_pool);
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
    // Serving blocks: the most recent block and its compact form, which spare a disk read for the
    // newest block (filled by compact block relay).
    Mutex m_recent_block_lock;
    std::shared_ptr<const CBlock> m_recent_block GUARDED_BY(m_recent_block_lock);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> m_recent_compact_block GUARDED_BY(m_recent_block_lock);

    /** Clock time of the last connected block; 0 until the stale-tip check first looks. */
    std::atomic<std::chrono::seconds> m_last_tip_update{0s};

    // Block download and announcement.
    std::atomic<std::chrono::seconds> m_stalling_timeout{PEERMAN_BLOCK_STALLING_TIMEOUT_DEFAULT};
    /** Sender of each block awaiting its check, and whether it came as a full block. */
    friend struct ::PeerManagerTestAccess;
    std::map<uint256, std::pair<NodeId, bool>> m_block_sources GUARDED_BY(::cs_main);
    /** Blocks whose stored copy was set aside, by hash, until they are stored again. */
    std::map<uint256, LostBlock> m_lost_blocks GUARDED_BY(::cs_main);
    uint64_t m_next_lost_block_id GUARDED_BY(::cs_main){0};
    /** Where the bounded waits of set-aside blocks run; set when the network starts. */
    CScheduler* m_scheduler GUARDED_BY(::cs_main){nullptr};
    /** The rest of the most recent block's cache (its lock, block and compact form are above),
     *  filled by compact-block relay. */
    uint256 m_recent_block_hash GUARDED_BY(m_recent_block_lock);
    std::unique_ptr<const std::map<uint256, CTransactionRef>> m_recent_block_txs GUARDED_BY(m_recent_block_lock);

    // Transaction relay, sending side: the shared announcement times of inbound peers per network
    // key, and the largest fee filter (quantized once) that marks the initial-download filter.
    std::map<uint64_t, std::chrono::microseconds> m_inbound_inv_times GUARDED_BY(g_msg_processing_mutex);
    std::optional<CAmount> m_max_feefilter GUARDED_BY(g_msg_processing_mutex);

    // Compact block relay.
public:
    void NewPoWValidBlock(const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& pblock) override
        EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock, !m_peer_lock);
    void MaybeSetPeerAsAnnouncingHeaderAndIDs(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !m_peer_lock);
    void AddToExtraTxPool(const CTransactionRef& tx, size_t usage);
    PeerManagerTestAccess::CompactRelay GetCompactRelay() EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    std::vector<CInv> PendingGetData(NodeId nodeid) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);

private:
    void ProcessSendCmpct(CNode& pfrom, DataStream& vRecv);
    void ProcessGetBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_recent_block_lock);
    void ServeBlockTransactions(CNode& pfrom, Peer& peer, const CBlock& block, const BlockTxnRequest& req);
    void SendCmpctBlockToPeer(CNode& pnode, const CBlockIndex& index, const CBlockHeaderAndShortTxIDs& cmpct,
                              std::optional<CSerializedNetMsg>& msg) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    void PushGetBlockTxn(CNode& pnode, const BlockTxnRequest& req);
    void PushCmpctBlock(CNode& pnode, const CBlockHeaderAndShortTxIDs& cmpct);
    void ProcessCmpctBlock(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock, !m_presync_lock);
    void ProcessBlockTxn(CNode& pfrom, Peer& peer, DataStream& vRecv) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    void ProcessCompactBlockTxns(CNode& pfrom, Peer& peer, const BlockTransactions& resp) EXCLUSIVE_LOCKS_REQUIRED(!m_peer_lock);
    /** Whether an outbound peer has the block in flight. */
    bool IsBlockRequestedFromOutbound(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main, !m_peer_lock);

    /** Peers asked to announce new blocks to us as compact blocks, least recently chosen first. */
    std::list<NodeId> m_hb_compact_peers GUARDED_BY(::cs_main);
    /** Height of the last block announced before its connection. */
    int m_last_fast_announce_height GUARDED_BY(::cs_main){0};
    /** Transactions outside the mempool that reconstruction also searches: a ring bounded by count
     *  and by memory; message-processing thread only. */
    std::vector<CTransactionRef> m_extra_txs;
    std::vector<size_t> m_extra_txs_sizes;
    size_t m_extra_txs_next{0};
    uint64_t m_extra_txs_usage{0};
};

/** Announcements per pass for this many pending hashes. */
size_t TxInventoryPassLimit(size_t pending);

/** The implementation behind a `PeerManager` reference. */
inline PeerManagerImpl& PeermanImplOf(PeerManager& peerman) { return static_cast<PeerManagerImpl&>(peerman); }

} // namespace peerman_detail

#endif // TARNWICK_NET_PROCESSING_IMPL_H
