/*
 * Tests name lookups, subnet parsing, network names, and the checks on ports and socket paths.
 * Many lookups take a FakeResolver, which answers from a map and records each query, so a test can
 * check both the result and what was asked; the rest go through the system resolver, mostly with
 * lookups forbidden. Address lists are compared as text joined by Texts. Whether fc00::/8 counts
 * as CJDNS depends on the global g_reachable_networks, so the tests that change it hold a
 * ReachableGuard.
 */
#include <netbase.h>

#include <netaddress.h>
#include <test/util/docs.h>
#include <test/util/logcapture.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Parses numeric text with lookups off. A failed EXPECT does not stop the test, so bad text still
// yields a default address instead of reading an empty optional.
CNetAddr Ip(const std::string& text)
{
    const auto addr = LookupHost(text, /*allow_lookup=*/false);
    EXPECT_TRUE(addr.has_value()) << text;
    return addr.value_or(CNetAddr{});
}

// Joins the addresses with single spaces, so one string comparison checks their number, order and
// values; an empty list gives an empty string.
std::string Texts(const std::vector<CNetAddr>& addrs)
{
    std::string out;
    for (const auto& a : addrs) out += (out.empty() ? "" : " ") + a.ToStringAddr();
    return out;
}

std::string Texts(const std::vector<CService>& services)
{
    std::string out;
    for (const auto& s : services) out += (out.empty() ? "" : " ") + s.ToStringWithPort();
    return out;
}

/** A resolver of our own: fixed answers by name, and a record of every query. */
struct FakeResolver {
    std::map<std::string, std::vector<CNetAddr>> answers;
    // Name and allow_lookup flag of each call, oldest first. Unknown names are recorded too,
    // because the entry is added before the map is searched.
    std::vector<std::pair<std::string, bool>> queries;

    // The returned function captures this, so the resolver must stay alive and in place while it
    // is used. Functions from several calls to Fn share one record.
    DnsLookupFunction Fn()
    {
        return [this](const std::string& name, bool allow_lookup) {
            queries.emplace_back(name, allow_lookup);
            const auto it = answers.find(name);
            return it == answers.end() ? std::vector<CNetAddr>{} : it->second;
        };
    }
};

CNetAddr Internal(const std::string& name)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetInternal(name));
    return addr;
}

// This text and the I2P one below print back exactly as written, so the tests use them both as
// input and as expected output.
const std::string ONION = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion";
const std::string I2P = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p";

/** Restores the reachable networks a test changed. */
struct ReachableGuard {
    // Copied when the guard is constructed, so the guard has to be declared before the test
    // changes the set.
    std::unordered_set<Network> saved{g_reachable_networks.All()};
    // Also runs when an ASSERT leaves the test early. The set is emptied first because adding the
    // saved networks alone would not take out one that the test had added.
    ~ReachableGuard()
    {
        g_reachable_networks.RemoveAll();
        for (const Network net : saved) g_reachable_networks.Add(net);
    }
};

} // namespace

TEST(NetBaseTest, NetworkNames)
{
    struct Case {
        std::string text;
        Network net;
    };
    // Case does not matter, but the whole text must match: a trailing space or NUL is enough to
    // fail. NET_UNROUTABLE is also the answer for unknown names, so "not_publicly_routable" gives
    // the same result as the empty text.
    const std::vector<Case> cases{
        {"ipv4", NET_IPV4}, {"IPV4", NET_IPV4}, {"ipv6", NET_IPV6}, {"IpV6", NET_IPV6},
        {"onion", NET_ONION}, {"Onion", NET_ONION}, {"i2p", NET_I2P}, {"I2P", NET_I2P},
        {"cjdns", NET_CJDNS}, {"CJDNS", NET_CJDNS}, {"internal", NET_UNROUTABLE}, {"", NET_UNROUTABLE},
        {"ipv4 ", NET_UNROUTABLE}, {"not_publicly_routable", NET_UNROUTABLE}, {std::string("ipv4\0", 5), NET_UNROUTABLE},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNetwork(c.text), c.net) << c.text;

    {
        LogCapture log;
        EXPECT_EQ(ParseNetwork("tor"), NET_ONION);
        EXPECT_EQ(ParseNetwork("TOR"), NET_ONION);
        const std::string warning = "Net name 'tor' is deprecated and will be removed in the future. You should use 'onion' instead.";
        // Two calls must give two warnings, so the message is logged each time and not just once.
        // It quotes 'tor' in lower case even when the input was "TOR".
        const auto count = std::count_if(log.lines.begin(), log.lines.end(),
                                         [&](const std::string& l) { return l.find(warning) != std::string::npos; });
        EXPECT_EQ(count, 2);
        EXPECT_TRUE(log.Contains("[warning]")) << log.Text();
    }

    EXPECT_EQ(GetNetworkNames(), (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns"}));
    EXPECT_EQ(GetNetworkNames(true),
              (std::vector<std::string>{"ipv4", "ipv6", "onion", "i2p", "cjdns", "not_publicly_routable"}));
    // Indexed by the enum value, so the names must stand in the order of Network. Unlike the lists
    // above, this one includes "internal".
    const std::vector<std::string> all{"not_publicly_routable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal"};
    for (int n = 0; n < NET_MAX; ++n) EXPECT_EQ(GetNetworkName(static_cast<Network>(n)), all[n]);

    EXPECT_TRUE(IsIPv4OrIPv6(NET_IPV4));
    EXPECT_TRUE(IsIPv4OrIPv6(NET_IPV6));
    for (const Network net : {NET_UNROUTABLE, NET_ONION, NET_I2P, NET_CJDNS, NET_INTERNAL}) EXPECT_FALSE(IsIPv4OrIPv6(net));
}

TEST(NetBaseTest, BadPortsAndUnixSocketPaths)
{
    // Ranges are tested at their edges: 1719 and 1720 are bad while 1718 and 1721 are not, and
    // 6665 to 6669 are bad while 6664 and 6670 are not.
    for (const uint16_t port : {1, 7, 22, 1719, 1720, 6665, 6666, 6667, 6668, 6669, 6697, 10080, 27017}) {
        EXPECT_TRUE(IsBadPort(port)) << port;
    }
    for (const uint16_t port : {0, 2, 1718, 1721, 6664, 6670, 8333, 27016, 27018, 65535}) {
        EXPECT_FALSE(IsBadPort(port)) << port;
    }
    int count = 0;
    // The counter is an int because a uint16_t would wrap from 65535 to 0 and the loop would not
    // end. The total catches a port added or lost outside the samples above.
    for (int port = 0; port <= 65535; ++port) count += IsBadPort(static_cast<uint16_t>(port));
    EXPECT_EQ(count, 85);

    // The prefix alone is enough: an empty path after it is accepted.
    EXPECT_TRUE(IsUnixSocketPath("unix:"));
    EXPECT_TRUE(IsUnixSocketPath("unix:/tmp/tor.sock"));
    // 107 characters after the prefix fit and 108 do not; on Linux sun_path has 108 bytes, one of
    // them for the terminating NUL.
    EXPECT_TRUE(IsUnixSocketPath("unix:" + std::string(107, 'a')));
    EXPECT_FALSE(IsUnixSocketPath("unix:" + std::string(108, 'a')));
    EXPECT_FALSE(IsUnixSocketPath("Unix:/tmp/tor.sock"));
    EXPECT_FALSE(IsUnixSocketPath("/tmp/tor.sock"));
    EXPECT_FALSE(IsUnixSocketPath("unix"));
    EXPECT_FALSE(IsUnixSocketPath(""));
}

// The document that the start-up warning points to lists exactly the ports the node judges bad.
TEST(NetBaseTest, BadPortsDocumentListsEveryBadPort)
{
    std::set<int> listed;
    for (const std::string& line : DocumentCodeBlock(ReadRepositoryFile("doc/p2p-bad-ports.md"), "## The full list")) {
        for (const std::string& item : SplitString(line, ", ")) {
            if (item.empty()) continue;
            int32_t port;
            // The range is looked at only after parsing succeeds, since port has no value before
            // that.
            ASSERT_TRUE(ParseInt32(item, &port) && port >= 0 && port <= 65535) << "not a port: " << item;
            EXPECT_TRUE(listed.insert(port).second) << "listed twice: " << port;
        }
    }
    // Stops here when nothing was read, instead of reporting a mismatch for each bad port below.
    ASSERT_FALSE(listed.empty());
    for (int port = 0; port <= 65535; ++port) {
        // Comparing over the full range finds both a bad port the document leaves out and a listed
        // port that the code accepts.
        EXPECT_EQ(IsBadPort(static_cast<uint16_t>(port)), listed.contains(port)) << port;
    }
}

TEST(NetBaseTest, ResolveNameOrSpecialLimitsAndDropsInternal)
{
    FakeResolver dns;
    dns.answers["five.example"] = {Ip("1.1.1.1"), Ip("2.2.2.2"), Ip("3.3.3.3"), Ip("4.4.4.4"), Ip("5.5.5.5")};
    // Internal entries stand before and between the others on purpose: if they used up the limit,
    // a limit of 2 would return only 1.1.1.1.
    dns.answers["mixed.example"] = {Internal("a"), Ip("1.1.1.1"), Internal("b"), Ip("2a00::1"), Ip("3.3.3.3")};

    EXPECT_EQ(Texts(ResolveNameOrSpecial("five.example", 2, true, dns.Fn())), "1.1.1.1 2.2.2.2");
    // A limit of 0 means no limit, and one above the number of answers returns them all.
    EXPECT_EQ(Texts(ResolveNameOrSpecial("five.example", 0, true, dns.Fn())), "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5");
    EXPECT_EQ(Texts(ResolveNameOrSpecial("five.example", 9, true, dns.Fn())), "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 5.5.5.5");
    // Internal results are dropped and do not count towards the limit.
    EXPECT_EQ(Texts(ResolveNameOrSpecial("mixed.example", 2, true, dns.Fn())), "1.1.1.1 2a00::1");
    EXPECT_EQ(Texts(ResolveNameOrSpecial("mixed.example", 0, false, dns.Fn())), "1.1.1.1 2a00::1 3.3.3.3");
    // The caller's flag reaches the resolver unchanged.
    EXPECT_EQ(dns.queries.back(), (std::pair<std::string, bool>{"mixed.example", false}));

    // Onion and I2P names never reach the resolver; a NUL stops everything.
    const size_t asked = dns.queries.size();
    EXPECT_EQ(Texts(ResolveNameOrSpecial(ONION, 0, true, dns.Fn())), ONION);
    EXPECT_EQ(Texts(ResolveNameOrSpecial(I2P, 0, true, dns.Fn())), I2P);
    // The explicit length of 14 keeps the NUL and the x in the string. Without it the text would
    // end at the NUL and become a name the resolver knows.
    EXPECT_TRUE(ResolveNameOrSpecial(std::string("five.example\0x", 14), 0, true, dns.Fn()).empty());
    EXPECT_EQ(dns.queries.size(), asked);
}

TEST(NetBaseTest, LookupHosts)
{
    FakeResolver dns;
    // Private addresses are good answers here; the lookups drop internal ones, not everything
    // unroutable.
    dns.answers["node.example"] = {Ip("10.0.0.1"), Ip("10.0.0.2")};
    dns.answers["::1"] = {Ip("::1")};

    EXPECT_EQ(Texts(LookupHosts("node.example", 0, true, dns.Fn())), "10.0.0.1 10.0.0.2");
    // The single form returns the first of the answers.
    EXPECT_EQ(LookupHost("node.example", true, dns.Fn())->ToStringAddr(), "10.0.0.1");
    // Brackets go before the resolver sees the name.
    EXPECT_EQ(Texts(LookupHosts("[::1]", 0, false, dns.Fn())), "::1");
    EXPECT_EQ(dns.queries.back().first, "::1");
    EXPECT_TRUE(LookupHosts("", 0, true, dns.Fn()).empty());
    EXPECT_FALSE(LookupHost("", true, dns.Fn()).has_value());
    EXPECT_FALSE(LookupHost("unknown.example", true, dns.Fn()).has_value());
    // The part before the NUL is a known name, so cutting the text there would wrongly give
    // 10.0.0.1.
    EXPECT_FALSE(LookupHost(std::string("node.example\0", 13), true, dns.Fn()).has_value());
    EXPECT_EQ(LookupHost(ONION, false, dns.Fn())->ToStringAddr(), ONION);

    // Through the system resolver with lookups forbidden: numeric text and names only.
    EXPECT_EQ(LookupHost("1.2.3.4", false)->ToStringAddr(), "1.2.3.4");
    EXPECT_EQ(LookupHost("[2a00::1]", false)->ToStringAddr(), "2a00::1");
    EXPECT_EQ(LookupHost(ONION, false)->ToStringAddr(), ONION);
    // Even localhost counts as a name that needs a lookup, so it gives nothing here.
    EXPECT_FALSE(LookupHost("localhost", false).has_value());
    EXPECT_FALSE(LookupHost("node.example", false).has_value());
}

TEST(NetBaseTest, LookupServices)
{
    FakeResolver dns;
    dns.answers["1.2.3.4"] = {Ip("1.2.3.4")};
    dns.answers["::1"] = {Ip("::1")};
    dns.answers["node.example"] = {Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3")};

    struct Case {
        std::string text;
        std::string result;
        std::string queried;
    };
    // A port in the text replaces the default 8333, and the port is attached to each address
    // found. In "::1" without brackets the last 1 is part of the address, not a port. The limit of
    // 2 used below cuts the three answers for node.example to two.
    const std::vector<Case> cases{
        {"1.2.3.4", "1.2.3.4:8333", "1.2.3.4"},
        {"1.2.3.4:80", "1.2.3.4:80", "1.2.3.4"},
        // Port 0 is a port: the split succeeds.
        {"1.2.3.4:0", "1.2.3.4:0", "1.2.3.4"},
        // Out of range: the whole text stays the host, which resolves to nothing.
        {"1.2.3.4:70000", "", "1.2.3.4:70000"},
        {"::1", "[::1]:8333", "::1"},
        {"[::1]", "[::1]:8333", "::1"},
        {"[::1]:9", "[::1]:9", "::1"},
        {"node.example:1", "10.0.0.1:1 10.0.0.2:1", "node.example"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the single entry checked below belongs to this text.
        dns.queries.clear();
        EXPECT_EQ(Texts(LookupServices(c.text, 8333, true, 2, dns.Fn())), c.result) << c.text;
        ASSERT_EQ(dns.queries.size(), 1u) << c.text;
        EXPECT_EQ(dns.queries[0].first, c.queried);
    }
    dns.queries.clear();
    // Empty text and text with a NUL are turned away before the resolver is asked, as the empty
    // record below confirms.
    EXPECT_TRUE(LookupServices("", 1, true, 0, dns.Fn()).empty());
    EXPECT_TRUE(LookupServices(std::string("1.2.3.4\0", 8), 1, true, 0, dns.Fn()).empty());
    EXPECT_TRUE(dns.queries.empty());

    EXPECT_EQ(LookupService("node.example", 5, true, dns.Fn())->ToStringWithPort(), "10.0.0.1:5");
    EXPECT_FALSE(LookupService("nothing.example", 5, true, dns.Fn()).has_value());
    EXPECT_EQ(LookupService(ONION + ":9050", 1, false, dns.Fn())->ToStringWithPort(), ONION + ":9050");
}

TEST(NetBaseTest, LookupNumeric)
{
    FakeResolver dns;
    dns.answers["node.example"] = {Ip("10.0.0.1")};
    // Lookups are forbidden: the substitute is asked with the flag off and answers only names it knows.
    EXPECT_EQ(LookupNumeric("node.example", 80, dns.Fn()).ToStringWithPort(), "10.0.0.1:80");
    EXPECT_FALSE(dns.queries.back().second);

    // The system resolver makes no query for a host name when lookups are forbidden.
    EXPECT_EQ(LookupNumeric("node.example", 80), CService{});
    EXPECT_EQ(LookupNumeric("node.example", 80).ToStringWithPort(), "[::]:0");
    EXPECT_EQ(LookupNumeric("127.0.0.1:1234").ToStringWithPort(), "127.0.0.1:1234");
    EXPECT_EQ(LookupNumeric("127.0.0.1", 9050).ToStringWithPort(), "127.0.0.1:9050");
    EXPECT_EQ(LookupNumeric("[fe80::1]:80").ToStringWithPort(), "[fe80::1]:80");
    // An explicit port 0 still wins over the default of 7656.
    EXPECT_EQ(LookupNumeric(I2P + ":0", 7656).ToStringWithPort(), I2P + ":0");
    EXPECT_EQ(LookupNumeric(std::string("127.0.0.1\0", 10), 1), CService{});
}

TEST(NetBaseTest, SystemResolver)
{
    const auto numeric = WrappedGetAddrInfo("127.0.0.1", false);
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(numeric[0].ToStringAddr(), "127.0.0.1");
    // IPv4-mapped IPv6 text comes back as IPv4.
    const auto mapped = WrappedGetAddrInfo("::ffff:1.2.3.4", false);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_TRUE(mapped[0].IsIPv4());
    // Internal-prefixed results are dropped by the lookups above the resolver.
    const std::string internal_text = "fd6b:88c0:8724:102:304:506:708:90a";
    // The resolver itself returns the address, marked as internal; LookupHost is the one that
    // leaves it out.
    ASSERT_EQ(WrappedGetAddrInfo(internal_text, false).size(), 1u);
    EXPECT_TRUE(WrappedGetAddrInfo(internal_text, false)[0].IsInternal());
    EXPECT_FALSE(LookupHost(internal_text, false).has_value());

    const auto local = WrappedGetAddrInfo("localhost", true);
    ASSERT_FALSE(local.empty());
    for (const auto& addr : local) EXPECT_TRUE(addr.IsLocal()) << addr.ToStringAddr();

    EXPECT_TRUE(WrappedGetAddrInfo("localhost", false).empty());
    EXPECT_TRUE(WrappedGetAddrInfo("1.2.3.4.5", false).empty());
}

TEST(NetBaseTest, LookupSubNetForms)
{
    struct Case {
        std::string text;
        bool valid;
        std::string result;
    };
    const std::vector<Case> cases{
        {"1.2.3.4", true, "1.2.3.4/32"},
        {"1.2.3.4/24", true, "1.2.3.0/24"},
        {"1.2.3.4/+24", true, "1.2.3.0/24"},
        {"1.2.3.4/0", true, "0.0.0.0/0"},
        {"1.2.3.4/32", true, "1.2.3.4/32"},
        {"1.2.3.4/255.255.255.0", true, "1.2.3.0/24"},
        {"1.2.3.4/255.255.255.255", true, "1.2.3.4/32"},
        {"1.2.3.4/33", false, ""},
        {"1.2.3.4/256", false, ""},
        {"1.2.3.4/-1", false, ""},
        {"1.2.3.4/", false, ""},
        {"1.2.3.4/ 24", false, ""},
        {"1.2.3.4/255.0.255.0", false, ""},
        {"1.2.3.4/ffff::", false, ""},
        {"::1", true, "::1/128"},
        {"::/0", true, "::/0"},
        {"[::1]", true, "::1/128"},
        {"2a00:1234::/32", true, "2a00:1234::/32"},
        {"2a00:1234::1/ffff:ffff::", true, "2a00:1234::/32"},
        {"2a00::1/129", false, ""},
        {ONION, true, ONION},
        {ONION + "/32", false, ""},
        {I2P, true, I2P},
        {"node.example", false, ""},
        {"node.example/24", false, ""},
        {"", false, ""},
        {"/24", false, ""},
        {std::string("1.2.3.4\0/24", 11), false, ""},
        {std::string("1.2.3.4/24\0", 11), false, ""},
    };
    for (const auto& c : cases) {
        const CSubNet subnet = LookupSubNet(c.text);
        EXPECT_EQ(subnet.IsValid(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(subnet.ToString(), c.result) << c.text;
        }
    }
    EXPECT_TRUE(LookupSubNet("1.2.3.4/24").Match(Ip("1.2.3.77")));
    EXPECT_FALSE(LookupSubNet("1.2.3.4/24").Match(Ip("1.2.4.77")));
    // The unspecified address does not match even a prefix of length 0, though ::1 does.
    EXPECT_FALSE(LookupSubNet("::/0").Match(Ip("::")));
    EXPECT_TRUE(LookupSubNet("::/0").Match(Ip("::1")));
}

TEST(NetBaseTest, LookupSubNetAndCJDNSReachability)
{
    ReachableGuard guard;
    // The first half of the test is only meaningful while CJDNS is reachable, so the test stops if
    // it is not.
    ASSERT_TRUE(g_reachable_networks.Contains(NET_CJDNS));

    // fc00::/8 is CJDNS while CJDNS is reachable: a single address, and no prefix lengths.
    const CSubNet single = LookupSubNet("fc00::1");
    ASSERT_TRUE(single.IsValid());
    EXPECT_EQ(single.ToString(), "fc00::1");
    // Parsing alone leaves fc00::1 as IPv6. The subnet matches only after this mapping, although
    // the address bytes are the same, so addresses must be mapped before they are matched.
    const CService mapped = MapFc00ToCJDNS(CService{Ip("fc00::1"), 0});
    EXPECT_TRUE(mapped.IsCJDNS());
    EXPECT_TRUE(single.Match(mapped));
    EXPECT_FALSE(single.Match(Ip("fc00::1")));
    EXPECT_FALSE(LookupSubNet("fc00::1/64").IsValid());
    EXPECT_FALSE(LookupSubNet("fc00::/8").IsValid());
    EXPECT_FALSE(LookupSubNet("fc00::1/ffff::").IsValid());
    // fd00::/8 stays IPv6 either way.
    EXPECT_EQ(LookupSubNet("fd00::1/64").ToString(), "fd00::/64");

    // Reachability is read at the time of each call, so from here on the same texts parse as
    // ordinary IPv6 subnets, prefix lengths included.
    g_reachable_networks.Remove(NET_CJDNS);
    const CSubNet ipv6 = LookupSubNet("fc00::1/64");
    ASSERT_TRUE(ipv6.IsValid());
    EXPECT_EQ(ipv6.ToString(), "fc00::/64");
    EXPECT_TRUE(ipv6.Match(Ip("fc00::ffff")));
    EXPECT_EQ(LookupSubNet("fc00::1").ToString(), "fc00::1/128");
    EXPECT_TRUE(MapFc00ToCJDNS(CService{Ip("fc00::1"), 0}).IsIPv6());
}

TEST(NetBaseTest, MapFc00ToCJDNSKeepsEverythingElse)
{
    ReachableGuard guard;
    in6_addr in6{};
    // Setting the first and last bytes gives fc00::1; the address is then built with scope 4.
    in6.s6_addr[0] = 0xFC;
    in6.s6_addr[15] = 1;
    const CService scoped{CNetAddr{in6, 4}, 8333};
    const CService mapped = MapFc00ToCJDNS(scoped);
    EXPECT_TRUE(mapped.IsCJDNS());
    EXPECT_EQ(mapped.GetPort(), 8333);
    // Mapping changes the network kind and keeps the address bytes and the port.
    EXPECT_EQ(mapped.GetAddrBytes(), scoped.GetAddrBytes());
    // CJDNS text carries no scope.
    EXPECT_EQ(mapped.ToStringWithPort(), "[fc00::1]:8333");

    // None of these starts with the byte 0xFC, so each comes back equal to what went in even
    // though CJDNS is reachable.
    for (const char* text : {"fd00::1", "fe80::1", "1.2.3.4", "2a00::1"}) {
        const CService other{Ip(text), 1};
        EXPECT_EQ(MapFc00ToCJDNS(other), other) << text;
    }
    g_reachable_networks.Remove(NET_CJDNS);
    // With CJDNS out of the set, the address that was mapped above is now returned as it is.
    EXPECT_EQ(MapFc00ToCJDNS(scoped), scoped);
}
