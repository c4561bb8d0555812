// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The socket loop's readiness wait ends when a push leaves bytes that the wait does not cover, and
// only then: bytes left by an optimistic send no longer sit out the rest of the wait. It also ends
// when polling lifts a peer's receive pause, on an interrupt, and for a new outbound connection.

#include <addrman.h>
#include <chainparams.h>
#include <key.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <test/util/chainselect.h>
#include <test/util/net.h>
#include <test/util/wait.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace net_loop_wake_tests {

class NetLoopWakeEvents final : public NetEventsInterface
{
public:
    void RegisterPeer(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }
    /** When set, a pass takes every queued message off the peer and then ends the handler's loop,
     *  so that a test can run the loop on its own thread for one pass. */
    bool m_poll_once{false};
    std::atomic<int> m_polled{0};

    bool ProcessMessages(CNode* pnode, std::atomic<bool>& interrupt) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex)
    {
        if (!m_poll_once) return false;
        while (pnode->PollMessage()) ++m_polled;
        interrupt = true;
        return false;
    }
    bool SendMessages(CNode*) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return true; }
};

CSerializedNetMsg NetLoopWakeMsg(const std::string& type, size_t size)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data.assign(size, 0x5a);
    return msg;
}

constexpr std::chrono::milliseconds LONG_WAIT{std::chrono::seconds{30}};

/** A manager whose socket loop the test drives pass by pass, with one inbound peer whose handshake
 *  is done and whose socket takes little: a large message leaves bytes behind in the transport. */
class NetLoopWake : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    const SelectedChain m_chain{ChainType::REGTEST};
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    NetLoopWakeEvents m_events;
    std::unique_ptr<CConnman> m_connman{std::make_unique<CConnman>(0x1337, 0x1338, m_addrman, m_netgroup, Params())};
    TestSocketPair m_socks{MakeTestSocketPair()};
    V2Transport m_remote{/*nodeid=*/99, /*initiating=*/true};
    CNode* m_node{nullptr};
    /** The peer's receive flood size. */
    uint64_t m_flood{5'000'000};

    void SetUp() override
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        opts.m_use_addrman_outgoing = false;
        opts.m_send_buffer_max_size = 1'000'000;
        opts.m_receive_flood_size = 5'000'000;
        m_connman->Init(opts);
        const int size{4096};
        ASSERT_EQ(m_socks.node_side->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
        CNodeOptions node_opts;
        node_opts.recv_flood_size = m_flood;
        m_node = new CNode(1, m_socks.node_side, CAddress{LookupNumeric("192.0.2.1", 53333), NODE_NETWORK}, 0, 0,
                           CService{}, "", ConnectionType::INBOUND, /*inbound_onion=*/false, 0, std::move(node_opts));
        ConnmanTestAccess::AddNode(*m_connman, *m_node);
        ASSERT_TRUE(TestCompleteHandshake(*m_node, m_remote, m_socks));
    }

    /** How long one pass of the socket loop takes: its full wait when nothing ends it early. */
    std::chrono::milliseconds TimedPass()
    {
        const auto start{std::chrono::steady_clock::now()};
        ConnmanTestAccess::SocketHandler(*m_connman);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    /** Gives the loop's wait a length no pass here sits out, however loaded the machine: a pass
     *  that ends sooner had its wait ended by an event. */
    void LongWait() { ConnmanTestAccess::SetSocketWait(*m_connman, LONG_WAIT); }
    void NormalWait() { ConnmanTestAccess::SetSocketWait(*m_connman, CConnman::SELECT_TIMEOUT); }

    /** Whether something ends the wait of the next pass. */
    bool PassEndsEarly()
    {
        LongWait();
        const auto took{TimedPass()};
        NormalWait();
        return took < LONG_WAIT;
    }
};

TEST_F(NetLoopWake, PushLeavingBytesEndsTheWaitAndBusyPushesDoNot)
{
    // Nothing to send: the pass waits out its full time.
    EXPECT_GE(TimedPass(), std::chrono::milliseconds{45});

    // A push whose optimistic send leaves most of the message behind ends the loop's wait (here the
    // next one, as the loop is not waiting yet; a wait under way ends the same way).
    m_connman->PushMessage(m_node, NetLoopWakeMsg("block", 1 << 16));
    const auto [left, more, type]{m_node->m_transport->GetBytesToSend(false)};
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(PassEndsEarly());

    // The wake was used up: with the socket full and the remote not reading, the next pass waits
    // its full time, and a push behind the busy transport only queues, without a wake.
    EXPECT_GE(TimedPass(), std::chrono::milliseconds{45});
    m_connman->PushMessage(m_node, NetLoopWakeMsg("ping", 8));
    EXPECT_EQ(ConnmanTestAccess::SendQueueSize(*m_node), 1u);
    EXPECT_GE(TimedPass(), std::chrono::milliseconds{45});
    EXPECT_FALSE(m_node->m_disconnect);
}

TEST_F(NetLoopWake, WakesBeforeThePassEndItsWaitOnce)
{
    // Wakes from another thread before the wait begins still end it, and that pass drains them.
    std::thread waker{[&] {
        m_connman->WakeSocketHandler();
        m_connman->WakeSocketHandler();
    }};
    waker.join();
    EXPECT_TRUE(PassEndsEarly());
    EXPECT_GE(TimedPass(), std::chrono::milliseconds{45});
}

/** Runs one pass of the socket loop on a thread of its own and reports how long it took. */
class NetLoopWakeTimedPass
{
public:
    explicit NetLoopWakeTimedPass(CConnman& connman)
        : m_connman{connman}, m_waits_before{ConnmanTestAccess::SocketWaitsBegun(connman)}, m_thread{[this, &connman] {
              const auto start{std::chrono::steady_clock::now()};
              ConnmanTestAccess::SocketHandler(connman);
              m_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          }}
    {
    }
    /** Whether the pass has chosen what to wait on: what happens from here must end its wait. */
    bool Waiting() const
    {
        return WaitUntil([&] { return ConnmanTestAccess::SocketWaitsBegun(m_connman) > m_waits_before; });
    }
    std::chrono::milliseconds Join()
    {
        m_thread.join();
        return m_took;
    }

private:
    const CConnman& m_connman;
    const uint64_t m_waits_before;
    std::chrono::milliseconds m_took{0};
    std::thread m_thread;
};

/** A peer whose process queue goes over its flood size with one message. */
class NetLoopWakeFlood : public NetLoopWake
{
protected:
    NetLoopWakeFlood() { m_flood = 1000; }

    void RemoteSends(size_t size)
    {
        TestSendAll(*m_socks.peer_side, TestMessageBytes(m_remote, "tx", std::vector<uint8_t>(size, 0x33)));
    }
};

TEST_F(NetLoopWakeFlood, PollingBelowTheFloodSizeEndsTheLoopsWait)
{
    // One message over the flood size: read, queued for processing, and reading paused.
    RemoteSends(2000);
    EXPECT_TRUE(PassEndsEarly());
    ASSERT_TRUE(m_node->m_pause_recv);
    // Another waits in the socket; the paused peer is left out of the loop's wait, which watches
    // nothing else.
    RemoteSends(2000);
    LongWait();
    NetLoopWakeTimedPass pass{*m_connman};
    EXPECT_TRUE(pass.Waiting());

    // The message handler drains the queue: its poll ends the pause, and the handler ends the wait
    // rather than leave the waiting message until the wait runs out.
    m_events.m_poll_once = true;
    ConnmanTestAccess::RunMessageHandler(*m_connman);
    EXPECT_EQ(m_events.m_polled, 1);
    EXPECT_FALSE(m_node->m_pause_recv);
    EXPECT_LT(pass.Join(), LONG_WAIT);

    // The next pass reads the second message.
    EXPECT_TRUE(PassEndsEarly());
    EXPECT_GT(ConnmanTestAccess::ProcessQueueSize(*m_node), 0u);
    EXPECT_TRUE(m_node->m_pause_recv);
    EXPECT_FALSE(m_node->m_disconnect);
}

TEST_F(NetLoopWake, InterruptEndsTheWait)
{
    // Nothing to send or read: only the interrupt ends this wait early.
    LongWait();
    NetLoopWakeTimedPass interrupted{*m_connman};
    EXPECT_TRUE(interrupted.Waiting());
    m_connman->Interrupt();
    EXPECT_LT(interrupted.Join(), LONG_WAIT);
}

TEST_F(NetLoopWake, NewOutboundConnectionEndsTheWait)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    const CAddress target{LookupNumeric("127.0.0.1", listener.Port()), NODE_NETWORK};
    // The wait began before the connection existed; the connection's handshake need not sit it out.
    LongWait();
    NetLoopWakeTimedPass pass{*m_connman};
    EXPECT_TRUE(pass.Waiting());
    m_connman->OpenNetworkConnection(target, /*count_failure=*/false, CSemaphoreGrant{}, nullptr, ConnectionType::MANUAL,
                                     /*use_v2transport=*/true);
    EXPECT_LT(pass.Join(), LONG_WAIT);
    EXPECT_EQ(ConnmanTestAccess::Nodes(*m_connman).size(), 2u);
}

} // namespace net_loop_wake_tests
