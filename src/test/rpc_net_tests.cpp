// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/interface_ui.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/warnings.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <streams.h>
#include <test/util/chainman.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/net.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/semaphore.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Mock time in seconds at which each fixture test starts. Expected times and ages below are
// offsets from it.
constexpr int64_t NETRPC_T0{1'900'000'000};

// Guards both records below, which the capture hook writes and the tests clear or read.
StdMutex g_netrpc_sent_mutex;
std::vector<std::pair<NodeId, std::string>> g_netrpc_sent;
// Bodies of the pings sent, kept so that a test can echo the latest one back as a pong.
std::vector<std::vector<unsigned char>> g_netrpc_ping_payloads;

// Installed by SetUp in place of CConnman::CaptureMessage. It sees only the address of a peer, so
// it relies on the port numbering used by Add to find the id.
void NetRpcCapture(const CAddress& addr, const std::string& type, std::span<const unsigned char> data, bool incoming)
{
    if (incoming) return;
    std::lock_guard<std::mutex> lock{g_netrpc_sent_mutex};
    // Add gives peer n the port 20000 + n, so port 20003 stands for id 3. Changing the numbering
    // there means changing it here.
    g_netrpc_sent.emplace_back(addr.GetPort() - 20000, type);
    if (type == "ping") g_netrpc_ping_payloads.emplace_back(data.begin(), data.end());
}

// Keys come back in insertion order, so comparing them with a vector checks the order of the reply
// as well as its contents.
std::vector<std::string> NetRpcKeys(const UniValue& obj)
{
    return obj.get_keys();
}

/** The error object a call raises (null when it raises none); other exceptions pass through. */
template <typename F>
UniValue NetRpcError(F&& f)
{
    // Only UniValue is caught. A standard exception, such as a usage error, goes on to the test,
    // which has to expect it with EXPECT_THROW.
    try {
        f();
    } catch (const UniValue& e) {
        return e;
    }
    return UniValue{};
}

/** A node context holding a real connection manager and peer manager (not started) whose peers the
 *  tests publish themselves. */
class RpcNetTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    // The chain is selected before the members below are constructed, and before SetUp reads
    // Params().
    const SelectedChain m_chain{ChainType::REGTEST};
    TestChainmanEnv m_env;
    std::unique_ptr<TestChainstateManager> m_chainman;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    // The peer manager receives this as a raw pointer, so it must live longer than the peer
    // manager. Being declared before m_node ensures that, as members are destroyed in reverse
    // order.
    std::unique_ptr<BanMan> m_banman;
    CSemaphore m_sem{100};
    node::NodeContext m_node;
    // Handed to ProcessMessage as its interrupt flag and left false throughout, so message
    // processing is not cut short.
    std::atomic<bool> m_interrupt{false};
    NodeId m_next_id{0};
    CConnman::CaptureMessageFn m_saved_capture{CConnman::CaptureMessage};
    std::string m_saved_user_agent{g_user_agent};
    ForcedSettings m_settings;

    void SetUp() override
    {
        // Comes before the objects below are built, so times they record start at NETRPC_T0; the
        // conntime check depends on it.
        SetMockTime(NETRPC_T0);
        CConnman::CaptureMessage = NetRpcCapture;
        {
            std::lock_guard<std::mutex> lock{g_netrpc_sent_mutex};
            g_netrpc_sent.clear();
            g_netrpc_ping_payloads.clear();
        }
        // Set before the chainstate manager is made. At 600 seconds a block, a day holds 144
        // blocks, which is what the upload-target test reserves room for.
        m_env.params.SetTargetSpacing(600);
        m_chainman = m_env.Make();
        WITH_LOCK(::cs_main, m_chainman->InitializeChainstate(nullptr));
        bilingual_str error;
        kernel::MemPoolOptions pool_opts;
        // Appears as the relayfee of 0.00001000 in getnetworkinfo: 1000 units out of 100000000.
        pool_opts.min_relay_feerate = CFeeRate{1000};
        m_node.mempool = std::make_unique<CTxMemPool>(pool_opts, error);
        m_banman = std::make_unique<BanMan>(m_env.dir / "banlist", nullptr, 86400);
        m_node.warnings = std::make_unique<node::Warnings>();
        // Runs last because the peer manager is created with references to the chainstate manager,
        // memory pool and warnings set up above.
        Make();
    }

    void TearDown() override
    {
        // The connection manager goes first, since it holds a pointer to the peer manager as its
        // message processor and reports closing peers to it.
        m_node.connman.reset();
        m_node.peerman.reset();
        CConnman::CaptureMessage = m_saved_capture;
        g_user_agent = m_saved_user_agent;
        // Zero returns the clock to real time for the tests that follow.
        SetMockTime(0);
    }

    /** A fresh connection manager and peer manager; `target` is the upload target in bytes. */
    void Make(uint64_t target = 0)
    {
        // Same order as in TearDown. Peers published earlier go away with the old manager, so call
        // this before Add.
        m_node.connman.reset();
        m_node.peerman.reset();
        m_node.connman = std::make_unique<CConnman>(0x51, 0x52, m_addrman, m_netgroup, Params());
        PeerManager::Options opts;
        opts.deterministic_rng = true;
        m_node.peerman = PeerManager::Create(*m_node.connman, m_addrman, m_banman.get(), *m_chainman,
                                             *m_node.mempool, *m_node.warnings, opts);
        CConnman::Options copts;
        copts.m_msgproc = m_node.peerman.get();
        copts.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
        copts.m_max_automatic_connections = 125;
        copts.m_peer_connect_timeout = 60;
        copts.m_capture_messages = true;
        // Zero means no upload target; getnettotals then reports that nothing is reached.
        copts.m_max_outbound_limit = target;
        copts.m_client_interface = &g_ui_notifier;
        // Initialised but not started, so no thread handles messages or closes peers. The tests
        // drive those steps with Receive, Send and Remove.
        m_node.connman->Init(copts);
    }

    /** A published peer; registered with the peer manager unless `registered` is false. */
    CNode& Add(ConnectionType type, NetPermissionFlags perms = NetPermissionFlags::None, bool registered = true)
    {
        const NodeId id{m_next_id++};
        // The port encodes the id, which NetRpcCapture turns back into a peer number.
        const CAddress addr{CService{LookupNumeric("1.2.3.4", 0), static_cast<uint16_t>(20000 + id)}, NODE_NETWORK};
        CNodeOptions opts;
        opts.permission_flags = perms;
        // The connection manager takes over this raw pointer. The local nonce differs from peer to
        // peer and from the 0x777 that Handshake sends, since a peer returning our own nonce would
        // look like a connection to ourselves.
        CNode* node{new CNode(id, nullptr, addr, 0, /*local_host_nonce=*/0xabc000 + id, CService{}, "1.2.3.4:" + std::to_string(20000 + id),
                              type, /*inbound_onion=*/false, 0, std::move(opts))};
        // Automatic outbound peers hold a connection slot; inbound and manual ones do not.
        if (type != ConnectionType::INBOUND && type != ConnectionType::MANUAL) {
            node->m_outbound_grant = CSemaphoreGrant{m_sem, /*try_only=*/true};
        }
        ConnmanTestAccess::AddNode(*m_node.connman, *node);
        // Creates the peer manager's state for the connection. Without it the connection is
        // counted, yet getpeerinfo has nothing to report and leaves it out.
        if (registered) m_node.peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
        return *node;
    }

    // Hands one message straight to the peer manager on the calling thread, with the mock time as
    // its arrival time. A test that needs another arrival time has to call ProcessMessage itself.
    void Receive(CNode& node, const std::string& type, DataStream payload = DataStream{})
    {
        LOCK(g_msg_processing_mutex);
        m_node.peerman->ProcessMessage(node, type, payload, GetTime<std::chrono::microseconds>(), m_interrupt);
    }

    // Runs one sending pass for the peer. Commands such as ping only ask for a message; it goes
    // out here.
    void Send(CNode& node)
    {
        LOCK(g_msg_processing_mutex);
        m_node.peerman->SendMessages(&node);
    }

    /** The peer's "version" (these services) and "verack", after ours for an outbound peer. */
    void Handshake(CNode& node, uint64_t services)
    {
        // On an outbound connection our side speaks first, so our version has to go out before the
        // peer's reply is handled.
        if (!node.IsInboundConn()) Send(node);
        DataStream s;
        // The fields follow the version message layout: protocol version, services and time, then
        // the two address entries, nonce, user agent, start height and relay flag. Tests later
        // expect 70016, "/Peer:1.0/" and height 5 from here.
        s << int32_t{70016} << services << GetTime() << uint64_t{0} << CNetAddr::V1(CService{});
        s << uint64_t{0} << CNetAddr::V1(CService{}) << uint64_t{0x777} << std::string{"/Peer:1.0/"} << int32_t{5} << uint8_t{1};
        Receive(node, "version", std::move(s));
        // A verack counts only after the version, so the two must not be swapped.
        Receive(node, "verack");
    }

    // Does by hand what the socket thread would do: one DisconnectNodes pass drops the marked
    // peer. The reference must not be used afterwards, as the peer may be gone.
    void Remove(CNode& node)
    {
        node.m_disconnect = true;
        m_node.connman->DisconnectNodes();
    }

    // Parameters default to an empty array, so commands without arguments need only their factory.
    // Errors are not caught here; wrap the call in NetRpcError to inspect them.
    UniValue Call(RPCHelpMan (*factory)(), UniValue params = UniValue{UniValue::VARR}, bool with_context = true)
    {
        JSONRPCRequest request;
        request.params = std::move(params);
        if (with_context) request.context = &m_node;
        return factory().HandleRequest(request);
    }
};

TEST(RpcNetHelpers, ServiceFlagsToJson)
{
    // Names come out in ascending bit order, and a bit without a name shows as its power of two,
    // so bit 5 gives "UNKNOWN[2^5]". Bit 63 needs the 1ULL constant, as a shift of a 32-bit value
    // could not reach it.
    const struct {
        uint64_t flags;
        std::string json;
    } cases[]{
        {0, "[]"},
        {(1U << 0) | (1U << 3), R"(["NETWORK","WITNESS"])"},
        {1U << 5, R"(["UNKNOWN[2^5]"])"},
        {(1ULL << 14) | (1ULL << 28) | (1ULL << 63), R"(["P2P_V3","BLAKE2B?","UNKNOWN[2^63]"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceFlagsToJson(c.flags).write(), c.json) << c.flags;
}

TEST(RpcNetHelpers, TypeHelpLists)
{
    // Fatal on mismatch, because the lines below index into the lists, up to element 5.
    ASSERT_EQ(CONNECTION_TYPE_HELP.size(), 6U);
    ASSERT_EQ(TRANSPORT_TYPE_HELP.size(), 3U);
    // A search from the end limited to position 0 is a "starts with" test: the result is 0 only
    // when the text begins this way.
    EXPECT_EQ(CONNECTION_TYPE_HELP[0].rfind("outbound-full-relay (", 0), 0U);
    EXPECT_EQ(CONNECTION_TYPE_HELP[5], "feeler (short-lived automatic connection for testing addresses)");
    // The help lines must not mention "v3", although getpeerinfo reports that word for an
    // encrypted connection.
    for (const std::string& line : TRANSPORT_TYPE_HELP) EXPECT_EQ(line.find("v3"), std::string::npos);
}

TEST(RpcNetTable, RegistersEachCommandOnceAndListsThemInHelp)
{
    // A fresh table holds just the commands registered here, so the list can be compared exactly.
    RPCCommandTable table;
    RegisterNetRPCCommands(table);
    const std::vector<std::string> names{table.listCommands()};
    const std::vector<std::string> network{"addnode", "clearbanned", "disconnectnode", "getaddednodeinfo",
                                           "getaddrmaninfo", "getconnectioncount", "getnettotals", "getnetworkinfo",
                                           "getnodeaddresses", "getpeerinfo", "listbanned", "ping", "setban",
                                           "setnetworkactive"};
    const std::vector<std::string> hidden{"addconnection", "addpeeraddress", "getrawaddrman", "sendmsgtopeer"};
    std::vector<std::string> all{network};
    all.insert(all.end(), hidden.begin(), hidden.end());
    // The table lists its commands in sorted order, so the merged expectation is sorted too.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(names, all);
    JSONRPCRequest request;
    const std::string general{table.help("", request)};
    EXPECT_EQ(general.rfind("== Network ==\n", 0), 0U) << general;
    // The leading newline ties the name to the start of a line, so a mention inside another
    // command's text does not count.
    for (const std::string& name : network) EXPECT_NE(general.find("\n" + name), std::string::npos) << name;
    for (const std::string& name : hidden) EXPECT_EQ(general.find("\n" + name), std::string::npos) << name;
    EXPECT_EQ(table.help("setnetworkactive", request).rfind("setnetworkactive state\n", 0), 0U);
    // Hidden commands are absent from the general list but still answer when asked for by name.
    EXPECT_EQ(table.help("addconnection", request).rfind("addconnection \"address\" \"connection_type\" v2transport\n", 0), 0U);
}

TEST_F(RpcNetTest, WithoutComponents)
{
    m_node.connman.reset();
    m_node.peerman.reset();
    for (auto factory : {&getconnectioncount, &ping, &getpeerinfo, &getnettotals}) {
        EXPECT_EQ(NetRpcError([&] { Call(factory); }).write(),
                  R"({"code":-31,"message":"Error: Peer-to-peer functionality missing or disabled"})");
    }
    // This command needs its boolean argument, without which it would fail on usage before looking
    // for the manager; so it stays outside the loop.
    UniValue args{UniValue::VARR};
    args.push_back(true);
    EXPECT_EQ(NetRpcError([&] { Call(&setnetworkactive, args); })["code"].getInt<int>(), -31);
    // getnetworkinfo joins this second loop only: it needs the node context but can do without the
    // managers, as NetworkInfoWithoutComponents shows.
    for (auto factory : {&getconnectioncount, &ping, &getpeerinfo, &getnettotals, &getnetworkinfo}) {
        EXPECT_EQ(NetRpcError([&] { Call(factory, UniValue{UniValue::VARR}, /*with_context=*/false); }).write(),
                  R"({"code":-32603,"message":"Node context not found"})");
    }
}

TEST_F(RpcNetTest, PeerInfoEmptyAndLeftPeers)
{
    EXPECT_EQ(Call(&getpeerinfo).write(), "[]");
    CNode& a{Add(ConnectionType::INBOUND)};
    // A connection the peer manager holds no state for, as after a peer left between the two snapshots.
    CNode& b{Add(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::None, /*registered=*/false)};
    // The count comes from the connection manager alone, so it includes the peer without state.
    EXPECT_EQ(Call(&getconnectioncount).getInt<int>(), 2);
    const UniValue peers{Call(&getpeerinfo)};
    // Registered only after the reply was taken, so that teardown finds state for this peer as for
    // the other.
    m_node.peerman->RegisterPeer(b, ServiceFlags(NODE_NETWORK));
    ASSERT_EQ(peers.size(), 1U);
    EXPECT_EQ(peers[0]["id"].getInt<int64_t>(), a.GetId());
}

TEST_F(RpcNetTest, PeerInfoKeysAndDefaults)
{
    Add(ConnectionType::INBOUND);
    const UniValue peer{Call(&getpeerinfo)[0]};
    // The exact key order of a new peer's entry. Ping times and cpu_load are missing because they
    // are added only when there is a value to show.
    const std::vector<std::string> keys{
        "id", "addr", "network", "services", "servicesnames", "relaytxes", "lastsend", "lastrecv", "last_transaction",
        "last_block", "last_block_announcement", "bytessent", "bytesrecv", "conntime", "timeoffset", "version",
        "subver", "inbound", "vep152_hb_to", "vep152_hb_from", "startingheight", "presynced_headers",
        "synced_headers", "synced_blocks", "inflight", "addr_relay_enabled", "addr_processed", "addr_rate_limited",
        "permissions", "forced_inbound", "minfeefilter", "bytessent_per_msg", "bytesrecv_per_msg", "connection_type",
        "transport_protocol_type", "session_id", "misbehavior_score"};
    EXPECT_EQ(NetRpcKeys(peer), keys);
    EXPECT_EQ(peer["addr"].get_str(), "1.2.3.4:20000");
    EXPECT_EQ(peer["network"].get_str(), "ipv4");
    // Sixteen hex digits, zero until the peer's version message arrives. The services passed to
    // RegisterPeer are ours and do not appear here.
    EXPECT_EQ(peer["services"].get_str(), "0000000000000000");
    EXPECT_EQ(peer["servicesnames"].write(), "[]");
    EXPECT_EQ(peer["conntime"].getInt<int64_t>(), NETRPC_T0);
    // In these three fields -1 means that no such header or block is known for the peer yet.
    EXPECT_EQ(peer["presynced_headers"].getInt<int>(), -1);
    EXPECT_EQ(peer["synced_headers"].getInt<int>(), -1);
    EXPECT_EQ(peer["synced_blocks"].getInt<int>(), -1);
    EXPECT_EQ(peer["inflight"].write(), "[]");
    EXPECT_EQ(peer["permissions"].write(), "[]");
    EXPECT_EQ(peer["minfeefilter"].write(), "0.00000000");
    // The connection keeps a zero count for every known message type: none may show.
    EXPECT_EQ(peer["bytesrecv_per_msg"].write(), "{}");
    EXPECT_EQ(peer["bytessent_per_msg"].write(), "{}");
    EXPECT_EQ(peer["connection_type"].get_str(), "inbound");
    // An inbound peer may speak either protocol, so its transport is undecided until its first
    // bytes arrive.
    EXPECT_EQ(peer["transport_protocol_type"].get_str(), "detecting");
    EXPECT_EQ(peer["session_id"].get_str(), "");
    EXPECT_EQ(peer["misbehavior_score"].getInt<int>(), 0);
}

TEST_F(RpcNetTest, PeerInfoAfterHandshake)
{
    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY, NetPermissionFlags::NoBan)};
    Handshake(node, NODE_NETWORK | NODE_WITNESS | (1ULL << 5));
    const UniValue peer{Call(&getpeerinfo)[0]};
    // Bits 0, 3 and 5 add up to 1 + 8 + 32 = 41, which is 0x29.
    EXPECT_EQ(peer["services"].get_str(), "0000000000000029");
    EXPECT_EQ(peer["servicesnames"].write(), R"(["NETWORK","WITNESS","UNKNOWN[2^5]"])");
    EXPECT_EQ(peer["version"].getInt<int>(), 70016);
    EXPECT_EQ(peer["subver"].get_str(), "/Peer:1.0/");
    EXPECT_EQ(peer["startingheight"].getInt<int>(), 5);
    EXPECT_EQ(peer["inbound"].get_bool(), false);
    EXPECT_EQ(peer["connection_type"].get_str(), "outbound-full-relay");
    // The noban permission carries the download permission with it, so one flag yields two names.
    EXPECT_EQ(peer["permissions"].write(), R"(["noban","download"])");
}

TEST_F(RpcNetTest, PeerInfoCpuLoad)
{
    CNode& node{Add(ConnectionType::INBOUND)};
    // Counted in microseconds. The load is this time divided by the time connected: one second of
    // work over one second gives 1 below, and 1.5 seconds over three gives 0.5.
    node.m_processing_cpu_time = 1'000'000;
    // Connected within the current second: no load yet.
    EXPECT_FALSE(Call(&getpeerinfo)[0].exists("cpu_load"));
    SetMockTime(NETRPC_T0 + 1);
    // Searching for the text with its comma pins the number as a bare 1, which a prefix match on
    // 10 or 1.5 would not.
    EXPECT_NE(Call(&getpeerinfo)[0].write().find(R"("cpu_load":1,)"), std::string::npos);
    // No processing time means no key, rather than a load of zero.
    node.m_processing_cpu_time = 0;
    EXPECT_FALSE(Call(&getpeerinfo)[0].exists("cpu_load"));
    node.m_processing_cpu_time = 1'500'000;
    SetMockTime(NETRPC_T0 + 3);
    EXPECT_EQ(Call(&getpeerinfo)[0]["cpu_load"].getValStr(), "0.5");
}

TEST_F(RpcNetTest, PingAndPingKeys)
{
    CNode& node{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
    // Pings belong to the phase after the handshake, so it has to be finished first.
    Handshake(node, NODE_NETWORK | NODE_WITNESS);
    UniValue peer{Call(&getpeerinfo)[0]};
    EXPECT_FALSE(peer.exists("pingtime"));
    EXPECT_FALSE(peer.exists("minping"));
    EXPECT_FALSE(peer.exists("pingwait"));

    EXPECT_TRUE(Call(&ping).isNull());
    // The command above only queued the request. This pass sends the ping at NETRPC_T0, the start
    // of both waits measured below.
    Send(node);
    std::vector<unsigned char> nonce;
    {
        std::lock_guard<std::mutex> lock{g_netrpc_sent_mutex};
        ASSERT_FALSE(g_netrpc_ping_payloads.empty());
        // The whole payload is the nonce. The pong must return the same bytes to be accepted as
        // the answer.
        nonce = g_netrpc_ping_payloads.back();
    }
    // Two seconds after sending and still unanswered, so pingwait is 2.
    SetMockTime(NETRPC_T0 + 2);
    peer = Call(&getpeerinfo)[0];
    EXPECT_EQ(peer["pingwait"].getValStr(), "2");
    EXPECT_FALSE(peer.exists("pingtime"));

    // The pong arrives 250 ms after the ping went out.
    LOCK(g_msg_processing_mutex);
    DataStream pong{std::span<const unsigned char>{nonce}};
    // Called directly instead of through Receive, which would stamp the message with the mock
    // time, now two seconds on. With the given arrival time the round trip is 0.25 seconds. The
    // lock taken above meets the same need as the one inside Receive.
    m_node.peerman->ProcessMessage(node, "pong", pong,
                                   std::chrono::microseconds{NETRPC_T0 * 1'000'000LL + 250'000}, m_interrupt);
    peer = Call(&getpeerinfo)[0];
    EXPECT_EQ(peer["pingtime"].getValStr(), "0.25");
    EXPECT_EQ(peer["minping"].getValStr(), "0.25");
    EXPECT_FALSE(peer.exists("pingwait"));
}

TEST_F(RpcNetTest, ConnectionCountAndNetworkActive)
{
    EXPECT_EQ(Call(&getconnectioncount).write(), "0");
    Add(ConnectionType::INBOUND);
    Add(ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(Call(&getconnectioncount).getInt<int>(), 2);

    std::vector<bool> notified;
    // The handler refers to the local vector, so it has to be disconnected before the test ends.
    auto connection{g_ui_notifier.NetworkActiveChanged_connect([&](bool active) { notified.push_back(active); })};
    UniValue off{UniValue::VARR};
    off.push_back(false);
    EXPECT_EQ(Call(&setnetworkactive, off).write(), "false");
    // Repeating the current state still returns it but sends no second notification, hence the
    // single false recorded.
    EXPECT_EQ(Call(&setnetworkactive, off).write(), "false");
    EXPECT_EQ(notified, std::vector<bool>{false});
    // The peers stay until the socket thread closes them.
    EXPECT_EQ(Call(&getconnectioncount).getInt<int>(), 2);
    // One pass of the socket thread with the network off closes every peer.
    m_node.connman->DisconnectNodes();
    EXPECT_EQ(Call(&getconnectioncount).getInt<int>(), 0);
    UniValue on{UniValue::VARR};
    on.push_back(true);
    EXPECT_EQ(Call(&setnetworkactive, on).write(), "true");
    EXPECT_EQ(notified, (std::vector<bool>{false, true}));
    connection.disconnect();

    UniValue text{UniValue::VARR};
    text.push_back("true");
    // The string "true" is not accepted as a boolean and gives the type error.
    EXPECT_EQ(NetRpcError([&] { Call(&setnetworkactive, text); })["code"].getInt<int>(), -3);
    // A missing argument raises the usage text as a standard exception, which NetRpcError would
    // let through.
    EXPECT_THROW(Call(&setnetworkactive), std::runtime_error);
}

TEST_F(RpcNetTest, NetworkInfoKeysAndValues)
{
    // The agent is a global that TearDown restores. The version number and text agree: 29 * 10000
    // + 6 * 100 + 1 = 290601.
    g_user_agent = FormatUserAgent("Tovin", CLIENT_VERSION, {});
    Add(ConnectionType::INBOUND);
    Add(ConnectionType::INBOUND);
    // Manual peers count as outgoing, so the totals are three peers, two in and one out.
    Add(ConnectionType::MANUAL);
    const UniValue info{Call(&getnetworkinfo)};
    const std::vector<std::string> keys{"version", "subversion", "protocolversion", "localservices",
                                        "localservicesnames", "localrelay", "timeoffset", "networkactive",
                                        "connections", "connections_in", "connections_out", "networks",
                                        "relayfee", "incrementalfee", "localaddresses", "warnings"};
    EXPECT_EQ(NetRpcKeys(info), keys);
    EXPECT_EQ(info["version"].getInt<int>(), 290601);
    EXPECT_EQ(info["subversion"].get_str(), "/Tovin:29.6.1/");
    EXPECT_EQ(info["protocolversion"].getInt<int>(), 70016);
    // P2P_V2 configured: reported as P2P_V3.
    EXPECT_EQ(info["localservices"].get_str(), "0000000000004009");
    // The flags above read 0x4009 = 0x4000 + 8 + 1, that is bits 14, 3 and 0, and are listed here
    // from the lowest bit up.
    EXPECT_EQ(info["localservicesnames"].write(), R"(["NETWORK","WITNESS","P2P_V3"])");
    EXPECT_EQ(info["localrelay"].get_bool(), true);
    EXPECT_EQ(info["timeoffset"].getInt<int>(), 0);
    EXPECT_EQ(info["connections"].getInt<int>(), 3);
    EXPECT_EQ(info["connections_in"].getInt<int>(), 2);
    EXPECT_EQ(info["connections_out"].getInt<int>(), 1);
    EXPECT_EQ(info["networkactive"].get_bool(), true);
    EXPECT_EQ(info["relayfee"].write(), "0.00001000");
    EXPECT_EQ(info["incrementalfee"].write(), "0.00001000");
    EXPECT_EQ(info["localaddresses"].write(), "[]");
    EXPECT_EQ(info["warnings"].write(), "[]");
}

TEST_F(RpcNetTest, NetworkInfoNetworksAndProxies)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        const auto names = [](const UniValue& networks) {
            std::vector<std::string> out;
            for (size_t i = 0; i < networks.size(); ++i) out.push_back(networks[i]["name"].get_str());
            return out;
        };
        UniValue networks{Call(&getnetworkinfo)["networks"]};
        // The order is fixed, and the checks below rely on it: index 1 is ipv6, 2 is onion and 3
        // is i2p.
        EXPECT_EQ(names(networks), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
        EXPECT_EQ(networks[0].write(),
                  R"({"name":"ipv4","limited":false,"reachable":true,"proxy":"","proxy_randomize_credentials":false})");

        // -onlynet=ipv6
        const std::unordered_set<Network> saved{g_reachable_networks.All()};
        // Leaves ipv6 as the sole reachable network, the state that the option named above would
        // produce.
        g_reachable_networks.RemoveAll();
        g_reachable_networks.Add(NET_IPV6);
        ASSERT_TRUE(SetProxy(NET_IPV6, Proxy{LookupNumeric("::1", 9050), /*randomize_credentials_in=*/true}));
        // A proxy may also be a Unix socket path, which is reported as it was given.
        ASSERT_TRUE(SetProxy(NET_ONION, Proxy{std::string{"unix:/run/tor/socks"}}));
        networks = Call(&getnetworkinfo)["networks"];
        // The reachable set is put back before the checks, since the reply has already been taken.
        for (auto net : saved) g_reachable_networks.Add(net);
        for (size_t i = 0; i < networks.size(); ++i) {
            EXPECT_EQ(networks[i]["reachable"].get_bool(), i == 1) << i;
            // "limited" is the opposite of "reachable", so it is false for ipv6 alone.
            EXPECT_EQ(networks[i]["limited"].get_bool(), i != 1) << i;
        }
        EXPECT_EQ(networks[1]["proxy"].get_str(), "[::1]:9050");
        EXPECT_EQ(networks[1]["proxy_randomize_credentials"].get_bool(), true);
        EXPECT_EQ(networks[2]["proxy"].get_str(), "unix:/run/tor/socks");
        EXPECT_EQ(networks[2]["proxy_randomize_credentials"].get_bool(), false);
        EXPECT_EQ(networks[3]["proxy"].get_str(), "");
    });
}

TEST_F(RpcNetTest, NetworkInfoLocalAddresses)
{
    {
        LOCK(g_local_addresses_mutex);
        // The lookup is given port 0; the port in the reply comes from m_port.
        g_local_addresses[LookupNumeric("2001:db8::1", 0)] = LocalAddressInfo{.m_score = 4, .m_port = 18444};
        g_local_addresses[LookupNumeric("8.8.8.8", 0)] = LocalAddressInfo{.m_score = -2, .m_port = 8333};
    }
    // Called between the two locked blocks, because the command reads the same map and needs its
    // mutex.
    const UniValue addresses{Call(&getnetworkinfo)["localaddresses"]};
    {
        LOCK(g_local_addresses_mutex);
        // The map is global, so it is emptied before the comparison; a failure then leaves nothing
        // for later tests.
        g_local_addresses.clear();
    }
    // The map orders IPv4 before IPv6, the reverse of the insertion order above, and a negative
    // score is shown as it is.
    EXPECT_EQ(addresses.write(), R"([{"address":"8.8.8.8","port":8333,"score":-2},)"
                                 R"({"address":"2001:db8::1","port":18444,"score":4}])");
}

TEST_F(RpcNetTest, NetworkInfoWarnings)
{
    EXPECT_EQ(Call(&getnetworkinfo)["warnings"].write(), "[]");
    // The deprecated form returns one string instead of an array, so having no warnings reads as
    // an empty string.
    m_settings.ForceList("-deprecatedrpc", {"warnings"});
    EXPECT_EQ(Call(&getnetworkinfo)["warnings"].write(), R"("")");
    m_node.warnings->SetWarning(kernel::WarningKind::LargeWorkInvalidChain, Untranslated("first"));
    m_node.warnings->SetWarning(node::WarningKind::TipStalled, Untranslated("second"));
    // Several warnings are joined by a newline, which appears in the written JSON as a backslash
    // and an n.
    EXPECT_EQ(Call(&getnetworkinfo)["warnings"].write(), R"("first\nsecond")");
    m_settings.Clear();
    // The same two warnings in the current form: clearing the setting changes the format, not the
    // stored warnings.
    EXPECT_EQ(Call(&getnetworkinfo)["warnings"].write(), R"(["first","second"])");

    m_node.warnings.reset();
    try {
        Call(&getnetworkinfo);
        ADD_FAILURE() << "no error";
    } catch (const NonFatalCheckError& e) {
        // The expected text contains a source path, line number 785 and function name, so code
        // added or removed above that check in rpc/net requires a new number here.
        EXPECT_EQ(std::string{e.what()}, FormatInternalBugMessage("node.warnings", "./rpc/net", 785, "operator()"));
    }
    m_node.warnings = std::make_unique<node::Warnings>();
}

TEST_F(RpcNetTest, NetworkInfoWithoutComponents)
{
    m_node.connman.reset();
    m_node.peerman.reset();
    m_node.mempool.reset();
    // The six keys that need no component. Services, relay state, connection counts and fees drop
    // out of the reply instead of causing an error.
    EXPECT_EQ(NetRpcKeys(Call(&getnetworkinfo)),
              (std::vector<std::string>{"version", "subversion", "protocolversion", "networks", "localaddresses", "warnings"}));
}

TEST_F(RpcNetTest, NetTotalsWithoutTarget)
{
    const UniValue totals{Call(&getnettotals)};
    EXPECT_EQ(NetRpcKeys(totals), (std::vector<std::string>{"totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"}));
    EXPECT_EQ(totals["totalbytesrecv"].getInt<int64_t>(), 0);
    EXPECT_EQ(totals["totalbytessent"].getInt<int64_t>(), 0);
    // With a target of zero, historical blocks are served and both remaining amounts read zero,
    // which here means "no limit" and not "used up".
    EXPECT_EQ(totals["uploadtarget"].write(),
              R"({"timeframe":86400,"target":0,"target_reached":false,"serve_historical_blocks":true,)"
              R"("bytes_left_in_cycle":0,"time_left_in_cycle":0})");
    // The counters are fed directly, as these peers have no sockets to carry traffic.
    m_node.connman->RecordBytesSent(700);
    m_node.connman->RecordBytesRecv(300);
    const UniValue after{Call(&getnettotals)};
    EXPECT_EQ(after["totalbytessent"].getInt<int64_t>(), 700);
    EXPECT_EQ(after["totalbytesrecv"].getInt<int64_t>(), 300);
}

TEST_F(RpcNetTest, NetTotalsWithTarget)
{
    // Plenty of room: nothing sent yet.
    Make(100'000'000'000);
    // The window reads as a full 86400 seconds as long as nothing has been sent.
    EXPECT_EQ(Call(&getnettotals)["uploadtarget"].write(),
              R"({"timeframe":86400,"target":100000000000,"target_reached":false,"serve_historical_blocks":true,)"
              R"("bytes_left_in_cycle":100000000000,"time_left_in_cycle":86400})");

    // A one-byte target is reached by any traffic.
    Make(1);
    m_node.connman->RecordBytesSent(10);
    UniValue target{Call(&getnettotals)["uploadtarget"]};
    EXPECT_TRUE(target["target_reached"].get_bool());
    EXPECT_FALSE(target["serve_historical_blocks"].get_bool());
    // Ten bytes sent against a target of one: the remainder stops at zero and does not go
    // negative.
    EXPECT_EQ(target["bytes_left_in_cycle"].getInt<int64_t>(), 0);

    // The reserve for the blocks still due in the window exceeds the target.
    Make(1'000'000);
    // Nothing has been sent, so the target is not reached and all of it is left. Old blocks are
    // refused all the same, because 86400 / 600 = 144 new blocks may still need the room.
    target = Call(&getnettotals)["uploadtarget"];
    EXPECT_FALSE(target["target_reached"].get_bool());
    EXPECT_FALSE(target["serve_historical_blocks"].get_bool());
    EXPECT_EQ(target["bytes_left_in_cycle"].getInt<int64_t>(), 1'000'000);
}

TEST_F(RpcNetTest, NetTotalsUnderMockTime)
{
    Make(100'000'000'000);
    // The first bytes sent open the cycle at NETRPC_T0. One hundred seconds later, 86400 - 100 =
    // 86300 are left.
    m_node.connman->RecordBytesSent(5);
    SetMockTime(NETRPC_T0 + 100);
    // timemillis follows the real clock even under mock time. Reading that clock before and after
    // the call gives bounds that hold however long the call takes.
    const int64_t real_before{std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count()};
    const UniValue totals{Call(&getnettotals)};
    const int64_t real_after{std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count()};
    EXPECT_GE(totals["timemillis"].getInt<int64_t>(), real_before);
    EXPECT_LE(totals["timemillis"].getInt<int64_t>(), real_after);
    EXPECT_EQ(totals["uploadtarget"]["time_left_in_cycle"].getInt<int64_t>(), 86300);
    EXPECT_EQ(totals["uploadtarget"]["bytes_left_in_cycle"].getInt<int64_t>(), 100'000'000'000 - 5);
}

/** Help texts compared with the fixtures in src/test/data. */
std::string NetRpcReadGolden(const std::string& name)
{
    // A file that cannot be opened reads as an empty string, so a missing fixture shows up as a
    // failed comparison.
    std::ifstream file{std::string{TW_TEST_DATA_DIR} + "/" + name};
    return std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

TEST(RpcNetHelp, GoldenTexts)
{
    EXPECT_EQ(getpeerinfo().ToString(), NetRpcReadGolden("rpc_net_getpeerinfo_help.txt"));
    EXPECT_EQ(getnetworkinfo().ToString(), NetRpcReadGolden("rpc_net_getnetworkinfo_help.txt"));
    ForcedSettings settings;
    // The setting also changes the documented result of getnetworkinfo, which is why a separate
    // fixture exists. The forced value applies from here on, so the plain text is compared first.
    settings.ForceList("-deprecatedrpc", {"warnings"});
    EXPECT_EQ(getnetworkinfo().ToString(), NetRpcReadGolden("rpc_net_getnetworkinfo_deprecated_help.txt"));
}

// Eight threads query while the main thread adds, handshakes and removes peers. A reply may show
// whatever peers exist at that instant, so only its shape is checked.
TEST_F(RpcNetTest, ConcurrentCallersWhilePeersComeAndGo)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        // The index is copied, since the loop goes on changing it. The atomics are shared by
        // reference and outlive the threads.
        clients.emplace_back([&, i] {
            while (!stop.load()) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted as a failure instead.
                try {
                    const UniValue result{Call(i % 2 == 0 ? &getpeerinfo : &getnetworkinfo)};
                    if (i % 2 == 0 && !result.isArray()) ++failures;
                    if (i % 2 == 1 && !result.exists("connections")) ++failures;
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        // Both references are dead after the Remove calls, so each round starts with new peers.
        CNode& a{Add(ConnectionType::INBOUND)};
        CNode& b{Add(ConnectionType::OUTBOUND_FULL_RELAY)};
        Handshake(b, NODE_NETWORK | NODE_WITNESS);
        Remove(a);
        Remove(b);
    }
    stop = true;
    // The threads are joined before the failure count is read and before the fixture takes its
    // managers down.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Call(&getpeerinfo).write(), "[]");
}

TEST_F(RpcNetTest, PeerInfoEncryptedSessionAndUnknownMessages)
{
    TestSocketPair socks{MakeTestSocketPair()};
    const NodeId id{m_next_id++};
    // Built by hand because Add creates peers without a socket, and the key exchange needs one to
    // carry the replies of the node's side.
    CNode* node{new CNode(id, socks.node_side, CAddress{CService{LookupNumeric("1.2.3.4", 0), 20000}, NODE_NETWORK}, 0, 0,
                          CService{}, "1.2.3.4:20000", ConnectionType::INBOUND, /*inbound_onion=*/false, 0)};
    ConnmanTestAccess::AddNode(*m_node.connman, *node);
    m_node.peerman->RegisterPeer(*node, ServiceFlags(NODE_NETWORK | NODE_WITNESS));
    // Plays the remote end. It initiates because the node was created as an inbound connection and
    // therefore responds.
    V2Transport peer{99, /*initiating=*/true};
    ASSERT_TRUE(TestCompleteHandshake(*node, peer, socks));
    bool complete{false};
    // Encrypted by the remote transport, so the handshake must be complete before this message can
    // be made or read.
    const std::vector<uint8_t> unknown{TestMessageBytes(peer, "nosuchtype", {1, 2, 3})};
    ASSERT_TRUE(node->ReceiveMsgBytes(unknown, complete));
    EXPECT_TRUE(complete);

    const UniValue info{Call(&getpeerinfo)[0]};
    EXPECT_EQ(info["transport_protocol_type"].get_str(), "v3");
    // Both ends derive the same session id, so the remote end's value is an independent check on
    // what the node reports.
    const std::optional<uint256> session{peer.GetInfo().session_id};
    ASSERT_TRUE(session.has_value());
    // Written in memory byte order: 32 bytes give 64 digits. The usual hex form of a uint256 is
    // reversed and would not match.
    EXPECT_EQ(info["session_id"].get_str(), HexStr(std::span<const uint8_t>{session->begin(), session->end()}));
    EXPECT_EQ(info["session_id"].get_str().size(), 64U);
    const UniValue& recv{info["bytesrecv_per_msg"]};
    // A type outside the known list is counted under "*other*", so a peer cannot add keys of its
    // own choosing to the reply.
    EXPECT_EQ(recv.get_keys(), std::vector<std::string>{"*other*"});
    EXPECT_GT(recv["*other*"].getInt<int64_t>(), 0);
    EXPECT_FALSE(recv.exists("nosuchtype"));
}

} // namespace
