// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <test/util/chainselect.h>
#include <test/util/fake_sam.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/semaphore.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Connection-manager tests that open real outbound connections on loopback: to plain listening
// sockets, through a SOCKS5 server of our own, and through the fake SAM bridge. Proxy settings are
// process-wide and cannot be unset: a test that sets one runs in a child process of its own.

namespace {

using NetOpenClock = std::chrono::steady_clock;

/** A SOCKS5 server: answers every CONNECT with success (or with `reply`), records the requested
 *  destination and keeps the connection open without relaying anything. */
class NetOpenSocksServer
{
public:
    explicit NetOpenSocksServer(uint8_t reply = 0x00) : m_reply{reply}
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len{sizeof(addr)};
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        EXPECT_EQ(::listen(m_fd, 64), 0);
        m_thread = std::thread{[this] { Run(); }};
    }
    ~NetOpenSocksServer()
    {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_open) ::close(fd);
        ::close(m_fd);
    }
    NetOpenSocksServer(const NetOpenSocksServer&) = delete;
    NetOpenSocksServer& operator=(const NetOpenSocksServer&) = delete;

    Proxy Endpoint() const { return Proxy{LookupNumeric("127.0.0.1", m_port)}; }

    /** "host:port" of every CONNECT request so far. */
    std::vector<std::string> Requests() const
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    bool ReadExact(int fd, uint8_t* out, size_t n)
    {
        const auto deadline{NetOpenClock::now() + std::chrono::seconds{5}};
        while (n > 0) {
            if (NetOpenClock::now() > deadline) return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const ssize_t got{::recv(fd, out, n, 0)};
            if (got <= 0) return false;
            out += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    void Serve(int fd)
    {
        uint8_t head[2];
        if (!ReadExact(fd, head, 2)) return;
        std::vector<uint8_t> methods(head[1]);
        if (!ReadExact(fd, methods.data(), methods.size())) return;
        const uint8_t choice[2]{0x05, 0x00};
        ::send(fd, choice, 2, MSG_NOSIGNAL);
        uint8_t req[5];
        if (!ReadExact(fd, req, 5) || req[3] != 0x03) return;
        std::string host(req[4], '\0');
        uint8_t port[2];
        if (!ReadExact(fd, reinterpret_cast<uint8_t*>(host.data()), host.size()) || !ReadExact(fd, port, 2)) return;
        {
            std::lock_guard lock{m_mutex};
            m_requests.push_back(host + ":" + std::to_string((port[0] << 8) | port[1]));
        }
        const uint8_t answer[10]{0x05, m_reply, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        ::send(fd, answer, sizeof(answer), MSG_NOSIGNAL);
    }

    void Run()
    {
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd{::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)};
            if (fd < 0) continue;
            Serve(fd);
            m_open.push_back(fd);
        }
    }

    const uint8_t m_reply;
    int m_fd{-1};
    uint16_t m_port{0};
    std::atomic<bool> m_stop{false};
    std::vector<int> m_open;
    mutable StdMutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

/** Records the peers registered with the message processor and the services given with them. */
class NetOpenEvents final : public NetEventsInterface
{
public:
    void RegisterPeer(const CNode& node, ServiceFlags our_services) override
    {
        std::lock_guard lock{m_mutex};
        m_registered.emplace_back(node.GetId(), our_services);
    }
    void FinalizeNode(const CNode&) override {}
    bool HasDesiredServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }
    bool SendMessages(CNode*) override EXCLUSIVE_LOCKS_REQUIRED(g_msg_processing_mutex) { return false; }

    std::vector<std::pair<NodeId, ServiceFlags>> Registered() const
    {
        std::lock_guard lock{m_mutex};
        return m_registered;
    }

private:
    mutable StdMutex m_mutex;
    std::vector<std::pair<NodeId, ServiceFlags>> m_registered;
};

class NetOpenTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    static constexpr ServiceFlags CONFIGURED_SERVICES{static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS | NODE_P2P_V2)};

    TempDir m_dir{"tw_net_open"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    NetOpenEvents m_events;
    std::unique_ptr<BanMan> m_banman;
    CScheduler m_scheduler;
    // Outlives the manager: its peers give their grants back to it.
    CSemaphore m_slots{4};
    std::unique_ptr<CConnman> m_connman;

    const bool m_saved_listen{g_listen};
    const bool m_saved_log_ips{g_log_ips};
    const bool m_saved_name_lookup{g_name_lookup};
    const DnsLookupFunction m_saved_lookup{g_dns_lookup_function};
    /** Names the substitute resolver knows; anything else resolves only when numeric. */
    std::map<std::string, std::vector<CNetAddr>> m_names;
    std::vector<std::pair<std::string, bool>> m_lookups;
    StdMutex m_lookup_mutex;

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        g_listen = false;
        g_log_ips = false;
        g_name_lookup = true;
        GetLogger().EnableCategory(VLog::NET);
        GetLogger().EnableCategory(VLog::PROXY);
        g_dns_lookup_function = [this](const std::string& name, bool allow_lookup) {
            std::lock_guard lock{m_lookup_mutex};
            m_lookups.emplace_back(name, allow_lookup);
            const auto it{m_names.find(name)};
            if (it != m_names.end()) return it->second;
            return WrappedGetAddrInfo(name, /*allow_lookup=*/false);
        };
    }

    void TearDown() override
    {
        if (m_connman) {
            m_connman->Interrupt();
            m_connman->Stop();
            m_connman.reset();
        }
        g_proxy_interrupt.Reset();
        g_dns_lookup_function = m_saved_lookup;
        g_name_lookup = m_saved_name_lookup;
        g_listen = m_saved_listen;
        g_log_ips = m_saved_log_ips;
        GetLogger().DisableCategory(VLog::NET);
        GetLogger().DisableCategory(VLog::PROXY);
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    CConnman::Options Opts()
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        opts.m_local_services = CONFIGURED_SERVICES;
        opts.m_use_addrman_outgoing = false;
        opts.m_banman = m_banman.get();
        return opts;
    }

    void StartManager(const CConnman::Options& opts)
    {
        m_connman = std::make_unique<CConnman>(0x1234, 0x5678, m_addrman, m_netgroup, Params());
        ASSERT_TRUE(m_connman->Start(m_scheduler, opts));
    }

    void StartManager() { StartManager(Opts()); }

    std::vector<CNode*> Nodes() { return ConnmanTestAccess::Nodes(*m_connman); }

    /** A grant of a semaphore that the test owns, so that where it ends up shows. */
    static CSemaphoreGrant Grant(CSemaphore& sem) { return CSemaphoreGrant{sem, /*try_only=*/true}; }

    static int FreeSlots(CSemaphore& sem)
    {
        int n{0};
        while (sem.try_wait()) ++n;
        for (int i = 0; i < n; ++i) sem.post();
        return n;
    }

    /** Opens a connection by address with a grant from sem. */
    void OpenByAddress(const CAddress& addr, CSemaphore& sem, ConnectionType type = ConnectionType::OUTBOUND_FULL_RELAY,
                       bool use_v2 = true)
    {
        CSemaphoreGrant grant{Grant(sem)};
        m_connman->OpenNetworkConnection(addr, /*count_failure=*/false, std::move(grant), nullptr, type, use_v2);
    }

    void OpenByName(const std::string& dest, ConnectionType type = ConnectionType::MANUAL, bool use_v2 = true)
    {
        m_connman->OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, dest.c_str(), type, use_v2);
    }

    /** Marks every peer for disconnection and waits until the socket thread took them out. */
    void DropAll()
    {
        for (CNode* node : Nodes()) node->m_disconnect = true;
        const auto deadline{NetOpenClock::now() + std::chrono::seconds{10}};
        while (!Nodes().empty() && NetOpenClock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds{5});
        ASSERT_TRUE(Nodes().empty());
    }
};

CAddress NetOpenLoopback(uint16_t port, const std::string& ip = "127.0.0.1")
{
    return CAddress{LookupNumeric(ip, port), NODE_NETWORK};
}

TEST_F(NetOpenTest, ByAddressConnectsRegistersAndCounts)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    CConnman::Options opts{Opts()};
    opts.m_whitelisted_range_outgoing = {{NetPermissionFlags::Mempool, LookupSubNet("127.0.0.1/32")},
                                         {NetPermissionFlags::BloomFilter, LookupSubNet("10.0.0.0/8")}};
    StartManager(opts);
    CSemaphore& sem{m_slots};
    const CAddress target{NetOpenLoopback(listener.Port())};

    struct Case {
        ConnectionType type;
        int network_count;
    };
    for (const Case& c : {Case{ConnectionType::OUTBOUND_FULL_RELAY, 1}, Case{ConnectionType::MANUAL, 1},
                          Case{ConnectionType::BLOCK_RELAY_ONLY, 0}, Case{ConnectionType::FEELER, 0}}) {
        SCOPED_TRACE(ConnectionTypeAsString(c.type));
        OpenByAddress(target, sem, c.type);
        const std::vector<CNode*> nodes{Nodes()};
        ASSERT_EQ(nodes.size(), 1u);
        const CNode& node{*nodes[0]};
        EXPECT_EQ(node.GetConnectionType(), c.type);
        EXPECT_EQ(node.m_addr, target);
        EXPECT_EQ(node.m_addr_name, target.ToStringWithPort());
        EXPECT_EQ(node.m_dest, "");
        EXPECT_EQ(node.m_permission_flags, NetPermissionFlags::Mempool);
        // The grant moved into the peer.
        EXPECT_TRUE(node.m_outbound_grant);
        EXPECT_EQ(FreeSlots(sem), 3);
        EXPECT_EQ(ConnmanTestAccess::NetworkCount(*m_connman, NET_UNROUTABLE), c.network_count);

        // Identity values: the nonce and keys follow from the manager's two keys.
        EXPECT_EQ(node.GetLocalNonce(),
                  CSipHasher(0x1234, 0x5678).Write(CConnman::SALT_TAG_LOCAL_NONCE).Write(uint64_t(node.GetId())).Finalize());
        EXPECT_EQ(node.m_keyed_net_group, m_connman->KeyedNetGroup(target));
        EXPECT_EQ(node.m_addr_bind.ToStringAddr(), "127.0.0.1");
        EXPECT_NE(node.m_addr_bind.GetPort(), 0);
        EXPECT_EQ(node.m_network_key, CSipHasher(0x1234, 0x5678)
                                          .Write(CConnman::SALT_TAG_NETWORK_KEY)
                                          .Write(uint64_t{NET_UNROUTABLE})
                                          .WriteBytes(node.m_addr_bind.GetAddrBytes())
                                          .Write(uint64_t{0})
                                          .Finalize());

        // A second attempt by address, or by the peer's name, opens nothing and leaves the grant.
        CSemaphoreGrant second{Grant(sem)};
        m_connman->OpenNetworkConnection(target, false, std::move(second), nullptr, c.type, true);
        EXPECT_TRUE(second);
        m_connman->OpenNetworkConnection(CAddress{}, false, std::move(second), target.ToStringWithPort().c_str(), c.type, true);
        EXPECT_TRUE(second);
        second.Release();
        EXPECT_EQ(Nodes().size(), 1u);

        DropAll();
        EXPECT_EQ(ConnmanTestAccess::NetworkCount(*m_connman, NET_UNROUTABLE), 0);
        EXPECT_EQ(FreeSlots(sem), 4);
    }

    // Every peer was registered with the configured services, not the announced ones.
    const auto registered{m_events.Registered()};
    ASSERT_EQ(registered.size(), 4u);
    for (const auto& [id, services] : registered) EXPECT_EQ(services, CONFIGURED_SERVICES);
    for (size_t i = 1; i < registered.size(); ++i) EXPECT_EQ(registered[i].first, registered[i - 1].first + 1);
}

TEST_F(NetOpenTest, ByDestinationTextConnectsOnceAndKeepsTheName)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    m_names["peer.test"] = {static_cast<CNetAddr>(LookupNumeric("127.0.0.1"))};
    StartManager();
    const std::string dest{"peer.test:" + std::to_string(listener.Port())};

    LogCapture capture;
    OpenByName(dest);
    std::vector<CNode*> nodes{Nodes()};
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->m_addr_name, dest);
    EXPECT_EQ(nodes[0]->m_dest, dest);
    EXPECT_EQ(nodes[0]->m_addr.ToStringWithPort(), "127.0.0.1:" + std::to_string(listener.Port()));
    EXPECT_EQ(nodes[0]->m_addr.nServices, NODE_NONE);
    EXPECT_FALSE(nodes[0]->m_outbound_grant);
    EXPECT_TRUE(capture.Contains("trying v3 connection " + dest + " lastseen=0.0hrs\n"));
    // -dns is on and no name proxy exists: the resolver may look the name up.
    {
        std::lock_guard lock{m_lookup_mutex};
        ASSERT_FALSE(m_lookups.empty());
        EXPECT_EQ(m_lookups.back(), (std::pair<std::string, bool>{"peer.test", true}));
    }

    // The same text again, and the resolved address by itself, open nothing.
    OpenByName(dest);
    CSemaphore& sem{m_slots};
    OpenByAddress(NetOpenLoopback(listener.Port()), sem);
    EXPECT_EQ(Nodes().size(), 1u);

    // ConnectNode's own check: the same service under another name is refused whole.
    m_names["alias.test"] = m_names["peer.test"];
    OpenByName("alias.test:" + std::to_string(listener.Port()));
    EXPECT_EQ(Nodes().size(), 1u);
    EXPECT_TRUE(capture.Contains("Not opening a connection to alias.test:" + std::to_string(listener.Port()) +
                                 ", already connected to 127.0.0.1:" + std::to_string(listener.Port()) + "\n"));
}

TEST_F(NetOpenTest, OwnBannedAndDiscouragedTargetsOpenNothing)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    const CAddress target{NetOpenLoopback(listener.Port())};
    CSemaphore& sem{m_slots};
    enum class Kind { Own, Banned, Discouraged, Clean };
    for (const Kind kind : {Kind::Own, Kind::Banned, Kind::Discouraged, Kind::Clean}) {
        SCOPED_TRACE(static_cast<int>(kind));
        m_banman = std::make_unique<BanMan>(m_dir.path() / ("banlist" + std::to_string(static_cast<int>(kind))), nullptr, 86400);
        if (kind == Kind::Banned) m_banman->Ban(CNetAddr{target});
        if (kind == Kind::Discouraged) m_banman->Discourage(CNetAddr{target});
        if (kind == Kind::Own) {
            LOCK(g_local_addresses_mutex);
            g_local_addresses[target] = LocalAddressInfo{1, listener.Port()};
        }
        StartManager();
        CSemaphoreGrant grant{Grant(sem)};
        m_connman->OpenNetworkConnection(target, false, std::move(grant), nullptr, ConnectionType::OUTBOUND_FULL_RELAY, true);
        EXPECT_EQ(Nodes().size(), kind == Kind::Clean ? 1u : 0u);
        EXPECT_EQ(static_cast<bool>(grant), kind != Kind::Clean);
        grant.Release();
        {
            LOCK(g_local_addresses_mutex);
            g_local_addresses.clear();
        }
        m_connman->Interrupt();
        m_connman->Stop();
        m_connman.reset();
        g_proxy_interrupt.Reset();
    }
}

TEST_F(NetOpenTest, InterruptedOrInactiveManagerOpensNothing)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    StartManager();
    CSemaphore& sem{m_slots};
    m_connman->SetNetworkActive(false);
    OpenByAddress(NetOpenLoopback(listener.Port()), sem);
    EXPECT_TRUE(Nodes().empty());
    m_connman->SetNetworkActive(true);
    m_connman->Interrupt();
    OpenByAddress(NetOpenLoopback(listener.Port()), sem);
    EXPECT_TRUE(Nodes().empty());
}

TEST_F(NetOpenTest, NameWithSeveralServicesIsTriedInRandomOrder)
{
    TestBacklogListener first;
    ASSERT_TRUE(first.Ok());
    TestBacklogListener second{"127.0.0.2", first.Port()};
    TestBacklogListener third{"127.0.0.3", first.Port()};
    ASSERT_TRUE(second.Ok() && third.Ok());
    const std::string port{std::to_string(first.Port())};
    m_names["multi.test"] = {LookupNumeric("127.0.0.1"), LookupNumeric("127.0.0.2"), LookupNumeric("127.0.0.3")};
    StartManager();

    // Every service is listening, so the first in the shuffled order is the one connected.
    std::set<std::string> chosen;
    for (int i = 0; i < 40 && chosen.size() < 3; ++i) {
        OpenByName("multi.test:" + port);
        const std::vector<CNode*> nodes{Nodes()};
        ASSERT_EQ(nodes.size(), 1u);
        chosen.insert(nodes[0]->m_addr.ToStringAddr());
        DropAll();
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));

    // One of them connected by address: the name is refused whole, whatever the order.
    CSemaphore& sem{m_slots};
    OpenByAddress(NetOpenLoopback(first.Port(), "127.0.0.3"), sem);
    ASSERT_EQ(Nodes().size(), 1u);
    for (int i = 0; i < 5; ++i) {
        LogCapture capture;
        OpenByName("multi.test:" + port);
        EXPECT_EQ(Nodes().size(), 1u);
        EXPECT_TRUE(capture.Contains("Not opening a connection to multi.test:" + port + ", already connected to 127.0.0.3:" +
                                     port + "\n"));
    }
}

TEST_F(NetOpenTest, ResolverReturningAnInvalidAddressRefusesTheName)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    const std::string port{std::to_string(listener.Port())};
    m_names["bad.test"] = {LookupNumeric("127.0.0.1"), CNetAddr{}};
    StartManager();
    // In either order the invalid one is met before anything is opened.
    for (int i = 0; i < 6; ++i) {
        LogCapture capture;
        OpenByName("bad.test:" + port);
        EXPECT_TRUE(Nodes().empty());
        EXPECT_TRUE(capture.Contains("Resolver returned invalid address [::]:" + port + " for bad.test:" + port + "\n"))
            << capture.Text();
    }
}

TEST_F(NetOpenTest, UnresolvedNameGoesThroughTheNameProxyWithTheDefaultPort)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        NetOpenSocksServer socks;
        ASSERT_TRUE(SetNameProxy(socks.Endpoint()));
        StartManager();
        const uint16_t default_port{Params().DefaultP2PPort()};

        OpenByName("unknown.test");
        OpenByName("other.test:1234");
        const std::vector<CNode*> nodes{Nodes()};
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_EQ(socks.Requests(), (std::vector<std::string>{"unknown.test:" + std::to_string(default_port), "other.test:1234"}));
        EXPECT_EQ(nodes[0]->m_addr_name, "unknown.test");
        EXPECT_FALSE(nodes[0]->m_addr.IsValid());
        // A name proxy keeps names away from the local resolver.
        {
            std::lock_guard lock{m_lookup_mutex};
            for (const auto& [name, allowed] : m_lookups) EXPECT_FALSE(allowed) << name;
        }
        // The proxy's connections close with it at the end of this body, and the socket thread would then
        // free the peers read above while this thread holds no reference: stop the manager first.
        m_connman->Interrupt();
        m_connman->Stop();
    });
}

TEST_F(NetOpenTest, FailedProxyLeavesTheLastTryAlone)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        // 1.2.3.4 is reached only through the proxies below: nothing leaves the machine.
        const CAddress target{LookupNumeric("1.2.3.4", 8333), NODE_NETWORK};
        ASSERT_TRUE(m_addrman.Add({target}, LookupNumeric("5.6.7.8")));
        const auto last_try = [&] {
            const auto entries{m_addrman.GetEntries(/*from_tried=*/false)};
            EXPECT_EQ(entries.size(), 1u);
            return entries.empty() ? NodeSeconds{} : entries[0].first.nLastTry;
        };
        EXPECT_EQ(last_try(), NodeSeconds{0s});
        SetMockTime(1'700'000'000);
        StartManager();
        CSemaphore& sem{m_slots};

        // A proxy port where nothing listens: the proxy failed, not the target.
        uint16_t dead_port{0};
        {
            const TestBacklogListener closed;
            dead_port = closed.Port();
        }
        ASSERT_TRUE(SetProxy(NET_IPV4, Proxy{LookupNumeric("127.0.0.1", dead_port)}));
        LogCapture capture;
        OpenByAddress(target, sem);
        EXPECT_TRUE(Nodes().empty());
        EXPECT_EQ(last_try(), NodeSeconds{0s});
        EXPECT_TRUE(capture.Contains("Using proxy: 127.0.0.1:" + std::to_string(dead_port) + " to connect to 1.2.3.4:8333\n"));

        // A proxy that answers but cannot reach the target: the attempt is the target's.
        NetOpenSocksServer refusing{0x05};
        ASSERT_TRUE(SetProxy(NET_IPV4, refusing.Endpoint()));
        OpenByAddress(target, sem);
        EXPECT_TRUE(Nodes().empty());
        EXPECT_EQ(refusing.Requests(), std::vector<std::string>{"1.2.3.4:8333"});
        EXPECT_EQ(last_try(), NodeSeconds{std::chrono::seconds{1'700'000'000}});
        SetMockTime(0);
    });
}

TEST_F(NetOpenTest, V2OnlyClearnetSkipsOnlyClearnetTargetsWithoutTheFlag)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        // Every network goes through a proxy of our own, so nothing leaves the machine.
        NetOpenSocksServer socks;
        for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION}) ASSERT_TRUE(SetProxy(net, socks.Endpoint()));
        ASSERT_TRUE(SetNameProxy(socks.Endpoint()));
        const std::string onion{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};

        struct Case {
            std::string target; // an address with port, or a name (given as the destination)
            uint64_t services;
            bool by_name;
            bool skipped;
        };
        const Case cases[]{
            {"1.2.3.4:8333", NODE_NETWORK, false, true},
            {"1.2.3.4:8333", NODE_NETWORK | NODE_P2P_V2, false, false},
            {"1.2.3.4:8333", NODE_NETWORK | NODE_P2P_V3, false, false},
            {"[2a01:4f8::1]:8333", NODE_NETWORK, false, true},
            {"[2a01:4f8::1]:8333", NODE_P2P_V2, false, false},
            {"[2a01:4f8::1]:8333", NODE_P2P_V3, false, false},
            {onion + ":8333", NODE_NETWORK, false, false},
            {onion + ":8333", NODE_P2P_V3, false, false},
            {"unresolved.test", NODE_NONE, true, true},
            {"unresolved.test", NODE_P2P_V3, true, false},
        };
        for (const bool v2_only : {true, false}) {
            CConnman::Options opts{Opts()};
            opts.m_v2_only_clearnet = v2_only;
            StartManager(opts);
            CSemaphore& sem{m_slots};
            for (const Case& c : cases) {
                SCOPED_TRACE(c.target + " " + std::to_string(c.services) + (v2_only ? " v2only" : ""));
                // As the outbound thread does: the encrypted transport is taken from the target's services.
                const bool use_v2{SupportsEncryptedTransport(static_cast<ServiceFlags>(c.services))};
                const size_t requests_before{socks.Requests().size()};
                LogCapture capture;
                if (c.by_name) {
                    OpenByName(c.target, ConnectionType::MANUAL, use_v2);
                } else {
                    OpenByAddress(CAddress{LookupNumeric(c.target, 0), static_cast<ServiceFlags>(c.services)}, sem,
                                  ConnectionType::OUTBOUND_FULL_RELAY, use_v2);
                }
                const bool skipped{v2_only && c.skipped};
                const std::string expected_target{c.by_name ? "[::]:0" : c.target};
                EXPECT_EQ(capture.Contains("skipping v1 connection to " + expected_target + " (-v2onlyclearnet)\n"), skipped)
                    << capture.Text();
                EXPECT_EQ(socks.Requests().size(), requests_before + (skipped ? 0 : 1));
                EXPECT_EQ(Nodes().size(), skipped ? 0u : 1u);
                DropAll();
            }
            m_connman->Interrupt();
            m_connman->Stop();
            m_connman.reset();
            g_proxy_interrupt.Reset();
        }
    });
}

TEST_F(NetOpenTest, AddConnectionLimitsAndSlots)
{
    TestBacklogListener listener;
    ASSERT_TRUE(listener.Ok());
    m_names["slot.test"] = {LookupNumeric("127.0.0.1")};
    StartManager();
    const std::string dest{"slot.test:" + std::to_string(listener.Port())};

    // Refused types open nothing and take no slot.
    CSemaphore& slots{*ConnmanTestAccess::OutboundSemaphore(*m_connman)};
    EXPECT_EQ(FreeSlots(slots), 11);
    EXPECT_FALSE(m_connman->AddConnection(dest, ConnectionType::INBOUND));
    EXPECT_FALSE(m_connman->AddConnection(dest, ConnectionType::MANUAL));
    EXPECT_TRUE(Nodes().empty());

    // Three stale and seven other full-relay peers: ten in all, but only seven count.
    std::vector<CNode*> added;
    for (int i = 0; i < 10; ++i) {
        CNode* node{new CNode(1000 + i, nullptr, CAddress{LookupNumeric("10.0.0." + std::to_string(i + 1), 8333), NODE_NETWORK},
                              0, 0, CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, false, 0)};
        node->m_is_stale_outbound = i < 3;
        ConnmanTestAccess::AddNode(*m_connman, *node);
    }
    EXPECT_TRUE(m_connman->AddConnection(dest, ConnectionType::OUTBOUND_FULL_RELAY));
    std::vector<CNode*> nodes{Nodes()};
    ASSERT_EQ(nodes.size(), 11u);
    EXPECT_EQ(nodes.back()->m_addr_name, dest);
    EXPECT_EQ(nodes.back()->GetConnectionType(), ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_TRUE(nodes.back()->m_outbound_grant);
    EXPECT_EQ(FreeSlots(slots), 10);
    // Now eight count: the limit is reached.
    EXPECT_FALSE(m_connman->AddConnection("another.test", ConnectionType::OUTBOUND_FULL_RELAY));

    // Block-relay-only: limit 2.
    m_names["block.test"] = {LookupNumeric("127.0.0.1")};
    TestBacklogListener second;
    ASSERT_TRUE(second.Ok());
    EXPECT_TRUE(m_connman->AddConnection("block.test:" + std::to_string(second.Port()), ConnectionType::BLOCK_RELAY_ONLY));
    EXPECT_EQ(Nodes().size(), 12u);

    // An attempt that fails still counts as started, and its slot goes back.
    EXPECT_TRUE(m_connman->AddConnection("nowhere.test", ConnectionType::FEELER));
    EXPECT_EQ(Nodes().size(), 12u);
    EXPECT_EQ(FreeSlots(slots), 9);

    // No free slot: false at once, whatever the type.
    std::vector<CSemaphoreGrant> taken;
    for (int i = 0; i < 9; ++i) taken.emplace_back(slots, /*try_only=*/true);
    EXPECT_FALSE(m_connman->AddConnection("nowhere.test", ConnectionType::ADDR_FETCH));
    EXPECT_FALSE(m_connman->AddConnection("nowhere.test", ConnectionType::BLOCK_RELAY_ONLY));
    EXPECT_EQ(Nodes().size(), 12u);
}

TEST_F(NetOpenTest, DefaultPorts)
{
    StartManager();
    const uint16_t chain_port{Params().DefaultP2PPort()};
    EXPECT_EQ(m_connman->DefaultPortForNetwork(NET_I2P), 0);
    for (const Network net : {NET_IPV4, NET_IPV6, NET_ONION, NET_CJDNS}) {
        EXPECT_EQ(m_connman->DefaultPortForNetwork(net), chain_port);
    }
    const std::string i2p{"ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"};
    const std::string onion{"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"};
    EXPECT_EQ(m_connman->DefaultPortForName(i2p), 0);
    EXPECT_EQ(m_connman->DefaultPortForName(onion), chain_port);
    EXPECT_EQ(m_connman->DefaultPortForName("host.test"), chain_port);
    EXPECT_EQ(m_connman->DefaultPortForName("1.2.3.4"), chain_port);

    // Keyed network groups: equal for one group, different across groups and across keys.
    CConnman other{1, 2, m_addrman, m_netgroup, Params()};
    const CNetAddr a{LookupNumeric("1.2.3.4")}, b{LookupNumeric("1.2.200.1")}, c{LookupNumeric("9.9.9.9")};
    EXPECT_EQ(m_connman->KeyedNetGroup(a), m_connman->KeyedNetGroup(b));
    EXPECT_NE(m_connman->KeyedNetGroup(a), m_connman->KeyedNetGroup(c));
    EXPECT_NE(m_connman->KeyedNetGroup(a), other.KeyedNetGroup(a));
    // The three purpose tags keep the values apart.
    EXPECT_NE(CConnman::SALT_TAG_NETGROUP, CConnman::SALT_TAG_LOCAL_NONCE);
    EXPECT_NE(CConnman::SALT_TAG_NETGROUP, CConnman::SALT_TAG_NETWORK_KEY);
    EXPECT_NE(CConnman::SALT_TAG_LOCAL_NONCE, CConnman::SALT_TAG_NETWORK_KEY);
}

TEST_F(NetOpenTest, LocalServiceFlagsAlwaysOfferTheEncryptedTransport)
{
    for (const uint64_t configured : {uint64_t{0}, uint64_t{0x800}, uint64_t{0x4000}, uint64_t{0x4809}, ~uint64_t{0}}) {
        CConnman connman{1, 2, m_addrman, m_netgroup, Params()};
        CConnman::Options opts{Opts()};
        opts.m_local_services = static_cast<ServiceFlags>(configured);
        connman.Init(opts);
        EXPECT_EQ(static_cast<uint64_t>(connman.LocalServiceFlags()), (configured & ~uint64_t{0x800}) | 0x4000);
        EXPECT_TRUE(SupportsEncryptedTransport(connman.LocalServiceFlags()));
        EXPECT_EQ(static_cast<uint64_t>(connman.GetLocalServices()), configured);
    }
}

TEST_F(NetOpenTest, I2PTargetThroughTheSamBridge)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        FakeSamBridge sam;
        ASSERT_TRUE(SetProxy(NET_I2P, sam.Endpoint()));
        StartManager();
        const std::string peer{sam.PeerName()};

        // The name takes I2P's default port, 0; the peer holds the transient session it came through.
        OpenByName(peer);
        std::vector<CNode*> nodes{Nodes()};
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0]->m_addr.ToStringWithPort(), peer + ":0");
        EXPECT_TRUE(nodes[0]->m_addr.IsI2P());
        EXPECT_TRUE(nodes[0]->m_addr_bind.IsI2P());
        EXPECT_EQ(nodes[0]->m_addr_bind.GetPort(), 0);
        EXPECT_TRUE(ConnmanTestAccess::HasI2PSession(*nodes[0]));
        EXPECT_EQ(sam.RequestsStartingWith("STREAM CONNECT").size(), 1u);
        EXPECT_EQ(ConnmanTestAccess::UnusedI2PSessions(*m_connman), 0u);
        DropAll();

        // Another port than 0 cannot be reached; the session waits in the pool and is used again.
        OpenByName(peer + ":8333");
        EXPECT_TRUE(Nodes().empty());
        EXPECT_EQ(ConnmanTestAccess::UnusedI2PSessions(*m_connman), 1u);
        const size_t sessions{sam.Sessions().size()};
        OpenByName(peer + ":8333");
        EXPECT_EQ(ConnmanTestAccess::UnusedI2PSessions(*m_connman), 1u);
        EXPECT_EQ(sam.Sessions().size(), sessions);
    });
}

TEST_F(NetOpenTest, IdleI2PSessionPoolKeepsAtMostTen)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        FakeSamBridge sam;
        ASSERT_TRUE(SetProxy(NET_I2P, sam.Endpoint()));
        constexpr int ATTEMPTS{16};
        sam.Override("STREAM CONNECT", "STREAM STATUS RESULT=CANT_REACH_PEER", ATTEMPTS);
        StartManager();
        const std::string peer{sam.PeerName()};

        // Simultaneous attempts each find the pool empty and make a session of their own.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < ATTEMPTS; ++i) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < ATTEMPTS) std::this_thread::yield();
                OpenByName(peer);
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(Nodes().empty());
        EXPECT_GT(sam.Sessions().size(), CConnman::MAX_UNUSED_I2P_SESSIONS);
        EXPECT_EQ(ConnmanTestAccess::UnusedI2PSessions(*m_connman), CConnman::MAX_UNUSED_I2P_SESSIONS);
    });
}

} // namespace
