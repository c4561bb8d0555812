// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <threadsafety.h>
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <scheduler.h>
#include <streams.h>
#include <test/util/chainselect.h>
#include <test/util/fake_sam.h>
#include <test/util/forced_settings.h>
#include <test/util/killed_child.h>
#include <test/util/logcapture.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Seeding, address fetches and the outbound connection thread. The threads sleep through a clock the
// tests advance (mock time moves by each sleep), DNS answers come from a substitute lookup function,
// and every outbound socket is redirected to a loopback listener, so nothing leaves this machine.
// The name proxy cannot be unset once set: the test that sets it runs in a child process of its own.

namespace {

constexpr int64_t NET_SEED_START{1'700'000'000};
/** How long before the test's clock "opencon" starts its timers where a test needs them due. An
 *  exponential draw from 53 random bits is at most 37 times its mean, so a day is longer than any
 *  feeler, extra block-relay-only or network-specific interval the thread can draw. */
constexpr std::chrono::hours NET_SEED_TIMERS_LEAD{24};
static_assert(CConnman::FEELER_INTERVAL * 37 < NET_SEED_TIMERS_LEAD);
static_assert(CConnman::EXTRA_BLOCK_RELAY_ONLY_PEER_INTERVAL * 37 < NET_SEED_TIMERS_LEAD);
static_assert(CConnman::EXTRA_NETWORK_PEER_INTERVAL * 37 < NET_SEED_TIMERS_LEAD);

/** Regression-test parameters with DNS seeds and fixed seeds of the test's choosing. */
class NetSeedParams : public CRegTestParams
{
public:
    NetSeedParams(std::vector<std::string> dns_seeds, std::vector<uint8_t> fixed_seeds) : CRegTestParams{RegTestOptions{}}
    {
        dnsSeeds = std::move(dns_seeds);
        fixedSeeds = std::move(fixed_seeds);
    }
};

/** One fixed-seed record: addrv2 address, then the port big-endian. */
std::vector<uint8_t> NetSeedRecord(const std::string& ip, uint16_t port)
{
    DataStream s;
    s << CNetAddr::V2(LookupNumeric(ip, port));
    std::vector<uint8_t> out;
    for (const std::byte b : s) out.push_back(static_cast<uint8_t>(b));
    return out;
}

/** A socket whose connect goes to the loopback listener whatever the address, recording the
 *  address asked for. */
class NetSeedRedirectSock final : public Sock
{
public:
    /** record is told every address asked for and answers whether the connection is accepted. */
    NetSeedRedirectSock(int fd, uint16_t port, std::function<bool(const std::string&)> record, CService direct)
        : Sock{fd}, m_port{port}, m_record{std::move(record)}, m_direct{std::move(direct)} {}

    int Connect(const sockaddr* addr, socklen_t addr_len) const override
    {
        CService dest;
        // A real local service the test runs (an I2P bridge) is reached as it is.
        if (dest.SetSockAddr(addr, addr_len) && m_direct.IsValid() && dest == m_direct) return Sock::Connect(addr, addr_len);
        if (dest.IsValid() && !m_record(dest.ToStringWithPort())) {
            errno = ECONNREFUSED;
            return -1;
        }
        sockaddr_in lo{};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        lo.sin_port = htons(m_port);
        return Sock::Connect(reinterpret_cast<const sockaddr*>(&lo), sizeof(lo));
    }

private:
    uint16_t m_port;
    std::function<bool(const std::string&)> m_record;
    CService m_direct;
};

class NetSeedTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ECC_Start(); }
    static void TearDownTestSuite() { ECC_Stop(); }

    TempDir m_dir{"tw_net_seed"};
    const SelectedChain m_chain{ChainType::REGTEST};
    ForcedSettings m_settings;
    NetGroupManager m_netgroup{{}};
    AddrMan m_addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    TestNetEvents m_events;
    CScheduler m_scheduler;
    TestBacklogListener m_listener;
    std::unique_ptr<NetSeedParams> m_params;
    std::unique_ptr<CConnman> m_connman;
    std::unique_ptr<LogCapture> m_log;

    const bool m_saved_listen{g_listen};
    const bool m_saved_log_ips{g_log_ips};
    const bool m_saved_name_lookup{g_name_lookup};
    const DnsLookupFunction m_saved_lookup{g_dns_lookup_function};
    const SockFactory m_saved_factory{g_sock_factory};
    /** Connections to this service are not redirected (set before the sockets are made). */
    CService m_direct_dest;
    const std::unordered_set<Network> m_saved_reachable{g_reachable_networks.All()};

    StdMutex m_mutex;
    /** "lookup NAME", "sleep N" (microseconds) and "connect ADDR" in the order they happened. */
    std::vector<std::string> m_events_seen;
    std::map<std::string, std::vector<CNetAddr>> m_names;
    /** Destinations whose connection attempts are refused. */
    std::set<std::string> m_refused;
    std::chrono::microseconds m_now{std::chrono::seconds{NET_SEED_START}};
    /** Runs after each sleep with the number of sleeps so far (outside the test's lock). */
    std::function<void(size_t)> m_on_sleep;
    size_t m_sleep_count{0};

    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Ok());
        m_settings.Force("-datadir", fs::PathToString(m_dir.path()));
        g_args_manager.ResetPathCache();
        fs::create_directories(g_args_manager.DataDirPath(/*net_specific=*/true));
        g_listen = false;
        g_log_ips = false;
        g_name_lookup = true;
        SetMockTime(NET_SEED_START);
        GetLogger().EnableCategory(VLog::NET);
        // Numeric parses (no lookup allowed) are the test's own set-up: answered, not recorded.
        g_dns_lookup_function = [this](const std::string& name, bool allow_lookup) {
            if (!allow_lookup) return WrappedGetAddrInfo(name, /*allow_lookup=*/false);
            std::lock_guard lock{m_mutex};
            m_events_seen.push_back("lookup " + name);
            const auto it{m_names.find(name)};
            return it == m_names.end() ? WrappedGetAddrInfo(name, /*allow_lookup=*/false) : it->second;
        };
        g_sock_factory = [this](int, int type, int protocol) -> std::unique_ptr<Sock> {
            const int fd{::socket(AF_INET, type, protocol)};
            if (fd < 0) return nullptr;
            return std::make_unique<NetSeedRedirectSock>(fd, m_listener.Port(), [this](const std::string& dest) {
                std::lock_guard lock{m_mutex};
                if (m_refused.contains(dest)) return false;
                m_events_seen.push_back("connect " + dest);
                return true;
            }, m_direct_dest);
        };
        m_log = std::make_unique<LogCapture>();
    }

    void TearDown() override
    {
        if (m_connman) {
            m_connman->Interrupt();
            m_connman->Stop();
            m_connman.reset();
        }
        m_log.reset();
        g_proxy_interrupt.Reset();
        g_dns_lookup_function = m_saved_lookup;
        g_sock_factory = m_saved_factory;
        g_name_lookup = m_saved_name_lookup;
        g_listen = m_saved_listen;
        g_log_ips = m_saved_log_ips;
        g_reachable_networks.RemoveAll();
        for (const Network net : m_saved_reachable) g_reachable_networks.Add(net);
        GetLogger().DisableCategory(VLog::NET);
        SetMockTime(0);
        m_settings.Clear();
        g_args_manager.ResetPathCache();
    }

    /** A manager over the given seeds whose threads sleep on the test's clock. */
    void Make(std::vector<std::string> dns_seeds = {}, std::vector<uint8_t> fixed_seeds = {}, bool test_clock = true)
    {
        m_params = std::make_unique<NetSeedParams>(std::move(dns_seeds), std::move(fixed_seeds));
        m_connman = std::make_unique<CConnman>(0x1234, 0x5678, m_addrman, m_netgroup, *m_params);
        if (!test_clock) return;
        ConnmanTestAccess::SetNetSleep(*m_connman, [this](std::chrono::microseconds d) {
            size_t count;
            {
                std::lock_guard lock{m_mutex};
                m_events_seen.push_back("sleep " + std::to_string(d.count()));
                m_now += d;
                SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(m_now));
                count = ++m_sleep_count;
            }
            if (m_on_sleep) m_on_sleep(count);
            // A real millisecond lets the other threads move on without the simulated wait.
            return ConnmanTestAccess::InterruptNet(*m_connman).SleepFor(std::chrono::milliseconds{1});
        });
    }

    CConnman::Options Opts(bool addrman_outgoing)
    {
        CConnman::Options opts;
        opts.m_msgproc = &m_events;
        opts.m_max_automatic_connections = 125;
        opts.m_local_services = static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS);
        opts.m_use_addrman_outgoing = addrman_outgoing;
        return opts;
    }

    std::vector<std::string> Events()
    {
        std::lock_guard lock{m_mutex};
        return m_events_seen;
    }

    /** The events of one kind ("lookup", "sleep", "connect"), without the kind. */
    std::vector<std::string> EventsOf(const std::string& kind)
    {
        std::vector<std::string> out;
        for (const std::string& e : Events()) {
            if (e.starts_with(kind + " ")) out.push_back(e.substr(kind.size() + 1));
        }
        return out;
    }

    /** Publishes a fully connected full-relay peer (no socket; counted only). */
    void AddFullRelayPeer(const std::string& ip)
    {
        CNode* node{new CNode(m_connman->GetNewNodeId(), nullptr, CAddress{LookupNumeric(ip, 8333), NODE_NETWORK}, 0, 0,
                              CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, /*inbound_onion=*/false, 0)};
        node->m_successfully_connected = true;
        ConnmanTestAccess::AddNode(*m_connman, *node);
    }

    /** Adds routable addresses with the given services, each from its own source. */
    void AddAddresses(const std::vector<std::string>& ips, ServiceFlags services, uint16_t port = 18444)
    {
        for (const std::string& ip : ips) {
            CAddress addr{LookupNumeric(ip, port), services};
            // Recently seen, so that the address manager does not count it as worthless.
            addr.nTime = NodeSeconds{std::chrono::seconds{NET_SEED_START - 3600}};
            m_addrman.Add({addr}, addr);
        }
    }

    /** Every address the address manager holds. */
    std::vector<CAddress> Known() { return m_addrman.GetAddr(0, 0, std::nullopt, /*filtered=*/false); }

    /** Runs "opencon" on this thread with its timers due from the first pass on, whatever their
     *  draws: the thread starts them on a clock set NET_SEED_TIMERS_LEAD back, and its first sleep
     *  (through a hook that sets the clock from m_now) brings the clock back to the test's time. */
    void OpenConnectionsWithTimersDue()
    {
        {
            std::lock_guard lock{m_mutex};
            SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(m_now - NET_SEED_TIMERS_LEAD));
        }
        m_connman->ThreadOpenConnections({}, {});
    }

    /** Waits (real time, bounded) until the condition holds. */
    static bool WaitFor(const std::function<bool()>& cond)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{20}};
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        return true;
    }

    size_t CountLines(const std::string& text)
    {
        const std::string all{m_log->Text()};
        size_t n{0};
        for (size_t pos{all.find(text)}; pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
        return n;
    }
};

std::vector<CNetAddr> NetSeedIps(const std::string& prefix, int count)
{
    std::vector<CNetAddr> out;
    for (int i = 1; i <= count; ++i) out.push_back(LookupHost(prefix + std::to_string(i), false).value());
    return out;
}

/** A list-valued setting. */
common::SettingsValue NetSeedList(const std::vector<std::string>& values)
{
    common::SettingsValue list{UniValue::VARR};
    for (const std::string& v : values) list.push_back(v);
    return list;
}

std::string NetSeedMicros(std::chrono::microseconds d) { return std::to_string(d.count()); }

} // namespace

TEST_F(NetSeedTest, ConvertSeedsKnownBytesServicesAndAges)
{
    const std::vector<uint8_t> bytes{ParseHex("01" "04" "01020304" "208d"                       // 1.2.3.4:8333
                                              "02" "10" "20010db8000000000000000000000001" "0001" // [2001:db8::1]:1
                                              "01" "04" "05060708" "ffff")};                     // 5.6.7.8:65535
    const std::vector<CAddress> seeds{ConvertSeeds(bytes)};
    ASSERT_EQ(seeds.size(), 3u);
    EXPECT_EQ(seeds[0].ToStringWithPort(), "1.2.3.4:8333");
    EXPECT_EQ(seeds[1].ToStringWithPort(), "[2001:db8::1]:1");
    EXPECT_EQ(seeds[2].ToStringWithPort(), "5.6.7.8:65535");
    EXPECT_EQ(NetSeedRecord("1.2.3.4", 8333), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));
    for (const CAddress& seed : seeds) {
        EXPECT_EQ(static_cast<uint64_t>(seed.nServices), 0x10000009u);
        const int64_t age{NET_SEED_START - TicksSinceEpoch<std::chrono::seconds>(seed.nTime)};
        EXPECT_GT(age, 7 * 86400 - 1);
        EXPECT_LT(age, 14 * 86400 + 1);
    }
    EXPECT_TRUE(m_log->Contains("Added hardcoded seed: 1.2.3.4:8333"));

    // Empty input, and a truncated record after a good one: what was read stays, nothing crashes.
    EXPECT_TRUE(ConvertSeeds({}).empty());
    const std::vector<uint8_t> truncated{ParseHex("01" "04" "01020304" "208d" "01" "04" "0506")};
    const std::vector<CAddress> partial{ConvertSeeds(truncated)};
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].ToStringWithPort(), "1.2.3.4:8333");
}

TEST_F(NetSeedTest, DnsSeedsAllAtOnceWhenNothingUsefulIsKnown)
{
    Make({"a.test", "b.test", "c.test", "d.test"});
    CConnman::Options opts{Opts(false)};
    m_connman->Init(opts);
    m_names["x10000009.a.test"] = NetSeedIps("20.0.0.", 40);
    m_names["x10000009.b.test"] = NetSeedIps("21.0.0.", 2);
    m_names["x10000009.d.test"] = NetSeedIps("22.0.0.", 1);
    // Known but not useful: it lacks the seed services.
    AddAddresses({"30.1.1.1"}, NODE_NETWORK);

    m_connman->ThreadDNSAddressSeed();

    // No wait, no batches, and the query names carry the service bits.
    EXPECT_TRUE(EventsOf("sleep").empty());
    std::vector<std::string> lookups{EventsOf("lookup")};
    std::sort(lookups.begin(), lookups.end());
    EXPECT_EQ(lookups, (std::vector<std::string>{"x10000009.a.test", "x10000009.b.test", "x10000009.c.test",
                                                 "x10000009.d.test"}));
    // The seed that gave no answer is asked directly instead.
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(*m_connman), std::deque<std::string>{"c.test"});
    EXPECT_TRUE(m_log->Contains("35 addresses found from DNS seeds"));
    EXPECT_TRUE(m_log->Contains("Loading addresses from DNS seed c.test"));

    int from_seeds{0};
    for (const CAddress& addr : Known()) {
        if (addr.ToStringAddr() == "30.1.1.1") continue;
        ++from_seeds;
        EXPECT_EQ(addr.GetPort(), m_params->DefaultP2PPort());
        EXPECT_EQ(static_cast<uint64_t>(addr.nServices), 0x10000009u);
        const int64_t age{NET_SEED_START - TicksSinceEpoch<std::chrono::seconds>(addr.nTime)};
        EXPECT_GE(age, 3 * 86400);
        EXPECT_LT(age, 7 * 86400);
    }
    // At most 32 answers of one seed are taken (the address manager may keep fewer of them).
    EXPECT_LE(from_seeds, 35);
    EXPECT_GE(from_seeds, 4);
}

TEST_F(NetSeedTest, DnsSeedsForcedQueryEverySeedWithoutWaiting)
{
    m_settings.Force("-forcednsseed", true);
    Make({"a.test", "b.test", "c.test", "d.test", "e.test"});
    m_connman->Init(Opts(false));
    AddAddresses({"30.1.1.1"}, CConnman::SEED_SERVICES);
    m_connman->ThreadDNSAddressSeed();
    EXPECT_TRUE(EventsOf("sleep").empty());
    EXPECT_EQ(EventsOf("lookup").size(), 5u);
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(*m_connman).size(), 5u);
    EXPECT_TRUE(m_log->Contains("0 addresses found from DNS seeds"));
}

TEST_F(NetSeedTest, DnsSeedsInBatchesOfThreeAfterShortWaitsWithFewUsefulAddresses)
{
    Make({"a.test", "b.test", "c.test", "d.test"});
    m_connman->Init(Opts(false));
    AddAddresses({"30.1.1.1"}, CConnman::SEED_SERVICES);
    m_connman->ThreadDNSAddressSeed();

    std::vector<std::string> kinds;
    for (const std::string& e : Events()) kinds.push_back(e.substr(0, e.find(' ')) + (e.starts_with("sleep") ? " " + e.substr(6) : ""));
    const std::string eleven{NetSeedMicros(std::chrono::seconds{11})};
    EXPECT_EQ(kinds, (std::vector<std::string>{"sleep " + eleven, "lookup", "lookup", "lookup", "sleep " + eleven, "lookup"}));
    EXPECT_EQ(CountLines("Waiting 11 seconds before querying DNS seeds."), 2u);
}

TEST_F(NetSeedTest, DnsSeedsWaitFiveMinutesInElevenSecondStepsWithManyUsefulAddresses)
{
    Make({"a.test", "b.test", "c.test", "d.test"});
    m_connman->Init(Opts(false));
    std::vector<std::string> ips;
    for (int i = 0; i < 2500; ++i) ips.push_back(strprintf("%d.%d.1.1", 20 + i / 200, i % 200));
    AddAddresses(ips, CConnman::SEED_SERVICES);
    ASSERT_EQ(m_addrman.CountAddressesWithServices(CConnman::SEED_SERVICES, 1000), 1000u);

    m_connman->ThreadDNSAddressSeed();

    // 27 steps of 11 s and one of 3 s before each batch, the first included.
    std::vector<std::string> expected;
    const auto wait = [&] {
        for (int i = 0; i < 27; ++i) expected.push_back("sleep " + NetSeedMicros(std::chrono::seconds{11}));
        expected.push_back("sleep " + NetSeedMicros(std::chrono::seconds{3}));
    };
    wait();
    for (int i = 0; i < 3; ++i) expected.push_back("lookup");
    wait();
    expected.push_back("lookup");
    std::vector<std::string> seen;
    for (const std::string& e : Events()) seen.push_back(e.starts_with("lookup") ? "lookup" : e);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(CountLines("Waiting 300 seconds before querying DNS seeds."), 2u);
}

TEST_F(NetSeedTest, DnsSeedingEndsEarlyOnceTwoFullRelayPeersAreConnected)
{
    Make({"a.test", "b.test"});
    m_connman->Init(Opts(false));
    AddAddresses({"30.1.1.1"}, CConnman::SEED_SERVICES);
    m_names["x10000009.a.test"] = NetSeedIps("20.0.0.", 3);
    m_names["x10000009.b.test"] = NetSeedIps("21.0.0.", 3);
    // Fewer than 1000 useful addresses, two seeds: wait, query both, then done; with peers arriving
    // during a later wait of a larger list the thread stops early.
    m_connman->ThreadDNSAddressSeed();
    EXPECT_EQ(EventsOf("lookup").size(), 2u);
    EXPECT_TRUE(m_log->Contains("6 addresses found from DNS seeds"));

    // Four seeds: the first batch is queried, peers arrive during the second wait.
    m_connman.reset();
    m_events_seen.clear();
    m_sleep_count = 0;
    m_log.reset();
    m_log = std::make_unique<LogCapture>();
    Make({"a.test", "b.test", "c.test", "d.test"});
    m_connman->Init(Opts(false));
    m_on_sleep = [this](size_t count) {
        if (count == 2) {
            AddFullRelayPeer("40.1.1.1");
            AddFullRelayPeer("41.1.1.1");
        }
    };
    m_connman->ThreadDNSAddressSeed();
    EXPECT_EQ(EventsOf("sleep").size(), 2u);
    EXPECT_EQ(EventsOf("lookup").size(), 3u);
    EXPECT_TRUE(m_log->Contains("addresses found from DNS seeds"));
    EXPECT_TRUE(m_log->Contains("P2P peers available. Finished DNS seeding."));

    // Peers before any answer came: skipped.
    m_connman.reset();
    m_events_seen.clear();
    m_sleep_count = 0;
    m_log.reset();
    m_log = std::make_unique<LogCapture>();
    m_names.clear();
    Make({"a.test"});
    m_connman->Init(Opts(false));
    m_on_sleep = [this](size_t count) {
        if (count == 1) {
            AddFullRelayPeer("40.1.1.1");
            AddFullRelayPeer("41.1.1.1");
        }
    };
    m_connman->ThreadDNSAddressSeed();
    EXPECT_TRUE(EventsOf("lookup").empty());
    EXPECT_TRUE(m_log->Contains("P2P peers available. Skipped DNS seeding."));
}

TEST_F(NetSeedTest, SeedNodeHeadStartAndEnoughPeersSkipDnsSeeds)
{
    m_settings.Force("-seednode", NetSeedList({"seed.node.test"}));
    Make({"a.test"});
    m_connman->Init(Opts(false));
    AddAddresses({"30.1.1.1"}, CConnman::SEED_SERVICES);
    AddFullRelayPeer("40.1.1.1");
    AddFullRelayPeer("41.1.1.1");
    m_connman->ThreadDNSAddressSeed();
    EXPECT_EQ(EventsOf("sleep"), std::vector<std::string>{NetSeedMicros(std::chrono::milliseconds{500})});
    EXPECT_TRUE(m_log->Contains("-seednode enabled. Trying the provided seeds for 30 seconds before defaulting to the dnsseeds."));
    EXPECT_TRUE(m_log->Contains("P2P peers available. Finished fetching data from seed nodes."));
    EXPECT_TRUE(m_log->Contains("Skipping DNS seeds. Enough peers have been found"));
    EXPECT_TRUE(EventsOf("lookup").empty());
}

TEST_F(NetSeedTest, SeedNodeHeadStartRunsOutAfterThirtySeconds)
{
    m_settings.Force("-seednode", NetSeedList({"seed.node.test"}));
    Make({});
    m_connman->Init(Opts(false));
    m_connman->ThreadDNSAddressSeed();
    // Steps of 500 ms until more than 30 whole seconds passed: 62 of them.
    EXPECT_EQ(EventsOf("sleep").size(), 62u);
    EXPECT_TRUE(m_log->Contains("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds."));
    EXPECT_TRUE(m_log->Contains("0 addresses found from DNS seeds"));
}

TEST_F(NetSeedTest, AddrFetchOpensOneQueuedDestinationAndDropsItWithoutAFreeSlot)
{
    Make();
    m_settings.Force("-dnsseed", false);
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    CSemaphore* sem{ConnmanTestAccess::OutboundSemaphore(*m_connman)};
    std::vector<CSemaphoreGrant> held;
    while (true) {
        CSemaphoreGrant grant{*sem, /*try_only=*/true};
        if (!grant) break;
        held.push_back(std::move(grant));
    }
    m_connman->QueueAddrFetch("first.test:1");
    m_connman->QueueAddrFetch("second.test:2");
    m_connman->ProcessAddrFetch();
    // Dropped: not looked up, not queued again.
    EXPECT_TRUE(EventsOf("lookup").empty());
    EXPECT_EQ(ConnmanTestAccess::AddrFetches(*m_connman), std::deque<std::string>{"second.test:2"});

    held.clear();
    m_names["second.test"] = {LookupHost("20.1.2.3", false).value()};
    m_connman->ProcessAddrFetch();
    EXPECT_EQ(EventsOf("lookup"), std::vector<std::string>{"second.test"});
    EXPECT_TRUE(ConnmanTestAccess::AddrFetches(*m_connman).empty());
    EXPECT_EQ(EventsOf("connect"), std::vector<std::string>{"20.1.2.3:2"});
    const std::vector<CNode*> nodes{ConnmanTestAccess::Nodes(*m_connman)};
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->GetConnectionType(), ConnectionType::ADDR_FETCH);
    EXPECT_EQ(nodes[0]->m_dest, "second.test:2");
    EXPECT_TRUE(nodes[0]->m_outbound_grant);
}

TEST_F(NetSeedTest, ConnectListRetriesEveryDestinationWithGrowingPauses)
{
    Make();
    m_settings.Force("-dnsseed", false);
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    // Names that never resolve: every pass tries both again.
    m_on_sleep = [this](size_t) {
        if (EventsOf("lookup").size() >= 24) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    m_connman->ThreadOpenConnections({"a.test:1", "b.test:2"}, {"never.used.test"});

    std::vector<std::string> seen;
    for (const std::string& e : Events()) seen.push_back(e == "lookup a.test" ? "a" : e == "lookup b.test" ? "b" : e == "sleep 500000" ? "s" : e);
    std::string expected;
    for (int pass = 0; pass < 12; ++pass) {
        const std::string pause(static_cast<size_t>(std::min(pass, 10)), 's');
        expected += "a" + pause + "b" + pause + "s";
    }
    std::string got;
    for (const std::string& e : seen) got += e;
    // The run stops at the first sleep after the 24th lookup.
    EXPECT_EQ(got, expected.substr(0, got.size()));
    EXPECT_EQ(got.size(), expected.size() - 10);
    EXPECT_EQ(std::count(got.begin(), got.end(), 'a'), 12);
    // No automatic selection, no seed nodes, no fixed seeds.
    EXPECT_TRUE(EventsOf("connect").empty());
    EXPECT_FALSE(m_log->Contains("never.used.test"));
    EXPECT_FALSE(m_log->Contains("fixed seeds"));
}

TEST_F(NetSeedTest, SeedNodesOneAtATimeEveryTenSecondsWhileShortOfPeers)
{
    m_settings.Force("-seednode", NetSeedList({"first.test", "last.test"}));
    Make();
    m_settings.Force("-dnsseed", false);
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    g_reachable_networks.Remove(NET_ONION);
    std::atomic<bool> added_unreachable{false};
    m_on_sleep = [&](size_t) {
        if (!added_unreachable && !EventsOf("lookup").empty()) {
            // An address arrives that opencon cannot use: the address manager is no longer empty.
            const CAddress onion{LookupNumeric("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion", 9333),
                                 CConnman::SEED_SERVICES};
            m_addrman.Add({onion}, onion);
            added_unreachable = true;
        }
        if (EventsOf("lookup").size() >= 2) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    m_connman->ThreadOpenConnections({}, {"first.test", "last.test"});

    // The last one at once, the first after more than 10 s of passes.
    EXPECT_EQ(EventsOf("lookup"), (std::vector<std::string>{"last.test", "first.test"}));
    EXPECT_TRUE(m_log->Contains("Empty addrman, adding seednode (last.test) to addrfetch"));
    EXPECT_TRUE(m_log->Contains("Couldn't connect to peers from addrman after 10 seconds. Adding seednode (first.test) to addrfetch"));
    size_t sleeps_before_first{0};
    for (const std::string& e : Events()) {
        if (e == "lookup first.test") break;
        if (e.starts_with("sleep")) ++sleeps_before_first;
    }
    // 500 ms a pass: more than 10 s means at least 21 passes.
    EXPECT_GE(sleeps_before_first, 21u);
    EXPECT_LE(sleeps_before_first, 23u);
    EXPECT_TRUE(EventsOf("connect").empty());
}

TEST_F(NetSeedTest, FixedSeedsOnlyForEmptyReachableNetworksAndOnlyOnce)
{
    std::vector<uint8_t> fixed{NetSeedRecord("20.1.1.1", 18444)};
    for (const auto& part : {NetSeedRecord("2a01::5", 18444), NetSeedRecord("21.1.1.1", 18444)}) {
        fixed.insert(fixed.end(), part.begin(), part.end());
    }
    m_settings.Force("-dnsseed", false);
    Make({}, fixed);
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    // IPv6 already has an address.
    AddAddresses({"2a01::77"}, NODE_NETWORK);
    m_on_sleep = [this](size_t count) {
        if (count >= 6) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    m_connman->ThreadOpenConnections({}, {});

    EXPECT_TRUE(m_log->Contains("Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided"));
    EXPECT_EQ(CountLines("Added 2 fixed seeds from reachable networks."), 1u);
    // CJDNS stays reachable and empty, yet nothing is added a second time.
    EXPECT_EQ(CountLines("fixed seeds from reachable networks"), 1u);
    std::vector<std::string> known;
    for (const CAddress& addr : Known()) known.push_back(addr.ToStringAddr());
    std::sort(known.begin(), known.end());
    EXPECT_EQ(known, (std::vector<std::string>{"20.1.1.1", "21.1.1.1", "2a01::77"}));
}

TEST_F(NetSeedTest, FixedSeedsWaitSixtySecondsWhenOtherSourcesAreConfigured)
{
    Make({}, NetSeedRecord("20.1.1.1", 18444));
    m_settings.Force("-dnsseed", false);
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    m_settings.Force("-dnsseed", true);
    std::atomic<size_t> sleeps_at_add{0};
    m_on_sleep = [&](size_t count) {
        if (sleeps_at_add == 0 && m_addrman.Size() > 0) sleeps_at_add = count;
        // Draws from a nearly empty address manager are slow: stop soon after the seeds are in.
        if (count >= 140 || (sleeps_at_add != 0 && count >= sleeps_at_add + 2)) {
            ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
        }
    };
    m_connman->ThreadOpenConnections({}, {});
    EXPECT_TRUE(m_log->Contains("Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network"));
    // More than 60 s in 500 ms passes: the 121st pass at the earliest.
    EXPECT_GE(sleeps_at_add.load(), 121u);
    EXPECT_LE(sleeps_at_add.load(), 124u);

    // -fixedseeds=0: never added, and said once at the start.
    m_connman->Interrupt();
    m_connman->Stop();
    m_connman.reset();
    m_settings.Force("-fixedseeds", false);
    m_settings.Force("-dnsseed", false);
    AddrMan fresh{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    m_connman = std::make_unique<CConnman>(0x1234, 0x5678, fresh, m_netgroup, *m_params);
    m_sleep_count = 0;
    ConnmanTestAccess::SetNetSleep(*m_connman, [this](std::chrono::microseconds) {
        if (++m_sleep_count >= 140) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
        SetMockTime(NET_SEED_START + static_cast<int64_t>(m_sleep_count));
        return !ConnmanTestAccess::InterruptNet(*m_connman);
    });
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    m_connman->ThreadOpenConnections({}, {});
    EXPECT_TRUE(m_log->Contains("Fixed seeds are disabled"));
    EXPECT_EQ(fresh.Size(), 0u);
    // The manager refers to the local address manager: it goes first.
    m_connman->Interrupt();
    m_connman->Stop();
    m_connman.reset();
}

TEST_F(NetSeedTest, AutomaticModeTriesTheAnchorFirstThenFullRelayPeers)
{
    DumpAnchors(g_args_manager.DataDirPath(/*net_specific=*/true) / "anchors.dat",
                {CAddress{LookupNumeric("50.1.1.1", 18444), CConnman::SEED_SERVICES}});
    AddAddresses({"60.1.1.1"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    Make();
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(true)));
    ASSERT_TRUE(WaitFor([&] { return EventsOf("connect").size() >= 2; }));
    m_connman->Interrupt();
    m_connman->Stop();

    const std::vector<std::string> connects{EventsOf("connect")};
    ASSERT_GE(connects.size(), 2u);
    EXPECT_EQ(connects[0], "50.1.1.1:18444");
    EXPECT_EQ(connects[1], "60.1.1.1:18444");
    EXPECT_TRUE(m_log->Contains("Trying to make an anchor connection to 50.1.1.1:18444"));
}

TEST_F(NetSeedTest, FirstFullRelaySlotsPreferBlake2bPeersForTwentyNineDraws)
{
    // Without the bit: skipped while fewer than 2 full-relay peers exist, for the first 29 draws.
    AddAddresses({"60.1.1.1"}, static_cast<ServiceFlags>(NODE_NETWORK | NODE_WITNESS));
    AddAddresses({"70.1.1.1"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    Make();
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(true)));
    ASSERT_TRUE(WaitFor([&] { return EventsOf("connect").size() >= 2; }));
    m_connman->Interrupt();
    m_connman->Stop();
    const std::vector<std::string> connects{EventsOf("connect")};
    EXPECT_EQ(connects[0], "70.1.1.1:18444");
    // Once the preferred peer is connected (and recently tried), a later draw takes the other.
    EXPECT_EQ(connects[1], "60.1.1.1:18444");
}

TEST_F(NetSeedTest, StalePeerLeavesItsSlotButKeepsItsGroup)
{
    AddAddresses({"60.1.9.9", "80.1.1.1"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    Make();
    // Started without "opencon", which runs below once the stale peer is in place.
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    CNode* stale{new CNode(m_connman->GetNewNodeId(), nullptr, CAddress{LookupNumeric("60.1.2.3", 18444), NODE_NETWORK}, 0,
                           0, CService{}, "", ConnectionType::OUTBOUND_FULL_RELAY, /*inbound_onion=*/false, 0)};
    stale->m_successfully_connected = true;
    stale->m_is_stale_outbound = true;
    ConnmanTestAccess::AddNode(*m_connman, *stale);
    m_on_sleep = [this](size_t count) {
        if (count >= 20) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    m_connman->ThreadOpenConnections({}, {});
    // The stale peer does not fill a full-relay slot, so one is sought, but not in its group.
    EXPECT_EQ(EventsOf("connect"), std::vector<std::string>{"80.1.1.1:18444"});
}

TEST_F(NetSeedTest, FeelersAndNetworkSpecificPeersOnceTheTargetsAreMet)
{
    AddAddresses({"61.1.1.1", "2a01::61"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    Make();
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    // No socket thread: the stand-in peers below must not time out as the clock runs.
    ConnmanTestAccess::StopThreads(*m_connman);
    ConnmanTestAccess::InterruptNet(*m_connman).Reset();
    for (int i = 0; i < 10; ++i) {
        CNode* node{new CNode(m_connman->GetNewNodeId(), nullptr, CAddress{LookupNumeric(strprintf("9%d.1.1.1", i), 18444), NODE_NETWORK},
                              0, 0, CService{}, "", i < 8 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::BLOCK_RELAY_ONLY,
                              /*inbound_onion=*/false, 0)};
        node->m_successfully_connected = true;
        ConnmanTestAccess::AddNode(*m_connman, *node);
    }
    const std::string network_line{"Making network specific connection to [2a01::61]:18444 on ipv6."};
    m_on_sleep = [&](size_t count) {
        if ((m_log->Contains("Making feeler connection to ") && m_log->Contains(network_line)) || count > 20000) {
            ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
        }
    };
    OpenConnectionsWithTimersDue();
    EXPECT_TRUE(m_log->Contains("Making feeler connection to "));
    EXPECT_TRUE(m_log->Contains(network_line));
    bool feeler{false};
    for (const CNode* node : ConnmanTestAccess::Nodes(*m_connman)) feeler |= node->GetConnectionType() == ConnectionType::FEELER;
    EXPECT_TRUE(feeler);
}

TEST_F(NetSeedTest, AddedNodeAddressesAreNeverUsedForAutomaticConnections)
{
    struct Case {
        bool log_ips;
        std::string line;
    };
    const std::string base{"Not making automatic outbound-full-relay connection to ipv4 peer selected for manual (addnode) connection"};
    for (const Case& c : {Case{false, base + "\n"}, Case{true, base + ": 60.1.1.1:18444\n"}}) {
        SCOPED_TRACE(c.log_ips);
        g_log_ips = c.log_ips;
        AddAddresses({"60.1.1.1"}, CConnman::SEED_SERVICES);
        m_settings.Force("-dnsseed", false);
        Make();
        CConnman::Options opts{Opts(true)};
        opts.m_added_nodes = {"60.1.1.1:18444"};
        // "addcon" keeps failing to reach it, so its group stays free for automatic draws.
        m_refused.insert("60.1.1.1:18444");
        ASSERT_TRUE(m_connman->Start(m_scheduler, opts));
        ASSERT_TRUE(WaitFor([&] { return m_log->Contains(c.line); }));
        m_connman->Interrupt();
        for (const CNode* node : ConnmanTestAccess::Nodes(*m_connman)) {
            // Only "addcon" connects to it.
            EXPECT_EQ(node->GetConnectionType(), ConnectionType::MANUAL);
        }
        m_connman->Stop();
        m_connman.reset();
    }
}

TEST_F(NetSeedTest, EmptyReachableAndUnderservedNetworks)
{
    Make();
    m_connman->Init(Opts(false));
    AddAddresses({"60.1.1.1"}, CConnman::SEED_SERVICES);
    AddAddresses({"2a01::60"}, CConnman::SEED_SERVICES);
    EXPECT_EQ(m_connman->EmptyReachableNetworks(), (std::unordered_set<Network>{NET_ONION, NET_I2P, NET_CJDNS}));
    g_reachable_networks.Remove(NET_I2P);
    EXPECT_EQ(m_connman->EmptyReachableNetworks(), (std::unordered_set<Network>{NET_ONION, NET_CJDNS}));

    std::set<Network> picked;
    for (int i = 0; i < 64; ++i) {
        std::optional<Network> net;
        ASSERT_TRUE(m_connman->PickUnderservedNetwork(net));
        picked.insert(*net);
    }
    // Random among the networks that have addresses and no peer.
    EXPECT_EQ(picked, (std::set<Network>{NET_IPV4, NET_IPV6}));

    AddFullRelayPeer("60.2.2.2");
    std::optional<Network> net;
    ASSERT_TRUE(m_connman->PickUnderservedNetwork(net));
    EXPECT_EQ(net, NET_IPV6);

    g_reachable_networks.Remove(NET_IPV6);
    std::optional<Network> untouched{NET_ONION};
    EXPECT_FALSE(m_connman->PickUnderservedNetwork(untouched));
    EXPECT_EQ(untouched, NET_ONION);
}

TEST_F(NetSeedTest, InterruptEndsTheLongestWaitsAtOnce)
{
    // All six threads, real sleeps: "dnsseed" in its 300 s wait (1000 useful addresses), "opencon"
    // connecting and then waiting for a slot or in its pause, "i2paccept" waiting on a bridge that
    // never delivers a peer, "addcon", "net" and "msghand" idle.
    FakeSamBridge bridge;
    bridge.Command(R"({"cmd": "accept", "mode": "hold", "delay": 0})");
    m_direct_dest = bridge.Endpoint().endpoint;
    std::vector<std::string> ips;
    for (int i = 0; i < 2500; ++i) ips.push_back(strprintf("%d.%d.1.1", 20 + i / 200, i % 200));
    AddAddresses(ips, CConnman::SEED_SERVICES);
    ASSERT_EQ(m_addrman.CountAddressesWithServices(CConnman::SEED_SERVICES, 1000), 1000u);
    Make({"a.test"}, {}, /*test_clock=*/false);
    ConnmanTestAccess::MakeI2PAcceptSession(*m_connman, bridge.Endpoint(), m_dir.path() / "i2p_private_key");
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(true)));
    ASSERT_TRUE(WaitFor([&] { return m_log->Contains("Waiting 300 seconds before querying DNS seeds.") && !EventsOf("connect").empty(); }));
    ASSERT_TRUE(WaitFor([&] { return !bridge.RequestsStartingWith("STREAM ACCEPT").empty(); }));
    const auto begin{std::chrono::steady_clock::now()};
    m_connman->Interrupt();
    m_connman->Stop();
    // Far below the long waits (300 s before the seeds, the bridge that never delivers), yet loose
    // enough for a loaded two-core machine under the thread sanitizer (1.4 s seen there).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds{5});
    EXPECT_TRUE(EventsOf("lookup").empty());
}

/** Stand-in outbound peers (no sockets), by default meeting both targets: 8 full-relay, then 2
 *  block-relay-only, in groups 90.x to 99.x; the first full-relay peer at first_addr when given. */
void NetSeedFillTargets(CConnman& connman, const std::optional<CService>& first_addr = std::nullopt, int full_relay = 8,
                        int block_relay = 2)
{
    for (int i = 0; i < full_relay + block_relay; ++i) {
        const CService addr{i == 0 && first_addr ? *first_addr : LookupNumeric(strprintf("9%d.1.1.1", i), 18444)};
        CNode* node{new CNode(connman.GetNewNodeId(), nullptr, CAddress{addr, NODE_NETWORK}, 0, 0, CService{}, "",
                              i < full_relay ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::BLOCK_RELAY_ONLY,
                              /*inbound_onion=*/false, 0)};
        node->m_successfully_connected = true;
        ConnmanTestAccess::AddNode(connman, *node);
    }
}

/** Stops and drops the manager when the scope ends: declared after an address manager local to a
 *  loop, so that the manager never outlives it, even when an assertion leaves the loop. */
struct NetSeedStopAtScopeEnd {
    std::unique_ptr<CConnman>& connman;
    ~NetSeedStopAtScopeEnd()
    {
        if (!connman) return;
        connman->Interrupt();
        connman->Stop();
        connman.reset();
    }
};

/** The peers of one connection type. */
std::vector<CNode*> NetSeedNodesOfType(CConnman& connman, ConnectionType type)
{
    std::vector<CNode*> out;
    for (CNode* node : ConnmanTestAccess::Nodes(connman)) {
        if (node->GetConnectionType() == type) out.push_back(node);
    }
    return out;
}

TEST_F(NetSeedTest, BadPortsSkippedForFortyNineDrawsThenTaken)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uint16_t>> addrs;
        std::string first_connect;
    };
    // Ports 22, 25, 23, 110 and 5432 are bad ports; 18444 is not.
    const std::vector<Case> cases{
        {"only bad ports", {{"60.1.1.1", 22}, {"61.1.1.1", 25}, {"62.1.1.1", 23}, {"63.1.1.1", 110}}, ""},
        {"one good port", {{"60.1.1.1", 22}, {"61.1.1.1", 25}, {"62.1.1.1", 23}, {"63.1.1.1", 5432}, {"64.1.1.1", 18444}},
         "64.1.1.1:18444"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        AddrMan addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        const NetSeedStopAtScopeEnd stop{m_connman};
        for (const auto& [ip, port] : tc.addrs) {
            CAddress addr{LookupNumeric(ip, port), CConnman::SEED_SERVICES};
            addr.nTime = NodeSeconds{std::chrono::seconds{NET_SEED_START - 3600}};
            addrman.Add({addr}, addr);
        }
        m_settings.Force("-dnsseed", false);
        m_settings.Force("-fixedseeds", false);
        m_params = std::make_unique<NetSeedParams>(std::vector<std::string>{}, std::vector<uint8_t>{});
        m_connman = std::make_unique<CConnman>(0x1234, 0x5678, addrman, m_netgroup, *m_params);
        {
            std::lock_guard lock{m_mutex};
            m_events_seen.clear();
        }
        ConnmanTestAccess::SetNetSleep(*m_connman, [this](std::chrono::microseconds d) {
            std::lock_guard lock{m_mutex};
            m_events_seen.push_back("sleep " + std::to_string(d.count()));
            const bool done{std::any_of(m_events_seen.begin(), m_events_seen.end(), [](const std::string& e) { return e.starts_with("connect "); })};
            if (done || m_events_seen.size() > 5) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
            return !ConnmanTestAccess::InterruptNet(*m_connman);
        });
        ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
        m_connman->ThreadOpenConnections({}, {});

        // The first pass connects: a bad port is taken from the 50th draw on, within the 100 of a pass.
        const std::vector<std::string> events{Events()};
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], "sleep 500000");
        ASSERT_TRUE(events[1].starts_with("connect "));
        const std::string dest{events[1].substr(8)};
        if (tc.first_connect.empty()) {
            EXPECT_TRUE(IsBadPort(LookupNumeric(dest).GetPort())) << dest;
        } else {
            EXPECT_EQ(dest, tc.first_connect);
        }
    }
}

TEST_F(NetSeedTest, FeelerTestsTheOccupantOfATriedCollision)
{
    // Find, by the address manager's fixed key, an address whose tried slot another one holds.
    std::optional<CAddress> occupant, newcomer;
    {
        AddrMan scratch{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        for (int i = 1; i < 250 && !occupant; ++i) {
            const CAddress addr{LookupNumeric(strprintf("70.1.%d.1", i), 18444), CConnman::SEED_SERVICES};
            scratch.Add({addr}, LookupNumeric("70.2.2.2"));
            scratch.Good(addr, NodeSeconds{std::chrono::seconds{NET_SEED_START}});
            const CAddress collision{scratch.SelectTriedCollision().first};
            if (collision.IsValid()) {
                occupant = collision;
                newcomer = addr;
            }
        }
    }
    ASSERT_TRUE(occupant && newcomer);

    struct Case {
        const char* name;
        bool occupant_connected;
    };
    for (const Case& tc : {Case{"occupant untested", false}, Case{"occupant already a peer", true}}) {
        SCOPED_TRACE(tc.name);
        m_log.reset();
        m_log = std::make_unique<LogCapture>();
        AddrMan addrman{m_netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        const NetSeedStopAtScopeEnd stop{m_connman};
        CAddress seen_occupant{*occupant};
        seen_occupant.nTime = NodeSeconds{std::chrono::seconds{NET_SEED_START - 3600}};
        addrman.Add({seen_occupant}, LookupNumeric("70.2.2.2"));
        // Reached more than 4 hours ago, so the newcomer may replace it once it fails a test.
        ASSERT_TRUE(addrman.Good(*occupant, NodeSeconds{std::chrono::seconds{NET_SEED_START - 5 * 3600}}));
        CAddress seen_newcomer{*newcomer};
        seen_newcomer.nTime = seen_occupant.nTime;
        addrman.Add({seen_newcomer}, LookupNumeric("70.2.2.2"));
        EXPECT_FALSE(addrman.Good(*newcomer, NodeSeconds{std::chrono::seconds{NET_SEED_START}}));
        ASSERT_EQ(addrman.SelectTriedCollision().first.ToStringWithPort(), occupant->ToStringWithPort());
        // Somewhere else for a feeler to go.
        CAddress other{LookupNumeric("75.1.1.1", 18444), CConnman::SEED_SERVICES};
        other.nTime = seen_occupant.nTime;
        addrman.Add({other}, other);

        m_settings.Force("-dnsseed", false);
        m_settings.Force("-fixedseeds", false);
        m_params = std::make_unique<NetSeedParams>(std::vector<std::string>{}, std::vector<uint8_t>{});
        m_connman = std::make_unique<CConnman>(0x1234, 0x5678, addrman, m_netgroup, *m_params);
        m_now = std::chrono::seconds{NET_SEED_START};
        {
            std::lock_guard lock{m_mutex};
            m_events_seen.clear();
        }
        ConnmanTestAccess::SetNetSleep(*m_connman, [this](std::chrono::microseconds d) {
            std::lock_guard lock{m_mutex};
            m_now += d;
            SetMockTime(std::chrono::duration_cast<std::chrono::seconds>(m_now));
            const bool done{std::any_of(m_events_seen.begin(), m_events_seen.end(), [](const std::string& e) { return e.starts_with("connect "); })};
            // The feeler is made on the first pass (below): the limit only ends a run that never makes one.
            if (done || m_now > std::chrono::seconds{NET_SEED_START + 1200}) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
            return !ConnmanTestAccess::InterruptNet(*m_connman);
        });
        ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
        ConnmanTestAccess::StopThreads(*m_connman);
        ConnmanTestAccess::InterruptNet(*m_connman).Reset();
        NetSeedFillTargets(*m_connman, tc.occupant_connected ? std::optional<CService>{*occupant} : std::nullopt);
        // The feeler timer is due from the first pass, while the collision is fresh: 40 minutes on, the
        // newcomer would replace the untested occupant without a feeler.
        OpenConnectionsWithTimersDue();

        const std::vector<std::string> connects{EventsOf("connect")};
        ASSERT_EQ(connects.size(), 1u);
        const std::vector<CNode*> feelers{NetSeedNodesOfType(*m_connman, ConnectionType::FEELER)};
        ASSERT_EQ(feelers.size(), 1u);
        addrman.ResolveCollisions();
        if (!tc.occupant_connected) {
            EXPECT_EQ(connects[0], occupant->ToStringWithPort());
            EXPECT_TRUE(m_log->Contains("Making feeler connection to " + occupant->ToStringWithPort()));
            // Not settled yet: the occupant's test is under way.
            EXPECT_TRUE(addrman.SelectTriedCollision().first.IsValid());
        } else {
            // The occupant is a peer, so it works: marked good (the collision is settled in its
            // favour) and the feeler goes to a new-table address instead.
            EXPECT_TRUE(connects[0] == "75.1.1.1:18444" || connects[0] == newcomer->ToStringWithPort()) << connects[0];
            EXPECT_FALSE(m_log->Contains("Making feeler connection to " + occupant->ToStringWithPort()));
            EXPECT_FALSE(addrman.SelectTriedCollision().first.IsValid());
            const auto location{addrman.FindAddressEntry(*newcomer)};
            ASSERT_TRUE(location);
            EXPECT_FALSE(location->fTried);
        }
    }
}

TEST_F(NetSeedTest, TryNewOutboundFlagAddsAFullRelayPeerBeyondTheTarget)
{
    AddAddresses({"61.1.1.1"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    m_settings.Force("-fixedseeds", false);
    Make();
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    ConnmanTestAccess::StopThreads(*m_connman);
    ConnmanTestAccess::InterruptNet(*m_connman).Reset();
    NetSeedFillTargets(*m_connman);
    m_connman->SetTryNewOutboundPeer(true);
    m_on_sleep = [this](size_t count) {
        if (!EventsOf("connect").empty() || count > 10) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    m_connman->ThreadOpenConnections({}, {});

    // At once, in the first pass: no timer is involved.
    const std::vector<std::string> events{Events()};
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "sleep 500000");
    EXPECT_EQ(events[1], "connect 61.1.1.1:18444");
    EXPECT_EQ(NetSeedNodesOfType(*m_connman, ConnectionType::OUTBOUND_FULL_RELAY).size(), 9u);
    EXPECT_EQ(NetSeedNodesOfType(*m_connman, ConnectionType::BLOCK_RELAY_ONLY).size(), 2u);
}

TEST_F(NetSeedTest, ExtraBlockRelayOnlyPeersOnlyOnceEnabled)
{
    // Feelers stay in the peer list here (nothing disconnects them): enough addresses that they never
    // take every one.
    std::vector<std::string> ips;
    for (int i = 30; i < 60; ++i) ips.push_back(strprintf("%d.1.1.1", i));
    AddAddresses(ips, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    m_settings.Force("-fixedseeds", false);
    Make();
    ASSERT_TRUE(m_connman->Start(m_scheduler, Opts(false)));
    ConnmanTestAccess::StopThreads(*m_connman);
    ConnmanTestAccess::InterruptNet(*m_connman).Reset();
    NetSeedFillTargets(*m_connman);
    size_t extra_before_enabled{0};
    size_t enabled_at{0};
    // Only this thread runs: the sleep hook may touch the peers. Feelers give their slots back as if
    // they had ended, so that the permits never run out.
    m_on_sleep = [&](size_t count) {
        for (CNode* feeler : NetSeedNodesOfType(*m_connman, ConnectionType::FEELER)) feeler->m_outbound_grant.Release();
        const size_t block_relay{NetSeedNodesOfType(*m_connman, ConnectionType::BLOCK_RELAY_ONLY).size()};
        if (count == 1200) {
            // Ten minutes without the flag, its timer due all along, yet no extra peer.
            extra_before_enabled = block_relay - 2;
            m_connman->StartExtraBlockRelayPeers();
            enabled_at = count;
        }
        if ((enabled_at != 0 && block_relay > 2) || count > 20000) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    OpenConnectionsWithTimersDue();

    EXPECT_EQ(extra_before_enabled, 0u);
    ASSERT_NE(enabled_at, 0u);
    const std::vector<CNode*> block_relay{NetSeedNodesOfType(*m_connman, ConnectionType::BLOCK_RELAY_ONLY)};
    ASSERT_EQ(block_relay.size(), 3u);
    EXPECT_EQ(NetSeedNodesOfType(*m_connman, ConnectionType::OUTBOUND_FULL_RELAY).size(), 8u);
    // The extra peer came from the address manager, not from the stand-ins.
    std::set<std::string> known;
    for (const CAddress& addr : Known()) known.insert(addr.ToStringWithPort());
    EXPECT_TRUE(known.contains(block_relay.back()->m_addr.ToStringWithPort()));
}

TEST_F(NetSeedTest, NoNetworkSpecificPeersBelowEightFullRelaySlots)
{
    // -maxconnections of 7: seven full-relay slots, all filled, and an IPv6 address no peer serves.
    AddAddresses({"61.1.1.1", "62.1.1.1", "2a01::61"}, CConnman::SEED_SERVICES);
    m_settings.Force("-dnsseed", false);
    m_settings.Force("-fixedseeds", false);
    Make();
    CConnman::Options opts{Opts(false)};
    opts.m_max_automatic_connections = 7;
    ASSERT_TRUE(m_connman->Start(m_scheduler, opts));
    ASSERT_EQ(ConnmanTestAccess::GetSlots(*m_connman).full_relay, 7);
    ConnmanTestAccess::StopThreads(*m_connman);
    ConnmanTestAccess::InterruptNet(*m_connman).Reset();
    NetSeedFillTargets(*m_connman, std::nullopt, /*full_relay=*/7, /*block_relay=*/0);
    size_t feelers{0};
    m_on_sleep = [&](size_t count) {
        for (CNode* feeler : NetSeedNodesOfType(*m_connman, ConnectionType::FEELER)) {
            if (feeler->m_outbound_grant) ++feelers;
            feeler->m_outbound_grant.Release();
        }
        // 25 minutes with the network-specific timer due all along.
        if (count >= 3000) ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
    };
    OpenConnectionsWithTimersDue();
    EXPECT_FALSE(m_log->Contains("Making network specific connection"));
    EXPECT_EQ(NetSeedNodesOfType(*m_connman, ConnectionType::OUTBOUND_FULL_RELAY).size(), 7u);
    // The timers ran all along: feelers were made.
    EXPECT_GT(feelers, 0u);
}

TEST_F(NetSeedTest, DnsSeedsWaitForTheNetworkToBeReactivated)
{
    struct Case {
        const char* name;
        bool interrupt;
    };
    for (const Case& tc : {Case{"reactivated", false}, Case{"interrupted", true}}) {
        SCOPED_TRACE(tc.name);
        {
            std::lock_guard lock{m_mutex};
            m_events_seen.clear();
            m_sleep_count = 0;
        }
        Make({"a.test"});
        m_connman->Init(Opts(false));
        m_connman->SetNetworkActive(false);
        m_on_sleep = [&](size_t count) {
            if (count == 3) {
                if (tc.interrupt) {
                    ConnmanTestAccess::InterruptNet(*m_connman).Trigger();
                } else {
                    m_connman->SetNetworkActive(true);
                }
            }
        };
        m_connman->ThreadDNSAddressSeed();
        const std::string second{"sleep " + NetSeedMicros(std::chrono::seconds{1})};
        if (tc.interrupt) {
            EXPECT_EQ(Events(), (std::vector<std::string>{second, second, second}));
        } else {
            EXPECT_EQ(Events(), (std::vector<std::string>{second, second, second, "lookup x10000009.a.test"}));
        }
        EXPECT_TRUE(m_log->Contains("Waiting for network to be reactivated before querying DNS seeds."));
        m_connman.reset();
    }
}

TEST_F(NetSeedTest, NameProxyTurnsEveryDnsSeedIntoAnAddressFetch)
{
    // Nothing unsets a proxy: it is set in a child, out of the way of the tests after this one.
    RunTestInChild([&] {
        ASSERT_TRUE(SetNameProxy(Proxy{LookupNumeric("127.0.0.1", 9)}));
        Make({"a.test", "b.test", "c.test"});
        m_connman->Init(Opts(false));
        m_connman->ThreadDNSAddressSeed();
        EXPECT_TRUE(EventsOf("lookup").empty());
        std::deque<std::string> queued{ConnmanTestAccess::AddrFetches(*m_connman)};
        std::sort(queued.begin(), queued.end());
        EXPECT_EQ(queued, (std::deque<std::string>{"a.test", "b.test", "c.test"}));
        EXPECT_TRUE(m_log->Contains("0 addresses found from DNS seeds"));
    });
}
