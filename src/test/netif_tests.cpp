// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <common/netif.h>

#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/util/logcapture.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace {

using NetifBytes = std::vector<unsigned char>;

/** Stands in for the kernel's netlink socket: records the request and answers with canned bytes. */
class NetifCannedSock : public Sock
{
public:
    // The sent pointer is borrowed, so its target must outlive the socket.
    NetifCannedSock(NetifBytes reply, NetifBytes* sent) : m_reply{std::move(reply)}, m_sent{sent} {}
    ssize_t Send(const void* data, size_t len, int) const override
    {
        // Reports the whole buffer as sent. A second Send would replace the recorded request, not
        // append to it.
        m_sent->assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + len);
        return static_cast<ssize_t>(len);
    }
    ssize_t Recv(void* buf, size_t len, int) const override
    {
        // Nothing is consumed: a further call gets the same bytes from the start again. A reply
        // longer than the buffer is cut off.
        const size_t n = std::min(len, m_reply.size());
        if (n) std::memcpy(buf, m_reply.data(), n);
        return static_cast<ssize_t>(n);
    }

private:
    NetifBytes m_reply;
    NetifBytes* m_sent;
};

// Copies in host byte order, which netlink uses, and works at unaligned offsets. The caller must
// make sure the field lies inside the buffer.
void NetifPut16(NetifBytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void NetifPut32(NetifBytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

/** A route attribute: length, type, payload, padded to four bytes. */
NetifBytes NetifAttr(uint16_t type, const NetifBytes& payload)
{
    NetifBytes a(4 + payload.size());
    // The length covers the 4-byte header and the payload but not the padding: 5 payload bytes
    // would give length 9 in a 12-byte attribute.
    NetifPut16(a, 0, static_cast<uint16_t>(4 + payload.size()));
    NetifPut16(a, 2, type);
    std::copy(payload.begin(), payload.end(), a.begin() + 4);
    while (a.size() % 4) a.push_back(0);
    return a;
}

/** One RTM_NEWROUTE message with the attributes; claimed_len overrides its length field. */
NetifBytes NetifRoute(uint8_t family, const std::vector<NetifBytes>& attrs, uint32_t claimed_len = 0)
{
    // 16 bytes of netlink header and 12 of rtmsg. The message type sits at offset 4, and the
    // family is the first rtmsg byte, at 16.
    NetifBytes m(28, 0);
    NetifPut16(m, 4, RTM_NEWROUTE);
    m[16] = family;
    for (const auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
    // Written last because the length includes the attributes. A claimed_len of 0 means the true
    // size.
    NetifPut32(m, 0, claimed_len ? claimed_len : static_cast<uint32_t>(m.size()));
    return m;
}

NetifBytes NetifDone()
{
    // A 16-byte header and a 4-byte zero payload.
    NetifBytes m(20, 0);
    NetifPut32(m, 0, 20);
    NetifPut16(m, 4, NLMSG_DONE);
    return m;
}

NetifBytes NetifConcat(const std::vector<NetifBytes>& parts)
{
    NetifBytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

NetifBytes NetifU32(uint32_t v)
{
    NetifBytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

/** Installs a socket factory that hands out one canned netlink socket per call. */
class NetifFactoryGuard
{
public:
    explicit NetifFactoryGuard(NetifBytes reply)
    {
        // The lambda holds this and its sockets write to sent, so the guard must stay at one
        // address and outlive them; that is why it can't be copied.
        g_sock_factory = [this, reply](int domain, int type, int protocol) -> std::unique_ptr<Sock> {
            EXPECT_EQ(domain, AF_NETLINK);
            EXPECT_EQ(type, SOCK_DGRAM);
            EXPECT_EQ(protocol, NETLINK_ROUTE);
            return std::make_unique<NetifCannedSock>(reply, &sent);
        };
    }
    ~NetifFactoryGuard() { g_sock_factory = m_saved; }
    NetifFactoryGuard(const NetifFactoryGuard&) = delete;
    NetifFactoryGuard& operator=(const NetifFactoryGuard&) = delete;
    NetifBytes sent;

private:
    // Initialised before the constructor body replaces the factory, so it holds the previous one
    // for the destructor to put back.
    SockFactory m_saved{g_sock_factory};
};

} // namespace

TEST(NetifTest, RouteRequestBytes)
{
    {
        NetifFactoryGuard factory{NetifDone()};
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV4));
        // Multi-byte fields are in little-endian order. The length 36 is 16 + 12 + 8, type 26 is
        // RTM_GETROUTE, and the flags 0x0301 are NLM_F_REQUEST and NLM_F_DUMP.
        const NetifBytes expected{36, 0, 0, 0, 26, 0, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, // header
                                  2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                    // rtmsg: AF_INET, prefix 0
                                  8, 0, 1, 0, 0, 0, 0, 0};                               // RTA_DST 0.0.0.0
        EXPECT_EQ(factory.sent, expected);
    }
    {
        NetifFactoryGuard factory{NetifDone()};
        EXPECT_FALSE(QueryDefaultGateway(NET_IPV6));
        // 16 + 12 + 20 bytes: the destination attribute grows to a 4-byte header and a 16-byte
        // zero address. Byte 16 is the family, AF_INET6.
        ASSERT_EQ(factory.sent.size(), 48u);
        EXPECT_EQ(factory.sent[0], 48);
        EXPECT_EQ(factory.sent[16], 10);
        EXPECT_EQ(factory.sent[28], 20);
        EXPECT_EQ(NetifBytes(factory.sent.begin() + 32, factory.sent.end()), NetifBytes(16, 0));
    }
    // Other networks ask nothing.
    NetifFactoryGuard factory{NetifDone()};
    EXPECT_FALSE(QueryDefaultGateway(NET_ONION));
    EXPECT_TRUE(factory.sent.empty());
}

// Every length in the reply is the kernel's word and is checked against what was received.
TEST(NetifTest, GatewayFromRouteDump)
{
    const NetifBytes gw4{192, 168, 1, 1};
    NetifBytes gw6(16, 0);
    gw6[0] = 0xfe;
    gw6[1] = 0x80;
    gw6[15] = 1;
    struct Case {
        const char* name;
        Network network;
        NetifBytes reply;
        std::string expected; // empty: none
    };
    // A route without a usable gateway is passed over and the search goes on, whereas a length
    // that doesn't fit ends with no gateway. The 4096 is claimed by a message of 36 bytes, and the
    // short message gives its length as 12, less than the 16-byte header. The IPv6 route lists its
    // interface before the gateway, and the scope 7 still reaches the result.
    const std::vector<Case> cases{
        {"second route has the gateway", NET_IPV4,
         NetifConcat({NetifRoute(AF_INET, {NetifAttr(RTA_DST, {10, 0, 0, 0}), NetifAttr(RTA_OIF, NetifU32(2))}),
                      NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, gw4), NetifAttr(RTA_OIF, NetifU32(2))}), NetifDone()}),
         "192.168.1.1"},
        {"ipv6 gateway scoped by its output interface", NET_IPV6,
         NetifConcat({NetifRoute(AF_INET6, {NetifAttr(RTA_OIF, NetifU32(7)), NetifAttr(RTA_GATEWAY, gw6)}), NetifDone()}),
         "fe80::1%7"},
        {"wrong-size gateway skipped", NET_IPV4,
         NetifConcat({NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, gw6)}), NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, {10, 0, 0, 1})})}),
         "10.0.0.1"},
        {"header claims more than was received", NET_IPV4,
         NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, gw4)}, 4096), ""},
        {"attribute claims more than its message", NET_IPV4,
         [&] {
             NetifBytes m = NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, gw4)});
             // Offset 28 is the length field of the first attribute. It is patched after the
             // message is built, so the header still gives the true 36 bytes.
             NetifPut16(m, 28, 200);
             return m;
         }(),
         ""},
        {"only the end of the dump", NET_IPV4, NetifDone(), ""},
        {"all-zero gateway counts as none", NET_IPV4, NetifRoute(AF_INET, {NetifAttr(RTA_GATEWAY, {0, 0, 0, 0})}), ""},
        {"a message shorter than a header", NET_IPV4, NetifBytes{12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"empty reply", NET_IPV4, NetifBytes{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetifFactoryGuard factory{c.reply};
        const auto gateway = QueryDefaultGateway(c.network);
        if (c.expected.empty()) {
            // The streamed text is evaluated only when the check fails, so an empty optional is
            // not dereferenced.
            EXPECT_FALSE(gateway.has_value()) << gateway->ToStringAddr();
        } else {
            // Stops the test here, since the next line dereferences the result.
            ASSERT_TRUE(gateway.has_value());
            EXPECT_EQ(gateway->ToStringAddr(), c.expected);
        }
    }
}

TEST(NetifTest, SocketFailureIsLogged)
{
    LogCapture log;
    const SockFactory saved = g_sock_factory;
    g_sock_factory = [](int, int, int) -> std::unique_ptr<Sock> {
        // A null socket carries no reason of its own, so errno is set as a failing socket() would
        // set it.
        errno = EACCES;
        return nullptr;
    };
    EXPECT_FALSE(QueryDefaultGateway(NET_IPV4));
    // The factory is global, so it goes back before the test ends; the check above is an EXPECT,
    // which lets execution get this far on failure.
    g_sock_factory = saved;
    EXPECT_TRUE(log.Contains("socket(AF_NETLINK): "));
}

// The real queries of this machine: a gateway or nothing, without an error; no loopback address.
TEST(NetifTest, ThisMachine)
{
    // No factory is installed here, so the result depends on the host. A missing gateway is
    // accepted, and only the family of one that is found gets checked.
    LogCapture log;
    const auto gw4 = QueryDefaultGateway(NET_IPV4);
    const auto gw6 = QueryDefaultGateway(NET_IPV6);
    if (gw4) {
        EXPECT_TRUE(gw4->IsIPv4());
    }
    if (gw6) {
        EXPECT_TRUE(gw6->IsIPv6());
    }
    EXPECT_FALSE(log.Contains("netlink")) << log.Text();
    for (const CNetAddr& addr : GetLocalInterfaceAddresses()) {
        EXPECT_FALSE(addr.IsLocal()) << addr.ToStringAddr();
        EXPECT_TRUE(addr.IsIPv4() || addr.IsIPv6());
    }
}
