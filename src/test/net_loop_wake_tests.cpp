// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// The socket loop's readiness wait ends when a push leaves bytes that the wait does not cover, and
// only then: bytes left by an optimistic send no longer sit out the rest of the wait.

#include <addrman.h>
#include <chainparams.h>
#include <key.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <test/util/chainselect.h>
#include <test/util/net.h>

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
    bool ProcessMessages(CNode*, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }
    bool SendMessages(CNode*) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return true; }
};

CSerializedNetMsg NetLoopWakeMsg(const std::string& type, size_t size)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data.assign(size, 0x5a);
    return msg;
}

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
        m_node = new CNode(1, m_socks.node_side, CAddress{LookupNumeric("192.0.2.1", 53333), NODE_NETWORK}, 0, 0,
                           CService{}, "", ConnectionType::INBOUND, /*inbound_onion=*/false, 0);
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
    EXPECT_LT(TimedPass(), std::chrono::milliseconds{45});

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
    EXPECT_LT(TimedPass(), std::chrono::milliseconds{45});
    EXPECT_GE(TimedPass(), std::chrono::milliseconds{45});
}

} // namespace net_loop_wake_tests
