// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using AddedNodesClock = std::chrono::steady_clock;

/** A loopback socket that listens and never accepts: connections to it complete in its backlog. */
class AddedNodesListener
{
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, so no fixed port has to be
    // available; getsockname then tells which one it was.
    AddedNodesListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // The backlog is what lets a connect succeed without an accept, since the kernel completes
        // the handshake for queued connections.
        EXPECT_EQ(::listen(m_fd, 16), 0);
        socklen_t len{sizeof(addr)};
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~AddedNodesListener() { ::close(m_fd); }
    // The object owns the descriptor; a copy would close the same number a second time.
    AddedNodesListener(const AddedNodesListener&) = delete;
    AddedNodesListener& operator=(const AddedNodesListener&) = delete;

    // The text serves as an added entry and, in the first thread test, as the name that the
    // resulting peer must carry.
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd{-1};
    uint16_t m_port{0};
};

// Gives each test a fresh CConnman on regtest with its own data directory. Members are destroyed
// in reverse order, so the address manager, net groups, events and scheduler that m_connman works
// with are declared before it. Tests that do not call Start work on the entry list and hand-made
// peers alone; the last two let the real threads run.
class AddedNodesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_added_nodes"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    CScheduler m_scheduler;
    std::unique_ptr<CConnman> m_connman;
    // Read while the fixture is constructed, before SetUp turns the global off, so that TearDown
    // can put the old value back.
    const bool m_saved_listen{g_listen};
    NodeId m_next_id{100};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        // The data directory path is cached, so the cache has to be dropped after -datadir is
        // forced and before DataDirPath is asked which directory to create.
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        g_listen = false;
        // The thread tests count connection messages in the log, so network logging has to be on
        // before they start.
        GetLogger().EnableCategory(VLog::NET);
        m_connman = std::make_unique<CConnman>(7, 8, m_addrman, m_netgroup, Params());
    }

    void TearDown() override
    {
        // Interrupt comes before Stop so that sleeping threads wake up first. Both calls also run
        // for tests that never called Start, and after the test that has already interrupted and
        // joined by itself.
        m_connman->Interrupt();
        m_connman->Stop();
        m_connman.reset();
        // The proxy interrupt is a global that outlives the CConnman, so it is cleared for the
        // next test.
        g_proxy_interrupt.Reset();
        GetLogger().DisableCategory(VLog::NET);
        g_listen = m_saved_listen;
        m_settings.Clear();
        // Dropped once more after the forced setting is gone, or a later lookup could still return
        // this test's temporary directory.
        g_args_manager.ResetPathCache();
    }

    CConnman::Options Opts()
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        // With this off, the outgoing connections seen in these tests come from the added entries
        // and not from addresses in m_addrman.
        opts.m_use_addrman_outgoing = false;
        return opts;
    }

    /** Publishes a peer without a socket, as if connected. */
    CNode& AddPeer(ConnectionType type, const std::string& service, const std::string& name = "")
    {
        // The null socket leaves nothing to send or receive on. service is a numeric address with
        // its port; name is what an entry written as a host name is compared with, and it stays
        // empty for peers that are to be found by address.
        CNode* node{new CNode(m_next_id++, nullptr, CAddress{LookupNumeric(service), NODE_NETWORK}, 0, 0, CService{}, name,
                              type, /*inbound_onion=*/false, 0)};
        ConnmanTestAccess::AddNode(*m_connman, *node);
        return *node;
    }

    // Returns the entries in list order, each as the text it was added with.
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const AddedNodeSpec& entry : ConnmanTestAccess::AddedNodes(*m_connman)) texts.push_back(entry.m_added_node);
        return texts;
    }

    static size_t AddedNodesCount(const std::string& text, const std::string& what)
    {
        size_t n{0};
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }
};

TEST_F(AddedNodesTest, DuplicateRules)
{
    // The fc00 steps below expect those addresses to be treated as CJDNS, which depends on that
    // network being reachable, so the test ends here if it is not.
    ASSERT_TRUE(g_reachable_networks.Contains(NET_CJDNS));
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    const std::string onion{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    const std::string i2p{"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"};
    struct Step {
        std::string text;
        bool added;
    };
    const Step steps[]{
        {"1.2.3.4", true},
        {"1.2.3.4:" + port, false}, // the same service written with the default port
        {"1.2.3.4:8000", true},     // another port is another service
        {"1.2.3.4", false},         // the same text
        {"[2a01:4f8::1]:8000", true},
        {"[2a01:4f8::1]:9000", true}, // plain IPv6: ports tell peers apart
        {"[fc00::1]:8000", true},
        {"[fc00::1]:9000", false}, // CJDNS: one peer whatever the port
        {"[fc00::1]", false},
        {"[fc00::2]", true},
        {"node.test", true},
        {"Node.test", true},      // names are compared as text only
        {"node.test:" + port, true},
        {"node.test", false},
        {onion, true},
        {onion + ":" + port, false}, // onion: the chain's default port
        {i2p, true},
        {i2p + ":0", false}, // I2P: port 0
        {i2p + ":" + port, true},
    };
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        EXPECT_EQ(m_connman->AddNode({step.text, true}), step.added);
        // Only accepted texts are collected, so the comparison after the loop also shows that a
        // refused entry leaves nothing behind and that the order of adding is kept.
        if (step.added) expected.push_back(step.text);
    }
    EXPECT_EQ(Texts(), expected);
    // The flag travels with the entry.
    EXPECT_TRUE(m_connman->AddNode({"flag.test", false}));
    EXPECT_FALSE(ConnmanTestAccess::AddedNodes(*m_connman).back().m_use_v2transport);
}

TEST_F(AddedNodesTest, RemovalByExactText)
{
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    for (const std::string text : {"1.2.3.4", "node.test", "5.6.7.8:9000", "node.test:1"}) {
        ASSERT_TRUE(m_connman->AddNode({text, true}));
    }
    // Other forms of a listed destination remove nothing.
    EXPECT_FALSE(m_connman->RemoveAddedNode("1.2.3.4:" + port));
    // Adding compares what a destination means where it can, removing compares its text alone. The
    // address with its default port is thus a duplicate for AddNode but unknown to
    // RemoveAddedNode.
    EXPECT_FALSE(m_connman->RemoveAddedNode("Node.test"));
    EXPECT_FALSE(m_connman->RemoveAddedNode("5.6.7.8"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"1.2.3.4", "node.test", "5.6.7.8:9000", "node.test:1"}));

    // A connected entry's peer stays.
    CNode& peer{AddPeer(ConnectionType::MANUAL, "9.9.9.9:8333", "node.test")};
    // This drops one entry and nothing more: node.test:1 is a different text and stays in the
    // list.
    EXPECT_TRUE(m_connman->RemoveAddedNode("node.test"));
    EXPECT_FALSE(peer.m_disconnect);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"1.2.3.4", "5.6.7.8:9000", "node.test:1"}));
    // The text is gone by now, so a second removal finds nothing and returns false.
    EXPECT_FALSE(m_connman->RemoveAddedNode("node.test"));
    EXPECT_TRUE(m_connman->RemoveAddedNode("1.2.3.4"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"5.6.7.8:9000", "node.test:1"}));
}

TEST_F(AddedNodesTest, InfoWithAndWithoutConnectedEntries)
{
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    for (const std::string text : {"1.2.3.4", "node.test", "9.9.9.9", "other.test", "5.6.7.8:1000"}) {
        ASSERT_TRUE(m_connman->AddNode({text, true}));
    }
    // An inbound peer counts as a connection too, and an entry without a port is compared using
    // the default one.
    AddPeer(ConnectionType::INBOUND, "1.2.3.4:" + port);
    // This peer is found by its name. Its address appears nowhere in the entry, and it is what the
    // entry then reports as resolved.
    AddPeer(ConnectionType::MANUAL, "10.0.0.1:8333", "node.test");
    AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "5.6.7.8:1000");
    // A peer at another port of a listed address does not make the entry connected.
    AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "9.9.9.9:1");

    struct Expected {
        std::string text;
        std::string resolved;
        bool connected, inbound;
    };
    // An unconnected entry reports a default-made address, so the expected text is taken from one
    // instead of being written out.
    const std::string none{CService{}.ToStringWithPort()};
    const std::vector<Expected> all{
        {"1.2.3.4", "1.2.3.4:" + port, true, true},
        {"node.test", "10.0.0.1:8333", true, false},
        {"9.9.9.9", none, false, false},
        {"other.test", none, false, false},
        {"5.6.7.8:1000", "5.6.7.8:1000", true, false},
    };
    for (const bool include_connected : {true, false}) {
        SCOPED_TRACE(include_connected);
        const std::vector<AddedNodeInfo> infos{m_connman->GetAddedNodeInfo(include_connected)};
        std::vector<Expected> expected;
        for (const Expected& e : all) {
            if (include_connected || !e.connected) expected.push_back(e);
        }
        // Stops the test on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(infos.size(), expected.size());
        for (size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(infos[i].m_params.m_added_node, expected[i].text);
            EXPECT_EQ(infos[i].m_resolved_address.ToStringWithPort(), expected[i].resolved);
            EXPECT_EQ(infos[i].m_resolved_address.IsValid(), expected[i].connected);
            EXPECT_EQ(infos[i].m_connected, expected[i].connected);
            EXPECT_EQ(infos[i].m_inbound, expected[i].inbound);
        }
    }
}

TEST_F(AddedNodesTest, AddressCheckStopsAboveTwentyThreeEntries)
{
    const std::string port{std::to_string(Params().DefaultP2PPort())};
    ASSERT_TRUE(m_connman->AddNode({"1.2.3.4", true}));
    ASSERT_TRUE(m_connman->AddNode({"5.6.7.8:" + port, true}));
    const CAddress first{LookupNumeric("1.2.3.4", Params().DefaultP2PPort()), NODE_NONE};
    const CAddress second{LookupNumeric("5.6.7.8", Params().DefaultP2PPort()), NODE_NONE};
    // The address of the second entry at port 1, to show that the port takes part in the
    // comparison.
    const CAddress other_port{LookupNumeric("5.6.7.8", 1), NODE_NONE};
    const CAddress unlisted{LookupNumeric("9.9.9.9", Params().DefaultP2PPort()), NODE_NONE};

    // Entries 3 to 23, then the 24th.
    for (int i = 3; i <= 24; ++i) {
        // i is the number of entries once this round has added its own. The checks before AddNode
        // see i - 1 entries, at most 23, and must succeed; those after it fail for the first time
        // at i = 24.
        const bool allowed{i <= 23};
        EXPECT_EQ(m_connman->IsAddedNodeAddress(first), true) << i;
        EXPECT_EQ(m_connman->IsAddedNodeAddress(second), true) << i;
        EXPECT_FALSE(m_connman->IsAddedNodeAddress(other_port));
        EXPECT_FALSE(m_connman->IsAddedNodeAddress(unlisted));
        ASSERT_TRUE(m_connman->AddNode({"host" + std::to_string(i) + ".test", true}));
        EXPECT_EQ(m_connman->IsAddedNodeAddress(first), allowed) << i;
        EXPECT_EQ(m_connman->IsAddedNodeAddress(second), allowed) << i;
    }
    EXPECT_EQ(Texts().size(), 24u);
    // Back at 23 entries the check works again, so the limit depends on the present length of the
    // list and leaves no lasting state.
    ASSERT_TRUE(m_connman->RemoveAddedNode("host24.test"));
    EXPECT_TRUE(m_connman->IsAddedNodeAddress(first));
}

TEST_F(AddedNodesTest, ThreadConnectsEachUnconnectedEntryOncePerPass)
{
    AddedNodesListener one, two;
    CConnman::Options opts{Opts()};
    // The -addnode values load as entries; the connected one is skipped.
    opts.m_added_nodes = {one.Text(), "connected.test", two.Text()};
    // Published before Start, so that this peer is node 0 and the first pass already finds its
    // entry connected.
    AddPeer(ConnectionType::MANUAL, "10.0.0.1:8333", "connected.test");

    // Has to exist before Start so that no early message is missed.
    LogCapture capture;
    ASSERT_TRUE(m_connman->Start(m_scheduler, opts));
    const auto deadline{AddedNodesClock::now() + std::chrono::seconds{10}};
    // The peers appear on another thread, so the test polls for them; the ten seconds only bound a
    // failing run.
    while (ConnmanTestAccess::Nodes(*m_connman).size() < 3 && AddedNodesClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    std::vector<CNode*> nodes{ConnmanTestAccess::Nodes(*m_connman)};
    ASSERT_EQ(nodes.size(), 3u) << capture.Text();
    // Index 0 is the hand-made peer. The other two follow in the order of the entries, since they
    // are tried in turn.
    EXPECT_EQ(nodes[1]->m_addr_name, one.Text());
    EXPECT_EQ(nodes[2]->m_addr_name, two.Text());
    for (const CNode* node : {nodes[1], nodes[2]}) {
        EXPECT_EQ(node->GetConnectionType(), ConnectionType::MANUAL);
        // The grant held by the peer is what keeps its added-node slot taken.
        EXPECT_TRUE(node->m_outbound_grant);
    }
    // Two of the eight added-node slots are held by the new peers.
    CSemaphore& slots{*ConnmanTestAccess::AddnodeSemaphore(*m_connman)};
    // Gives the thread time to finish its pass before the slots are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds{900});
    int free_slots{0};
    while (slots.try_wait()) ++free_slots;
    // The free slots are counted by taking them until none is left, so the same number has to be
    // given back.
    for (int i = 0; i < free_slots; ++i) slots.post();
    // 8 - 2 = 6: the hand-made peer was published without a grant and takes no slot.
    EXPECT_EQ(free_slots, 6);

    // The pass made one attempt per unconnected entry, then pauses for a minute.
    EXPECT_EQ(AddedNodesCount(capture.Text(), "trying v3 connection"), 2u);
    EXPECT_EQ(AddedNodesCount(capture.Text(), "trying v3 connection " + one.Text()), 1u);
    // All three entries now have a peer, connected.test by name and the others through the new
    // connections.
    EXPECT_TRUE(m_connman->GetAddedNodeInfo(/*include_connected=*/false).empty());

    // An interrupt ends the pause at once.
    const auto start{AddedNodesClock::now()};
    m_connman->Interrupt();
    // Joining returns once the threads have ended, so the time measured below includes their
    // waking from the pause.
    m_connman->JoinThreads();
    EXPECT_LT(AddedNodesClock::now() - start, std::chrono::milliseconds{100});
}

TEST_F(AddedNodesTest, ThreadWaitsTwoSecondsWhenEveryEntryIsConnected)
{
    CConnman::Options opts{Opts()};
    opts.m_added_nodes = {"a.test", "10.0.0.2:8333"};
    // One entry is matched by name and the other by the address of an inbound peer, so the first
    // pass has nothing to try and takes the short pause instead of the minute.
    AddPeer(ConnectionType::MANUAL, "10.0.0.1:8333", "a.test");
    AddPeer(ConnectionType::INBOUND, "10.0.0.2:8333");

    LogCapture capture;
    ASSERT_TRUE(m_connman->Start(m_scheduler, opts));
    // Leaves time for the first pass to run; a count of zero taken right after Start would show
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(AddedNodesCount(capture.Text(), "trying v3 connection"), 0u);

    // A new entry is tried at the next pass, at most two seconds later.
    AddedNodesListener listener;
    // Taken before AddNode, so that the measured time covers the whole wait.
    const auto added{AddedNodesClock::now()};
    ASSERT_TRUE(m_connman->AddNode({listener.Text(), true}));
    // The two hand-made peers and the new one make three.
    while (ConnmanTestAccess::Nodes(*m_connman).size() < 3 && AddedNodesClock::now() - added < std::chrono::seconds{5}) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_EQ(ConnmanTestAccess::Nodes(*m_connman).size(), 3u);
    // Two seconds of pause plus half a second for waking and connecting.
    EXPECT_LT(AddedNodesClock::now() - added, std::chrono::milliseconds{2500});
    // A single attempt in total means that the two connected entries were still left alone in the
    // pass that tried the new one.
    EXPECT_EQ(AddedNodesCount(capture.Text(), "trying v3 connection"), 1u);
}

} // namespace
