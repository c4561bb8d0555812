// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <mapport.h>

#include <common/pcp.h>
#include <crypto/common.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <test/util/chainselect.h>
#include <test/util/fake_gateway.h>
#include <test/util/logcapture.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using MapPortBytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

/** The fake gateway with scripts that need not know a request's position. */
class MapPortFakeGateway : public FakePcpGateway
{
public:
    using Script = std::function<std::vector<MapPortBytes>(const MapPortBytes& request)>;
    MapPortFakeGateway(const std::string& ip, Script script)
        : FakePcpGateway(ip, [script = std::move(script)](const MapPortBytes& request, size_t) { return script(request); }) {}
};

/** A PCP MAP success or refusal for the request, the external address IPv4-mapped. */
MapPortBytes MapPortPcpReply(const MapPortBytes& req, uint8_t result, uint32_t lifetime, const uint8_t (&ext4)[4])
{
    MapPortBytes reply(60, 0);
    reply[0] = 2;
    reply[1] = 0x81;
    reply[3] = result;
    WriteBE32(reply.data() + 4, lifetime);
    std::copy(req.begin() + 24, req.begin() + 36, reply.begin() + 24);
    reply[36] = req[36];
    std::copy(req.begin() + 40, req.begin() + 44, reply.begin() + 40); // internal port; external = suggested
    reply[54] = reply[55] = 0xff;
    std::copy(ext4, ext4 + 4, reply.begin() + 56);
    return reply;
}

/** Answers PCP with the NAT-PMP "unsupported version" reply and NAT-PMP as RFC 6886 says. */
std::vector<MapPortBytes> MapPortNatPmpOnly(const MapPortBytes& req)
{
    if (req.size() >= 1 && req[0] == 2) return {{0, 0x80, 0, 1, 0, 0, 0, 0}};
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) return {{0, 0x80, 0, 0, 0, 0, 0, 1, 1, 2, 3, 5}};
    if (req.size() == 12 && req[0] == 0 && req[1] == 2) {
        MapPortBytes reply{0, 0x82, 0, 0, 0, 0, 0, 1};
        reply.insert(reply.end(), req.begin() + 4, req.begin() + 8); // internal port, mapped port
        reply.insert(reply.end(), req.begin() + 8, req.begin() + 12); // lifetime as asked
        return {reply};
    }
    return {};
}

void MapPortPut16(MapPortBytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void MapPortPut32(MapPortBytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

/** A netlink route dump: one IPv4 default route through gateway4, or just NLMSG_DONE. */
MapPortBytes MapPortRouteDump(const std::string& gateway4)
{
    MapPortBytes dump;
    if (!gateway4.empty()) {
        MapPortBytes m(28 + 8, 0);
        MapPortPut16(m, 4, RTM_NEWROUTE);
        m[16] = AF_INET;
        MapPortPut16(m, 28, 8);
        MapPortPut16(m, 30, RTA_GATEWAY);
        inet_pton(AF_INET, gateway4.c_str(), m.data() + 32);
        MapPortPut32(m, 0, static_cast<uint32_t>(m.size()));
        dump = m;
    }
    MapPortBytes done(20, 0);
    MapPortPut32(done, 0, 20);
    MapPortPut16(done, 4, NLMSG_DONE);
    dump.insert(dump.end(), done.begin(), done.end());
    return dump;
}

/** A netlink socket that answers an IPv4 route query with the canned dump and IPv6 with nothing. */
class MapPortNetlinkSock : public Sock
{
public:
    MapPortNetlinkSock(MapPortBytes dump4) : m_dump4{std::move(dump4)} {}
    ssize_t Send(const void* data, size_t len, int) const override
    {
        if (len > 16) m_family = static_cast<const uint8_t*>(data)[16];
        return static_cast<ssize_t>(len);
    }
    ssize_t Recv(void* buf, size_t len, int) const override
    {
        const MapPortBytes reply = m_family == AF_INET ? m_dump4 : MapPortRouteDump("");
        const size_t n = std::min(len, reply.size());
        std::memcpy(buf, reply.data(), n);
        return static_cast<ssize_t>(n);
    }

private:
    MapPortBytes m_dump4;
    mutable int m_family{0};
};

/**
 * Routes netlink to canned dumps naming gateway4 (none when empty) and every other socket to the
 * system; counts netlink queries. Also captures the log with the "net" category on, turns discovery
 * on, and leaves the thread stopped and the table of own addresses as found.
 */
class MapPortEnv
{
public:
    explicit MapPortEnv(const std::string& gateway4)
    {
        GetLogger().EnableCategory(VLog::NET);
        g_discover = true;
        const MapPortBytes dump = MapPortRouteDump(gateway4);
        g_sock_factory = [this, dump](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            if (domain == AF_NETLINK) {
                ++netlink_queries;
                return std::make_unique<MapPortNetlinkSock>(dump);
            }
            return m_saved(domain, type, protocol);
        };
    }
    ~MapPortEnv()
    {
        InterruptMapPort();
        StopMapPort();
        g_sock_factory = m_saved;
        g_discover = m_saved_discover;
        GetLogger().DisableCategory(VLog::NET);
        LOCK(g_local_addresses_mutex);
        g_local_addresses = m_saved_local;
    }
    MapPortEnv(const MapPortEnv&) = delete;
    MapPortEnv& operator=(const MapPortEnv&) = delete;

    /** Waits up to 10 s for the text to be in the log `times` times. */
    bool WaitFor(const std::string& text, size_t times = 1) const
    {
        for (int i = 0; i < 1000; ++i) {
            if (Count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        const std::string all = log.Text();
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
        return n;
    }
    /** Interrupts and stops the thread; how long the stop took. */
    static std::chrono::steady_clock::duration TimedStop()
    {
        const auto start = std::chrono::steady_clock::now();
        InterruptMapPort();
        StopMapPort();
        return std::chrono::steady_clock::now() - start;
    }

    SelectedChain chain{ChainType::REGTEST}; // for the listening port
    LogCapture log;
    std::atomic<int> netlink_queries{0};

private:
    SockFactory m_saved{g_sock_factory};
    bool m_saved_discover{g_discover};
    std::map<CNetAddr, LocalAddressInfo> m_saved_local{GetLocalAddressBook()};
};

const uint8_t MAPPORT_EXTERNAL[4]{1, 2, 3, 4};

int MapPortScoreOf(const std::string& ip)
{
    const auto book = GetLocalAddressBook();
    const auto it = book.find(LookupHost(ip, false).value());
    return it == book.end() ? 0 : it->second.m_score;
}

/** The address's score once it reaches the expected one, or its last score after 5 s: the thread
 *  logs a mapping just before it records the address. */
int MapPortAwaitScore(const std::string& ip, int expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    int score = MapPortScoreOf(ip);
    while (score != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        score = MapPortScoreOf(ip);
    }
    return score;
}

} // namespace

TEST(MapPortTest, RenewalDelayBounds)
{
    struct Case {
        int lifetime;
        std::chrono::milliseconds low, high; // [low, high)
    };
    // 1800 is what a cycle with grants of 3600 and 1800 seconds renews by: the smaller lifetime.
    const Case cases[] = {{1800, 900000ms, 1125000ms}, {2400, 1200000ms, 1500000ms}, {30, 15000ms, 18000ms}, {31, 15000ms, 19000ms}};
    for (const auto& c : cases) {
        std::chrono::milliseconds lo{c.high}, hi{0ms};
        for (int i = 0; i < 2000; ++i) {
            const auto d = MapPortRenewalDelay(c.lifetime);
            ASSERT_GE(d, c.low) << c.lifetime;
            ASSERT_LT(d, c.high) << c.lifetime;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        // Drawn across the range, not fixed.
        EXPECT_LT(lo, c.low + (c.high - c.low) / 4) << c.lifetime;
        EXPECT_GT(hi, c.high - (c.high - c.low) / 4) << c.lifetime;
    }
}

TEST(MapPortTest, PcpMappingIsAdvertised)
{
    MapPortEnv env{"127.0.85.1"};
    MapPortFakeGateway gateway{"127.0.85.1", [](const MapPortBytes& req) {
        return std::vector<MapPortBytes>{MapPortPcpReply(req, 0, 3600, MAPPORT_EXTERNAL)};
    }};
    const uint16_t port = GetListenPort();
    StartMapPort(false, true);
    EXPECT_TRUE(IsMapPortProtocolEnabled(Pcp));
    EXPECT_FALSE(IsMapPortProtocolEnabled(Upnp));
    ASSERT_TRUE(env.WaitFor("portmap: Added mapping pcp:1.2.3.4:" + std::to_string(port) + " -> "));
    EXPECT_TRUE(env.WaitFor("portmap: Could not determine IPv6 default gateway\n"));
    EXPECT_TRUE(env.log.Contains("portmap: gateway [IPv4]: 127.0.85.1\n"));
    EXPECT_TRUE(env.log.Contains("(for 3600s)\n"));
    EXPECT_EQ(MapPortAwaitScore("1.2.3.4", MAPPED), MAPPED);
    EXPECT_EQ(env.Count("mapport thread start\n"), 1u);
    // The thread now sleeps until renewal (about 20 minutes): a stop wakes it.
    EXPECT_LT(MapPortEnv::TimedStop(), 1s);
    EXPECT_TRUE(env.log.Contains("mapport thread exit\n"));
    EXPECT_EQ(gateway.Requests().size(), 1u);
}

TEST(MapPortTest, NatPmpFallbackForIpv4)
{
    MapPortEnv env{"127.0.85.2"};
    MapPortFakeGateway gateway{"127.0.85.2", MapPortNatPmpOnly};
    StartMapPort(false, true);
    ASSERT_TRUE(env.WaitFor("portmap: Added mapping natpmp:1.2.3.5:"));
    EXPECT_TRUE(env.log.Contains("portmap: Got unsupported PCP version response, falling back to NAT-PMP\n"));
    EXPECT_TRUE(env.log.Contains("(for 2400s)\n"));
    EXPECT_EQ(MapPortAwaitScore("1.2.3.5", MAPPED), MAPPED);
    EXPECT_LT(MapPortEnv::TimedStop(), 1s);
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 3u); // PCP MAP, NAT-PMP external address, NAT-PMP map
    EXPECT_EQ(requests[0][0], 2);
    EXPECT_EQ(requests[2].size(), 12u);
    EXPECT_EQ(ReadBE32(requests[2].data() + 8), MAPPING_LIFETIME);
}

// Failed runs end with a warning and the 300 s retry sleep, which a stop cuts short.
TEST(MapPortTest, RefusalsAndShortLifetimeWarn)
{
    struct Case {
        uint8_t result;
        uint32_t lifetime;
        std::string warning;
        bool added;
    };
    const Case cases[] = {
        {0, 20, "portmap: Got impossibly short mapping lifetime of 20 seconds\n", true},
        {8, 0,
         "portmap: At least one mapping failed because of a NO_RESOURCES error. This usually indicates that the port "
         "is already used on the router. If this is the only instance of tarnwickd running on the network, this will "
         "resolve itself automatically. Otherwise, you might want to choose a different P2P port to prevent this "
         "conflict.\n",
         false},
    };
    for (const auto& c : cases) {
        MapPortEnv env{"127.0.85.3"};
        MapPortFakeGateway gateway{"127.0.85.3", [&c](const MapPortBytes& req) {
            return std::vector<MapPortBytes>{MapPortPcpReply(req, c.result, c.lifetime, MAPPORT_EXTERNAL)};
        }};
        StartMapPort(false, true);
        ASSERT_TRUE(env.WaitFor(c.warning)) << int{c.result};
        EXPECT_EQ(env.log.Contains("portmap: Added mapping pcp:1.2.3.4:"), c.added);
        // Give the thread time to reach its retry sleep before the stop.
        std::this_thread::sleep_for(100ms);
        EXPECT_LT(MapPortEnv::TimedStop(), 1s);
        EXPECT_EQ(gateway.Requests().size(), 1u);
        EXPECT_EQ(env.Count(c.warning), 1u);
    }
}

TEST(MapPortTest, Switches)
{
    {
        MapPortEnv env{"127.0.85.4"};
        StartMapPort(false, false);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(env.log.Contains("mapport thread start"));
        EXPECT_FALSE(IsMapPortProtocolEnabled(Upnp | Pcp));
    }
    {
        // Upnp alone: the thread runs and idles, with no gateway query at all.
        MapPortEnv env{"127.0.85.4"};
        StartMapPort(true, false);
        EXPECT_TRUE(IsMapPortProtocolEnabled(Upnp));
        ASSERT_TRUE(env.WaitFor("mapport thread start\n"));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(env.netlink_queries.load(), 0);
        EXPECT_FALSE(env.log.Contains("mapport thread exit"));
        EXPECT_LT(MapPortEnv::TimedStop(), 1s);
        EXPECT_TRUE(env.log.Contains("mapport thread exit\n"));
    }
    {
        // Pcp switched off while Upnp stays on: the run ends, and the thread with it at its next wait;
        // switching Pcp on again starts nothing until the stop.
        MapPortEnv env{"127.0.85.4"};
        MapPortFakeGateway gateway{"127.0.85.4", [](const MapPortBytes& req) {
            return std::vector<MapPortBytes>{MapPortPcpReply(req, 0, 2400, MAPPORT_EXTERNAL)};
        }};
        StartMapPort(true, true);
        ASSERT_TRUE(env.WaitFor("portmap: Added mapping pcp:"));
        StartMapPort(true, false);
        ASSERT_TRUE(env.WaitFor("mapport thread exit\n"));
        StartMapPort(true, true);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(env.Count("mapport thread start\n"), 1u);
        EXPECT_EQ(gateway.Requests().size(), 1u);
        StopMapPort();
        // After the stop a switch starts a fresh thread.
        StartMapPort(false, true);
        ASSERT_TRUE(env.WaitFor("portmap: Added mapping pcp:1.2.3.4", 2));
        EXPECT_EQ(env.Count("mapport thread start\n"), 2u);
        EXPECT_EQ(gateway.Requests().size(), 2u);
        EXPECT_LT(MapPortEnv::TimedStop(), 1s);
    }
}

// A stop during an exchange with a silent gateway does not wait out the tries.
TEST(MapPortTest, StopDuringSilentExchange)
{
    MapPortEnv env{"127.0.85.5"};
    MapPortFakeGateway gateway{"127.0.85.5", [](const MapPortBytes&) { return std::vector<MapPortBytes>{}; }};
    StartMapPort(false, true);
    for (int i = 0; i < 1000 && gateway.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gateway.Requests().size(), 1u);
    EXPECT_LT(MapPortEnv::TimedStop(), 500ms);
    EXPECT_LT(gateway.Requests().size(), 3u);
    EXPECT_FALSE(env.log.Contains("portmap: Added mapping"));
}

// Switching the running protocol off again before the thread has left it is harmless.
TEST(MapPortTest, RepeatedSwitchOffWhileLeaving)
{
    MapPortEnv env{"127.0.85.6"};
    MapPortFakeGateway gateway{"127.0.85.6", [](const MapPortBytes&) { return std::vector<MapPortBytes>{}; }};
    StartMapPort(true, true);
    for (int i = 0; i < 1000 && gateway.Requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gateway.Requests().size(), 1u);
    StartMapPort(true, false);
    StartMapPort(true, true);
    StartMapPort(true, false);
    ASSERT_TRUE(env.WaitFor("mapport thread exit\n"));
    EXPECT_LT(MapPortEnv::TimedStop(), 500ms);
    EXPECT_EQ(env.Count("mapport thread start\n"), 1u);
}
