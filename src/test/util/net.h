// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_NET_H
#define TARNWICK_TEST_UTIL_NET_H

#include <net.h>
#include <sync.h>
#include <util/sock.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

/** Reaches into a connection manager and a peer record where the paths that fill them in normal
 *  operation (outbound and inbound connections) are not under test. */
struct ConnmanTestAccess {
    /** Publishes a peer the way a new connection is published: one reference for the list, and a
     *  full-relay or manual outbound peer counted on its network. */
    static void AddNode(CConnman& connman, CNode& node);
    static std::vector<CNode*> Nodes(CConnman& connman);
    static size_t DisconnectedCount(const CConnman& connman) { return connman.m_nodes_disconnected.size(); }
    static int NetworkCount(CConnman& connman, Network net);
    static CSemaphore* OutboundSemaphore(CConnman& connman) { return connman.m_outbound_semaphore.get(); }
    static CSemaphore* AddnodeSemaphore(CConnman& connman) { return connman.m_addnode_semaphore.get(); }
    static const std::vector<CAddress>& Anchors(const CConnman& connman) { return connman.m_anchors; }
    static std::vector<AddedNodeSpec> AddedNodes(CConnman& connman);
    static bool HasI2PSession(const CConnman& connman) { return connman.m_i2p_sam_session != nullptr; }

    struct Slots {
        int full_relay;
        int block_relay;
        int automatic_outbound;
        int inbound;
        int addnode;
        int feeler;
    };
    static Slots GetSlots(const CConnman& connman);

    static bool HasI2PSession(CNode& node);
    static void SetI2PSession(CNode& node, std::unique_ptr<i2p::sam::Session> session);

    /** Ends and joins the network threads that Start began, leaving the slot semaphores alone: for
     *  tests that then drive the socket thread's steps themselves. */
    static void StopThreads(CConnman& connman);
    /** One pass of the socket loop. */
    static void SocketHandler(CConnman& connman) { connman.SocketHandler(); }
    static Sock::EventsPerSock GenerateWaitSockets(CConnman& connman, std::span<CNode* const> nodes)
    {
        return connman.GenerateWaitSockets(nodes);
    }
    /** SocketSendData under the peer's send lock. */
    static std::pair<size_t, bool> SocketSendData(CConnman& connman, CNode& node);
    /** Runs the message handler's loop on the calling thread until the manager is interrupted. */
    static void RunMessageHandler(CConnman& connman) { connman.ThreadMessageHandler(); }
    static size_t SendQueueSize(CNode& node);
    static std::string SendQueueFrontType(CNode& node);
    static size_t SendMemoryUsage(CNode& node);
    static size_t ProcessQueueSize(CNode& node);
    static uint64_t SentBytesOfType(CNode& node, const std::string& type);
    /** Idle transient I2P sessions waiting in the manager's pool. */
    static size_t UnusedI2PSessions(CConnman& connman);

    /** Puts a sleep in place of the real one of "opencon", "dnsseed" and "i2paccept" (before Start):
     *  tests pass a clock they advance. */
    static void SetNetSleep(CConnman& connman, std::function<bool(std::chrono::microseconds)> sleep)
    {
        connman.m_net_sleep = std::move(sleep);
    }
    static CThreadInterrupt& InterruptNet(CConnman& connman) { return connman.m_interrupt_net; }
    /** Sets how long the socket loop waits for readiness (while no loop runs). */
    static void SetSocketWait(CConnman& connman, std::chrono::milliseconds wait) { connman.m_socket_wait = wait; }
    /** How many passes of the socket loop have chosen what to wait on so far. */
    static uint64_t SocketWaitsBegun(const CConnman& connman) { return connman.m_socket_waits_begun.load(); }
    /** The queued address-fetch destinations, front first. */
    static std::deque<std::string> AddrFetches(CConnman& connman)
    {
        LOCK(connman.m_addr_fetches_mutex);
        return connman.m_addr_fetches;
    }
    /** Gives the manager an I2P accept session bound to its network interrupt, as Start does. */
    static void MakeI2PAcceptSession(CConnman& connman, const Proxy& sam, const fs::path& key_file)
    {
        connman.m_i2p_sam_session = std::make_unique<i2p::sam::Session>(key_file, sam, &connman.m_interrupt_net);
    }
    static void TriggerNetInterrupt(CConnman& connman) { connman.m_interrupt_net.Trigger(); }
    /** When the cached address answer of a network key expires; none before its first use. */
    static std::optional<std::chrono::microseconds> AddrCacheExpiry(const CConnman& connman, uint64_t network_key)
    {
        const auto it{connman.m_addr_response_caches.find(network_key)};
        if (it == connman.m_addr_response_caches.end()) return std::nullopt;
        return it->second.m_expires;
    }
    /** Adds a listening socket as binding does (before the loop runs). */
    static void AddListenSocket(CConnman& connman, std::shared_ptr<Sock> sock)
    {
        connman.m_listen_sockets.emplace_back(std::move(sock), NetPermissionFlags::None);
    }
    static const CConnman::ListenSocket& LastListenSocket(const CConnman& connman) { return connman.m_listen_sockets.back(); }
    /** How often the heap's free memory was handed back, and the freed peers' receive memory since. */
    static uint64_t HeapReleases(const CConnman& connman) { return connman.m_heap_releases; }
    static size_t ReleasedReceiveMemory(const CConnman& connman) { return connman.m_released_receive_memory; }
    /** The ports of the manager's listening sockets, in opening order. */
    static std::vector<uint16_t> ListenPorts(const CConnman& connman)
    {
        std::vector<uint16_t> ports;
        for (const auto& listen_socket : connman.m_listen_sockets) ports.push_back(GetBindAddress(*listen_socket.sock).GetPort());
        return ports;
    }
};

/** A message processor for tests: counts the finalized peers and does nothing else. */
class TestNetEvents final : public NetEventsInterface
{
public:
    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode& node) override EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }
    bool SendMessages(CNode*) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }

    /** How often each peer was finalized. */
    std::map<NodeId, int> Finalized() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::map<NodeId, int> m_finalized GUARDED_BY(m_mutex);
};

/** The two ends of a connected stream socket pair: the node's (shared, as a peer record holds it)
 *  and the remote peer's. */
struct TestSocketPair {
    std::shared_ptr<Sock> node_side;
    std::unique_ptr<Sock> peer_side;
};
TestSocketPair MakeTestSocketPair();

/** Writes all bytes to a blocking socket. */
void TestSendAll(const Sock& sock, std::span<const uint8_t> bytes);
/** Reads exactly n bytes from a blocking socket. */
std::vector<uint8_t> TestRecvExactly(const Sock& sock, size_t n);

/** Runs the encrypted handshake between a peer record and the remote peer's transport over the
 *  socket pair, until both sides frame messages and nothing is left to send. False when it fails. */
bool TestCompleteHandshake(CNode& node, Transport& peer, const TestSocketPair& socks);

/** The wire bytes of one message sent by the transport. */
std::vector<uint8_t> TestMessageBytes(Transport& peer, const std::string& type, std::vector<uint8_t> payload);

/** A TCP socket listening on an IPv4 address (loopback by default, port chosen by the system unless
 *  given); connections wait in its backlog, never accepted. */
class TestBacklogListener
{
public:
    explicit TestBacklogListener(const std::string& ip = "127.0.0.1", uint16_t port = 0);
    ~TestBacklogListener();
    TestBacklogListener(const TestBacklogListener&) = delete;
    TestBacklogListener& operator=(const TestBacklogListener&) = delete;

    bool Ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }

private:
    int m_fd{-1};
    uint16_t m_port{0};
    bool m_ok{false};
};

#endif // TARNWICK_TEST_UTIL_NET_H
