// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/interface_ui.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <noui.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both names are passed to LocalSvc like numeric addresses. The tests use them as own addresses
// and as peer addresses, to tell one network's rule from another's.
const std::string LOCAL_ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};
const std::string LOCAL_I2P{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p"};

// Goes through LookupNumeric, so making an address needs no name server. Tests pass port 0 where
// just the address part counts, as when looking up the local address table.
CService LocalSvc(const std::string& name, uint16_t port) { return LookupNumeric(name, port); }

/** A listening socket that never touches the system: binds of one family fail with the error, the
 *  rest succeed. */
class LocalFakeListenSock final : public Sock
{
public:
    // The domain is the family the socket was requested for, and a bind fails when it equals
    // failing_domain. With AF_INET as the failing one, an AF_INET6 socket binds and an AF_INET
    // socket does not; passing -1 matches no family, so every bind succeeds.
    LocalFakeListenSock(int domain, int failing_domain, int bind_errno)
        : m_domain{domain}, m_failing_domain{failing_domain}, m_bind_errno{bind_errno} {}
    int SetSockOpt(int, int, const void*, socklen_t) const override { return 0; }
    int Bind(const sockaddr*, socklen_t) const override
    {
        if (m_domain != m_failing_domain) return 0;
        // errno has to be set before returning -1, because the code under test chooses its message
        // by it: EADDRINUSE gives the "already running" text, while EACCES gives the "bind
        // returned error" text.
        errno = m_bind_errno;
        return -1;
    }
    int Listen(int) const override { return 0; }

private:
    const int m_domain;
    const int m_failing_domain;
    const int m_bind_errno;
};

/** A port on 127.0.0.1 that the system just handed out and that is free again. */
uint16_t LocalFreePort(in_addr_t host = htonl(INADDR_LOOPBACK))
{
    // The port in the zeroed sin is 0, which makes bind pick an unused one. getsockname then
    // writes the chosen port back into sin, and ntohs turns it into host order for CService.
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = host;
    // In and out value: getsockname reads the size of the buffer from it, so it must be set before
    // the call.
    socklen_t len{sizeof(sin)};
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    close(fd);
    return ntohs(sin.sin_port);
}

// Fixture for code that works on process-wide state: the local address table, the listen and
// discover flags, the reachable networks, the settings and the socket factory. SetUp brings them
// to a known start and TearDown undoes what a test changed, so tests may alter them freely and in
// any order.
class NetLocalTest : public ::testing::Test
{
protected:
    // Runs once for the suite, before the first fixture object and its members are constructed.
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_netlocal"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    // Members are initialised in the order they are declared, so this must stay above m_addrman,
    // whose constructor receives it. The map is empty here; the ASMap test builds a manager of its
    // own.
    NetGroupManager m_netgroup{{}};
    // Deterministic, so that a second manager built and filled the same way gives the same draws;
    // the test of known addresses compares the two.
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    // Copied while the fixture is constructed, before a test body can install its own factory, so
    // TearDown has the real one to put back.
    SockFactory m_saved_factory{g_sock_factory};
    // Collects the message boxes shown during a test, in order, so tests can check their number
    // and text.
    std::vector<bilingual_str> m_boxes;
    int m_address_changes{0};
    // Both connections are declared after the members their handlers write to. Destruction runs in
    // reverse, so the handlers are disconnected before m_boxes and m_address_changes go away.
    boost::signals2::scoped_connection m_box_conn;
    boost::signals2::scoped_connection m_change_conn;

    void SetUp() override
    {
        // The setting comes first, then the cache reset, then the first path request. Otherwise
        // DataDirPath could answer with a directory remembered from before, and the tests would
        // write outside the temporary one.
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        // Done before the handlers are connected, so that each test starts with a change count of
        // zero.
        ResetLocal();
        m_box_conn = g_ui_notifier.ThreadSafeMessageBox_connect(
            [this](const bilingual_str& msg, const std::string&, unsigned int) {
                m_boxes.push_back(msg);
                return false;
            });
        m_change_conn = g_ui_notifier.LocalAddressChanged_connect([this] { ++m_address_changes; });
    }

    void TearDown() override
    {
        // Some tests install lambdas that hold references to their own local variables, which are
        // gone by now, so the factory must not outlive the test.
        g_sock_factory = m_saved_factory;
        ResetLocal();
        g_proxy_interrupt.Reset();
        // Cleared before the cache is reset, so a path computed later no longer comes from the
        // temporary directory.
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    static void ResetLocal()
    {
        // Empties the table directly rather than through RemoveLocal, which would announce a
        // change for each call.
        WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
        g_listen = true;
        g_discover = true;
        // Adds back each network from NET_UNROUTABLE up to, but not including, NET_MAX, which
        // covers those a test has removed.
        for (int n = NET_UNROUTABLE; n < NET_MAX; ++n) g_reachable_networks.Add(static_cast<Network>(n));
    }

    // Returns a copy taken under the lock, so callers can read it without holding the mutex. The
    // key is an address without a port: a CService argument finds the entry whatever port it
    // carries. An absent address gives nullopt.
    static std::optional<LocalAddressInfo> Entry(const CNetAddr& addr)
    {
        LOCK(g_local_addresses_mutex);
        const auto it{g_local_addresses.find(addr)};
        if (it == g_local_addresses.end()) return std::nullopt;
        return it->second;
    }

    // Builds a manager and applies the options without starting it, which is enough for tests that
    // call its methods directly. A null netgroup or addrman selects the fixture's own; a null
    // banman is passed on as it is, meaning no ban filter.
    std::unique_ptr<CConnman> MakeConnman(BanMan* banman = nullptr, const NetGroupManager* netgroup = nullptr,
                                          AddrMan* addrman = nullptr)
    {
        auto connman{std::make_unique<CConnman>(1, 2, addrman ? *addrman : m_addrman,
                                                netgroup ? *netgroup : m_netgroup, Params())};
        CConnman::Options opts{Opts()};
        opts.m_banman = banman;
        connman->Init(opts);
        return connman;
    }

    // Base options shared by the tests. They contain pointers to m_events and the global notifier,
    // and set no binds; a test adds those to its own copy before calling Start or InitBinds.
    CConnman::Options Opts()
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        opts.m_client_interface = &g_ui_notifier;
        opts.m_use_addrman_outgoing = false;
        return opts;
    }

    // A peer that belongs to no connection manager and has no socket. It suits functions that
    // merely look at the peer, such as GetLocalAddrForPeer, and is freed with the returned
    // pointer.
    static std::unique_ptr<CNode> Peer(const CService& addr, ConnectionType type, bool inbound_onion = false)
    {
        return std::make_unique<CNode>(0, nullptr, CAddress{addr, NODE_NETWORK}, 0, 0, CService{}, "", type,
                                       inbound_onion, 0);
    }

    // Unlike Peer, returns a raw pointer, since the tests hand the node to a manager with
    // ConnmanTestAccess::AddNode and do not delete it themselves. The id, nonce and name can be
    // chosen because lookups and the nonce check tell peers apart by them.
    static CNode* HeapPeer(NodeId id, const CService& addr, ConnectionType type, uint64_t nonce = 0,
                           const std::string& name = "")
    {
        return new CNode(id, nullptr, CAddress{addr, NODE_NETWORK}, 0, nonce, CService{}, name, type,
                         /*inbound_onion=*/false, 0);
    }
};

TEST_F(NetLocalTest, AddLocalRefusesPrivateAndLoopbackAtEveryScore)
{
    for (const char* ip : {"10.1.2.3", "192.168.0.7", "127.0.0.1", "::1", "fe80::1", "0.0.0.0"}) {
        // Walks the low scores one by one up to 5 and then jumps to 1000, so a high score is shown
        // not to override the refusal either.
        for (int score = INTERFACE; score <= 1000; score = score < 5 ? score + 1 : 1000) {
            EXPECT_FALSE(AddLocal(LocalSvc(ip, 8333), score)) << ip << " " << score;
            // At 1000 the step expression yields 1000 again, so the loop condition alone would
            // never end the loop.
            if (score == 1000) break;
        }
    }
    EXPECT_TRUE(GetLocalAddressBook().empty());
    EXPECT_EQ(m_address_changes, 0);
}

TEST_F(NetLocalTest, AddLocalDiscoveryAndReachability)
{
    // With discovery off, addresses the node found by itself are refused whatever their source;
    // one given by the user, with score MANUAL, is still taken.
    g_discover = false;
    for (int score : {INTERFACE, BOUND, MAPPED}) {
        EXPECT_FALSE(AddLocal(LocalSvc("1.2.3.4", 8333), score)) << score;
    }
    EXPECT_TRUE(AddLocal(LocalSvc("1.2.3.4", 8333), MANUAL));
    g_discover = true;

    // Being unreachable blocks an IPv6 address but not an onion one, even though both are added
    // with the same score.
    g_reachable_networks.Remove(NET_ONION);
    g_reachable_networks.Remove(NET_IPV6);
    EXPECT_TRUE(AddLocal(LocalSvc(LOCAL_ONION, 8333), MANUAL));
    EXPECT_FALSE(AddLocal(LocalSvc("2001:4860::8888", 8333), MANUAL));
    EXPECT_TRUE(Entry(LocalSvc(LOCAL_ONION, 0)).has_value());
    EXPECT_FALSE(Entry(LocalSvc("2001:4860::8888", 0)).has_value());
    EXPECT_EQ(GetLocalAddressBook().size(), 2u);
}

TEST_F(NetLocalTest, ScoresPortsAndNotifications)
{
    const CNetAddr addr{LocalSvc("1.2.3.4", 0)};
    // Plain numbers are used as scores to make the arithmetic visible. A new address is stored
    // with exactly the score given, here 3, and is announced once.
    ASSERT_TRUE(AddLocal(CService{addr, 100}, 3));
    EXPECT_EQ(m_address_changes, 1);

    // A lower score changes nothing, yet answers true.
    EXPECT_TRUE(AddLocal(CService{addr, 200}, 2));
    EXPECT_EQ(Entry(addr)->m_score, 3);
    EXPECT_EQ(Entry(addr)->m_port, 100);
    // Equal or higher: that score plus one, with the new port.
    EXPECT_TRUE(AddLocal(CService{addr, 300}, 3));
    EXPECT_EQ(Entry(addr)->m_score, 4);
    EXPECT_EQ(Entry(addr)->m_port, 300);
    EXPECT_TRUE(AddLocal(CService{addr, 400}, 10));
    EXPECT_EQ(Entry(addr)->m_score, 11);
    EXPECT_EQ(Entry(addr)->m_port, 400);

    // Adding one to the largest int would be signed overflow, so the score must stay at the limit,
    // both when an address is added again and when it is marked as seen.
    constexpr int MAX{std::numeric_limits<int>::max()};
    EXPECT_TRUE(AddLocal(CService{addr, 500}, MAX));
    EXPECT_EQ(Entry(addr)->m_score, MAX);
    EXPECT_TRUE(MarkLocalAddressSeen(CService{addr, 1}));
    EXPECT_EQ(Entry(addr)->m_score, MAX);
    // Only the new address was announced.
    EXPECT_EQ(m_address_changes, 1);

    // The address without a port takes the listening port.
    ASSERT_TRUE(AddLocal(CNetAddr{LocalSvc("5.6.7.8", 0)}, MANUAL));
    EXPECT_EQ(Entry(LocalSvc("5.6.7.8", 0))->m_port, GetListenPort());
    EXPECT_EQ(m_address_changes, 2);

    // Matching ignores the port: 9 was never stored, yet the entry is found and its score goes up
    // by one. An address that is not in the table answers false.
    EXPECT_TRUE(MarkLocalAddressSeen(LocalSvc("5.6.7.8", 9)));
    EXPECT_EQ(Entry(LocalSvc("5.6.7.8", 0))->m_score, MANUAL + 1);
    EXPECT_FALSE(MarkLocalAddressSeen(LocalSvc("9.9.9.9", 9)));

    EXPECT_TRUE(IsOwnAddress(CService{addr, 1}));
    RemoveLocal(CService{addr, 1});
    EXPECT_FALSE(Entry(addr).has_value());
    // Port 500 is the one last stored, so this shows that removal by port 1 dropped the whole
    // address and not a single port.
    EXPECT_FALSE(IsOwnAddress(CService{addr, 500}));
    EXPECT_EQ(m_address_changes, 3);
    // Removal always announces, even of an address we never had.
    RemoveLocal(LocalSvc("9.9.9.9", 9));
    EXPECT_EQ(m_address_changes, 4);
}

TEST_F(NetLocalTest, ListenPortFromSettings)
{
    const uint16_t default_port{Params().DefaultP2PPort()};
    // One combination of settings and the port expected from it. An empty list or a missing port
    // leaves that setting unset rather than setting it to an empty value.
    struct Case {
        std::vector<std::string> binds;
        std::vector<std::string> whitebinds;
        std::optional<int> port;
        uint16_t expected;
    };
    const std::vector<Case> cases{
        {{}, {}, std::nullopt, default_port},
        {{}, {}, 7777, 7777},
        {{"1.2.3.4:1234"}, {"relay@5.5.5.5:5555"}, 7777, 1234},
        {{"1.2.3.4", "2.2.2.2:2222"}, {}, std::nullopt, 2222},
        {{"1.2.3.4"}, {"noban@5.5.5.5:5555"}, std::nullopt, default_port},
        {{"1.2.3.4"}, {"noban@5.5.5.5:5555"}, 7777, 7777},
        {{}, {"noban@5.5.5.5:5555", "relay@6.6.6.6:6666"}, std::nullopt, 6666},
        {{}, {"7.7.7.7:7878"}, 7777, 7878},
        {{"host.invalid:3333"}, {}, 7777, 7777},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that its settings end with the case. A -port of 7777 left
        // from one case would spoil the next one that expects the default.
        ForcedSettings settings;
        if (!c.binds.empty()) settings.ForceList("-bind", c.binds);
        if (!c.whitebinds.empty()) settings.ForceList("-whitebind", c.whitebinds);
        if (c.port) settings.Force("-port", *c.port);
        EXPECT_EQ(GetListenPort(), c.expected) << testing::PrintToString(c.binds) << testing::PrintToString(c.whitebinds);
    }
}

TEST_F(NetLocalTest, AddressesOfferedOnlyOnTheirOwnNetwork)
{
    ASSERT_TRUE(AddLocal(LocalSvc("2.2.2.2", 1111), MANUAL));
    // Surer than the clearnet address, so only the network rule keeps it from clearnet peers.
    ASSERT_TRUE(AddLocal(LocalSvc(LOCAL_ONION, 2222), 100));
    ASSERT_TRUE(AddLocal(LocalSvc(LOCAL_I2P, 0), 100));

    const auto clearnet{Peer(LocalSvc("8.8.8.8", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_EQ(GetLocalAddrForPeer(*clearnet), LocalSvc("2.2.2.2", 1111));
    const auto i2p{Peer(LocalSvc(LOCAL_I2P, 0), ConnectionType::OUTBOUND_FULL_RELAY)};
    EXPECT_EQ(GetLocalAddrForPeer(*i2p), LocalSvc(LOCAL_I2P, 0));
    // A peer through our onion service is an onion peer, whatever address it came from.
    const auto onion{Peer(LocalSvc("127.0.0.1", 5000), ConnectionType::INBOUND, /*inbound_onion=*/true)};
    EXPECT_EQ(GetLocalAddrForPeer(*onion), LocalSvc(LOCAL_ONION, 2222));

    // With its only I2P address gone, the I2P peer is offered nothing, although a clearnet and an
    // onion address are still in the table.
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.erase(LocalSvc(LOCAL_I2P, 0)));
    EXPECT_EQ(GetLocalAddrForPeer(*i2p), std::nullopt);

    // These peers have reported no view of our address, so with listening off there is nothing
    // left to offer.
    g_listen = false;
    EXPECT_EQ(GetLocalAddrForPeer(*clearnet), std::nullopt);
}

TEST_F(NetLocalTest, PeersViewReplacesAnUnroutableAddress)
{
    // The address and port at which the peers claim to see us. SetAddrLocal stands for that
    // report.
    const CService view{LocalSvc("3.3.3.3", 9999)};
    const auto outbound{Peer(LocalSvc("8.8.8.8", 8333), ConnectionType::OUTBOUND_FULL_RELAY)};
    const auto inbound{Peer(LocalSvc("8.8.4.4", 50000), ConnectionType::INBOUND)};
    outbound->SetAddrLocal(view);
    inbound->SetAddrLocal(view);

    // Listening off: no table entry, but the peer's view still counts; outbound keeps our port.
    ASSERT_TRUE(AddLocal(LocalSvc("2.2.2.2", 1111), MANUAL));
    g_listen = false;
    // On a connection we opened, the port the peer sees is that of our outgoing socket, where
    // nobody can reach us, so the listening port replaces 9999. An inbound peer did connect to the
    // port it reports, so its view is kept whole.
    EXPECT_EQ(GetLocalAddrForPeer(*outbound), LocalSvc("3.3.3.3", GetListenPort()));
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), view);

    // An unroutable own address is replaced on every call.
    g_listen = true;
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
    // Repeated because the choice between two routable addresses is random. If a coin were tossed
    // here too, 32 equal results would come up about once in four billion runs.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(GetLocalAddrForPeer(*inbound), view);

    // Not without discovery, nor for a view that is not routable or not reachable.
    g_discover = false;
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), std::nullopt);
    g_discover = true;
    // The view is an IPv4 address, so removing that network rules it out although it is routable.
    g_reachable_networks.Remove(NET_IPV4);
    EXPECT_EQ(GetLocalAddrForPeer(*inbound), std::nullopt);
    g_reachable_networks.Add(NET_IPV4);
    const auto private_view{Peer(LocalSvc("8.8.4.4", 50000), ConnectionType::INBOUND)};
    private_view->SetAddrLocal(LocalSvc("10.0.0.1", 9999));
    EXPECT_EQ(GetLocalAddrForPeer(*private_view), std::nullopt);
}

// Both candidates are routable here, so the answer is drawn at random, with odds that depend on
// how sure we are of our own address. The test measures the share over many draws instead of
// fixing the random source.
TEST_F(NetLocalTest, PeersViewWinsByScoreDependentChance)
{
    const CService ours{LocalSvc("2.2.2.2", 1111)};
    const auto peer{Peer(LocalSvc("8.8.8.8", 8333), ConnectionType::INBOUND)};
    peer->SetAddrLocal(LocalSvc("3.3.3.3", 9999));
    ASSERT_TRUE(AddLocal(ours, MANUAL));

    constexpr int TRIES{4000};
    const auto replaced_share = [&] {
        int replaced{0};
        for (int i = 0; i < TRIES; ++i) {
            const std::optional<CService> got{GetLocalAddrForPeer(*peer)};
            // An empty result fails here as well, so each draw must give one of the two addresses.
            EXPECT_TRUE(got == ours || got == LocalSvc("3.3.3.3", 9999));
            if (got != ours) ++replaced;
        }
        return static_cast<double>(replaced) / TRIES;
    };
    const double below_five{replaced_share()};
    // The bounds lie around one half: of 4000 draws, between 1680 and 2320 may be replaced. The
    // expected spread is about 32 draws, so a chance failure is practically ruled out.
    EXPECT_GT(below_five, 0.42);
    EXPECT_LT(below_five, 0.58);
    // Raises the score from MANUAL to 5, the point from which the peer's view wins less often.
    ASSERT_TRUE(MarkLocalAddressSeen(ours));
    ASSERT_EQ(Entry(ours)->m_score, 5);
    const double from_five{replaced_share()};
    // The bounds lie around one eighth: 500 of 4000 draws on average, with 320 to 680 allowed.
    EXPECT_GT(from_five, 0.08);
    EXPECT_LT(from_five, 0.17);
}

TEST_F(NetLocalTest, BindingTheSameAddressTwiceFailsStart)
{
    const uint16_t port{LocalFreePort()};
    const CService addr{LocalSvc("127.0.0.1", port)};
    CScheduler scheduler;
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    // The first bind takes the port on a real socket, so the second one meets it in use. One
    // failed explicit bind is enough to make Start fail.
    opts.m_binds = {addr, addr};
    EXPECT_FALSE(connman->Start(scheduler, opts));
    // Two boxes appear: one for the bind that failed and one for the start as a whole.
    ASSERT_EQ(m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes[0].original,
              "Unable to bind to 127.0.0.1:" + std::to_string(port) + " on this computer. Tarnwick is probably already running.");
    EXPECT_EQ(m_boxes[1].original, "Failed to listen on any port. Use -listen=0 if you want this.");
    // Loopback is never advertised.
    EXPECT_TRUE(GetLocalAddressBook().empty());
    connman->Stop();

    // Without -listen nothing is bound and start-up goes on.
    g_listen = false;
    m_boxes.clear();
    // A new manager gets the same doubled binds, so the success below comes from g_listen alone.
    auto quiet{MakeConnman()};
    EXPECT_TRUE(quiet->Start(scheduler, opts));
    EXPECT_TRUE(m_boxes.empty());
    // Where Start has succeeded, the tests call Interrupt before Stop; keep that order when adding
    // tests.
    quiet->Interrupt();
    quiet->Stop();
}

TEST_F(NetLocalTest, TakenCustomPortIsReportedAndStartGoesOn)
{
    // Occupy the IPv4 wildcard on a port the system chose.
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len{sizeof(sin)};
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // Listening, and not just binding, makes sure the port counts as taken even for a socket that
    // asks for address reuse.
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    const uint16_t port{ntohs(sin.sin_port)};
    // The question is asked only for a port other than the default, so the test would prove
    // nothing if the system had chosen that one.
    ASSERT_NE(port, Params().DefaultP2PPort());
    m_settings.Force("-port", port);

    // The daemon's handler prints the question's non-interactive text and answers no.
    boost::signals2::scoped_connection question{g_ui_notifier.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion)};
    CScheduler scheduler;
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_bind_on_any = true;
    // The capture encloses just the Start call, because that is when the handler prints. It is
    // read back before the checks, so their own output is not swallowed.
    testing::internal::CaptureStderr();
    const bool started{connman->Start(scheduler, opts)};
    const std::string err{testing::internal::GetCapturedStderr()};
    EXPECT_TRUE(started);
    EXPECT_NE(err.find("Listen on port " + std::to_string(port) + " failed."), std::string::npos) << err;
    ASSERT_FALSE(m_boxes.empty());
    EXPECT_EQ(m_boxes[0].original, "Unable to bind to 0.0.0.0:" + std::to_string(port) +
                                       " on this computer. Tarnwick is probably already running.");
    // The answer was no: the setting stays.
    EXPECT_EQ(g_args_manager.GetInt("-port", 0), port);
    connman->Interrupt();
    connman->Stop();
    close(fd);
}

TEST_F(NetLocalTest, TakenDefaultPortLeavesTheIPv6Wildcard)
{
    std::vector<int> domains;
    // Notes the family of each socket requested, which reveals the order of the binds without
    // touching the system.
    g_sock_factory = [&](int domain, int, int) -> std::unique_ptr<Sock> {
        domains.push_back(domain);
        return std::make_unique<LocalFakeListenSock>(domain, AF_INET, EADDRINUSE);
    };
    int questions{0};
    // Declared after the counter it refers to, so it is disconnected before the counter goes out
    // of scope. It would answer yes, which makes an unexpected question show up in the count.
    boost::signals2::scoped_connection question{g_ui_notifier.ThreadSafeQuestion_connect(
        [&](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
            ++questions;
            return true;
        })};
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_bind_on_any = true;
    // One of the two wildcards is enough: IPv6 is bound first, then IPv4 fails and is reported,
    // and the result is still true.
    EXPECT_TRUE(connman->InitBinds(opts));
    EXPECT_EQ(domains, (std::vector<int>{AF_INET6, AF_INET}));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].original, "Unable to bind to 0.0.0.0:" + std::to_string(Params().DefaultP2PPort()) +
                                       " on this computer. Tarnwick is probably already running.");
    // On the default port there is nothing better to offer.
    EXPECT_EQ(questions, 0);
}

TEST_F(NetLocalTest, TakenCustomPortOffersTheDefaultPort)
{
    std::vector<int> domains;
    g_sock_factory = [&](int domain, int, int) -> std::unique_ptr<Sock> {
        domains.push_back(domain);
        return std::make_unique<LocalFakeListenSock>(domain, AF_INET, EADDRINUSE);
    };
    std::vector<std::string> asked;
    boost::signals2::scoped_connection question{g_ui_notifier.ThreadSafeQuestion_connect(
        [&](const bilingual_str& msg, const std::string& non_interactive, const std::string& caption, unsigned int style) {
            // Joins the four arguments into one string so that a single comparison checks them
            // all. The caption is empty, hence the two bars in a row in the expected text.
            asked.push_back(msg.original + "|" + non_interactive + "|" + caption + "|" + std::to_string(style));
            return true;
        })};
    m_settings.Force("-port", 12345);
    const uint16_t default_port{Params().DefaultP2PPort()};
    auto connman{MakeConnman()};
    CConnman::Options opts{Opts()};
    opts.m_bind_on_any = true;
    // Yes: the setting moves to the default port, where the IPv4 wildcard fails again.
    EXPECT_FALSE(connman->InitBinds(opts));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Do you want to use the standard network port for Tarnwick (port " + std::to_string(default_port) +
                            ") instead?|Listen on port 12345 failed.||" + std::to_string(0x10040400));
    EXPECT_EQ(g_args_manager.GetInt("-port", 0), default_port);
    // Two full rounds, IPv6 before IPv4 in each: the first on 12345, the second on the default
    // port after the answer. Each round adds one box for its IPv4 failure, but the question is not
    // put a second time.
    EXPECT_EQ(domains, (std::vector<int>{AF_INET6, AF_INET, AF_INET6, AF_INET}));
    EXPECT_EQ(m_boxes.size(), 2u);
}

TEST_F(NetLocalTest, BindFailuresAndAdvertisedBinds)
{
    auto connman{MakeConnman()};
    bilingual_str error;

    // The factory below returns no socket and leaves errno alone, so the error has to be in place
    // beforehand for the message to report one.
    errno = EMFILE;
    g_sock_factory = [](int, int, int) -> std::unique_ptr<Sock> { return nullptr; };
    EXPECT_FALSE(connman->BindListenPort(LocalSvc("127.0.0.1", 1), error, NetPermissionFlags::None));
    // rfind with position 0 matches at the start of the string or not at all, so this is a prefix
    // test. The rest is left out because the system's error text differs between platforms.
    EXPECT_EQ(error.original.rfind("Couldn't open socket for incoming connections (socket returned error ", 0), 0u)
        << error.original;

    // The factory still returns null, yet the message is a different one: the address family is
    // checked before a socket is requested.
    EXPECT_FALSE(connman->BindListenPort(LocalSvc(LOCAL_ONION, 1), error, NetPermissionFlags::None));
    EXPECT_EQ(error.original, "Bind address family for " + LOCAL_ONION + ":1 not supported");

    g_sock_factory = [](int domain, int, int) -> std::unique_ptr<Sock> {
        return std::make_unique<LocalFakeListenSock>(domain, AF_INET, EACCES);
    };
    EXPECT_FALSE(connman->BindListenPort(LocalSvc("1.2.3.4", 80), error, NetPermissionFlags::None));
    EXPECT_EQ(error.original.rfind("Unable to bind to 1.2.3.4:80 on this computer (bind returned error ", 0), 0u)
        << error.original;
    // A silent bind shows nothing.
    EXPECT_FALSE(connman->Bind(LocalSvc("1.2.3.4", 80), CConnman::BIND_NONE, NetPermissionFlags::None));
    EXPECT_TRUE(m_boxes.empty());

    // Substitute sockets that bind anywhere: what is advertised depends on the kind of bind.
    g_sock_factory = [](int domain, int, int) -> std::unique_ptr<Sock> {
        return std::make_unique<LocalFakeListenSock>(domain, -1, 0);
    };
    // One bind of each kind, with different addresses, so the single entry in the table shows
    // which kind was advertised. The whitebind with NoBan and the onion bind both succeed but are
    // left out.
    CConnman::Options opts{Opts()};
    opts.m_binds = {LocalSvc("20.0.0.1", 8333)};
    opts.m_white_binds = {WhitebindEntry{NetPermissionFlags::NoBan, LocalSvc("20.0.0.2", 8333)}};
    opts.m_onion_binds = {LocalSvc("20.0.0.3", 8334)};
    EXPECT_TRUE(connman->InitBinds(opts));
    const auto book{GetLocalAddressBook()};
    ASSERT_EQ(book.size(), 1u);
    EXPECT_EQ(book.begin()->first, LocalSvc("20.0.0.1", 0));
    EXPECT_EQ(book.begin()->second.m_score, BOUND);
    EXPECT_EQ(book.begin()->second.m_port, 8333);

    // With discovery off, a plain bind is not advertised either.
    WITH_LOCK(g_local_addresses_mutex, g_local_addresses.clear());
    g_discover = false;
    // The bind itself still succeeds; what fails is adding the address, since BOUND is among the
    // scores refused when discovery is off.
    EXPECT_TRUE(connman->Bind(LocalSvc("20.0.0.1", 8333), CConnman::BIND_REPORT_ERROR, NetPermissionFlags::None));
    EXPECT_TRUE(GetLocalAddressBook().empty());
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(NetLocalTest, BindAddressOfAConnectedSocket)
{
    // A socket without a descriptor cannot tell its address: an unset service.
    const Sock none;
    LogCapture capture;
    // The message belongs to the NET category, so that is switched on just for this call, with the
    // capture already in place.
    GetLogger().EnableCategory(VLog::NET);
    EXPECT_EQ(GetBindAddress(none), CService{});
    GetLogger().DisableCategory(VLog::NET);
    EXPECT_TRUE(capture.Contains("getsockname failed"));

    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is enough for getsockname to have an address to report; the socket neither listens
    // nor connects. Port 0 lets the system choose, so the check below asks just for a port other
    // than zero.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    const Sock bound{fd};
    const CService got{GetBindAddress(bound)};
    EXPECT_EQ(got.ToStringAddr(), "127.0.0.1");
    EXPECT_NE(got.GetPort(), 0);
}

TEST_F(NetLocalTest, FindersAndDuplicateChecks)
{
    auto connman{MakeConnman()};
    ConnmanTestAccess::AddNode(*connman, *HeapPeer(1, LocalSvc("1.2.3.4", 1000), ConnectionType::INBOUND));
    ConnmanTestAccess::AddNode(*connman, *HeapPeer(2, LocalSvc("1.2.3.4", 2000), ConnectionType::INBOUND));
    // Reached by name through a proxy: no address of its own.
    ConnmanTestAccess::AddNode(*connman, *HeapPeer(3, CService{}, ConnectionType::MANUAL, 0, "5.6.7.8:8333"));

    // Two peers share this address. The search by address ignores the port and gives the one added
    // first; the search by service needs the port to match as well.
    EXPECT_EQ(connman->FindNodeByAddr(LocalSvc("1.2.3.4", 0))->GetId(), 1);
    EXPECT_EQ(connman->FindNodeByService(LocalSvc("1.2.3.4", 2000))->GetId(), 2);
    EXPECT_EQ(connman->FindNodeByService(LocalSvc("1.2.3.4", 3000)), nullptr);
    EXPECT_EQ(connman->FindNodeByAddr(LocalSvc("4.3.2.1", 0)), nullptr);
    EXPECT_EQ(connman->FindNodeByName("5.6.7.8:8333")->GetId(), 3);

    // For a peer with a known address, the address alone decides, so port 9 counts as connected.
    // The third peer has only its name to compare, and that includes the port: 8333 matches and
    // 8334 does not.
    EXPECT_TRUE(connman->AlreadyConnectedToAddress(CAddress{LocalSvc("1.2.3.4", 9), NODE_NONE}));
    EXPECT_TRUE(connman->AlreadyConnectedToAddress(CAddress{LocalSvc("5.6.7.8", 8333), NODE_NONE}));
    EXPECT_FALSE(connman->AlreadyConnectedToAddress(CAddress{LocalSvc("5.6.7.8", 8334), NODE_NONE}));
}

TEST_F(NetLocalTest, IncomingNonceAndPeerCounts)
{
    auto connman{MakeConnman()};
    const auto count = [&](ConnectionDirection d) { return connman->CountPeers(d); };
    EXPECT_EQ(count(ConnectionDirection::Both), 0u);

    CNode* outbound{HeapPeer(1, LocalSvc("1.1.1.1", 1), ConnectionType::OUTBOUND_FULL_RELAY, 0xabc)};
    CNode* inbound{HeapPeer(2, LocalSvc("2.2.2.2", 2), ConnectionType::INBOUND, 0xdef)};
    CNode* feeler{HeapPeer(3, LocalSvc("3.3.3.3", 3), ConnectionType::FEELER, 0x123)};
    for (CNode* node : {outbound, inbound, feeler}) ConnmanTestAccess::AddNode(*connman, *node);

    // False means the nonce is one we sent ourselves on an outgoing connection, so the node has
    // reached itself. The feeler counts as outgoing here too.
    EXPECT_FALSE(connman->CheckIncomingNonce(0xabc));
    EXPECT_FALSE(connman->CheckIncomingNonce(0x123));
    // Inbound peers' nonces never match, nor do those of finished handshakes.
    EXPECT_TRUE(connman->CheckIncomingNonce(0xdef));
    outbound->m_successfully_connected = true;
    EXPECT_TRUE(connman->CheckIncomingNonce(0xabc));
    EXPECT_TRUE(connman->CheckIncomingNonce(0x999));

    // Marked peers are still counted until they are taken out.
    feeler->m_disconnect = true;
    EXPECT_EQ(count(ConnectionDirection::None), 0u);
    EXPECT_EQ(count(ConnectionDirection::In), 1u);
    // The outbound peer and the feeler, which is still counted although it is marked for
    // disconnection.
    EXPECT_EQ(count(ConnectionDirection::Out), 2u);
    EXPECT_EQ(count(ConnectionDirection::Both), 3u);
}

TEST_F(NetLocalTest, KnownAddressesLeaveOutBannedAndDiscouraged)
{
    // Two address managers with the same seed and contents draw the same selections in turn, so
    // one answers directly what the other answers through the connection manager.
    AddrMan reference{m_netgroup, /*deterministic=*/true, 0};
    // Both managers must receive the same addresses, in the same order and from the same source,
    // or their draws would differ.
    std::vector<CAddress> added;
    for (int i = 1; i <= 12; ++i) {
        added.emplace_back(LocalSvc("20.0." + std::to_string(i) + ".1", 8333), NODE_NETWORK);
    }
    ASSERT_TRUE(m_addrman.Add(added, LocalSvc("30.0.0.1", 0)));
    ASSERT_TRUE(reference.Add(added, LocalSvc("30.0.0.1", 0)));

    auto plain{MakeConnman()};
    const std::vector<CAddress> direct{reference.GetAddr(0, 0, std::nullopt, false)};
    // The positions 2 and 5 are used further down, so at least six addresses are needed.
    ASSERT_GE(direct.size(), 6u);
    EXPECT_EQ(plain->SelectKnownAddresses(0, 0, std::nullopt, false), direct);

    BanMan banman{m_dir.path() / "banlist", nullptr, 60 * 60 * 24};
    // The second draw on this side, to be matched by the second draw through the manager below. A
    // further GetAddr or SelectKnownAddresses call on one side alone would put the two out of
    // step.
    const std::vector<CAddress> next{reference.GetAddr(0, 0, std::nullopt, false)};
    ASSERT_EQ(next.size(), direct.size());
    banman.Ban(next[2]);
    banman.Discourage(next[5]);
    auto filtered{MakeConnman(&banman)};
    std::vector<CAddress> expected{next};
    // The higher position goes first; erasing position 2 before it would move the discouraged
    // address from 5 to 4.
    expected.erase(expected.begin() + 5);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(filtered->SelectKnownAddresses(0, 0, std::nullopt, false), expected);
}

TEST_F(NetLocalTest, ASMapHealthCheckAtStartAndDaily)
{
    // A one-instruction map: every address belongs to AS 7 (RETURN, then 7 - 1 in 15 bits).
    std::vector<bool> bits{false, false};
    // Writes the 15 bits from the highest down. 7 - 1 is 6, so twelve zeros are followed by 1, 1,
    // 0. With the two leading bits that makes 17, and the padding fills them up to 24.
    for (int b = 14; b >= 0; --b) bits.push_back(((7 - 1) >> b) & 1);
    while (bits.size() % 8 != 0) bits.push_back(false);
    const NetGroupManager asmap{bits};
    AddrMan addrman{asmap, /*deterministic=*/true, 0};
    ASSERT_TRUE(addrman.Add({CAddress{LocalSvc("20.1.2.3", 8333), NODE_NETWORK}}, LocalSvc("30.1.1.1", 0)));

    CScheduler scheduler;
    // Scheduled tasks run on this thread, so without it the daily check would never come due,
    // however far the clock is moved.
    scheduler.m_service_thread = std::thread{[&scheduler] { scheduler.RunServiceLoop(); }};
    auto connman{MakeConnman(nullptr, &asmap, &addrman)};
    // Must exist before Start, since the first health check is logged during that call.
    LogCapture capture;
    const std::string line{"ASMap Health Check: 1 clearnet peers are mapped to 1 ASNs with 0 peers being unmapped"};
    ASSERT_TRUE(connman->Start(scheduler, Opts()));
    EXPECT_TRUE(capture.Contains(line)) << capture.Text();

    // Twenty-four steps of one hour add up to the day after which the check is due again.
    for (int hour = 0; hour < 24; ++hour) scheduler.MockForward(std::chrono::hours{1});
    bool twice{false};
    // The second check runs on the scheduler's thread, so the log is polled: up to 500 rounds of
    // 10 ms, about five seconds, ending as soon as the line is there twice.
    for (int i = 0; i < 500 && !twice; ++i) {
        const std::string text{capture.Text()};
        const size_t first{text.find(line)};
        // The search goes on one character after the first match, so the same occurrence is not
        // counted twice.
        twice = first != std::string::npos && text.find(line, first + 1) != std::string::npos;
        if (!twice) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    EXPECT_TRUE(twice) << capture.Text();
    // The scheduler goes first, so that no further check is started while the manager shuts down.
    scheduler.stop();
    connman->Interrupt();
    connman->Stop();
}

} // namespace
