// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <addrman.h>
#include <banman.h>
#include <common/args.h>
#include <chainparams.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <node/connection_types.h>
#include <test/util/chainselect.h>
#include <test/util/fake_sam.h>
#include <test/util/forced_settings.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <test/util/wait.h>
#include <tinyformat.h>
#include <util/syserror.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

/** A listening socket on 127.0.0.1 with a port the system picks. */
std::shared_ptr<Sock> InboundTestListen(uint16_t& port)
{
    auto sock{std::make_shared<Sock>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock->Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || sock->Listen(16) != 0) return nullptr;
    socklen_t len{sizeof(addr)};
    if (sock->GetSockName(reinterpret_cast<sockaddr*>(&addr), &len) != 0) return nullptr;
    port = ntohs(addr.sin_port);
    return sock;
}

std::unique_ptr<Sock> InboundTestConnect(uint16_t port)
{
    auto sock{std::make_unique<Sock>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (sock->Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return nullptr;
    return sock;
}

/** A listening socket whose every accept fails with one error. */
class InboundTestFailingListen final : public Sock
{
public:
    explicit InboundTestFailingListen(int err) : m_err{err} {}
    std::unique_ptr<Sock> Accept(sockaddr*, socklen_t*) const override
    {
        errno = m_err;
        return nullptr;
    }

private:
    const int m_err;
};

class NetInboundTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    const SelectedChain m_chain{ChainType::REGTEST};
    TempDir m_dir{"tw_inbound"};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    std::unique_ptr<BanMan> m_banman;
    std::unique_ptr<CConnman> m_connman;
    NodeId m_next_id{100000};
    bool m_saved_log_ips{g_log_ips};
    int m_max_inbound{0};

    void SetUp() override
    {
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        GetLogger().EnableCategory(VLog::NET);
        g_log_ips = false;
        m_banman = std::make_unique<BanMan>(m_dir / "banlist", nullptr, 86400);
        Make(CConnman::Options{});
    }

    void TearDown() override
    {
        m_connman.reset();
        SetMockTime(0);
        MockSteadyClock::SetMockTime(std::chrono::milliseconds{0});
        GetLogger().DisableCategory(VLog::NET);
        g_log_ips = m_saved_log_ips;
        // A stopped manager triggers the process-wide proxy interrupt; later tests need it clear.
        g_proxy_interrupt.Reset();
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    /** A manager with 45 connections (34 inbound slots) and the given bind settings. */
    void Make(CConnman::Options opts)
    {
        m_connman.reset();
        m_connman = std::make_unique<CConnman>(0x71, 0x72, m_addrman, m_netgroup, ::Params());
        opts.m_msgproc = &m_events;
        opts.m_banman = m_banman.get();
        opts.m_max_automatic_connections = 45;
        m_connman->Init(opts);
        m_max_inbound = ConnmanTestAccess::GetSlots(*m_connman).inbound;
    }

    CNode& AddPeer(ConnectionType type, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        CNodeOptions options;
        options.permission_flags = perms;
        CNode* node{new CNode(m_next_id++, nullptr, CAddress{LookupNumeric("10.0.0.1", 8333), NODE_NETWORK}, 0, 0,
                              CService{}, "", type, /*inbound_onion=*/false, 0, std::move(options))};
        node->m_successfully_connected = true;
        ConnmanTestAccess::AddNode(*m_connman, *node);
        return *node;
    }

    /** Connects to a fresh loopback listener and runs the accept path on it: the new peer or null. */
    CNode* AcceptOne(NetPermissionFlags perms = NetPermissionFlags::None)
    {
        uint16_t port{0};
        auto listen{InboundTestListen(port)};
        EXPECT_TRUE(listen);
        auto client{InboundTestConnect(port)};
        EXPECT_TRUE(client);
        const auto before{ConnmanTestAccess::Nodes(*m_connman)};
        m_connman->AcceptConnection(CConnman::ListenSocket{listen, perms});
        for (CNode* node : ConnmanTestAccess::Nodes(*m_connman)) {
            if (std::find(before.begin(), before.end(), node) == before.end()) return node;
        }
        return nullptr;
    }

    int Marked() const
    {
        int n{0};
        for (CNode* node : ConnmanTestAccess::Nodes(*m_connman)) n += node->m_disconnect ? 1 : 0;
        return n;
    }

    /** Peer created on a socket pair's end, as if accepted on addr_bind from addr. */
    CNode* Admit(const CService& addr_bind, const CService& addr, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        TestSocketPair pair{MakeTestSocketPair()};
        m_remote_ends.push_back(pair.node_side);
        const auto before{ConnmanTestAccess::Nodes(*m_connman).size()};
        m_connman->CreateNodeFromAcceptedSocket(std::move(pair.peer_side), perms, addr_bind, addr);
        const auto nodes{ConnmanTestAccess::Nodes(*m_connman)};
        return nodes.size() > before ? nodes.back() : nullptr;
    }
    std::vector<std::shared_ptr<Sock>> m_remote_ends;
};

TEST_F(NetInboundTest, AcceptedPeerOverLoopback)
{
    ASSERT_EQ(m_max_inbound, 34);
    LogCapture log;
    CNode* node{AcceptOne()};
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->IsInboundConn());
    EXPECT_EQ(node->m_addr.ToStringAddr(), "127.0.0.1");
    EXPECT_EQ(node->m_addr_bind.ToStringAddr(), "127.0.0.1");
    EXPECT_FALSE(node->m_forced_inbound);
    EXPECT_FALSE(node->m_prefer_evict);
    EXPECT_FALSE(node->m_inbound_onion);
    EXPECT_TRUE(log.Contains("connection from " + node->m_addr.ToStringWithPort() + " accepted"));
}

TEST_F(NetInboundTest, RefusalsCloseTheSocketOnly)
{
    {
        LogCapture log;
        m_connman->SetNetworkActive(false);
        EXPECT_EQ(AcceptOne(), nullptr);
        EXPECT_TRUE(log.Contains("dropped: not accepting new connections"));
        m_connman->SetNetworkActive(true);
    }
    m_banman->Ban(LookupNumeric("127.0.0.1"), 3600);
    {
        LogCapture log;
        EXPECT_EQ(AcceptOne(), nullptr);
        EXPECT_TRUE(log.Contains("dropped (banned)"));
    }
    EXPECT_NE(AcceptOne(NetPermissionFlags::NoBan), nullptr);
    EXPECT_EQ(ConnmanTestAccess::Nodes(*m_connman).size(), 1U);
}

TEST_F(NetInboundTest, DiscouragedNeedsTwoFreeSlots)
{
    m_banman->Discourage(LookupNumeric("127.0.0.1"));
    struct Case {
        int free_slots;
        NetPermissionFlags perms;
        bool admitted;
    };
    const Case cases[]{
        {3, NetPermissionFlags::None, true},
        {2, NetPermissionFlags::None, true},
        {1, NetPermissionFlags::None, false},
        {0, NetPermissionFlags::None, false},
        {1, NetPermissionFlags::NoBan, true},
    };
    for (const Case& tc : cases) {
        Make(CConnman::Options{});
        for (int i = 0; i < m_max_inbound - tc.free_slots; ++i) AddPeer(ConnectionType::INBOUND);
        LogCapture log;
        CNode* node{AcceptOne(tc.perms)};
        EXPECT_EQ(node != nullptr, tc.admitted) << tc.free_slots;
        if (node) {
            EXPECT_TRUE(node->m_prefer_evict);
        }
        EXPECT_EQ(log.Contains("dropped (discouraged)"), !tc.admitted) << tc.free_slots;
    }
}

TEST_F(NetInboundTest, FullSlotsEvictOrDrop)
{
    // Too few inbound peers for any to lose every protection, all noban, or stale outbound.
    struct Case {
        const char* name;
        int inbound, noban_inbound, stale_outbound;
        NetPermissionFlags perms;
        bool admitted;
    };
    const Case cases[]{
        {"all protected", 4, 0, 30, NetPermissionFlags::None, false},
        {"all noban", 0, 34, 0, NetPermissionFlags::None, false},
        {"stale outbound only", 0, 0, 34, NetPermissionFlags::None, false},
        {"stale outbound, forced", 0, 0, 34, NetPermissionFlags::ForceInbound, false},
        {"noban, forced", 0, 34, 0, NetPermissionFlags::ForceInbound, false},
        {"all protected, forced", 4, 0, 30, NetPermissionFlags::ForceInbound, true},
        {"unprotected candidates", 34, 0, 0, NetPermissionFlags::None, true},
    };
    for (const Case& tc : cases) {
        Make(CConnman::Options{});
        for (int i = 0; i < tc.inbound; ++i) AddPeer(ConnectionType::INBOUND);
        for (int i = 0; i < tc.noban_inbound; ++i) AddPeer(ConnectionType::INBOUND, NetPermissionFlags::NoBan);
        for (int i = 0; i < tc.stale_outbound; ++i) AddPeer(ConnectionType::OUTBOUND_FULL_RELAY).m_is_stale_outbound = true;
        ASSERT_EQ(m_connman->CountInboundSlotsUsed(), m_max_inbound) << tc.name;
        LogCapture log;
        CNode* node{AcceptOne(tc.perms)};
        EXPECT_EQ(node != nullptr, tc.admitted) << tc.name;
        if (node) {
            EXPECT_TRUE(node->m_forced_inbound) << tc.name;
            EXPECT_EQ(Marked(), 1) << tc.name;
            EXPECT_TRUE(log.Contains("selected inbound connection for eviction, disconnecting peer=")) << tc.name;
            for (CNode* peer : ConnmanTestAccess::Nodes(*m_connman)) {
                if (peer->m_disconnect) {
                    EXPECT_TRUE(peer->IsInboundConn() && !HasPermission(peer->m_permission_flags, NetPermissionFlags::NoBan));
                }
            }
        } else {
            EXPECT_EQ(Marked(), 0) << tc.name;
            EXPECT_TRUE(log.Contains("failed to find an eviction candidate - connection dropped (full)")) << tc.name;
        }
    }
}

TEST_F(NetInboundTest, OnionDetectionAndRangePermissions)
{
    const CService bind_specific{LookupNumeric("10.1.1.1", 8333)};
    const CService bind_any{LookupNumeric("0.0.0.0", 8333)};
    const CService onion_bind{LookupNumeric("127.0.0.1", 8334)};
    const CService remote_local{LookupNumeric("127.0.0.1", 50000)};
    const CService remote_public{LookupNumeric("1.2.3.4", 50000)};
    WhitelistEntry everyone;
    everyone.m_permissions = NetPermissionFlags::Mempool;
    everyone.m_range = LookupSubNet("0.0.0.0/0");

    struct Case {
        const char* name;
        std::vector<CService> binds, onion_binds;
        bool listen_onion;
        CService addr_bind, addr;
        bool onion;
    };
    const std::vector<Case> cases{
        {"onion bind", {bind_specific}, {onion_bind}, true, onion_bind, remote_public, true},
        {"plain bind beside an onion bind", {bind_specific}, {onion_bind}, true, bind_specific, remote_local, false},
        {"first plain bind, specific", {bind_specific, bind_any}, {}, true, bind_specific, remote_public, true},
        {"first plain bind, -listenonion off", {bind_specific}, {}, false, bind_specific, remote_public, false},
        {"second plain bind", {bind_any, bind_specific}, {}, true, bind_specific, remote_public, false},
        {"any-address, local peer", {bind_any}, {}, true, bind_any, remote_local, true},
        {"any-address, public peer", {bind_any}, {}, true, bind_any, remote_public, false},
        {"no binds", {}, {}, true, bind_specific, remote_public, false},
    };
    for (const Case& tc : cases) {
        CConnman::Options opts;
        opts.m_binds = tc.binds;
        opts.m_onion_binds = tc.onion_binds;
        opts.m_listen_onion = tc.listen_onion;
        opts.m_whitelisted_range_incoming = {everyone};
        Make(opts);
        CNode* node{Admit(tc.addr_bind, tc.addr)};
        ASSERT_NE(node, nullptr) << tc.name;
        EXPECT_EQ(node->m_inbound_onion, tc.onion) << tc.name;
        EXPECT_EQ(HasPermission(node->m_permission_flags, NetPermissionFlags::Mempool), !tc.onion) << tc.name;
    }
}

TEST_F(NetInboundTest, NetworkKeysSelectCacheEntries)
{
    CConnman::Options opts;
    const CService bind{LookupNumeric("10.1.1.1", 8333)};
    opts.m_binds = {bind};
    opts.m_listen_onion = true;
    Make(opts);
    // The first plain bind on a specific address forwards the onion service: every peer there is an
    // onion peer, so a second socket carries the clearnet peers.
    const CService clear_bind{LookupNumeric("10.1.1.2", 8333)};
    CNode* a{Admit(clear_bind, LookupNumeric("1.2.3.4", 1000))};
    CNode* b{Admit(clear_bind, LookupNumeric("5.6.7.8", 2000))};
    CNode* c{Admit(clear_bind, LookupNumeric("1.2.3.4", 1001))};
    CNode* onion{Admit(bind, LookupNumeric("1.2.3.4", 1002))};
    CNode* other_port{Admit(LookupNumeric("10.1.1.2", 8335), LookupNumeric("1.2.3.4", 1003))};
    ASSERT_TRUE(a && b && c && onion && other_port);
    EXPECT_EQ(a->m_network_key, b->m_network_key);
    EXPECT_EQ(a->m_network_key, c->m_network_key);
    EXPECT_NE(a->m_network_key, other_port->m_network_key);
    const uint64_t onion_key{onion->m_network_key};

    // An onion peer and a clearnet peer on one socket: same bind, different network.
    Make(CConnman::Options{});
    CNode* clear_on_bind{Admit(bind, LookupNumeric("1.2.3.4", 1004))};
    ASSERT_NE(clear_on_bind, nullptr);
    EXPECT_NE(onion_key, clear_on_bind->m_network_key);

    // Outbound keys use port 0 in place of the bind port.
    const uint64_t outbound_key{m_connman->SaltedHasher(CConnman::SALT_TAG_NETWORK_KEY)
                                    .Write(uint64_t{NET_IPV4})
                                    .WriteBytes(bind.GetAddrBytes())
                                    .Write(uint64_t{0})
                                    .Finalize()};
    const uint64_t inbound_key{m_connman->SaltedHasher(CConnman::SALT_TAG_NETWORK_KEY)
                                   .Write(uint64_t{NET_IPV4})
                                   .WriteBytes(bind.GetAddrBytes())
                                   .Write(uint64_t{8333})
                                   .Finalize()};
    EXPECT_EQ(clear_on_bind->m_network_key, inbound_key);
    EXPECT_NE(outbound_key, inbound_key);
}

TEST_F(NetInboundTest, AddressCacheLifetime)
{
    const int64_t start{1'700'000'000};
    SetMockTime(start);
    auto add_addresses = [&](int first, int count) {
        std::vector<CAddress> addrs;
        for (int i = first; i < first + count; ++i) {
            CAddress addr{LookupNumeric("9." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 1) + ".7", 8333), NODE_NETWORK};
            addr.nTime = NodeSeconds{std::chrono::seconds{start - 3600}};
            addrs.push_back(addr);
        }
        m_addrman.Add(addrs, LookupNumeric("9.9.9.9"));
    };
    add_addresses(0, 400);

    const CService bind{LookupNumeric("10.1.1.2", 8333)};
    CNode* a{Admit(bind, LookupNumeric("1.2.3.4", 1000))};
    CNode* b{Admit(bind, LookupNumeric("5.6.7.8", 1000))};
    ASSERT_TRUE(a && b);
    const auto first{m_connman->GetAddressesForPeer(*a, 1000, 23)};
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(m_connman->GetAddressesForPeer(*b, 1000, 23), first);

    // A ban after the entry was filled does not change it.
    m_banman->Ban(first.front(), 3600 * 100);
    add_addresses(400, 400);
    SetMockTime(start + 21 * 3600 - 1);
    EXPECT_EQ(m_connman->GetAddressesForPeer(*a, 1000, 23), first);

    // An addr-permission style fresh selection leaves the entry alone.
    const auto fresh{m_connman->SelectKnownAddresses(1000, 23, std::nullopt)};
    EXPECT_NE(fresh, first);
    EXPECT_EQ(m_connman->GetAddressesForPeer(*a, 1000, 23), first);

    // Still served just before the shortest lifetime ends; refreshed once the longest has passed.
    SetMockTime(start + 21 * 3600);
    EXPECT_EQ(m_connman->GetAddressesForPeer(*a, 1000, 23), first);
    SetMockTime(start + 27 * 3600 + 1);
    const auto refreshed{m_connman->GetAddressesForPeer(*a, 1000, 23)};
    EXPECT_NE(refreshed, first);
    for (const CAddress& addr : refreshed) EXPECT_FALSE(m_banman->IsBanned(addr));
    EXPECT_EQ(m_connman->GetAddressesForPeer(*b, 1000, 23), refreshed);
}

TEST_F(NetInboundTest, AddressCacheServedAtExpiryRefreshedOneMicrosecondLater)
{
    const std::chrono::microseconds start{std::chrono::seconds{1'700'000'000} + std::chrono::microseconds{123'456}};
    SetMockTimeMicros(start);
    std::vector<CAddress> addrs;
    for (int i = 0; i < 600; ++i) {
        CAddress addr{LookupNumeric(strprintf("11.%d.%d.9", i / 200 + 1, i % 200 + 1), 8333), NODE_NETWORK};
        addr.nTime = NodeSeconds{std::chrono::duration_cast<std::chrono::seconds>(start) - std::chrono::hours{1}};
        addrs.push_back(addr);
    }
    m_addrman.Add(addrs, LookupNumeric("9.9.9.9"));

    CNode* peer{Admit(LookupNumeric("10.1.1.2", 8333), LookupNumeric("1.2.3.4", 1000))};
    ASSERT_NE(peer, nullptr);
    EXPECT_FALSE(ConnmanTestAccess::AddrCacheExpiry(*m_connman, peer->m_network_key));
    const auto first{m_connman->GetAddressesForPeer(*peer, 1000, 23)};
    ASSERT_FALSE(first.empty());
    const auto expiry{ConnmanTestAccess::AddrCacheExpiry(*m_connman, peer->m_network_key)};
    ASSERT_TRUE(expiry);
    // 21 hours plus a random part below 6 hours, counted from the microsecond of the fill.
    EXPECT_GE(*expiry, start + std::chrono::hours{21});
    EXPECT_LT(*expiry, start + std::chrono::hours{27});

    SetMockTimeMicros(*expiry);
    EXPECT_EQ(m_connman->GetAddressesForPeer(*peer, 1000, 23), first);
    EXPECT_EQ(ConnmanTestAccess::AddrCacheExpiry(*m_connman, peer->m_network_key), expiry);

    SetMockTimeMicros(*expiry + std::chrono::microseconds{1});
    const auto refreshed{m_connman->GetAddressesForPeer(*peer, 1000, 23)};
    EXPECT_NE(refreshed, first);
    const auto next_expiry{ConnmanTestAccess::AddrCacheExpiry(*m_connman, peer->m_network_key)};
    ASSERT_TRUE(next_expiry);
    EXPECT_GE(*next_expiry, *expiry + std::chrono::microseconds{1} + std::chrono::hours{21});
    EXPECT_LT(*next_expiry, *expiry + std::chrono::microseconds{1} + std::chrono::hours{27});
}

bool InboundTestHasLocal(Network net, int score)
{
    LOCK(g_local_addresses_mutex);
    return std::any_of(g_local_addresses.begin(), g_local_addresses.end(), [&](const auto& entry) {
        return entry.first.GetNetwork() == net && entry.second.m_score == score;
    });
}

/** The accept thread's waits: how long each was asked to be, how long it took and whether it ran
 *  out (rather than being interrupted). With real_sleeps each is slept on the manager's interrupt;
 *  without, it passes at once as on a clock of the test's own. From the wait numbered `hold_from` on
 *  (counted from 1), a wait lasts until the interrupt whatever its length, so that the thread stands
 *  still where the test wants it. */
class InboundTestAcceptWaits
{
public:
    InboundTestAcceptWaits(CConnman& connman, size_t hold_from, bool real_sleeps)
        : m_connman{connman}, m_hold_from{hold_from}, m_real_sleeps{real_sleeps}
    {
        ConnmanTestAccess::SetNetSleep(connman, [this](std::chrono::microseconds d) { return Sleep(d); });
    }
    // The manager outlives the test body: it keeps no call into this object.
    ~InboundTestAcceptWaits() { ConnmanTestAccess::SetNetSleep(m_connman, nullptr); }
    InboundTestAcceptWaits(const InboundTestAcceptWaits&) = delete;
    InboundTestAcceptWaits& operator=(const InboundTestAcceptWaits&) = delete;

    struct Wait {
        std::chrono::microseconds asked;
        std::chrono::steady_clock::duration took{};
        bool ran_out{false};
        bool ended{false};
    };

    std::vector<Wait> Waits() const
    {
        StdLockGuard lock{m_mutex};
        return m_waits;
    }
    size_t Begun() const
    {
        StdLockGuard lock{m_mutex};
        return m_waits.size();
    }

private:
    bool Sleep(std::chrono::microseconds d)
    {
        size_t index;
        {
            StdLockGuard lock{m_mutex};
            index = m_waits.size();
            m_waits.push_back({d});
        }
        const auto start{std::chrono::steady_clock::now()};
        CThreadInterrupt& interrupt{ConnmanTestAccess::InterruptNet(m_connman)};
        bool ran_out;
        if (index + 1 >= m_hold_from) {
            ran_out = interrupt.SleepFor(std::chrono::hours{1});
        } else {
            ran_out = m_real_sleeps ? interrupt.SleepFor(d) : !interrupt;
        }
        StdLockGuard lock{m_mutex};
        m_waits[index].took = std::chrono::steady_clock::now() - start;
        m_waits[index].ran_out = ran_out;
        m_waits[index].ended = true;
        return ran_out;
    }

    CConnman& m_connman;
    const size_t m_hold_from;
    const bool m_real_sleeps;
    mutable StdMutex m_mutex;
    std::vector<Wait> m_waits GUARDED_BY(m_mutex);
};

TEST_F(NetInboundTest, I2PAcceptBacksOffAndResets)
{
    using std::chrono::seconds;
    FakeSamBridge bridge;
    // Three failed listens; the fourth succeeds and its peer is named once the test releases it; the
    // next two fail.
    bridge.Command(R"({"cmd": "accept", "mode": "gated", "delay": 0})");
    bridge.Override("STREAM ACCEPT", "STREAM STATUS RESULT=I2P_ERROR", 3);
    bridge.Override("STREAM ACCEPT", "STREAM STATUS RESULT=I2P_ERROR", 2, /*close=*/false, /*drop_control=*/false, /*skip=*/1);
    // The fifth wait is where the thread is stopped.
    InboundTestAcceptWaits waits{*m_connman, /*hold_from=*/5, /*real_sleeps=*/true};
    ConnmanTestAccess::MakeI2PAcceptSession(*m_connman, bridge.Endpoint(), m_dir / "i2p_private_key");
    std::thread accept_thread{[&] { m_connman->ThreadI2PAcceptIncoming(); }};

    // The successful listen advertises our address while the peer is still unnamed.
    const bool advertised{WaitUntil([] { return InboundTestHasLocal(NET_I2P, LocalAddressSource::MANUAL); })};
    const size_t listens_then{bridge.RequestsStartingWith("STREAM ACCEPT").size()};
    bridge.Command(R"({"cmd": "release"})");
    const bool stopped{WaitUntil([&] { return waits.Begun() == 5; })};
    // The accepted peer is registered; the failed listen after it withdrew our address.
    const auto nodes{ConnmanTestAccess::Nodes(*m_connman)};
    const bool still_advertised{InboundTestHasLocal(NET_I2P, LocalAddressSource::MANUAL)};

    // The thread stands in a wait only the interrupt can end.
    ConnmanTestAccess::TriggerNetInterrupt(*m_connman);
    accept_thread.join();
    ASSERT_TRUE(advertised);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(listens_then, 4U);
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_TRUE(nodes[0]->IsInboundConn());
    EXPECT_EQ(nodes[0]->m_addr.ToStringAddr(), bridge.PeerName());
    EXPECT_FALSE(still_advertised);
    EXPECT_EQ(bridge.RequestsStartingWith("STREAM ACCEPT").size(), 6U);

    // One second after the first failure, a second more after each further one, and one second again
    // after the accepted peer. Each wait really sleeps its length; the last one ends by the interrupt.
    const std::vector<seconds> expected{seconds{1}, seconds{2}, seconds{3}, seconds{1}, seconds{2}};
    const auto got{waits.Waits()};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].asked, expected[i]);
        EXPECT_TRUE(got[i].ended);
        if (i + 1 < got.size()) {
            EXPECT_TRUE(got[i].ran_out);
            EXPECT_GE(got[i].took, expected[i]);
        }
    }
    EXPECT_FALSE(got.back().ran_out);
    LOCK(g_local_addresses_mutex);
    g_local_addresses.clear();
}

TEST_F(NetInboundTest, I2PAcceptWaitsStopGrowingAtFiveMinutes)
{
    // The waits run on a clock of the test's own (no real sleeping); the bridge really fails 303
    // listens in a row, then delivers one peer, then fails twice more.
    FakeSamBridge bridge;
    bridge.Override("STREAM ACCEPT", "STREAM STATUS RESULT=I2P_ERROR", 303);
    bridge.Override("STREAM ACCEPT", "STREAM STATUS RESULT=I2P_ERROR", 2, /*close=*/false, /*drop_control=*/false, /*skip=*/1);
    InboundTestAcceptWaits waits{*m_connman, /*hold_from=*/305, /*real_sleeps=*/false};
    ConnmanTestAccess::MakeI2PAcceptSession(*m_connman, bridge.Endpoint(), m_dir / "i2p_private_key");
    std::thread accept_thread{[&] { m_connman->ThreadI2PAcceptIncoming(); }};
    const bool waited{WaitUntil([&] { return waits.Begun() == 305; })};
    ConnmanTestAccess::TriggerNetInterrupt(*m_connman);
    accept_thread.join();
    ASSERT_TRUE(waited);

    std::vector<int64_t> expected;
    for (int64_t i = 1; i <= 300; ++i) expected.push_back(i);
    expected.insert(expected.end(), {300, 300, 300, 1, 2});
    std::vector<int64_t> asked;
    for (const auto& wait : waits.Waits()) asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait.asked).count());
    EXPECT_EQ(asked, expected);
    const auto nodes{ConnmanTestAccess::Nodes(*m_connman)};
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(nodes[0]->m_addr.ToStringAddr(), bridge.PeerName());
    LOCK(g_local_addresses_mutex);
    g_local_addresses.clear();
}

// Failed accepts are logged at most once a second, each line with the count left out since the one
// before; out of descriptors or memory the listening socket is not waited on for 100 ms, where it
// would only fail again at once; other errors are retried on the next pass.
TEST_F(NetInboundTest, FailedAcceptsLoggedAtLimitedRate)
{
    using std::chrono::milliseconds;
    struct Case {
        int err;
        bool logged;
        bool rests;
    };
    const std::vector<Case> cases{
        {EMFILE, true, true},
        {ENFILE, true, true},
        {ENOBUFS, true, true},
        {ENOMEM, true, true},
        {ECONNABORTED, true, false},
        {EAGAIN, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Make(CConnman::Options{});
        ConnmanTestAccess::AddListenSocket(*m_connman, std::make_shared<InboundTestFailingListen>(c.err));
        const CConnman::ListenSocket& listen{ConnmanTestAccess::LastListenSocket(*m_connman)};
        LogCapture log;
        // 120 failures 20 ms apart: at 0, 1 s and 2 s a line, the later two with the 49 left out.
        for (int i = 0; i < 120; ++i) {
            MockSteadyClock::SetMockTime(milliseconds{10'000 + 20 * i});
            m_connman->AcceptConnection(listen);
            const bool waited_on{ConnmanTestAccess::GenerateWaitSockets(*m_connman, {}).contains(listen.sock)};
            EXPECT_EQ(waited_on, !c.rests) << i;
        }
        const std::string line{"socket error accept failed: " + SocketErrorString(c.err)};
        const std::vector<std::string> expected{line + "\n", line + " (49 more since the last line)\n",
                                                line + " (49 more since the last line)\n"};
        std::vector<std::string> got;
        for (const std::string& l : log.lines) {
            if (l.find("accept failed") != std::string::npos) got.push_back(l.substr(l.find("socket error")));
        }
        EXPECT_EQ(got, c.logged ? expected : std::vector<std::string>{}) << log.Text();
        if (c.rests) {
            // The rest ends 100 ms after the last failure.
            MockSteadyClock::SetMockTime(milliseconds{10'000 + 20 * 119 + 99});
            EXPECT_FALSE(ConnmanTestAccess::GenerateWaitSockets(*m_connman, {}).contains(listen.sock));
            MockSteadyClock::SetMockTime(milliseconds{10'000 + 20 * 119 + 100});
            EXPECT_TRUE(ConnmanTestAccess::GenerateWaitSockets(*m_connman, {}).contains(listen.sock));
        }
    }
}

TEST_F(NetInboundTest, SocketLoopAcceptsOnWhitebind)
{
    CConnman::Options opts;
    WhitebindEntry entry;
    entry.m_permissions = NetPermissionFlags::ForceInbound;
    entry.m_bind_addr = LookupNumeric("127.0.0.1", 0);
    opts.m_white_binds = {entry};
    opts.m_msgproc = &m_events;
    opts.m_banman = m_banman.get();
    opts.m_max_automatic_connections = 45;
    opts.m_use_addrman_outgoing = false;
    m_connman = std::make_unique<CConnman>(0x71, 0x72, m_addrman, m_netgroup, ::Params());
    CScheduler scheduler;
    ASSERT_TRUE(m_connman->Start(scheduler, opts));
    const auto ports{ConnmanTestAccess::ListenPorts(*m_connman)};
    ASSERT_EQ(ports.size(), 1U);

    auto client{InboundTestConnect(ports[0])};
    ASSERT_TRUE(client);
    std::vector<CNode*> nodes;
    for (int i = 0; i < 500 && nodes.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        nodes = ConnmanTestAccess::Nodes(*m_connman);
    }
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_TRUE(nodes[0]->IsInboundConn());
    EXPECT_TRUE(HasPermission(nodes[0]->m_permission_flags, NetPermissionFlags::ForceInbound));
    EXPECT_TRUE(HasPermission(nodes[0]->m_permission_flags, NetPermissionFlags::NoBan));

    const auto stop_start{std::chrono::steady_clock::now()};
    m_connman->Interrupt();
    m_connman->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds{1});
    EXPECT_TRUE(ConnmanTestAccess::Nodes(*m_connman).empty());
}

} // namespace
