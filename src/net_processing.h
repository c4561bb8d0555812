// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_NET_PROCESSING_H
#define TARNWICK_NET_PROCESSING_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <net.h>
#include <protocol.h>
#include <sync.h>
#include <txorphanage.h>
#include <util/translation.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class CBlockIndex;
class ChainstateManager;
class CScheduler;
class CTxMemPool;
class DataStream;
namespace node {
class Warnings;
} // namespace node

/** The protocol version this node speaks and sends in "version"; also the cap of the common version. */
static constexpr int PROTOCOL_VERSION{70016};
/** Peers announcing an older version are disconnected. */
static constexpr int MIN_PEER_PROTO_VERSION{31800};
/** Above this common version a "ping" carries a nonce and expects a "pong". */
static constexpr int PING_NONCE_VERSION{60000};
/** From this common version on, "sendcmpct" follows our "verack". */
static constexpr int SHORT_IDS_BLOCKS_VERSION{70014};
/** Peers below this version get the final "alert". */
static constexpr int FEEFILTER_VERSION{70013};
/** From this peer version on, "wtxidrelay", "sendaddrv2" and reconciliation are negotiated. */
static constexpr int WTXID_RELAY_VERSION{70016};
/** Longest user agent a "version" may carry; longer is a decoding failure. */
static constexpr size_t MAX_SUBVERSION_LENGTH{256};
/** Default and ceiling of -maxstaleoutbound. */
static constexpr int DEFAULT_MAX_STALE_OUTBOUND{8};
static constexpr int MAX_STALE_OUTBOUND_LIMIT{10};
static constexpr uint32_t DEFAULT_MAX_ORPHAN_TRANSACTIONS{100};
static constexpr uint32_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN{32768};
static constexpr uint64_t DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE{10'000'000};
static constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};
static constexpr bool DEFAULT_CAPTURE_MESSAGES{false};
static constexpr bool DEFAULT_BLOCKSONLY{false};
static constexpr uint32_t MAX_HEADERS_RESULTS{2000};

/** The alert that retires the old alert system: sent once to peers older than FEEFILTER_VERSION. */
extern const std::vector<unsigned char> FinalAlertPayload;

/** The per-peer synchronisation figures copied out for the peer-information RPC. */
struct PeerSyncStats {
    int nSyncHeight{-1};
    int nCommonHeight{-1};
    int m_starting_height{-1};
    std::chrono::microseconds m_ping_wait{0};
    std::vector<int> vHeightInFlight;
    bool m_relay_txs{false};
    CAmount m_fee_filter_received{0};
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
    bool m_addr_relay_enabled{false};
    ServiceFlags their_services{NODE_NONE};
    int64_t presync_height{-1};
    std::chrono::seconds time_offset{0};
    int64_t m_last_block_announcement{0};
    /** 100 while the peer is marked for discouragement, else 0. */
    int m_misbehavior_score{0};
};

/** What Summary reports. */
struct PeerManagerInfo {
    std::chrono::seconds median_outbound_time_offset{0};
    bool ignores_incoming_txs{false};
};

/** The message processor: gives every peer-to-peer message its meaning. */
class PeerManager : public CValidationInterface, public NetEventsInterface
{
public:
    struct Options {
        /** -blocksonly */
        bool ignore_incoming_txs{DEFAULT_BLOCKSONLY};
        /** -txreconciliation */
        bool reconcile_txs{DEFAULT_TXRECONCILIATION_ENABLE};
        /** -maxorphantx */
        uint32_t max_orphan_txs{DEFAULT_MAX_ORPHAN_TRANSACTIONS};
        /** -blockreconstructionextratxn */
        uint32_t max_extra_txs{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN};
        /** -blockreconstructionextratxnsize, in bytes */
        uint64_t max_extra_txs_bytes{DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN_SIZE};
        /** -capturemessages */
        bool capture_messages{DEFAULT_CAPTURE_MESSAGES};
        /** Deterministic randomness, for tests. */
        bool deterministic_rng{false};
        uint32_t max_headers_result{MAX_HEADERS_RESULTS};
        /** -maxstaleoutbound */
        int max_stale_outbound{DEFAULT_MAX_STALE_OUTBOUND};
    };

    static std::unique_ptr<PeerManager> Create(CConnman& connman, AddrMan& addrman, BanMan* banman,
                                               ChainstateManager& chainman, CTxMemPool& pool, node::Warnings& warnings,
                                               Options opts);
    virtual ~PeerManager() = default;

    /** Copies the peer's synchronisation figures; false when the peer is not registered. */
    virtual bool CopyNodeStats(NodeId nodeid, PeerSyncStats& stats) const = 0;
    virtual PeerManagerInfo Summary() const = 0;
    /** Queues the transaction for announcement to every peer past its handshake that may not have it;
     *  safe from any thread. */
    virtual void QueueTxForRelay(const Txid& txid, const Wtxid& wtxid) = 0;
    /** Every peer gets a "ping" at its next send step. */
    virtual void RequestPingAll() = 0;
    /** The best chain tip's height and block time. */
    virtual void SetBestBlockInfo(int height, std::chrono::seconds time) = 0;
    /** Marks the peer as if it had broken the protocol; the peer must be registered. */
    virtual void UnitTestMisbehaving(NodeId peer_id) = 0;
    /** Handles one received message. */
    virtual void ProcessMessage(CNode& pfrom, const std::string& msg_type, DataStream& vRecv,
                                std::chrono::microseconds time_received, const std::atomic<bool>& interruptMsgProc)
        EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) = 0;
    virtual void SetLastBlockAnnounceTime(NodeId node, int64_t time_in_seconds) = 0;
    /** The services wanted of full-relay and block-relay-only peers that offer these. */
    virtual ServiceFlags DesiredServiceFlags(ServiceFlags services) const = 0;
    /** Peers with blocks in flight. */
    virtual int PeersDownloadingFromCount() const = 0;
    /** Evicts surplus outbound peers and asks for an extra outbound peer while the tip looks stale. */
    virtual void CheckForStaleTipAndEvictPeers() = 0;
    /** Puts the periodic tasks on the scheduler. */
    virtual void StartScheduledTasks(CScheduler& scheduler) = 0;
    /** Asks the peer for the block (taking any request of it over from other peers when the entry is
     *  given); the reason when nothing was sent. */
    virtual std::optional<std::string> FetchBlock(NodeId peer_id, const uint256& hash, const CBlockIndex* index) = 0;
    /**
     * A block whose stored copy was set aside is downloaded again: it is asked of a peer whose best
     * chain holds it (and of the next on "notfound" or when the request goes unanswered), and every
     * other peer past its handshake is asked for its headers from the block's parent on, so that a
     * peer that shares our tip or connects later is found too. When, a bounded wait after the loss
     * (or after the network started, for a loss during start-up), no connected peer has it or has it
     * on the way and the best chain still needs it, the node stops with no_peer_error.
     */
    virtual void RequestBlockAgain(const CBlockIndex& index, const bilingual_str& no_peer_error) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) = 0;
    // Transaction relay, receiving side.
    /** The orphan pool's entries with their announcers and expiry; safe from any thread. */
    virtual std::vector<OrphanInfo> ListOrphans() = 0;
    /** Sets the most orphans kept and trims the pool to it at once; not from the message thread. */
    virtual void LimitOrphanPool(uint32_t count) = 0;
};

/** The treatment of a peer whose block or header failed validation: outbound full-relay,
 *  block-relay-only and address-fetch peers are disconnected, other peers (and noban ones) tolerated;
 *  nobody is discouraged. Runs only for a fully connected peer. */
void HandleDoSPunishment(CConnman& connman, NodeId id, int score, const char* what);

/** Reaches into the peer manager for tests: block verdicts, requests in flight and the counters,
 *  whose own paths are not under test. */
struct PeerManagerTestAccess {
    struct Counters {
        int sync_started;
        int preferred_download;
        int downloading_from;
        int protected_outbound;
        int wtxid_relay;
        size_t blocks_in_flight;
        size_t sync_states;
    };
    static void MaybePunishNodeForBlock(PeerManager& peerman, NodeId nodeid, const BlockValidationState& state,
                                        bool via_compact_block, const std::string& message);
    /** Records a request of the block from the peer; false when the peer is not registered. */
    static bool AddBlockInFlight(PeerManager& peerman, NodeId nodeid, const CBlockIndex* pindex);
    static Counters GetCounters(PeerManager& peerman);
    /** Adds an item to the peer's queue of requested items; false when the peer is not registered. */
    static bool QueueGetData(PeerManager& peerman, NodeId nodeid, const CInv& inv);

    /** A peer's header-sync and chain-sync state. */
    struct HeaderSync {
        bool registered{false};
        bool sync_started{false};
        std::chrono::microseconds headers_deadline{0};
        bool low_work_sync{false};
        bool has_getheaders_time{false};
        const CBlockIndex* best_known_block{nullptr};
        std::chrono::seconds chain_sync_deadline{0};
        const CBlockIndex* chain_sync_work_header{nullptr};
        bool chain_sync_getheaders_sent{false};
        bool chain_sync_protected{false};
        int64_t last_block_announce_time{0};
        NodeId presync_best_peer{-1};
        bool has_presync_stats{false};
    };
    static HeaderSync GetHeaderSync(PeerManager& peerman, NodeId nodeid);
    /** Marks the peer's headers sync started, as the initial "getheaders" does. */
    static void SetSyncStarted(PeerManager& peerman, NodeId nodeid);

    /** A peer's block download state and the manager's stalling timeout. */
    struct BlockDownload {
        bool registered{false};
        std::chrono::microseconds stall_start{0};
        std::chrono::microseconds download_start{0};
        std::vector<const CBlockIndex*> in_flight;
        const CBlockIndex* last_common_block{nullptr};
        const CBlockIndex* best_header_sent{nullptr};
        std::chrono::seconds stalling_timeout{0};
        size_t block_sources{0};
    };
    static BlockDownload GetBlockDownload(PeerManager& peerman, NodeId nodeid);
    /** Records the peer as the sender of the block awaiting its check. */
    static void AddBlockSource(PeerManager& peerman, const uint256& hash, NodeId nodeid, bool full_block);
    // Compact block relay.
    struct CompactRelay {
        std::vector<NodeId> hb_peers;
        int last_fast_announce_height{0};
        uint256 recent_block_hash;
        size_t recent_block_txs{0};
        std::vector<CTransactionRef> extra_txs;
        size_t extra_txs_next{0};
        uint64_t extra_txs_usage{0};
        //! Per registered peer: whether it sent a version-2 "sendcmpct", and whether that asked for
        //! high-bandwidth announcements.
        std::map<NodeId, std::pair<bool, bool>> peer_flags;
    };
    static CompactRelay GetCompactRelay(PeerManager& peerman);
    /** The items of a peer's queue of requested items, not yet served. */
    static std::vector<CInv> PendingGetData(PeerManager& peerman, NodeId nodeid);
    /** What a valid block that alone was in flight does for its sender. */
    static void MaybeSetPeerAsAnnouncingHeaderAndIDs(PeerManager& peerman, NodeId nodeid);
    static void AddToExtraTxPool(PeerManager& peerman, const CTransactionRef& tx, size_t usage);
    /** What block acceptance signals for a block whose proof of work is valid, before its connection. */
    static void NewPoWValidBlock(PeerManager& peerman, const CBlockIndex* pindex, const std::shared_ptr<const CBlock>& block);

    // Serving: the block hashes a "getblocks" queued for announcement, the items of a "getdata"
    // still to serve, the last header sent and whether a bloom filter is loaded.
    static std::vector<uint256> GetInvBlockQueue(PeerManager& peerman, NodeId nodeid);
    static size_t GetDataQueueSize(PeerManager& peerman, NodeId nodeid);
    static const CBlockIndex* GetBestHeaderSent(PeerManager& peerman, NodeId nodeid);
    static bool HasPeerBloomFilter(PeerManager& peerman, NodeId nodeid);

    // Blocks set aside to be downloaded again.
    /** The blocks still awaited, by hash. */
    static std::vector<uint256> LostBlocks(PeerManager& peerman);
    /** What the end of the block's bounded wait does (the scheduler runs it otherwise). */
    static void EndLostBlockWait(PeerManager& peerman, const uint256& hash);
};

/** Reaches into a peer's address-relay state for tests. */
struct PeerAddrRelayTestAccess {
    struct State {
        bool registered{false};
        bool relay_on{false};
        bool sent_getaddr{false};
        bool answered_getaddr{false};
        double tokens{0};
        std::vector<CAddress> queue;
        /** For each probe address, whether its key is in the peer's known-address filter. */
        std::vector<bool> known;
    };
    static State Get(PeerManager& peerman, NodeId nodeid, const std::vector<CAddress>& probes = {});
};

/** Reaches into a peer's transaction-relay state for tests and benchmarks. */
struct PeerTxRelayTestAccess {
    struct State {
        bool registered{false};
        bool has_relay{false};
        std::vector<uint256> pending;
        std::chrono::microseconds next_inv_time{0};
        uint64_t inv_sequence{0};
        bool mempool_asked{false};
        CAmount peer_feerate{0};
        CAmount feefilter_sent{0};
        std::chrono::microseconds next_feefilter_time{0};
        /** For each probe hash, whether the peer's known-transaction filter has it. */
        std::vector<bool> known;
    };
    static State Get(PeerManager& peerman, NodeId nodeid, const std::vector<uint256>& probes = {});
    /** Announcements per pass for this many pending hashes. */
    static size_t PassLimit(size_t pending);
    /** One run of the unbroadcast retry, which schedules the next on the scheduler. */
    static void RetryUnbroadcastTxs(PeerManager& peerman, CScheduler& scheduler);
};

/** Fills the record from the options that are set; a -maxstaleoutbound above the ceiling is reduced
 *  with a start-up warning. Throws std::runtime_error when -blockreconstructionextratxnsize is no
 *  decimal number. */
void ApplyArgsManOptions(const ArgsManager& args, PeerManager::Options& options);

#endif // TARNWICK_NET_PROCESSING_H
