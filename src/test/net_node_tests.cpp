// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <crypto/hex_base.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <protocol.h>
#include <test/util/chainselect.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

/** Turns the "net" category on, and sets -logips, for the test's lifetime. */
struct NetNodeLogging {
    // The initializer list saves g_log_ips before the body overwrites it. The destructor puts that
    // value back but simply turns the NET category off, whatever its state was before.
    explicit NetNodeLogging(bool log_ips = false) : m_saved_log_ips{g_log_ips}
    {
        GetLogger().EnableCategory(VLog::NET);
        g_log_ips = log_ips;
    }
    ~NetNodeLogging()
    {
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
    }
    bool m_saved_log_ips;
};

CAddress NetNodeAddr(const std::string& ip, uint16_t port = 8333)
{
    return CAddress{LookupNumeric(ip, port), NODE_NETWORK};
}

std::unique_ptr<CNode> NetNodeMake(NodeId id, ConnectionType type, std::shared_ptr<Sock> sock = nullptr,
                                   CNodeOptions opts = {}, const std::string& name = "", bool inbound_onion = false)
{
    return std::make_unique<CNode>(id, std::move(sock), NetNodeAddr("1.2.3.4"), /*keyed_net_group=*/0,
                                   /*local_host_nonce=*/0, CService{}, name, type, inbound_onion,
                                   /*network_key=*/0, std::move(opts));
}

/** An inbound peer record on one end of a socket pair, its handshake done with a remote transport. */
struct NetNodeConnected {
    // node_side is a shared pointer held both here and by the node, so the test can read from the
    // same socket that the record owns.
    TestSocketPair socks{MakeTestSocketPair()};
    std::unique_ptr<CNode> node;
    V2Transport peer{/*nodeid=*/99, /*initiating=*/true};

    // Builds the record only. The handshake runs when a test calls TestCompleteHandshake, which
    // has to come before any message is fed; until then a test can look at the state of a fresh
    // connection.
    explicit NetNodeConnected(uint64_t flood_size = 5'000'000)
    {
        CNodeOptions opts;
        opts.recv_flood_size = flood_size;
        node = NetNodeMake(1, ConnectionType::INBOUND, socks.node_side, std::move(opts));
    }

    /** What one socket read gets after the peer wrote the bytes. */
    bool Feed(const std::vector<uint8_t>& bytes, bool& complete)
    {
        // The read takes as many bytes as were written, so the node gets them in a single
        // ReceiveMsgBytes call, with no socket loop involved. Where the caller cuts the bytes
        // therefore decides what one read holds.
        TestSendAll(*socks.peer_side, bytes);
        return node->ReceiveMsgBytes(TestRecvExactly(*socks.node_side, bytes.size()), complete);
    }
};

class NetNodeTest : public ::testing::Test
{
protected:
    // The transports' handshake works with keys, which need the ECC context. It is started once
    // for the suite, while the chain selection below is made anew for each test.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }
    const SelectedChain m_chain{ChainType::MAIN};
};

TEST_F(NetNodeTest, ConstructionDefaults)
{
    auto node{NetNodeMake(5, ConnectionType::OUTBOUND_FULL_RELAY)};
    // With an empty name the address text stands in for m_addr_name, but m_dest stays empty. A
    // given name, as in the second node, fills both.
    EXPECT_EQ(node->m_addr_name, "1.2.3.4:8333");
    EXPECT_EQ(node->m_dest, "");
    EXPECT_EQ(node->GetCommonVersion(), 209);
    // Starting from the largest value lets the first pong become the minimum without a special
    // case.
    EXPECT_EQ(node->m_min_ping_time.load(), std::chrono::microseconds::max());
    EXPECT_EQ(node->GetRefCount(), 0);

    auto named{NetNodeMake(6, ConnectionType::MANUAL, nullptr, {}, "seed.example:8333")};
    EXPECT_EQ(named->m_addr_name, "seed.example:8333");
    EXPECT_EQ(named->m_dest, "seed.example:8333");

    CNodeStats stats;
    node->CopyStats(stats);
    // The receive map holds an entry for each known type from the start, plus one for
    // MESSAGE_TYPE_OTHER. The send map starts out empty.
    EXPECT_EQ(stats.m_recv_bytes_per_msg_type.size(), KNOWN_MESSAGE_TYPES.size() + 1);
    for (const auto& [type, bytes] : stats.m_recv_bytes_per_msg_type) EXPECT_EQ(bytes, 0u) << type;
    EXPECT_TRUE(stats.m_recv_bytes_per_msg_type.contains(MESSAGE_TYPE_OTHER));
    EXPECT_TRUE(stats.m_send_bytes_per_msg_type.empty());
    EXPECT_FALSE(stats.m_inbound);
    EXPECT_EQ(stats.m_conn_type, ConnectionType::OUTBOUND_FULL_RELAY);
}

TEST_F(NetNodeTest, AddedConnectionLogLine)
{
    for (const bool log_ips : {false, true}) {
        NetNodeLogging logging{log_ips};
        // The line is written while the node is constructed, so both the logging settings and the
        // capture must be in place before NetNodeMake.
        LogCapture capture;
        auto node{NetNodeMake(12, ConnectionType::INBOUND)};
        EXPECT_EQ(capture.Contains("Added connection to 1.2.3.4:8333 peer=12"), log_ips);
        // With addresses on, the address stands between "connection" and "peer=", so exactly one
        // of the two texts can match in each round.
        EXPECT_EQ(capture.Contains("Added connection peer=12"), !log_ips);
    }
}

TEST_F(NetNodeTest, ReceivesMessagesFromARealSocket)
{
    NetNodeConnected conn;
    CNodeStats before;
    conn.node->CopyStats(before);
    EXPECT_EQ(before.m_session_id, "");
    EXPECT_EQ(before.m_transport_type, TransportProtocolType::DETECTING);
    EXPECT_EQ(before.m_addr_local, "");

    ASSERT_TRUE(TestCompleteHandshake(*conn.node, conn.peer, conn.socks));

    // The cipher of a v2 transport moves on with each packet, so the three messages must reach the
    // node in the order in which their bytes are made here.
    const std::vector<uint8_t> ping1{TestMessageBytes(conn.peer, "ping", {1, 2, 3, 4, 5, 6, 7, 8})};
    const std::vector<uint8_t> ping2{TestMessageBytes(conn.peer, "ping", {8, 7, 6, 5, 4, 3, 2, 1})};
    const std::vector<uint8_t> unknown{TestMessageBytes(conn.peer, "zzzunknown", {0xAA, 0xBB})};

    // Two messages and part of a third in one read.
    std::vector<uint8_t> read{ping1};
    read.insert(read.end(), ping2.begin(), ping2.end());
    // Ten bytes are less than the whole third message. The transport has to keep them until the
    // next read, and only the two pings can be polled before that.
    read.insert(read.end(), unknown.begin(), unknown.begin() + 10);
    bool complete{false};
    ASSERT_TRUE(conn.Feed(read, complete));
    EXPECT_TRUE(complete);
    // PollMessage hands out only what this call has moved to the process queue, so it comes after
    // each read and before the polls.
    conn.node->MarkReceivedMsgsForProcessing();

    auto first{conn.node->PollMessage()};
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.m_type, "ping");
    // The second member of the pair tells whether more messages are queued: true with the other
    // ping still waiting, false once that one is taken.
    EXPECT_TRUE(first->second);
    EXPECT_EQ(first->first.m_payload.size(), 8u);
    EXPECT_EQ(std::to_integer<uint8_t>(first->first.m_payload[0]), 1);
    auto second{conn.node->PollMessage()};
    ASSERT_TRUE(second);
    EXPECT_EQ(std::to_integer<uint8_t>(second->first.m_payload[0]), 8);
    EXPECT_FALSE(second->second);
    EXPECT_FALSE(conn.node->PollMessage());

    // The rest of the third completes it.
    ASSERT_TRUE(conn.Feed({unknown.begin() + 10, unknown.end()}, complete));
    EXPECT_TRUE(complete);
    conn.node->MarkReceivedMsgsForProcessing();
    auto third{conn.node->PollMessage()};
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->second);

    CNodeStats after;
    conn.node->CopyStats(after);
    EXPECT_EQ(after.m_recv_bytes_per_msg_type.size(), KNOWN_MESSAGE_TYPES.size() + 1);
    // Bytes of an unknown type are counted under MESSAGE_TYPE_OTHER, so a peer cannot make the map
    // grow by inventing type names.
    EXPECT_FALSE(after.m_recv_bytes_per_msg_type.contains("zzzunknown"));
    EXPECT_EQ(after.m_recv_bytes_per_msg_type.at("ping"), first->first.m_wire_size + second->first.m_wire_size);
    EXPECT_EQ(after.m_recv_bytes_per_msg_type.at(MESSAGE_TYPE_OTHER), third->first.m_wire_size);
    // Strictly greater, because the handshake's bytes count as received too, on top of the three
    // messages.
    EXPECT_GT(after.m_bytes_recv, ping1.size() + ping2.size() + unknown.size());
    EXPECT_GT(after.m_last_recv.count(), 0);
    EXPECT_EQ(after.m_transport_type, TransportProtocolType::V3);
    const auto peer_session{conn.peer.GetInfo().session_id};
    ASSERT_TRUE(peer_session);
    // Both ends derive the same session id, so the peer's copy gives the expected value: 32 bytes,
    // shown as 64 hex characters.
    EXPECT_EQ(after.m_session_id, HexStr(std::span<const uint8_t>{peer_session->begin(), peer_session->end()}));
    EXPECT_EQ(after.m_session_id.size(), 64u);
}

TEST_F(NetNodeTest, BrokenStreamFailsTheRead)
{
    NetNodeConnected conn;
    ASSERT_TRUE(TestCompleteHandshake(*conn.node, conn.peer, conn.socks));
    std::vector<uint8_t> msg{TestMessageBytes(conn.peer, "ping", {1, 2, 3, 4, 5, 6, 7, 8})};
    msg.back() ^= 1; // the authentication tag no longer matches
    // Starts as true so that the check below proves the failing read cleared it.
    bool complete{true};
    EXPECT_FALSE(conn.Feed(msg, complete));
    EXPECT_FALSE(complete);
}

TEST_F(NetNodeTest, ReceivePauseEndsAtTheFloodSize)
{
    // One message's memory usage, measured on a first connection.
    size_t usage;
    {
        NetNodeConnected probe;
        ASSERT_TRUE(TestCompleteHandshake(*probe.node, probe.peer, probe.socks));
        bool complete;
        ASSERT_TRUE(probe.Feed(TestMessageBytes(probe.peer, "ping", {1, 2, 3, 4, 5, 6, 7, 8}), complete));
        probe.node->MarkReceivedMsgsForProcessing();
        auto msg{probe.node->PollMessage()};
        ASSERT_TRUE(msg);
        // Measured rather than written as a number, since the usage depends on the library's
        // string and buffer capacities. Both connections use the same type and payload size, so
        // their messages cost the same.
        usage = msg->first.GetMemoryUsage();
    }

    NetNodeConnected conn{/*flood_size=*/usage};
    ASSERT_TRUE(TestCompleteHandshake(*conn.node, conn.peer, conn.socks));
    bool complete;
    ASSERT_TRUE(conn.Feed(TestMessageBytes(conn.peer, "ping", {1, 2, 3, 4, 5, 6, 7, 8}), complete));
    conn.node->MarkReceivedMsgsForProcessing();
    EXPECT_FALSE(conn.node->m_pause_recv); // equal to the flood size is not above it
    ASSERT_TRUE(conn.Feed(TestMessageBytes(conn.peer, "ping", {9, 2, 3, 4, 5, 6, 7, 8}), complete));
    conn.node->MarkReceivedMsgsForProcessing();
    EXPECT_TRUE(conn.node->m_pause_recv);
    // With a usage of U per message and a flood size of U, two queued messages make 2U and pause
    // reading. This poll brings the queue back to U, which is not above the limit, so the pause
    // ends with one message still queued.
    ASSERT_TRUE(conn.node->PollMessage());
    EXPECT_FALSE(conn.node->m_pause_recv);
    ASSERT_TRUE(conn.node->PollMessage());
    EXPECT_FALSE(conn.node->m_pause_recv);
}

TEST_F(NetNodeTest, LocalAddressIsSetOnce)
{
    auto node{NetNodeMake(3, ConnectionType::INBOUND)};
    node->SetAddrLocal(LookupNumeric("5.6.7.8", 1234));
    // Differs in both host and port, so a change to either part would show.
    node->SetAddrLocal(LookupNumeric("9.9.9.9", 4321));
    EXPECT_EQ(node->GetAddrLocal().ToStringWithPort(), "5.6.7.8:1234");
    CNodeStats stats;
    node->CopyStats(stats);
    EXPECT_EQ(stats.m_addr_local, "5.6.7.8:1234");
}

TEST_F(NetNodeTest, PongKeepsTheMinimum)
{
    auto node{NetNodeMake(3, ConnectionType::INBOUND)};
    using std::chrono::microseconds;
    // The rows run in order on one node and build on each other: 500 replaces the initial maximum,
    // 900 changes only the last time, and 200 lowers the minimum again.
    for (const auto& [ping, last, min] : std::vector<std::tuple<microseconds, microseconds, microseconds>>{
             {microseconds{500}, microseconds{500}, microseconds{500}},
             {microseconds{900}, microseconds{900}, microseconds{500}},
             {microseconds{200}, microseconds{200}, microseconds{200}}}) {
        node->PongReceived(ping);
        EXPECT_EQ(node->m_last_ping_time.load(), last);
        EXPECT_EQ(node->m_min_ping_time.load(), min);
    }
}

TEST_F(NetNodeTest, CloseSocketLogsOnceAndDropsTheI2PSession)
{
    NetNodeLogging logging{/*log_ips=*/true};
    TestSocketPair socks{MakeTestSocketPair()};
    auto node{NetNodeMake(4, ConnectionType::OUTBOUND_FULL_RELAY, socks.node_side)};
    CThreadInterrupt interrupt;
    // The session is given a pointer to interrupt, which is destroyed before node when the test
    // ends. Both sessions are dropped by CloseSocketDisconnect before that point.
    ConnmanTestAccess::SetI2PSession(*node, std::make_unique<i2p::sam::Session>(Proxy{LookupNumeric("127.0.0.1", 7656)}, &interrupt));
    // Gives up the test's own reference, leaving the node as the only holder. Otherwise closing
    // would not end the stream and the peer's Recv below would not return 0.
    socks.node_side.reset();

    LogCapture capture;
    node->CloseSocketDisconnect();
    EXPECT_TRUE(node->m_disconnect);
    EXPECT_FALSE(ConnmanTestAccess::HasI2PSession(*node));
    // The socket's last holder is gone: the peer sees the end of the stream.
    char byte;
    EXPECT_EQ(socks.peer_side->Recv(&byte, 1, 0), 0);

    // A second close finds no socket, yet it must still drop a session set in the meantime, and it
    // must not log the reset again.
    ConnmanTestAccess::SetI2PSession(*node, std::make_unique<i2p::sam::Session>(Proxy{LookupNumeric("127.0.0.1", 7656)}, &interrupt));
    node->CloseSocketDisconnect();
    EXPECT_FALSE(ConnmanTestAccess::HasI2PSession(*node));
    const std::string text{capture.Text()};
    size_t count{0};
    // The first search wants the text with the address, the later ones only the part up to the
    // peer number, so a repeated line is counted whether or not it carries an address.
    for (size_t pos = text.find("Resetting socket for peer=4 peeraddr=1.2.3.4:8333"); pos != std::string::npos;
         pos = text.find("Resetting socket for peer=4", pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u);
}

TEST_F(NetNodeTest, LogTexts)
{
    auto node{NetNodeMake(17, ConnectionType::INBOUND)};
    EXPECT_EQ(node->LogPeerAddr(false), "");
    // The leading space is part of the text, so it can be appended straight after the peer number,
    // as the last expectation shows.
    EXPECT_EQ(node->LogPeerAddr(true), " peeraddr=1.2.3.4:8333");
    EXPECT_EQ(node->DisconnectLogText(false), "disconnecting peer=17");
    EXPECT_EQ(node->DisconnectLogText(true), "disconnecting peer=17 peeraddr=1.2.3.4:8333");
}

TEST_F(NetNodeTest, ConnectionTypePredicates)
{
    struct Case {
        ConnectionType type;
        bool manual_or_full, outbound_or_block, expect_services, punish;
    };
    // MANUAL and BLOCK_RELAY_ONLY are opposites in the first two columns, and ADDR_FETCH is set
    // only in the last two.
    const Case cases[]{
        {ConnectionType::INBOUND, false, false, false, false},
        {ConnectionType::OUTBOUND_FULL_RELAY, true, true, true, true},
        {ConnectionType::MANUAL, true, false, false, false},
        {ConnectionType::FEELER, false, false, false, false},
        {ConnectionType::BLOCK_RELAY_ONLY, false, true, true, true},
        {ConnectionType::ADDR_FETCH, false, false, true, true},
    };
    for (const Case& c : cases) {
        auto node{NetNodeMake(1, c.type)};
        SCOPED_TRACE(ConnectionTypeAsString(c.type));
        EXPECT_EQ(node->IsManualOrFullOutboundConn(), c.manual_or_full);
        EXPECT_EQ(node->IsOutboundOrBlockRelayConn(), c.outbound_or_block);
        EXPECT_EQ(node->ExpectServicesFromConn(), c.expect_services);
        EXPECT_EQ(node->PunishInvalidBlocks(), c.punish);
        EXPECT_EQ(node->ConnectedThroughNetwork(), NET_IPV4);
        EXPECT_FALSE(node->IsConnectedThroughPrivacyNet());
    }
    // The address is still the IPv4 one; the onion flag alone makes the node report NET_ONION.
    auto onion{NetNodeMake(2, ConnectionType::INBOUND, nullptr, {}, "", /*inbound_onion=*/true)};
    EXPECT_EQ(onion->ConnectedThroughNetwork(), NET_ONION);
    EXPECT_TRUE(onion->IsConnectedThroughPrivacyNet());
}

TEST_F(NetNodeTest, BrokenInvariantsAbort)
{
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto bad{static_cast<ConnectionType>(6)};
    // The value 6 matches no connection type, so the predicate aborts. The pattern must appear in
    // the error output, and the function name there shows that the predicate failed, not the
    // construction.
    EXPECT_DEATH(NetNodeMake(1, bad)->IsManualOrFullOutboundConn(), "IsManualOrFullOutboundConn");
    EXPECT_DEATH(NetNodeMake(1, bad)->IsOutboundOrBlockRelayConn(), "IsOutboundOrBlockRelayConn");
    EXPECT_DEATH(NetNodeMake(1, bad)->ExpectServicesFromConn(), "ExpectServicesFromConn");
    EXPECT_DEATH(NetNodeMake(1, bad)->PunishInvalidBlocks(), "PunishInvalidBlocks");
    // Here the constructor itself aborts: the onion flag is allowed only for inbound connections,
    // and the pattern is the text of that condition.
    EXPECT_DEATH(NetNodeMake(1, ConnectionType::OUTBOUND_FULL_RELAY, nullptr, {}, "", /*inbound_onion=*/true),
                 "conn_type_in == ConnectionType::INBOUND");
}

} // namespace
