// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_PEERMAN_FIXTURE_H
#define TARNWICK_TEST_UTIL_PEERMAN_FIXTURE_H

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netgroup.h>
#include <node/warnings.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/sent_messages.h>
#include <util/semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CTxMemPool;
class ChainstateManager;
class Sock;

/** How the connection manager and peer manager of a `PeermanFixture` are made. */
struct PeermanFixtureOptions {
    /** The peer manager's options; the random choices are always made deterministic. */
    PeerManager::Options peerman{};
    uint64_t seed0{0x51};
    uint64_t seed1{0x52};
    int max_connections{125};
    int64_t peer_connect_timeout{60};
    uint32_t send_buffer_max_size{10'000'000};
    uint64_t max_outbound_limit{0};
    bool capture_messages{true};
};

/** What a peer registered by hand is given besides its address and nonce. */
struct PeermanPeerOptions {
    NetPermissionFlags perms{NetPermissionFlags::None};
    ServiceFlags our_services{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    bool inbound_onion{false};
    uint64_t network_key{0};
    std::shared_ptr<Sock> sock{};
};

/** The fields of a peer's "version" that the peer-manager tests vary. */
struct PeermanVersionFields {
    int32_t version{70016};
    uint64_t services{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
    uint64_t nonce{0};
    std::string user_agent{"/Peer:1.0/"};
    int32_t height{0};
    uint8_t relay{1};
};

/**
 * A peer manager driven in process: a connection manager that is never started, peers registered by
 * hand and fed messages on the test's thread, and what the node sends them read through the capture
 * hook. The chainstate manager and the pool belong to the test. Constructing the fixture turns on the
 * given log categories, hides addresses in the log and installs the capture hook; destroying it undoes
 * that. The test calls `Release()` before it frees the chain the peer manager reads.
 */
class PeermanFixture
{
public:
    explicit PeermanFixture(std::vector<VLog::LogFlags> categories = {VLog::NET});
    /** As above, but the connection and peer managers live in the caller's slots (a node context). */
    PeermanFixture(std::unique_ptr<CConnman>& connman_slot, std::unique_ptr<PeerManager>& peerman_slot,
                   std::vector<VLog::LogFlags> categories = {VLog::NET});
    ~PeermanFixture();
    PeermanFixture(const PeermanFixture&) = delete;
    PeermanFixture& operator=(const PeermanFixture&) = delete;

    /** A fresh connection manager and peer manager over the chain and pool (the old ones freed first). */
    void CreatePeerman(ChainstateManager& chainman, CTxMemPool& pool, const CChainParams& params,
                       PeermanFixtureOptions opts = {});
    /** Frees the connection manager, then the peer manager. */
    void Reset();
    /** `Reset()`, then the ban manager (which writes its file into the test's directory). */
    void Release();

    /** Publishes and registers a peer; outbound automatic peers take a slot of the fixture's semaphore. */
    CNode& AddPeer(NodeId id, ConnectionType type, const CAddress& addr, uint64_t local_nonce,
                   PeermanPeerOptions opts = {});

    /** A peer's "version" payload, dated now, with empty addresses. */
    static DataStream VersionPayload(const PeermanVersionFields& fields);

    void Receive(CNode& node, const std::string& type, DataStream payload = DataStream{},
                 std::optional<std::chrono::microseconds> time = std::nullopt);
    bool Send(CNode& node);
    /** One pass of the message loop for the peer. */
    bool Process(CNode& node);

    static void ClearSent();
    static std::vector<CapturedSentMessage> Sent(const CNode& node);
    static std::vector<CapturedSentMessage> Sent(const CNode& node, const std::string& type);
    static std::vector<std::string> SentTypes(const CNode& node);

    PeerSyncStats Stats(const CNode& node);
    int Score(const CNode& node);

    /** Frees the peer the way the connection manager does, through FinalizeNode. */
    void Remove(CNode& node);

public:
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<BanMan> m_banman;
    node::Warnings m_warnings;
    // Outlives the connection manager: the peers' permits go back to it when they are freed.
    CSemaphore m_sem{100};

private:
    std::unique_ptr<CConnman> m_own_connman;
    std::unique_ptr<PeerManager> m_own_peerman;

public:
    std::unique_ptr<CConnman>& m_connman;
    std::unique_ptr<PeerManager>& m_peerman;
    std::atomic<bool> m_interrupt{false};
    NodeId m_next_id{0};

private:
    std::vector<VLog::LogFlags> m_categories;
    bool m_saved_log_ips;
    CConnman::CaptureMessageFn m_saved_capture;
};

#endif // TARNWICK_TEST_UTIL_PEERMAN_FIXTURE_H
