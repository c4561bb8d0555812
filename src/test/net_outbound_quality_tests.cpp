// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <chainparams.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/connection_types.h>
#include <test/util/chainselect.h>
#include <test/util/check_failure.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <util/semaphore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Gives each test a fresh connection manager on the regtest chain, holding hand-built peers in
// place of real connections. SetUp turns on net logging and calls Make; a test then publishes
// peers through Add or AddStale, calls the manager and checks its counts, the peers' flags, the
// captured log lines and the permits left in m_sem. GoogleTest builds a new fixture object per
// test, so peer ids start at 0 again, while the log settings are global and have to be put back in
// TearDown.
class NetOutboundQualityTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before its first test, and not once per test like SetUp.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // Declared first because members are built in declaration order and destroyed in reverse: the
    // chain choice is made before anything below exists and ends after it.
    const SelectedChain m_chain{ChainType::REGTEST};
    NetGroupManager m_netgroup{{}};
    // Takes m_netgroup in its constructor, so it must stay declared after it.
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    // Outlives the manager: the peers' permits go back to it when they are freed.
    CSemaphore m_sem{100};
    std::unique_ptr<CConnman> m_connman;
    // Id for the next peer. Make does not reset it, and a test may set it to fix the id that a log
    // line will show.
    NodeId m_next_id{0};
    // Read while the fixture is being constructed, which is before SetUp overwrites the global, so
    // it holds the value to restore.
    bool m_saved_log_ips{g_log_ips};

    void SetUp() override
    {
        GetLogger().EnableCategory(VLog::NET);
        // With addresses off, the expected disconnect lines end right after the peer id.
        g_log_ips = false;
        Make(125);
    }

    void TearDown() override
    {
        m_connman.reset();
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
    }

    /** A fresh manager whose limits come from the connection count (125: 8 full-relay, 2
     *  block-relay-only, 114 inbound). */
    void Make(int max_connections)
    {
        // Destroys the old manager before the new one is built. The assignment below would
        // otherwise construct the new one while the old still existed.
        m_connman.reset();
        m_connman = std::make_unique<CConnman>(0x51, 0x52, m_addrman, m_netgroup, Params());
        CConnman::Options opts;
        // Passed as a raw pointer, so m_events has to outlive the manager; it does, being declared
        // before m_connman.
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = max_connections;
        // In seconds; PeerConnectTimeoutBoundary builds its deadline from the same 60.
        opts.m_peer_connect_timeout = 60;
        m_connman->Init(opts);
    }

    /** Publishes a fully connected peer of the type holding a permit of m_sem. */
    CNode& Add(ConnectionType type, const std::string& ip = "1.2.3.4", bool connected = true)
    {
        CNode* node{new CNode(m_next_id++, nullptr, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK}, 0, 0, CService{}, "",
                              type, /*inbound_onion=*/false, 0)};
        node->m_successfully_connected = connected;
        // Inbound and manual peers get no permit. The other types used here, feelers included,
        // take one each.
        if (type != ConnectionType::INBOUND && type != ConnectionType::MANUAL) {
            // With try_only the grant does not wait, so running out of permits leaves it empty
            // instead of hanging the test.
            node->m_outbound_grant = CSemaphoreGrant{m_sem, /*try_only=*/true};
        }
        // Published last, once the connected flag and the permit are in place. The fixture never
        // deletes the node itself, so the returned reference is for use while this manager lives.
        ConnmanTestAccess::AddNode(*m_connman, *node);
        return *node;
    }

    /** Demotes a peer of the type that becomes stale, as a test set-up step. */
    CNode& AddStale(ConnectionType type, const std::string& ip = "1.2.3.4")
    {
        CNode& node{Add(type, ip)};
        // A limit of 100 keeps the stale limit from refusing the set-up, but a full outbound
        // target or a lack of inbound room still can, which this check would report.
        EXPECT_TRUE(m_connman->DemoteToStaleOutbound(node, 100));
        return node;
    }

    // Counts by taking permits until none is left and then posting the same number back, so the
    // semaphore ends as it began. With two outbound peers holding permits, the result is 98 of
    // 100.
    int FreePermits()
    {
        int n{0};
        while (m_sem.try_wait()) ++n;
        for (int i = 0; i < n; ++i) m_sem.post();
        return n;
    }
};

TEST_F(NetOutboundQualityTest, DemotionDecisions)
{
    struct Case {
        const char* name;
        // Eleven connections are set apart before inbound ones: 125 leaves 114, 12 leaves 1 and 11
        // leaves 0.
        int max_connections;
        ConnectionType type;
        // Peers present besides the one being demoted.
        int others_full, others_block, stale_full, inbound;
        unsigned int limit;
        bool kept;
        // Expected end of the log line; the newline is added when it is compared, so trailing text
        // would fail the match.
        std::string line;
    };
    // The numbers in a refusal count the peers already there, those in an acceptance include the
    // new stale one. Five others and 3 stale make 8 of 8, so the peer is refused; 4 others and 3
    // stale make 7, so it is kept and logged as stale peer 3 + 1 = 4 of limit 8. Targets are
    // separate per type: 8 full-relay peers do not hinder a block-relay-only one.
    const Case cases[]{
        {"limit 0", 125, ConnectionType::OUTBOUND_FULL_RELAY, 0, 0, 0, 0, 0, false,
         "peer lacks NODE_BLAKE2B and already have 0 stale outbound peers (limit 0), disconnecting peer=99"},
        {"limit 0 block-relay", 125, ConnectionType::BLOCK_RELAY_ONLY, 0, 0, 0, 0, 0, false,
         "peer lacks NODE_BLAKE2B and already have 0 stale outbound peers (limit 0), disconnecting peer=99"},
        {"7 others", 125, ConnectionType::OUTBOUND_FULL_RELAY, 7, 0, 0, 0, 8, true,
         "connected to stale outbound peer (1/8), outbound-full-relay"},
        {"8 others", 125, ConnectionType::OUTBOUND_FULL_RELAY, 8, 0, 0, 0, 8, false,
         "peer lacks NODE_BLAKE2B and the outbound target is already full (8/8), disconnecting peer=99"},
        // Stale full-relay peers still count toward the type's target.
        {"5 others and 3 stale", 125, ConnectionType::OUTBOUND_FULL_RELAY, 5, 0, 3, 0, 8, false,
         "peer lacks NODE_BLAKE2B and the outbound target is already full (8/8), disconnecting peer=99"},
        {"4 others and 3 stale", 125, ConnectionType::OUTBOUND_FULL_RELAY, 4, 0, 3, 0, 8, true,
         "connected to stale outbound peer (4/8), outbound-full-relay"},
        {"stale limit reached", 125, ConnectionType::OUTBOUND_FULL_RELAY, 0, 0, 2, 0, 2, false,
         "peer lacks NODE_BLAKE2B and already have 2 stale outbound peers (limit 2), disconnecting peer=99"},
        {"block-relay target full", 125, ConnectionType::BLOCK_RELAY_ONLY, 0, 2, 0, 0, 8, false,
         "peer lacks NODE_BLAKE2B and the outbound target is already full (2/2), disconnecting peer=99"},
        {"block-relay kept", 125, ConnectionType::BLOCK_RELAY_ONLY, 8, 1, 0, 0, 8, true,
         "connected to stale outbound peer (1/8), block-relay-only"},
        // 12 connections leave room for one inbound peer.
        {"no room", 12, ConnectionType::OUTBOUND_FULL_RELAY, 0, 0, 0, 1, 8, false,
         "peer lacks NODE_BLAKE2B and no room within -maxconnections, disconnecting peer=99"},
        {"room for one stale", 12, ConnectionType::OUTBOUND_FULL_RELAY, 0, 0, 0, 0, 8, true,
         "connected to stale outbound peer (1/8), outbound-full-relay"},
        {"11 connections: no inbound room", 11, ConnectionType::OUTBOUND_FULL_RELAY, 0, 0, 0, 0, 8, false,
         "peer lacks NODE_BLAKE2B and no room within -maxconnections, disconnecting peer=99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.max_connections);
        // Stale peers come first, while the target has space and no inbound peer takes a slot, so
        // that the set-up demotions are not refused themselves.
        for (int i = 0; i < c.stale_full; ++i) AddStale(ConnectionType::OUTBOUND_FULL_RELAY);
        for (int i = 0; i < c.inbound; ++i) Add(ConnectionType::INBOUND);
        for (int i = 0; i < c.others_full; ++i) Add(ConnectionType::OUTBOUND_FULL_RELAY);
        for (int i = 0; i < c.others_block; ++i) Add(ConnectionType::BLOCK_RELAY_ONLY);
        // Peers marked for disconnection are left out of every count.
        Add(ConnectionType::OUTBOUND_FULL_RELAY).m_disconnect = true;
        // If this one counted, it would fill the single inbound slot in the "room for one stale"
        // case.
        Add(ConnectionType::INBOUND).m_disconnect = true;
        // If this one counted, "block-relay kept" would see 1 + 1 = 2 of 2 and refuse.
        Add(c.type).m_disconnect = true;
        // Fixes the id that the expected lines name. Later cases number their set-up peers from
        // 100 up, so 99 stays unique within each manager.
        m_next_id = 99;
        CNode& node{Add(c.type)};

        // Starts after the set-up, so lines logged by AddStale are not among those counted.
        LogCapture capture;
        EXPECT_EQ(m_connman->DemoteToStaleOutbound(node, c.limit), c.kept);
        // Must be an ASSERT, since the next check reads the first element.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_NE(capture.lines[0].find(c.line + "\n"), std::string::npos) << capture.lines[0];
        EXPECT_EQ(node.m_is_stale_outbound.load(), c.kept);
        // The outcome is one or the other: a kept peer is stale and stays connected, a refused one
        // is marked for disconnection and not stale.
        EXPECT_EQ(node.m_disconnect.load(), !c.kept);
    }
}

TEST_F(NetOutboundQualityTest, DisconnectTextCarriesAddressWithLogIps)
{
    g_log_ips = true;
    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY, "5.6.7.8")};
    LogCapture capture;
    // A limit of 0 forces the refusal that logs the disconnect text.
    EXPECT_FALSE(m_connman->DemoteToStaleOutbound(node, 0));
    EXPECT_TRUE(capture.Contains("(limit 0), disconnecting peer=0 peeraddr=5.6.7.8:8333\n")) << capture.Text();
}

TEST_F(NetOutboundQualityTest, MarkedPeerIsNeitherCountedNorDemoted)
{
    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    node.m_disconnect = true;
    const int permits{FreePermits()};
    LogCapture capture;
    // With limit 8 and no other peers, the mark is the one thing that can refuse here. The call
    // returns false without logging, setting the stale flag or freeing the permit.
    EXPECT_FALSE(m_connman->DemoteToStaleOutbound(node, 8));
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_FALSE(node.m_is_stale_outbound);
    EXPECT_EQ(FreePermits(), permits);
}

TEST_F(NetOutboundQualityTest, DemotingTwiceBreaksAnInternalCheck)
{
    CNode& node{AddStale(ConnectionType::OUTBOUND_FULL_RELAY)};
    // The second call must trip the check on the stale flag; the text of the failed check is
    // searched for its condition.
    EXPECT_NE(CheckFailureText([&] { m_connman->DemoteToStaleOutbound(node, 8); }).find("!node.m_is_stale_outbound"),
              std::string::npos);
}

TEST_F(NetOutboundQualityTest, StalePeerFreesPermitAndLeavesNetworkCount)
{
    struct Case {
        ConnectionType type;
        const char* ip;
        Network net;
        // Full-relay peers are in the network count, so demoting one of two gives 2 to 1. A
        // block-relay-only peer was never in it, so the count stays at 1.
        int count_before, count_after;
    };
    for (const Case& c : {Case{ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", NET_IPV4, 2, 1},
                          Case{ConnectionType::OUTBOUND_FULL_RELAY, "2a01:4f8::1", NET_IPV6, 2, 1},
                          Case{ConnectionType::BLOCK_RELAY_ONLY, "1.2.3.4", NET_IPV4, 1, 1}}) {
        SCOPED_TRACE(c.ip);
        Make(125);
        // This peer stays connected, so a wrong second decrement would show as 1 falling to 0.
        Add(ConnectionType::OUTBOUND_FULL_RELAY, c.ip);
        CNode& node{Add(c.type, c.ip)};
        EXPECT_EQ(ConnmanTestAccess::NetworkCount(*m_connman, c.net), c.count_before);
        const int permits{FreePermits()};
        EXPECT_TRUE(m_connman->DemoteToStaleOutbound(node, 8));
        EXPECT_EQ(FreePermits(), permits + 1);
        // The grant is empty after the release, so freeing the node later has nothing to post.
        EXPECT_FALSE(node.m_outbound_grant);
        EXPECT_EQ(ConnmanTestAccess::NetworkCount(*m_connman, c.net), c.count_after);

        // Leaving the list lowers neither count again nor gives a second permit back.
        node.m_disconnect = true;
        m_connman->DisconnectNodes();
        EXPECT_EQ(ConnmanTestAccess::NetworkCount(*m_connman, c.net), c.count_after);
        EXPECT_EQ(FreePermits(), permits + 1);
        // The marked peer has left the list; the first full-relay peer remains.
        EXPECT_EQ(ConnmanTestAccess::Nodes(*m_connman).size(), 1u);
    }
}

TEST_F(NetOutboundQualityTest, MultipleFullOutboundOnNetwork)
{
    // Each call publishes one more inbound peer, which does not alter the answer. The result is
    // overwritten for each peer visited and would stay false if the callback never ran.
    const auto multiple = [&](Network net) {
        // Called as the outbound eviction does, inside ForEachNode, whose peer-list lock it takes again.
        bool result{false};
        Add(ConnectionType::INBOUND, "9.9.9.9");
        m_connman->ForEachNode([&](CNode*) { result = m_connman->HasMultipleFullOutboundOnNetwork(net); });
        return result;
    };
    Add(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4");
    EXPECT_FALSE(multiple(NET_IPV4));
    // Manual peers count; block-relay-only, feeler and inbound peers do not.
    Add(ConnectionType::BLOCK_RELAY_ONLY, "1.2.3.5");
    Add(ConnectionType::FEELER, "1.2.3.6");
    EXPECT_FALSE(multiple(NET_IPV4));
    CNode& manual{Add(ConnectionType::MANUAL, "1.2.3.7")};
    // One full-relay and one manual peer make two on IPv4.
    EXPECT_TRUE(multiple(NET_IPV4));
    EXPECT_FALSE(multiple(NET_IPV6));
    // A demoted manual peer (never asked for by the message processor, but counted the same way)
    // leaves the count.
    EXPECT_TRUE(m_connman->DemoteToStaleOutbound(manual, 8));
    EXPECT_FALSE(multiple(NET_IPV4));
}

TEST_F(NetOutboundQualityTest, ExtraCountsLeaveOutStaleAndUnfinishedPeers)
{
    // Eight stale full-relay peers, then eight more that are not: no excess.
    for (int i = 0; i < 8; ++i) {
        CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        // Sets the flag directly, so no demotion runs and the permits and network counts stay as
        // they were.
        node.m_is_stale_outbound = true;
    }
    for (int i = 0; i < 8; ++i) Add(ConnectionType::OUTBOUND_FULL_RELAY);
    // Of 16 full-relay peers 8 are not stale, and 8 minus the target of 8 is 0.
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 0);
    EXPECT_EQ(m_connman->CountConnectedFullOutbound(), 8);

    // A ninth non-stale one is extra; one still in its handshake is not, nor is a marked one (which
    // CountConnectedFullOutbound still counts).
    Add(ConnectionType::OUTBOUND_FULL_RELAY);
    Add(ConnectionType::OUTBOUND_FULL_RELAY, "1.2.3.4", /*connected=*/false);
    Add(ConnectionType::OUTBOUND_FULL_RELAY).m_disconnect = true;
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 1);
    // Eight, the ninth and the marked one make 10; the stale ones and the one in its handshake are
    // left out.
    EXPECT_EQ(m_connman->CountConnectedFullOutbound(), 10);

    EXPECT_EQ(m_connman->GetExtraBlockRelayCount(), 0);
    for (int i = 0; i < 2; ++i) Add(ConnectionType::BLOCK_RELAY_ONLY).m_is_stale_outbound = true;
    for (int i = 0; i < 2; ++i) Add(ConnectionType::BLOCK_RELAY_ONLY);
    EXPECT_EQ(m_connman->GetExtraBlockRelayCount(), 0);
    Add(ConnectionType::BLOCK_RELAY_ONLY);
    Add(ConnectionType::BLOCK_RELAY_ONLY);
    // Four non-stale peers against a target of 2. The two stale ones would have made it 4.
    EXPECT_EQ(m_connman->GetExtraBlockRelayCount(), 2);
    EXPECT_EQ(m_connman->GetExtraFullOutboundCount(), 1);
    EXPECT_EQ(m_connman->CountConnectedFullOutbound(), 10);
}

TEST_F(NetOutboundQualityTest, FlagsAndTheirLines)
{
    EXPECT_FALSE(m_connman->GetTryNewOutboundPeer());
    LogCapture capture;
    m_connman->SetTryNewOutboundPeer(true);
    EXPECT_TRUE(m_connman->GetTryNewOutboundPeer());
    m_connman->SetTryNewOutboundPeer(false);
    EXPECT_FALSE(m_connman->GetTryNewOutboundPeer());
    m_connman->StartExtraBlockRelayPeers();
    // Two setter calls and one start call give three lines, so the getters log nothing.
    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_NE(capture.lines[0].find("setting try another outbound peer=true\n"), std::string::npos);
    EXPECT_NE(capture.lines[1].find("setting try another outbound peer=false\n"), std::string::npos);
    EXPECT_NE(capture.lines[2].find("enabling extra block-relay-only peers\n"), std::string::npos);
}

TEST_F(NetOutboundQualityTest, PeerConnectTimeoutBoundary)
{
    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    // Held in microseconds so that the checks can step one unit to either side of the deadline.
    const std::chrono::microseconds deadline{(node.m_connected + std::chrono::seconds{60})};
    EXPECT_FALSE(m_connman->PeerConnectTimeoutElapsed(node, deadline - std::chrono::microseconds{1}));
    // The comparison is strict: exactly 60 seconds after connecting is not yet a timeout.
    EXPECT_FALSE(m_connman->PeerConnectTimeoutElapsed(node, deadline));
    EXPECT_TRUE(m_connman->PeerConnectTimeoutElapsed(node, deadline + std::chrono::microseconds{1}));
}

} // namespace
