// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <rpc/net.h>

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/semaphore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The added-node, disconnection, test-connection and hand-made-message commands over an in-process
// connection manager: published peer records where only the lists matter, real loopback
// connections where an attempt must reach a listener.

namespace {

using NetConnClock = std::chrono::steady_clock;

// Guards g_netconn_sent. The capture hook takes it while a command runs, so a test must not hold
// it across a call that may send: the hook would then wait for its own thread.
StdMutex g_netconn_sent_mutex;
// Type and payload of the outgoing messages, in the order captured. SetUp empties it, so a test's
// count starts at zero.
std::vector<std::pair<std::string, std::vector<unsigned char>>> g_netconn_sent;

// Stands in for CConnman::CaptureMessage between SetUp and TearDown. It is a free function without
// access to the fixture, which is why its records live at namespace scope.
void NetConnCapture(const CAddress&, const std::string& type, std::span<const unsigned char> data, bool incoming)
{
    if (incoming) return;
    std::lock_guard<std::mutex> lock{g_netconn_sent_mutex};
    // A span does not own its bytes, so they are copied here to stay readable after the sender's
    // buffer is gone.
    g_netconn_sent.emplace_back(type, std::vector<unsigned char>(data.begin(), data.end()));
}

/** What a call raised: the error object, {"text": ...} for any other exception, null for none. */
template <typename F>
UniValue NetConnOutcome(F&& f)
{
    // Commands raise JSON-RPC errors by throwing a UniValue and usage errors by throwing a
    // standard exception. Both become values here, so a table row can compare either one as text.
    try {
        f();
    } catch (const UniValue& e) {
        return e;
    } catch (const std::exception& e) {
        // The "text" key keeps an ordinary exception apart from an error object, which carries
        // "code" and "message".
        UniValue text{UniValue::VOBJ};
        text.pushKV("text", e.what());
        return text;
    }
    // A default UniValue is null; callers use isNull() to tell that nothing was thrown.
    return UniValue{};
}

// Turns the JSON text of a table row into request parameters. Text that does not parse throws;
// when this runs inside NetConnOutcome, the mistake surfaces as a {"text": "bad test params ..."}
// mismatch on that row.
UniValue NetConnParams(const std::string& json)
{
    UniValue params;
    if (!params.read(json)) throw std::runtime_error("bad test params " + json);
    return params;
}

// Expected errors are compared as whole JSON text, so a row checks the code and the exact message
// at once.
std::string NetConnError(int code, const std::string& message)
{
    return MakeJsonRpcError(code, message).write();
}

// Each test builds its manager with MakeIdle or MakeStarted, then issues commands through Call or
// Outcome. The members are constructed in declaration order, and m_node comes after the address
// manager and net groups that its connection manager refers to, so keep that order when adding
// members.
class RpcNetConnTest : public ::testing::Test
{
protected:
    // Elliptic-curve support is started once for the suite and must be paired with the stop below,
    // since other suites in the same binary start it for themselves.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_rpc_net_conn"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    // Built from m_netgroup, so it has to be declared after it.
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    CScheduler m_scheduler;
    // Source of the slot grants that Publish gives to automatic outbound peers; 100 is far more
    // than these tests take.
    CSemaphore m_slots{100};
    node::NodeContext m_node;
    // Ids run 0, 1, 2 in the order of Publish calls. Tests write these numbers directly into
    // nodeid and peer_id parameters, so adding or reordering a Publish call changes what those
    // parameters select.
    NodeId m_next_id{0};
    // Set by MakeStarted and read by TearDown, which has threads to stop only in that case.
    bool m_started{false};
    // The member initialisers run before SetUp, so this and the hook below hold the values from
    // before the fixture changes them.
    const bool m_saved_listen{g_listen};
    CConnman::CaptureMessageFn m_saved_capture{CConnman::CaptureMessage};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        // The data directory path may still be cached from an earlier test. Clearing the cache
        // after forcing -datadir makes the next line create the directory under this test's own
        // folder.
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        // No listening socket is wanted for the manager; tests that need a listener open their
        // own.
        g_listen = false;
        CConnman::CaptureMessage = NetConnCapture;
        std::lock_guard<std::mutex> lock{g_netconn_sent_mutex};
        g_netconn_sent.clear();
    }

    // Undoes SetUp in an order that lets the manager go while its settings and hook are still in
    // place. It copes with a test that has already dropped the manager.
    void TearDown() override
    {
        if (m_node.connman && m_started) {
            // Interrupt tells the threads to finish and Stop then waits for them, so the order
            // matters.
            m_node.connman->Interrupt();
            m_node.connman->Stop();
        }
        m_node.connman.reset();
        CConnman::CaptureMessage = m_saved_capture;
        g_listen = m_saved_listen;
        m_settings.Clear();
        // Without this second reset the next user of the path could be given the temporary folder,
        // which disappears together with m_dir.
        g_args_manager.ResetPathCache();
    }

    // The list is taken by value and moved into the options, so callers can hand over a temporary.
    CConnman::Options Opts(std::vector<std::string> added = {})
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        opts.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2);
        // Keeps the manager from dialling addresses out of the address manager, which would upset
        // the exact peer counts the tests check.
        opts.m_use_addrman_outgoing = false;
        opts.m_capture_messages = true;
        opts.m_added_nodes = std::move(added);
        return opts;
    }

    /** A manager that is initialised but runs no threads: the lists and flags are all that act. */
    CConnman& MakeIdle(std::vector<std::string> added = {})
    {
        // Assigning here destroys any manager made earlier in the same test, along with the peers
        // it held.
        m_node.connman = std::make_unique<CConnman>(0x61, 0x62, m_addrman, m_netgroup, Params());
        // Init without Start: the options take effect, yet no thread runs that could close a
        // marked peer behind the test's back.
        m_node.connman->Init(Opts(std::move(added)));
        return *m_node.connman;
    }

    /** A started manager, for commands that open connections. */
    CConnman& MakeStarted()
    {
        m_node.connman = std::make_unique<CConnman>(0x61, 0x62, m_addrman, m_netgroup, Params());
        m_started = m_node.connman->Start(m_scheduler, Opts());
        // This function returns a reference, so the ASSERT macros, which return void, cannot be
        // used here.
        EXPECT_TRUE(m_started);
        return *m_node.connman;
    }

    /** A published peer record without a socket (idle managers only). */
    CNode& Publish(const std::string& ip, uint16_t port, ConnectionType type, const std::string& name = "")
    {
        // LookupNumeric accepts literal addresses without a DNS query. A host name can be given to
        // the peer separately through name.
        const CAddress addr{LookupNumeric(ip, port), NODE_NETWORK};
        CNode* node{new CNode(m_next_id++, nullptr, addr, 0, 0, CService{}, name.empty() ? addr.ToStringWithPort() : name,
                              type, /*inbound_onion=*/false, 0)};
        // Automatic outbound peers carry a slot grant, while inbound and manual ones do not. With
        // try_only the grant cannot block the test if the slots run out.
        if (type != ConnectionType::INBOUND && type != ConnectionType::MANUAL) {
            node->m_outbound_grant = CSemaphoreGrant{m_slots, /*try_only=*/true};
        }
        ConnmanTestAccess::AddNode(*m_node.connman, *node);
        return *node;
    }

    // Builds the command afresh from its factory and runs it on the calling thread. Leaving
    // request.context unset is how the tests reach "Node context not found" and so prove which
    // checks come before it.
    UniValue Call(RPCHelpMan (*factory)(), const std::string& params, bool with_context = true)
    {
        JSONRPCRequest request;
        request.params = NetConnParams(params);
        if (with_context) request.context = &m_node;
        return factory().HandleRequest(request);
    }

    /** The outcome of a call as JSON text: "null" for a null result, the error object, or {"text": ...}. */
    std::string Outcome(RPCHelpMan (*factory)(), const std::string& params, bool with_context = true)
    {
        // Stays null when the call throws, so the error is written instead. A successful addnode
        // gives "null", and an empty getaddednodeinfo gives "[]".
        UniValue result;
        const UniValue error{NetConnOutcome([&] { result = Call(factory, params, with_context); })};
        return error.isNull() ? result.write() : error.write();
    }

    // Keeps the manager's own order, so comparing against a vector also checks that entries stay
    // in the order they were added.
    std::vector<std::string> Listed()
    {
        std::vector<std::string> texts;
        for (const AddedNodeSpec& entry : ConnmanTestAccess::AddedNodes(*m_node.connman)) texts.push_back(entry.m_added_node);
        return texts;
    }

    // Returns a snapshot of raw pointers; they stay valid only as long as the manager keeps the
    // peers.
    std::vector<CNode*> Nodes() { return ConnmanTestAccess::Nodes(*m_node.connman); }

    /** Waits (bounded) until the manager holds n peers. */
    bool WaitForPeers(size_t n)
    {
        // A steady clock is not moved by wall-clock changes, so the bound really is about ten
        // seconds.
        const auto deadline{NetConnClock::now() + std::chrono::seconds{10}};
        while (Nodes().size() != n && NetConnClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds{5});
        // Counts once more after the loop, so a peer that arrives right at the deadline still
        // counts.
        return Nodes().size() == n;
    }
};

// The conversion wants the exact lower-case word. A leading blank is refused here even though
// addconnection accepts " feeler\t", which shows that the trimming belongs to that command and not
// to the conversion.
TEST_F(RpcNetConnTest, ConnectionTypeFromString)
{
    const struct {
        std::string text;
        std::optional<ConnectionType> type;
    } cases[]{
        {"inbound", ConnectionType::INBOUND},
        {"outbound-full-relay", ConnectionType::OUTBOUND_FULL_RELAY},
        {"manual", ConnectionType::MANUAL},
        {"feeler", ConnectionType::FEELER},
        {"block-relay-only", ConnectionType::BLOCK_RELAY_ONLY},
        {"addr-fetch", ConnectionType::ADDR_FETCH},
        {"Manual", std::nullopt},
        {" feeler", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.type) {
            EXPECT_EQ(ConnectionTypeFromString(c.text), *c.type) << c.text;
        } else {
            // The message repeats the given text unchanged, so the empty string yields "Unknown
            // connection type " with its trailing blank.
            EXPECT_EQ(NetConnOutcome([&] { ConnectionTypeFromString(c.text); }).write(),
                      NetConnError(-8, "Unknown connection type " + c.text));
        }
    }
}

// Pins which complaint wins when several apply, for both forms of the third parameter: a transport
// flag or a connection type.
TEST_F(RpcNetConnTest, AddnodeChecksInOrder)
{
    MakeIdle();
    const std::string help{addnode().ToString()};
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    // Without a node context the command word is still judged first.
    EXPECT_EQ(NetConnOutcome([&] { Call(&addnode, R"(["1.2.3.4", "Add"])", /*with_context=*/false); })["text"].get_str(), help);
    // With a valid command word the next obstacle is the missing context.
    EXPECT_EQ(Outcome(&addnode, R"(["1.2.3.4", "add"])", /*with_context=*/false),
              NetConnError(-32603, "Node context not found"));

    // The rows share one list and run in order: the first adds the node that the next two must
    // find already present, and the fourth adds peer.test, which later rows name. Reordering them
    // changes the outcomes.
    const struct {
        std::string params;
        std::string outcome; // "HELP" stands for the plain help-text error
    } cases[]{
        {R"(["1.2.3.4:)" + port + R"(", "add"])", "null"},
        {R"(["1.2.3.4:)" + port + R"(", "add"])", NetConnError(-23, "Error: Node already added")},
        {R"(["1.2.3.4", "add"])", NetConnError(-23, "Error: Node already added")},
        {R"(["peer.test", "add", true, "manual"])", "null"},
        {R"(["other.test", "add", false])", NetConnError(-8, "Error: v1 transport is not offered")},
        {R"(["peer.test", "remove", false])", NetConnError(-8, "Error: v1 transport is not offered")},
        {R"(["other.test", "add", "feeler"])",
         NetConnError(-8, "connection_type != manual is only supported for the \"onetry\" command for now")},
        {R"(["other.test", "add", true, "feeler"])",
         NetConnError(-8, "connection_type != manual is only supported for the \"onetry\" command for now")},
        {R"(["other.test", "add", "Manual"])", NetConnError(-8, "Unknown connection type Manual")},
        {R"(["peer.test", "remove", "manual"])", "HELP"},
        {R"(["peer.test", "remove", true, "manual"])", "HELP"},
        {R"(["peer.test", "onetry", "feeler", null])", "HELP"},
        {R"(["unlisted.test", "remove"])",
         NetConnError(-24, "Error: Node could not be removed. It has not been added previously.")},
        {R"(["other.test", "onetry", "inbound"])",
         NetConnError(-8, "Error: inbound connections cannot be opened with onetry")},
        {R"(["other.test", "onetry", true, "inbound"])",
         NetConnError(-8, "Error: inbound connections cannot be opened with onetry")},
        {R"(["other.test", "onetry", "bogus"])", NetConnError(-8, "Unknown connection type bogus")},
    };
    for (const auto& c : cases) {
        const UniValue outcome{NetConnOutcome([&] { Call(&addnode, c.params); })};
        if (c.outcome == "HELP") {
            // Only an object with a "text" key can be the help error. Anything else is written out
            // whole, so a mismatch prints what was really raised.
            EXPECT_EQ(outcome.isObject() && outcome.exists("text") ? outcome["text"].get_str() : outcome.write(), help) << c.params;
        } else {
            EXPECT_EQ(outcome.isNull() ? "null" : outcome.write(), c.outcome) << c.params;
        }
    }
    // Two successful adds leave two entries, and the refused rows have left none behind.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1.2.3.4:" + port, "peer.test"}));
    EXPECT_TRUE(Nodes().empty());
    EXPECT_EQ(Outcome(&addnode, R"(["peer.test", "remove"])"), "null");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1.2.3.4:" + port}));
}

TEST_F(RpcNetConnTest, AddedNodeInfo)
{
    // Nodes given in the options come first in the list, ahead of those added by command below.
    MakeIdle({"10.0.0.1:1000", "name.test"});
    EXPECT_EQ(Outcome(&getaddednodeinfo, R"(["nope"])"), NetConnError(-24, "Error: Node has not been added."));
    EXPECT_EQ(Outcome(&addnode, R"(["[::1]:18555", "add"])"), "null");
    EXPECT_EQ(Outcome(&addnode, R"(["10.0.0.9:1000", "add"])"), "null");
    // Matches the bracketed "[::1]:18555" entry by address and port. A manual peer is reported as
    // "outbound".
    Publish("::1", 18555, ConnectionType::MANUAL);
    // A peer that connected to us from an added address still makes that entry connected, with the
    // direction given as "inbound".
    Publish("10.0.0.1", 1000, ConnectionType::INBOUND);
    EXPECT_EQ(Outcome(&getaddednodeinfo, "[]"),
              R"([{"addednode":"10.0.0.1:1000","connected":true,"addresses":[{"address":"10.0.0.1:1000","connected":"inbound"}]},)"
              R"({"addednode":"name.test","connected":false,"addresses":[]},)"
              R"({"addednode":"[::1]:18555","connected":true,"addresses":[{"address":"[::1]:18555","connected":"outbound"}]},)"
              R"({"addednode":"10.0.0.9:1000","connected":false,"addresses":[]}])");
    EXPECT_EQ(Outcome(&getaddednodeinfo, R"(["name.test"])"), R"([{"addednode":"name.test","connected":false,"addresses":[]}])");
    // A peer opened under the name counts for the name.
    Publish("10.0.0.5", 2000, ConnectionType::MANUAL, "name.test");
    EXPECT_EQ(Outcome(&getaddednodeinfo, R"(["name.test"])"),
              R"([{"addednode":"name.test","connected":true,"addresses":[{"address":"10.0.0.5:2000","connected":"outbound"}]}])");
}

// Asking for the whole of an empty list is fine, but naming a node that is not on it is an error.
TEST_F(RpcNetConnTest, AddedNodeInfoEmptyAndWithoutManager)
{
    MakeIdle();
    EXPECT_EQ(Outcome(&getaddednodeinfo, "[]"), "[]");
    EXPECT_EQ(Outcome(&getaddednodeinfo, R"(["1.2.3.4"])"), NetConnError(-24, "Error: Node has not been added."));
    // The node context stays while its manager goes, which gives -31 instead of the -32603 of a
    // missing context. The calls below use otherwise valid parameters so that no earlier check
    // answers first.
    m_node.connman.reset();
    const std::string missing{NetConnError(-31, "Error: Peer-to-peer functionality missing or disabled")};
    EXPECT_EQ(Outcome(&getaddednodeinfo, "[]"), missing);
    EXPECT_EQ(Outcome(&addnode, R"(["1.2.3.4", "add"])"), missing);
    EXPECT_EQ(Outcome(&disconnectnode, R"(["1.2.3.4"])"), missing);
    EXPECT_EQ(Outcome(&addconnection, R"(["1.2.3.4:1", "feeler", true])"), missing);
    EXPECT_EQ(Outcome(&sendmsgtopeer, R"([0, "ping", ""])"), missing);
}

TEST_F(RpcNetConnTest, OnetryOpensOneUnlistedConnection)
{
    MakeStarted();
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    // The port comes from the listener, so the test needs no fixed port to be free.
    const std::string target{"127.0.0.1:" + std::to_string(listener.Port())};
    EXPECT_EQ(Outcome(&addnode, R"([")" + target + R"(", "onetry", "inbound"])"),
              NetConnError(-8, "Error: inbound connections cannot be opened with onetry"));
    EXPECT_TRUE(Nodes().empty());
    EXPECT_EQ(Outcome(&addnode, R"([")" + target + R"(", "onetry", "feeler"])"), "null");
    // Checked without waiting, because the command opens the connection before it returns. The
    // assertion also protects the indexing on the next lines.
    ASSERT_EQ(Nodes().size(), 1U);
    EXPECT_EQ(Nodes()[0]->m_conn_type, ConnectionType::FEELER);
    // The peer keeps the destination text it was opened with, which is what a later attempt can be
    // compared to.
    EXPECT_EQ(Nodes()[0]->m_addr_name, target);
    // A second try to the same destination finds it connected and does nothing.
    EXPECT_EQ(Outcome(&addnode, R"([")" + target + R"(", "onetry"])"), "null");
    EXPECT_EQ(Nodes().size(), 1U);
    // A one-time attempt leaves no entry in the added-node list.
    EXPECT_EQ(Outcome(&getaddednodeinfo, "[]"), "[]");
}

TEST_F(RpcNetConnTest, DisconnectnodeForms)
{
    MakeIdle();
    // The five peers get ids 0 to 4 in this order, so nodeid 2 is c and nodeid 3 is d.
    CNode& a{Publish("10.0.0.1", 1000, ConnectionType::INBOUND)};
    CNode& b{Publish("10.0.0.1", 2000, ConnectionType::INBOUND)};
    CNode& c{Publish("10.0.0.7", 1000, ConnectionType::OUTBOUND_FULL_RELAY)};
    CNode& d{Publish("10.0.1.1", 1000, ConnectionType::INBOUND)};
    CNode& e{Publish("10.0.2.2", 99, ConnectionType::MANUAL, "peer.test:99")};
    const std::vector<CNode*> peers{&a, &b, &c, &d, &e};
    const std::string only_one{NetConnError(-32602, "Only one of address and nodeid should be provided.")};
    const std::string not_found{NetConnError(-29, "Node not found in connected nodes")};
    const struct {
        std::string params;
        std::string outcome;
        // One flag per peer, in the order a, b, c, d, e.
        std::vector<bool> marked;
    } cases[]{
        {"[]", only_one, {0, 0, 0, 0, 0}},
        {"[null, null]", only_one, {0, 0, 0, 0, 0}},
        {R"(["10.0.0.1:1000", 2])", only_one, {0, 0, 0, 0, 0}},
        {R"(["", 2])", "null", {0, 0, 1, 0, 0}},
        {"[null, 3]", "null", {0, 0, 0, 1, 0}},
        {"[null, 999]", not_found, {0, 0, 0, 0, 0}},
        {R"(["10.0.0.1:1000"])", "null", {1, 0, 0, 0, 0}},
        {R"(["peer.test:99"])", "null", {0, 0, 0, 0, 1}},
        {R"(["10.0.0.1"])", "null", {1, 1, 0, 0, 0}},
        {R"(["10.0.0.0/24"])", "null", {1, 1, 1, 0, 0}},
        {R"(["10.9.9.9:1"])", not_found, {0, 0, 0, 0, 0}},
        {R"(["10.9.9.0/24"])", not_found, {0, 0, 0, 0, 0}},
        {R"([""])", not_found, {0, 0, 0, 0, 0}},
        {R"(["1.2.3.4/x"])", NetConnError(-8, "Invalid subnet"), {0, 0, 0, 0, 0}},
        {"[null, 1.5]", R"({"text":"JSON integer out of range"})", {0, 0, 0, 0, 0}},
    };
    for (const auto& cs : cases) {
        // Marks stay set once made, so they are cleared before each row; otherwise an earlier
        // row's peers would show up in the next.
        for (CNode* peer : peers) peer->m_disconnect = false;
        EXPECT_EQ(Outcome(&disconnectnode, cs.params), cs.outcome) << cs.params;
        for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i]->m_disconnect.load(), cs.marked[i]) << cs.params << " peer " << i;
    }
    // Marking leaves the peers listed until the socket thread closes them.
    EXPECT_EQ(Nodes().size(), 5U);
}

TEST_F(RpcNetConnTest, AddconnectionChecksBeforeContext)
{
    // Here the help text travels inside a -8 error object, unlike addnode, which raises it as a
    // plain exception.
    const std::string help_error{MakeJsonRpcError(-8, addconnection().ToString()).write()};
    const struct {
        std::string params;
        std::string outcome;
    } cases[]{
        {R"(["1.2.3.4:1", "manual", true])", help_error},
        {R"(["1.2.3.4:1", "inbound", true])", help_error},
        {R"(["1.2.3.4:1", "Feeler", true])", help_error},
        {R"(["1.2.3.4:1", "bogus", false])", help_error},
        // A valid type goes on to the node context, which this call lacks.
        {R"(["1.2.3.4:1", " feeler\t", false])", NetConnError(-32603, "Node context not found")},
    };
    // Run without a context, so a help error proves that the type is judged earlier. "manual" and
    // "inbound" are real connection types that this command still turns down.
    for (const auto& c : cases) EXPECT_EQ(Outcome(&addconnection, c.params, /*with_context=*/false), c.outcome) << c.params;
    MakeIdle();
    EXPECT_EQ(Outcome(&addconnection, R"(["1.2.3.4:1", "feeler", false])"), NetConnError(-8, "Error: v1 transport is not offered"));
    // Both the type and the transport flag are unacceptable in this call, and the type is the one
    // reported.
    EXPECT_EQ(Outcome(&addconnection, R"(["1.2.3.4:1", "bogus", false])"), help_error);
}

TEST_F(RpcNetConnTest, AddconnectionOpensEachTypeUpToItsLimit)
{
    MakeStarted();
    // One listener per connection: a second attempt to a connected destination does nothing.
    std::vector<std::unique_ptr<TestBacklogListener>> listeners;
    std::vector<std::string> targets;
    // Six destinations: four for the table and two for the limit check after it.
    for (int i = 0; i < 6; ++i) {
        listeners.push_back(std::make_unique<TestBacklogListener>());
        ASSERT_TRUE(listeners.back()->Ok());
        targets.push_back("127.0.0.1:" + std::to_string(listeners.back()->Port()));
    }
    // Surrounding white space is trimmed, including newline and vertical tab, and the reply gives
    // the trimmed word.
    const struct {
        std::string type;
        std::string reported;
        ConnectionType conn_type;
    } cases[]{
        {" feeler ", "feeler", ConnectionType::FEELER},
        {"addr-fetch", "addr-fetch", ConnectionType::ADDR_FETCH},
        {"outbound-full-relay", "outbound-full-relay", ConnectionType::OUTBOUND_FULL_RELAY},
        {"\nblock-relay-only\v", "block-relay-only", ConnectionType::BLOCK_RELAY_ONLY},
    };
    // Serves both as the count of peers opened so far and as the index of the next unused target.
    size_t expected_peers{0};
    for (const auto& c : cases) {
        const std::string& target{targets[expected_peers]};
        // Writing the parameters through UniValue escapes the newline and vertical tab, which
        // could not stand raw inside a JSON string.
        UniValue params{UniValue::VARR};
        params.push_back(target);
        params.push_back(c.type);
        params.push_back(true);
        EXPECT_EQ(Outcome(&addconnection, params.write()),
                  R"({"address":")" + target + R"(","connection_type":")" + c.reported + R"("})");
        ++expected_peers;
        ASSERT_EQ(Nodes().size(), expected_peers) << c.reported;
        // The newest peer is at the back of the list, so this checks the one just opened.
        EXPECT_EQ(Nodes().back()->m_conn_type, c.conn_type);
    }
    // Block-relay-only connections are limited to two: one more fills the limit, the next is refused.
    EXPECT_EQ(Outcome(&addconnection, R"([")" + targets[4] + R"(", "block-relay-only", true])"),
              R"({"address":")" + targets[4] + R"(","connection_type":"block-relay-only"})");
    ASSERT_TRUE(WaitForPeers(expected_peers + 1));
    // The table opened one block-relay-only peer and targets[4] the second, so this third request
    // meets the limit.
    EXPECT_EQ(Outcome(&addconnection, R"([")" + targets[5] + R"(", "block-relay-only", true])"),
              NetConnError(-34, "Error: Already at capacity for specified connection type."));
    EXPECT_EQ(Nodes().size(), expected_peers + 1);
}

TEST_F(RpcNetConnTest, SendmsgtopeerChecks)
{
    // These calls have no context, so an error other than -32603 comes from a check made before
    // it. A type of 13 characters is too long while 12 passes; an odd digit count fails while
    // blanks between hex bytes are accepted.
    const struct {
        std::string params;
        std::string outcome;
    } early[]{
        {R"([0, "abcdefghijklm", ""])", NetConnError(-8, "Error: msg_type too long, max length is 12")},
        {R"([0, "abcdefghijkl", ""])", NetConnError(-32603, "Node context not found")},
        {R"([0, "ping", "fff"])", NetConnError(-8, "Error parsing input for msg")},
        {R"([0, "ping", "zz"])", NetConnError(-8, "Error parsing input for msg")},
        {R"([0, "ping", "ff ff"])", NetConnError(-32603, "Node context not found")},
        // The size is judged only after the context.
        {R"([0, "ping", "ffffff", 2])", NetConnError(-32603, "Node context not found")},
        {R"([1.5, "ping", ""])", R"({"text":"JSON integer out of range"})"},
    };
    for (const auto& c : early) EXPECT_EQ(Outcome(&sendmsgtopeer, c.params, /*with_context=*/false), c.outcome) << c.params;

    MakeIdle();
    CNode& ready{Publish("10.0.0.1", 1000, ConnectionType::INBOUND)};
    // Messages go out only to a peer whose handshake is complete. The second peer, with id 1, is
    // left without this flag so that sending to it fails.
    ready.m_successfully_connected = true;
    CNode& handshaking{Publish("10.0.0.2", 1000, ConnectionType::INBOUND)};
    const std::string not_sent{NetConnError(-1, "Error: Could not send message to peer")};
    const std::string out_of_range{NetConnError(-8, "Error: msg_size out of range")};
    // The three-byte message "ffffff" is padded to msg_size. Size 2 would cut it short, -1 and
    // 64000001 lie outside the range, and peer 7 does not exist.
    const struct {
        std::string params;
        std::string outcome;
        size_t sent_size; // size of the message queued, when one is
    } cases[]{
        {R"([0, "ping", "ffffff", 2])", NetConnError(-8, "Error: msg_size smaller than msg"), 0},
        {R"([0, "ping", "ffffff", -1])", out_of_range, 0},
        {R"([0, "ping", "ffffff", 64000001])", out_of_range, 0},
        {R"([0, "ping", "ffffff", 1.5])", R"({"text":"JSON integer out of range"})", 0},
        {R"([1, "ping", "ffffff"])", not_sent, 0},
        {R"([7, "ping", "ffffff"])", not_sent, 0},
        {R"([0, "abcdefghijkl", ""])", "{}", 0},
        {R"([0, "ping", "ffffff", 3])", "{}", 3},
        {R"([0, "ping", "FF ff\tfF", 5])", "{}", 5},
    };
    for (const auto& c : cases) {
        {
            // The inner block releases the mutex before the command runs, because the capture hook
            // locks it during the call.
            std::lock_guard<std::mutex> lock{g_netconn_sent_mutex};
            g_netconn_sent.clear();
        }
        EXPECT_EQ(Outcome(&sendmsgtopeer, c.params), c.outcome) << c.params;
        std::lock_guard<std::mutex> lock{g_netconn_sent_mutex};
        // A refused call must also have sent nothing, not merely have returned an error.
        if (c.outcome != "{}") {
            EXPECT_TRUE(g_netconn_sent.empty()) << c.params;
            continue;
        }
        ASSERT_EQ(g_netconn_sent.size(), 1U) << c.params;
        std::vector<unsigned char> expected(c.sent_size, 0);
        // Size 5 expects ff ff ff 00 00. The minimum keeps the fill inside an empty message, where
        // it writes nothing.
        std::fill_n(expected.begin(), std::min<size_t>(3, c.sent_size), 0xff);
        EXPECT_EQ(g_netconn_sent[0].second, expected) << c.params;
    }
    handshaking.m_successfully_connected = true;
    // A completed handshake is not enough: a peer marked for disconnection is refused as well.
    handshaking.m_disconnect = true;
    EXPECT_EQ(Outcome(&sendmsgtopeer, R"([1, "ping", ""])"), not_sent);
}

// Exercises the upper bound itself, 64000000; one more is refused in the test above.
TEST_F(RpcNetConnTest, SendmsgtopeerLargestFill)
{
    MakeIdle();
    CNode& ready{Publish("10.0.0.1", 1000, ConnectionType::INBOUND)};
    ready.m_successfully_connected = true;
    EXPECT_EQ(Outcome(&sendmsgtopeer, R"([0, "ping", "ffffff", 64000000])"), "{}");
    std::lock_guard<std::mutex> lock{g_netconn_sent_mutex};
    ASSERT_EQ(g_netconn_sent.size(), 1U);
    const std::vector<unsigned char>& body{g_netconn_sent[0].second};
    // Must hold before the iterator arithmetic below, which steps three bytes into the body.
    ASSERT_EQ(body.size(), 64'000'000U);
    EXPECT_EQ(std::count(body.begin(), body.begin() + 3, 0xff), 3);
    // Scans the padding in place, with no second buffer of the same size to compare against.
    EXPECT_EQ(std::find_if(body.begin() + 3, body.end(), [](unsigned char b) { return b != 0; }), body.end());
}

// Four threads mix list changes, disconnect requests and listing, then the surviving list is
// checked for duplicates. Threads record surprises in an atomic flag that is read after they are
// joined.
TEST_F(RpcNetConnTest, ConcurrentAddRemoveDisconnect)
{
    MakeIdle();
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    for (int i = 0; i < 4; ++i) Publish("10.0.0." + std::to_string(i + 1), 1000, ConnectionType::INBOUND);
    // Texts that name the same service two ways, and plain names.
    const std::vector<std::string> texts{"10.0.0.1", "10.0.0.1:" + port, "a.test", "b.test", "[::1]", "[::1]:" + port};
    std::atomic<bool> unexpected{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop counter t is copied because it changes while the threads run. The other locals
        // are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string& text{texts[(i + t) % texts.size()]};
                // For i + t = 4 and 5 the threads add "[::1]" and then the same address with the
                // default port. These two texts compete for one service, so at most one of them
                // may end up listed.
                const UniValue params{NetConnParams(R"([")" + text + R"(", ")" + ((i + t) % 3 == 0 ? "remove" : "add") + R"("])")};
                const UniValue outcome{NetConnOutcome([&] {
                    JSONRPCRequest request;
                    request.params = params;
                    request.context = &m_node;
                    addnode().HandleRequest(request);
                })};
                // Codes -23 (already added) and -24 (not on the list) are normal results of the
                // races between threads; another code is not.
                if (!outcome.isNull() && outcome["code"].getInt<int>() != -23 && outcome["code"].getInt<int>() != -24) unexpected = true;
                // The result is dropped, since this call is here for the load it puts on the peer
                // list. Odd rounds mark the whole subnet and even rounds the peer with id 2.
                NetConnOutcome([&] {
                    JSONRPCRequest request;
                    request.params = NetConnParams(i % 2 ? R"(["10.0.0.0/24"])" : R"(["", 2])");
                    request.context = &m_node;
                    disconnectnode().HandleRequest(request);
                });
                NetConnOutcome([&] {
                    JSONRPCRequest request;
                    request.params = UniValue{UniValue::VARR};
                    request.context = &m_node;
                    getaddednodeinfo().HandleRequest(request);
                });
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(unexpected);
    const std::vector<std::string> listed{Listed()};
    // A set drops repeats, so equal sizes mean that no text is listed twice.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    std::set<CService> services;
    for (const std::string& text : listed) {
        // Adding the default port brings both spellings of an address to one service. Names such
        // as a.test are not numeric, give an invalid service and are skipped.
        const CService service{LookupNumeric(text, Params().DefaultP2PPort())};
        if (service.IsValid()) {
            EXPECT_TRUE(services.insert(service).second) << text;
        }
    }
}

} // namespace
