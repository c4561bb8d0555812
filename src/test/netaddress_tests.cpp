/*
 * Checks network addresses, services, timestamped peer addresses and subnets against fixed byte
 * strings and texts. Addresses enter through numeric text, the legacy 16-byte form or the addrv2
 * form, and most tests run a table of them through predicates, printers and serializers. The small
 * helpers at the top do these conversions, and the shared hex constants give one sample for each
 * overlay network. Refused input is tried on an object that already holds a known value, to show
 * that it stays unchanged. The tests share only constants, so they can run in any order, and one
 * of them reads its vectors from a data file.
 */
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/serhex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/un.h>

namespace {

/** A numeric address (no resolver query). */
CNetAddr Ip(const std::string& text)
{
    // With lookups off, a host name would fail here instead of reaching the network.
    const std::optional<CNetAddr> addr = LookupHost(text, /*allow_lookup=*/false);
    EXPECT_TRUE(addr.has_value()) << text;
    // A failed parse yields the default address, so the test goes on after the recorded failure
    // without reading an empty optional.
    return addr.value_or(CNetAddr{});
}

// Takes 32 hex digits. SetLegacyIPv6 sorts the 16 bytes into IPv4, internal or IPv6 by their
// prefix, so the result need not be an IPv6 address.
CNetAddr FromLegacyHex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    EXPECT_EQ(bytes.size(), 16u) << hex;
    CNetAddr addr;
    addr.SetLegacyIPv6(bytes);
    return addr;
}

// Expects exactly one entry: bytes left over are reported as a failure, and a short or refused
// entry throws out of the helper.
CNetAddr FromV2Hex(const std::string& hex)
{
    DataStream s{ParseHex(hex)};
    CNetAddr addr;
    s >> CNetAddr::V2(addr);
    EXPECT_TRUE(s.empty()) << hex;
    return addr;
}

// The params object wraps the value and thereby picks the encoding, so the same object can be
// written as V1 or V2, for the network or for disk.
template <typename Params, typename T>
std::string Hex(const Params& params, const T& obj)
{
    DataStream s;
    s << params(obj);
    return HexOf(s);
}

// Counts copies of the hex text, so Repeat("00", 16) is 32 digits or 16 bytes; n = 0 gives an
// empty string.
std::string Repeat(const std::string& hex, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) out += hex;
    return out;
}

// The bytes count up from 0 to 31, so a reversed, shifted or cut copy is visible at once. It must
// be defined before the constants below that are built from it.
const std::string KEY32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// An addrv2 entry is a network id, a length and the address: 04 for onion, then 0x20 = 32 bytes of
// key.
const std::string ONION_HEX = "0420" + KEY32;
const std::string I2P_HEX = "0520" + KEY32;
// Id 06 and length 0x10 = 16. A CJDNS address must begin with fc to be valid.
const std::string CJDNS_HEX = "0610fc000000000000000000000000000001";
// Ten bytes, which together with the 6-byte internal prefix fill the 16 bytes of an address.
const std::string INTERNAL_BYTES = "0102030405060708090a";

/** Exposes the byte storage, to show where it lives. */
struct AddrProbe : CNetAddr {
    // Goes through the copy constructor of the base class, so the probe shows where a copy keeps
    // its bytes, not where the source does.
    explicit AddrProbe(const CNetAddr& a) : CNetAddr{a} {}
    // True when the data pointer falls within the object's own bytes, and false when the storage
    // was allocated elsewhere.
    bool StoredInside() const
    {
        const auto* self = reinterpret_cast<const unsigned char*>(this);
        const auto* data = reinterpret_cast<const unsigned char*>(m_addr.data());
        return data >= self && data < self + sizeof(*this);
    }
};

} // namespace

TEST(NetAddressTest, LegacyFormReadAndWrite)
{
    struct Case {
        std::string in;
        std::string text;
        // Only IPv4 and internal are tested with a predicate below; NET_IPV6 in a row means that
        // both must be false.
        Network net;
        bool valid;
        // Equal to the input except in the retired onion row, whose bytes are given up on reading
        // and come out as zeros.
        std::string out;
    };
    const std::vector<Case> cases{
        {"00000000000000000000ffff01020304", "1.2.3.4", NET_IPV4, true, "00000000000000000000ffff01020304"},
        // Retired onion v2 mapping: the default address, ignored by validity checks.
        {"fd87d87eeb430102030405060708090a", "::", NET_IPV6, false, "00000000000000000000000000000000"},
        {"fd6b88c08724" + INTERNAL_BYTES, "aebagbafaydqqcik.internal", NET_INTERNAL, false,
         "fd6b88c08724" + INTERNAL_BYTES},
        {"20010db8000000000000000000000001", "2001:db8::1", NET_IPV6, false, "20010db8000000000000000000000001"},
        {"2a000000000000000000000000000001", "2a00::1", NET_IPV6, true, "2a000000000000000000000000000001"},
        // One byte short of the IPv4 mapping is plain IPv6.
        {"00000000000000000000fffe01020304", "::fffe:102:304", NET_IPV6, true, "00000000000000000000fffe01020304"},
    };
    for (const auto& c : cases) {
        const CNetAddr addr = FromLegacyHex(c.in);
        EXPECT_EQ(addr.ToStringAddr(), c.text) << c.in;
        // Validity is separate from parsing: 2001:db8::1 is a documentation address and invalid,
        // yet it keeps its bytes and prints normally.
        EXPECT_EQ(addr.IsValid(), c.valid) << c.in;
        EXPECT_EQ(addr.IsIPv4(), c.net == NET_IPV4) << c.in;
        EXPECT_EQ(addr.IsInternal(), c.net == NET_INTERNAL) << c.in;
        EXPECT_EQ(Hex(CNetAddr::V1, addr), c.out) << c.in;

        // The same bytes read from a stream must give the same address as SetLegacyIPv6.
        DataStream s{ParseHex(c.in)};
        CNetAddr read;
        s >> CNetAddr::V1(read);
        EXPECT_EQ(read, addr) << c.in;
    }

    // Networks the legacy form cannot carry come out as 16 zero bytes, which read back as ::.
    for (const std::string& v2 : {ONION_HEX, I2P_HEX, CJDNS_HEX}) {
        const CNetAddr addr = FromV2Hex(v2);
        // Callers can ask this before writing; the write itself does not fail, it just loses the
        // address.
        EXPECT_FALSE(addr.IsAddrV1Compatible()) << v2;
        EXPECT_EQ(Hex(CNetAddr::V1, addr), std::string(32, '0')) << v2;
        EXPECT_FALSE(FromLegacyHex(std::string(32, '0')).IsValid());
    }
}

TEST(NetAddressTest, AddrV2Reader)
{
    struct Case {
        std::string hex;
        std::string error; // empty when the read succeeds
        std::string text;  // address read
    };
    // fd announces a two-byte little-endian length, so 01 02 is 0x0201 = 513, one above the limit.
    const std::string too_long = "01fd0102" + Repeat("00", 513);
    // Three groups. Known ids demand their exact length. Unknown ids are skipped whole, up to
    // fd0002 = 0x0200 = 512 bytes. IPv6 entries that hold an IPv4 or retired onion mapping give
    // the default address, while the internal prefix is accepted because internal addresses are
    // written that way.
    const std::vector<Case> cases{
        {"010401020304", "", "1.2.3.4"},
        {"0210" + std::string(30, '0') + "01", "", "::1"},
        {ONION_HEX, "", EncodeOnionName(ParseHex(KEY32))},
        {I2P_HEX, "", "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p"},
        {CJDNS_HEX, "", "fc00::1"},
        {"0110" + Repeat("00", 16), "VEP155 IPv4 address with length 16 (should be 4)", ""},
        {"020401020304", "VEP155 IPv6 address with length 4 (should be 16)", ""},
        {"0410" + Repeat("00", 16), "VEP155 TORv3 address with length 16 (should be 32)", ""},
        {"0510" + Repeat("00", 16), "VEP155 I2P address with length 16 (should be 32)", ""},
        {"0604fc000001", "VEP155 CJDNS address with length 4 (should be 16)", ""},
        {"0100", "VEP155 IPv4 address with length 0 (should be 4)", ""},
        {too_long, "Address too long: 513 > 512", ""},
        // Unknown and retired ids are skipped and give the default address.
        {"030a" + INTERNAL_BYTES, "", "::"},
        {"000a" + INTERNAL_BYTES, "", "::"},
        {"0702abcd", "", "::"},
        {"ff00", "", "::"},
        {"07fd0002" + Repeat("ab", 512), "", "::"},
        // Mapped forms under the IPv6 id are not taken for what they map.
        {"0210" "00000000000000000000ffff01020304", "", "::"},
        {"0210" "fd87d87eeb430102030405060708090a", "", "::"},
        {"0210" "fd6b88c08724" + INTERNAL_BYTES, "", "aebagbafaydqqcik.internal"},
        // Short streams.
        {"01040102", "end of data", ""},
        {"070a0102", "end of data", ""},
        {"01", "end of data", ""},
        {"01ffffffffffffffffff", "ReadCompactSize(): size too large", ""},
    };
    // Not the default address, so a case that yields :: is seen to overwrite it and a failed read
    // is seen to leave it.
    const CNetAddr before = Ip("9.9.9.9");
    for (const auto& c : cases) {
        // A trailing byte shows that exactly the entry was consumed.
        DataStream s{ParseHex(c.hex + "ee")};
        CNetAddr addr = before;
        if (c.error.empty()) {
            s >> CNetAddr::V2(addr);
            EXPECT_EQ(addr.ToStringAddr(), c.text) << c.hex;
            // Only the trailing ee may remain, also after an unknown id, or the next entry in a
            // list would be read from the wrong place.
            EXPECT_EQ(s.size(), 1u) << c.hex;
        } else {
            // Short inputs are read without the trailing byte, which would otherwise count as
            // data: "01" followed by ee would have a length of 238 and not be out of data at that
            // point.
            if (c.error == "end of data") s = DataStream{ParseHex(c.hex)};
            try {
                s >> CNetAddr::V2(addr);
                ADD_FAILURE() << "no failure for " << c.hex;
            } catch (const std::ios_base::failure& e) {
                // A part of the message is enough here, so text around it is not pinned.
                EXPECT_NE(std::string{e.what()}.find(c.error), std::string::npos) << c.hex << ": " << e.what();
            }
            // A failed read must leave the target untouched, even when the id and length were
            // already read.
            EXPECT_EQ(addr, before) << c.hex;
        }
    }
}

TEST(NetAddressTest, AddrV2WriterRoundTrips)
{
    CNetAddr internal;
    // The name is hashed and ten bytes of the hash become the address, so it is the same on every
    // run.
    ASSERT_TRUE(internal.SetInternal("fixedseeds"));
    // Internal addresses travel as 18 bytes: IPv6 id, length 16, the mapping prefix and the 10 bytes.
    EXPECT_EQ(Hex(CNetAddr::V2, internal), "0210fd6b88c08724" "1187ed9f5d51448d986b");
    EXPECT_EQ(FromV2Hex("0210fd6b88c087241187ed9f5d51448d986b"), internal);

    for (const std::string& hex : {std::string{"010401020304"}, "0210" + std::string(30, '0') + "01", ONION_HEX,
                                   I2P_HEX, CJDNS_HEX}) {
        // Reading and writing back must reproduce the exact bytes for each network with its own
        // addrv2 id.
        const CNetAddr addr = FromV2Hex(hex);
        EXPECT_EQ(Hex(CNetAddr::V2, addr), hex);
    }

    // A service adds its port, most significant byte first.
    EXPECT_EQ(Hex(CNetAddr::V2, CService{Ip("1.2.3.4"), 0x208d}), "010401020304208d");
    // The legacy form is 16 address bytes plus 2 port bytes, 18 in all, where addrv2 needs 8 for
    // the same IPv4 service. 0x208d is port 8333.
    EXPECT_EQ(Hex(CNetAddr::V1, CService{Ip("1.2.3.4"), 0x208d}), "00000000000000000000ffff01020304208d");
    DataStream s{ParseHex("010401020304208d")};
    CService service;
    s >> CNetAddr::V2(service);
    EXPECT_EQ(service, (CService{Ip("1.2.3.4"), 0x208d}));
    // Without its port the entry is incomplete and the service stays as it was.
    s = DataStream{ParseHex("01040506070820")};
    EXPECT_THROW(s >> CNetAddr::V2(service), std::ios_base::failure);
    EXPECT_EQ(service, (CService{Ip("1.2.3.4"), 0x208d}));
}

TEST(NetAddressTest, CAddressNetworkAndDiskForms)
{
    // The two service bits make the value 9. Every byte of the time differs, so its byte order can
    // be read off the output: 0x01020304 is written as 04030201.
    const CAddress addr{CService{Ip("1.2.3.4"), 8333}, ServiceFlags(NODE_NETWORK | NODE_WITNESS),
                        NodeSeconds{std::chrono::seconds{0x01020304}}};
    // Services as 8 little-endian bytes, the 16-byte address, then the port with its high byte
    // first.
    const std::string v1_body = "0900000000000000" "00000000000000000000ffff01020304" "208d";
    // Here the services are a CompactSize, so the value 9 takes a single byte.
    const std::string v2_body = "09" "010401020304" "208d";
    EXPECT_EQ(Hex(CAddress::V1_NETWORK, addr), "04030201" + v1_body);
    EXPECT_EQ(Hex(CAddress::V2_NETWORK, addr), "04030201" + v2_body);
    // The disk form puts a 4-byte little-endian version word before the time: 605b0300 is
    // 0x00035b60 = 220,000.
    EXPECT_EQ(Hex(CAddress::V1_DISK, addr), "605b0300" "04030201" + v1_body);
    // 0x20035B60: 220,000 with the addrv2 flag.
    EXPECT_EQ(Hex(CAddress::V2_DISK, addr), "605b0320" "04030201" + v2_body);

    struct ReadCase {
        // A pointer, so that each row can name one of the four shared parameter objects without
        // copying it.
        const CAddress::SerParams* params;
        std::string hex;
        bool ok;
    };
    const std::string unsupported = "Unsupported CAddress disk format version";
    // Little-endian version words: ffff0700 is 0x0007ffff, all of the low 19 bits set, while
    // 605b0b00 is 0x000b5b60 and has bit 19 set. The addrv2 flag is bit 29; 605b0360 adds bit 30
    // to it, and 00000080 has only bit 31.
    const std::vector<ReadCase> cases{
        {&CAddress::V1_NETWORK, "04030201" + v1_body, true},
        {&CAddress::V2_NETWORK, "04030201" + v2_body, true},
        {&CAddress::V1_DISK, "605b0300" "04030201" + v1_body, true},
        {&CAddress::V2_DISK, "605b0320" "04030201" + v2_body, true},
        // The low 19 bits are not read; a legacy word selects the legacy body under either encoding.
        {&CAddress::V1_DISK, "ffff0700" "04030201" + v1_body, true},
        {&CAddress::V2_DISK, "00000000" "04030201" + v1_body, true},
        {&CAddress::V2_DISK, "ffff0720" "04030201" + v2_body, true},
        // The addrv2 flag under a legacy stream, bit 19, or another high bit.
        {&CAddress::V1_DISK, "605b0320" "04030201" + v2_body, false},
        {&CAddress::V1_DISK, "605b0b00" "04030201" + v1_body, false},
        {&CAddress::V2_DISK, "605b0360" "04030201" + v2_body, false},
        {&CAddress::V2_DISK, "00000080" "04030201" + v2_body, false},
    };
    for (const auto& c : cases) {
        DataStream s{ParseHex(c.hex)};
        CAddress read;
        if (c.ok) {
            s >> (*c.params)(read);
            // Choosing the wrong body format would leave bytes over or run short, so an empty
            // stream confirms the choice.
            EXPECT_TRUE(s.empty()) << c.hex;
            EXPECT_EQ(read, addr) << c.hex;
        } else {
            try {
                s >> (*c.params)(read);
                ADD_FAILURE() << "no failure for " << c.hex;
            } catch (const std::ios_base::failure& e) {
                EXPECT_EQ(std::string{e.what()}, unsupported);
            }
            // The version word is refused before anything is stored, so the object still equals a
            // fresh one.
            EXPECT_EQ(read, CAddress{}) << c.hex;
        }
    }

    // Defaults, and times cut to 32 bits.
    const CAddress def;
    // The default time is a fixed value of 100,000,000 seconds after the epoch, not zero and not
    // the current time.
    EXPECT_EQ(def.nTime.time_since_epoch().count(), 100000000);
    EXPECT_EQ(def.nServices, NODE_NONE);
    EXPECT_EQ(def.ToStringWithPort(), "[::]:0");
    CAddress late = addr;
    // 2^32 + 5 seconds keeps only its low 32 bits, so the time is written as 5. No error is
    // raised.
    late.nTime = NodeSeconds{std::chrono::seconds{(int64_t{1} << 32) + 5}};
    // In the network form the time comes first, so the first 8 hex digits are its 4 bytes.
    EXPECT_EQ(Hex(CAddress::V1_NETWORK, late).substr(0, 8), "05000000");

    // addrv2 service bits are a CompactSize read without the size limit.
    DataStream s{ParseHex("04030201" "ffffffffffffffffff" "010401020304208d")};
    CAddress wide;
    s >> CAddress::V2_NETWORK(wide);
    // The marker ff and eight ff bytes give 2^64 - 1. The same nine bytes are refused as an
    // address length in the reader test, where the size limit applies.
    EXPECT_EQ(static_cast<uint64_t>(wide.nServices), ~uint64_t{0});
}

TEST(NetAddressTest, ValidityAndRoutability)
{
    struct Case {
        CNetAddr addr;
        bool valid, routable, local;
        Network net;
    };
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("seed.example"));
    const std::vector<Case> cases{
        {Ip("::1"), true, false, true, NET_UNROUTABLE},
        {Ip("0.1.2.3"), true, false, true, NET_UNROUTABLE},
        {Ip("127.255.0.1"), true, false, true, NET_UNROUTABLE},
        {Ip("0.0.0.0"), false, false, true, NET_UNROUTABLE},
        {Ip("255.255.255.255"), false, false, false, NET_UNROUTABLE},
        {Ip("255.255.255.254"), true, true, false, NET_IPV4},
        {Ip("::"), false, false, false, NET_UNROUTABLE},
        {Ip("2001:db8::1"), false, false, false, NET_UNROUTABLE},
        {Ip("8.8.8.8"), true, true, false, NET_IPV4},
        {Ip("10.1.2.3"), true, false, false, NET_UNROUTABLE},
        {Ip("2a00:1450::1"), true, true, false, NET_IPV6},
        {Ip("fd00::1"), true, false, false, NET_UNROUTABLE},
        {FromV2Hex(CJDNS_HEX), true, true, false, NET_CJDNS},
        {FromV2Hex("0610fd000000000000000000000000000001"), false, false, false, NET_UNROUTABLE},
        {FromV2Hex(ONION_HEX), true, true, false, NET_ONION},
        {FromV2Hex(I2P_HEX), true, true, false, NET_I2P},
        {internal, false, false, false, NET_INTERNAL},
    };
    for (const auto& c : cases) {
        const std::string name = c.addr.ToStringAddr();
        EXPECT_EQ(c.addr.IsValid(), c.valid) << name;
        EXPECT_EQ(c.addr.IsPubliclyRoutable(), c.routable) << name;
        EXPECT_EQ(c.addr.IsLocal(), c.local) << name;
        // An address that is not routable reports NET_UNROUTABLE whatever its real network is;
        // internal addresses are the exception and keep their own.
        EXPECT_EQ(c.addr.GetNetwork(), c.net) << name;
    }
    EXPECT_TRUE(Ip("0.0.0.0").IsBindAny());
    EXPECT_TRUE(Ip("::").IsBindAny());
    EXPECT_FALSE(Ip("0.0.0.1").IsBindAny());
    // All-zero bytes count as "any" only for IPv4 and IPv6, not under the CJDNS id.
    EXPECT_FALSE(FromV2Hex("0610" + Repeat("00", 16)).IsBindAny());
}

TEST(NetAddressTest, RangePredicatesAtTheirEdges)
{
    using Pred = bool (CNetAddr::*)() const;
    struct Case {
        const char* name;
        // A pointer to member lets a single loop run each predicate over its own addresses.
        Pred pred;
        // The first list holds addresses inside the range, mostly its two ends; the second holds
        // near neighbours just outside, and in some rows an address of the other family.
        std::vector<std::string> in, out;
    };
    const std::vector<Case> cases{
        {"private", &CNetAddr::IsPrivateIPv4,
         {"10.0.0.0", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.0.0", "192.168.255.255"},
         {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.255.255", "192.169.0.0", "fc00::"}},
        {"benchmark", &CNetAddr::IsBenchmarkIPv4, {"198.18.0.0", "198.19.255.255"},
         {"198.17.255.255", "198.20.0.0"}},
        {"link-local v4", &CNetAddr::IsLinkLocalIPv4, {"169.254.0.0", "169.254.255.255"},
         {"169.253.255.255", "169.255.0.0", "fe80::1"}},
        {"shared space", &CNetAddr::IsSharedSpaceIPv4, {"100.64.0.0", "100.127.255.255"},
         {"100.63.255.255", "100.128.0.0"}},
        {"documentation v4", &CNetAddr::IsDocumentationIPv4,
         {"192.0.2.0", "192.0.2.255", "198.51.100.0", "198.51.100.255", "203.0.113.0", "203.0.113.255"},
         {"192.0.1.255", "192.0.3.0", "198.51.99.255", "198.51.101.0", "203.0.112.255", "203.0.114.0"}},
        {"documentation v6", &CNetAddr::IsDocumentationIPv6, {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
         {"2001:db7:ffff::", "2001:db9::"}},
        {"6to4", &CNetAddr::Is6to4, {"2002::", "2002:ffff::1"}, {"2001:ffff::", "2003::", "32.2.0.0"}},
        {"nat64", &CNetAddr::IsNat64, {"64:ff9b::", "64:ff9b::ffff:ffff"}, {"64:ff9b::1:0:0", "64:ff9b:0:1::", "64:ff9a::"}},
        {"teredo", &CNetAddr::IsTeredo, {"2001::", "2001:0:ffff::"}, {"2001:1::", "2000:ffff::"}},
        {"link-local v6", &CNetAddr::IsLinkLocalIPv6, {"fe80::", "fe80::ffff:ffff:ffff:ffff"},
         {"fe80:0:0:1::", "fe81::", "169.254.1.1"}},
        {"unique local", &CNetAddr::IsUniqueLocalIPv6, {"fc00::", "fdff:ffff::"}, {"fbff::", "fe00::", "252.0.0.1"}},
        {"siit", &CNetAddr::IsSiitMapped, {"::ffff:0:0:0", "::ffff:0:ffff:ffff"}, {"::fffe:0:0:0", "::ffff:1:0:0", "1.2.3.4"}},
        {"orchid", &CNetAddr::IsOrchid, {"2001:10::", "2001:1f:ffff::"}, {"2001:f:ffff::", "2001:20::"}},
        {"orchid v2", &CNetAddr::IsOrchidV2, {"2001:20::", "2001:2f:ffff::"}, {"2001:1f:ffff::", "2001:30::"}},
        {"tunnel broker", &CNetAddr::IsTunnelBroker, {"2001:470::", "2001:470:ffff::"}, {"2001:46f::", "2001:471::"}},
    };
    for (const auto& c : cases) {
        // The parentheses are needed because a call binds tighter than the .* operator.
        for (const auto& text : c.in) EXPECT_TRUE((Ip(text).*c.pred)()) << c.name << " " << text;
        for (const auto& text : c.out) EXPECT_FALSE((Ip(text).*c.pred)()) << c.name << " " << text;
    }
    // fc00::/8 on CJDNS is not the IPv6 unique-local range.
    EXPECT_FALSE(FromV2Hex(CJDNS_HEX).IsUniqueLocalIPv6());

    // Each of the excluded ranges is not publicly routable.
    for (const char* text : {"10.0.0.1", "198.18.0.1", "169.254.1.1", "fe80::1", "100.64.0.1", "192.0.2.1",
                             "fc00::1", "2001:10::1", "2001:20::1", "127.0.0.1"}) {
        // Checked along with routability to show that these addresses are refused for their range
        // and not for being malformed.
        EXPECT_TRUE(Ip(text).IsValid()) << text;
        EXPECT_FALSE(Ip(text).IsPubliclyRoutable()) << text;
    }
}

TEST(NetAddressTest, GroupNetworkAndLinkedIPv4)
{
    struct Case {
        std::string text;
        bool linked;
        uint32_t ipv4;
        // The network tells how the address is carried, the group where it really belongs: a
        // tunnelled address is IPv6 by network but IPv4 by group.
        Network net, group;
    };
    // 2002:102:304::1 holds the IPv4 address in bytes 2 to 5; the other IPv6 forms hold it in the
    // last four. For Teredo fe fd fc fb is XORed with ff, giving 01 02 03 04.
    const std::vector<Case> cases{
        {"1.2.3.4", true, 0x01020304, NET_IPV4, NET_IPV4},
        {"2002:102:304::1", true, 0x01020304, NET_IPV6, NET_IPV4},
        // Teredo stores the client address inverted.
        {"2001::fefd:fcfb", true, 0x01020304, NET_IPV6, NET_IPV4},
        {"64:ff9b::102:304", true, 0x01020304, NET_IPV6, NET_IPV4},
        {"::ffff:0:102:304", true, 0x01020304, NET_IPV6, NET_IPV4},
        {"2a00::1", false, 0, NET_IPV6, NET_IPV6},
        {"10.0.0.1", false, 0, NET_UNROUTABLE, NET_UNROUTABLE},
        {"fe80::1", false, 0, NET_UNROUTABLE, NET_UNROUTABLE},
    };
    for (const auto& c : cases) {
        const CNetAddr addr = Ip(c.text);
        EXPECT_EQ(addr.HasLinkedIPv4(), c.linked) << c.text;
        // GetLinkedIPv4 is asked only when HasLinkedIPv4 said yes; the getter has nothing to
        // return for the other rows.
        if (c.linked) {
            EXPECT_EQ(addr.GetLinkedIPv4(), c.ipv4) << c.text;
        }
        EXPECT_EQ(addr.GetNetwork(), c.net) << c.text;
        EXPECT_EQ(addr.GetGroupNetwork(), c.group) << c.text;
    }
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    // Internal addresses are not routable, yet they form a group of their own and are not lumped
    // in with NET_UNROUTABLE.
    EXPECT_EQ(internal.GetGroupNetwork(), NET_INTERNAL);
    EXPECT_EQ(FromV2Hex(ONION_HEX).GetGroupNetwork(), NET_ONION);
    EXPECT_EQ(FromV2Hex(I2P_HEX).GetGroupNetwork(), NET_I2P);
    EXPECT_EQ(FromV2Hex(CJDNS_HEX).GetGroupNetwork(), NET_CJDNS);
}

TEST(NetAddressTest, ReachabilityTable)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    const CNetAddr ipv4 = Ip("8.8.8.8");
    const CNetAddr ipv6 = Ip("2a00::1");
    const CNetAddr tunnelled = Ip("2002:808:808::1");
    const CNetAddr onion = FromV2Hex(ONION_HEX);
    const CNetAddr i2p = FromV2Hex(I2P_HEX);
    const CNetAddr cjdns = FromV2Hex(CJDNS_HEX);
    const CNetAddr teredo = Ip("2001::fefd:fcfb");
    const CNetAddr unroutable = Ip("10.0.0.1");

    // Columns: ours IPv4, IPv6, tunnelled IPv6, onion, I2P, CJDNS, Teredo.
    const std::vector<CNetAddr> ours{ipv4, ipv6, tunnelled, onion, i2p, cjdns, teredo};
    struct Row {
        CNetAddr theirs;
        // scores[i] belongs to ours[i], so the order of the columns must follow that vector.
        std::vector<int> scores;
    };
    // A higher score is a better match. Onion, I2P and CJDNS reach 6 only from their own network,
    // or for onion also from an unknown one. Native IPv6 scores 5 from IPv6 but 3 from a Teredo
    // peer, and tunnelled addresses stay at 3 or below.
    const std::vector<Row> rows{
        {ipv4, {4, 1, 1, 1, 1, 1, 1}},
        {ipv6, {4, 5, 3, 1, 1, 1, 2}},
        {tunnelled, {4, 5, 3, 1, 1, 1, 2}},
        {onion, {4, 1, 1, 6, 1, 1, 1}},
        {i2p, {1, 1, 1, 1, 6, 1, 1}},
        {cjdns, {1, 1, 1, 1, 1, 6, 1}},
        {teredo, {4, 3, 3, 1, 1, 1, 2}},
        {unroutable, {4, 3, 3, 6, 1, 1, 2}},
        {internal, {4, 3, 3, 6, 1, 1, 2}},
    };
    for (const auto& row : rows) {
        for (size_t i = 0; i < ours.size(); ++i) {
            // The direction matters: our IPv4 address scores 4 from an IPv6 peer, but our IPv6
            // address scores 1 from an IPv4 peer.
            EXPECT_EQ(ours[i].GetReachabilityFrom(row.theirs), row.scores[i])
                << ours[i].ToStringAddr() << " to " << row.theirs.ToStringAddr();
        }
    }
    // Our address must itself be publicly routable.
    EXPECT_EQ(unroutable.GetReachabilityFrom(ipv4), REACH_UNREACHABLE);
    // The network of an internal address is not NET_UNROUTABLE, yet it still has to be refused
    // here.
    EXPECT_EQ(internal.GetReachabilityFrom(ipv4), REACH_UNREACHABLE);
    EXPECT_EQ(Ip("::1").GetReachabilityFrom(ipv6), REACH_UNREACHABLE);
}

TEST(NetAddressTest, IPv6TextForm)
{
    // The longest run of zero groups becomes "::", and the first one wins a tie: 1::1:0:0:1:1
    // shortens the earlier of two pairs, while 1:0:0:1::1 shortens the later run of three. A lone
    // zero group is written as 0.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"00000000000000000000000000000000", "::"},
        {"00000000000000000000000000000001", "::1"},
        {"00010000000100010001000100010001", "1:0:1:1:1:1:1:1"},
        {"00010000000000010000000000010001", "1::1:0:0:1:1"},
        {"00010000000000000001000000000000", "1::1:0:0:0"},
        {"00010000000000010000000000000001", "1:0:0:1::1"},
        {"00000000000100000000000000000000", "0:0:1::"},
        {"00010000000000000000000000000000", "1::"},
        {"fe800000000000000000000000000001", "fe80::1"},
        {"abcd0ef000ff0001123400000000fFfF", "abcd:ef0:ff:1:1234::ffff"},
        {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& [hex, text] : cases) {
        // The bytes go in directly, so the printer is tested apart from the text parser; the
        // digits come out in lower case without leading zeros.
        EXPECT_EQ(FromLegacyHex(ToLower(hex)).ToStringAddr(), text) << hex;
        // The short text must parse and print back to itself.
        EXPECT_EQ(Ip(text).ToStringAddr(), text);
    }

    in6_addr in6;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6), 1);
    // The second argument is the scope id, which tells on which interface a link-local address is
    // meant.
    const CNetAddr scoped{in6, 3};
    EXPECT_EQ(scoped.ToStringAddr(), "fe80::1%3");
    // The scope stays inside the brackets, so the port is still whatever follows the last colon.
    EXPECT_EQ(CService(scoped, 80).ToStringWithPort(), "[fe80::1%3]:80");
    // The scope takes no part in comparison or in the wire forms.
    EXPECT_EQ(scoped, Ip("fe80::1"));
    EXPECT_EQ(Hex(CNetAddr::V2, scoped), "0210fe800000000000000000000000000001");

    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("fixedseeds"));
    // Addresses with colons get brackets, including CJDNS, because the port separator would be
    // ambiguous without them. Names and IPv4 need none, and port 0 is printed like any other.
    const std::vector<std::pair<CService, std::string>> with_port{
        {CService{Ip("1.2.3.4"), 8333}, "1.2.3.4:8333"},
        {CService{Ip("::1"), 0}, "[::1]:0"},
        {CService{FromV2Hex(CJDNS_HEX), 65535}, "[fc00::1]:65535"},
        {CService{FromV2Hex(ONION_HEX), 80}, EncodeOnionName(ParseHex(KEY32)) + ":80"},
        {CService{FromV2Hex(I2P_HEX), 0}, "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p:0"},
        {CService{internal, 1}, "cgd63h25kfci3gdl.internal:1"},
    };
    for (const auto& [service, text] : with_port) EXPECT_EQ(service.ToStringWithPort(), text);
}

TEST(NetAddressTest, OnionAndI2PNamesMatchIndependentVectors)
{
    // The directory is a macro set by the build. Each data line has three fields split by
    // whitespace: the kind, the 32-byte key in hex and the expected name.
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/onion_i2p_names.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    int onions = 0, i2ps = 0;
    while (std::getline(file, line)) {
        // Blank lines and lines that begin with # are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string kind, key_hex, name;
        fields >> kind >> key_hex >> name;
        const auto key = ParseHex(key_hex);
        // A line with a missing or damaged key ends the test here instead of being checked with a
        // wrong key.
        ASSERT_EQ(key.size(), 32u) << line;
        CNetAddr addr;
        ASSERT_TRUE(addr.SetSpecial(name)) << name;
        EXPECT_EQ(addr.ToStringAddr(), name);
        // Only the 32 key bytes are stored; the checksum and version inside an onion name are
        // checked on parsing and rebuilt on printing.
        EXPECT_EQ(addr.GetAddrBytes(), key) << name;
        if (kind == "onion") {
            ++onions;
            EXPECT_TRUE(addr.IsOnion());
            EXPECT_EQ(EncodeOnionName(key), name);
        } else {
            ++i2ps;
            EXPECT_TRUE(addr.IsI2P());
        }
    }
    // Without the counters a file with no usable lines would pass with nothing checked.
    EXPECT_GT(onions, 0);
    EXPECT_GT(i2ps, 0);
}

TEST(NetAddressTest, OnionNameRules)
{
    const auto key = ParseHex(KEY32);
    const std::string name = EncodeOnionName(key);
    // 32 key bytes, 2 checksum bytes and 1 version byte are 35 bytes or 280 bits, which is 56
    // Base32 characters without padding. The suffix adds 6.
    ASSERT_EQ(name.size(), 56u + 6u);
    const std::string b32 = name.substr(0, 56);

    const CNetAddr before = Ip("1.2.3.4");
    const auto parses = [&](const std::string& text) {
        CNetAddr addr = before;
        const bool ok = addr.SetSpecial(text);
        if (!ok) {
            EXPECT_EQ(addr, before) << "changed by " << text;
        }
        return ok;
    };
    EXPECT_TRUE(parses(name));
    // The Base32 part may be in either case, but the suffix must be lower case, as the next two
    // checks show.
    EXPECT_TRUE(parses(ToUpper(b32) + ".onion"));
    EXPECT_FALSE(parses(b32 + ".ONION"));
    EXPECT_FALSE(parses(b32 + ".Onion"));
    EXPECT_FALSE(parses(".onion"));
    EXPECT_FALSE(parses(b32));
    // 48 characters decode cleanly to 30 bytes, so this is refused for its length and not for its
    // characters.
    EXPECT_FALSE(parses(b32.substr(0, 48) + ".onion"));

    // A changed checksum byte, or a version other than 3 (with the checksum it would need).
    std::vector<uint8_t> raw(key.begin(), key.end());
    // The raw name is the key in bytes 0 to 31, the checksum in 32 and 33 and the version in 34,
    // which is what the indexes below rely on.
    const auto checksum = OnionChecksum(key);
    // Flipping one bit is enough to make the checksum wrong while the length and version stay
    // right.
    raw.push_back(checksum[0] ^ 0x01);
    raw.push_back(checksum[1]);
    raw.push_back(3);
    EXPECT_FALSE(parses(EncodeBase32(raw) + ".onion"));
    // With the true byte back the name must parse, which proves that the hand-built layout is
    // right and that the refusal above came from the checksum alone.
    raw[32] = checksum[0];
    EXPECT_TRUE(parses(EncodeBase32(raw) + ".onion"));
    raw[34] = 4;
    EXPECT_FALSE(parses(EncodeBase32(raw) + ".onion"));

    // A NUL inside the text is refused before any decoding.
    EXPECT_FALSE(parses(std::string{name}.insert(10, 1, '\0')));
    // Built as std::string(1, '\0') because the literal "\0" would convert to an empty string and
    // append nothing.
    EXPECT_FALSE(parses(name + std::string(1, '\0')));
}

TEST(NetAddressTest, I2PNameRules)
{
    // 32 bytes are 256 bits, which take 52 Base32 characters without padding; with the 8 of
    // ".b32.i2p" a name is 60 characters long.
    const std::string b32 = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";
    const CNetAddr before = Ip("1.2.3.4");
    const auto parses = [&](const std::string& text) {
        CNetAddr addr = before;
        const bool ok = addr.SetSpecial(text);
        if (!ok) {
            EXPECT_EQ(addr, before) << "changed by " << text;
        }
        return ok;
    };
    EXPECT_TRUE(parses(b32 + ".b32.i2p"));
    // Unlike ".onion", this suffix is accepted in upper case too.
    EXPECT_TRUE(parses(b32 + ".B32.I2P"));
    EXPECT_TRUE(parses(ToUpper(b32) + ".b32.i2p"));
    EXPECT_FALSE(parses(b32.substr(0, 51) + ".b32.i2p")); // 59 characters
    EXPECT_FALSE(parses(b32 + "a.b32.i2p"));              // 61 characters
    EXPECT_FALSE(parses(b32 + ".b33.i2p"));
    // The length is still 60, so the refusal comes from the character: the Base32 alphabet has the
    // digits 2 to 7 only.
    EXPECT_FALSE(parses(b32.substr(0, 51) + "1.b32.i2p"));
    EXPECT_FALSE(parses(b32 + ".b32.i2p" + std::string(1, '\0')));
}

TEST(NetAddressTest, InternalNames)
{
    CNetAddr addr = Ip("1.2.3.4");
    // An empty name is refused, and the address keeps its former value.
    EXPECT_FALSE(addr.SetInternal(""));
    EXPECT_EQ(addr, Ip("1.2.3.4"));
    ASSERT_TRUE(addr.SetInternal("fixedseeds"));
    EXPECT_TRUE(addr.IsInternal());
    // Internal addresses are placeholders for a name and do not count as valid, even right after
    // SetInternal succeeded.
    EXPECT_FALSE(addr.IsValid());
    // First 10 bytes of SHA-256("fixedseeds"), checked with an independent implementation.
    EXPECT_EQ(addr.ToStringAddr(), "cgd63h25kfci3gdl.internal");
    // GetAddrBytes puts the 6-byte prefix back in front of the 10 hash bytes, giving 16. The
    // printed name encodes only those 10: 80 bits are 16 Base32 characters.
    EXPECT_EQ(HexStr(addr.GetAddrBytes()), "fd6b88c08724" "1187ed9f5d51448d986b");
    // Internal names are never parsed from text.
    EXPECT_FALSE(CNetAddr{}.SetSpecial("cgd63h25kfci3gdl.internal"));
}

TEST(NetAddressTest, SubnetConstructorsMatchAndText)
{
    const CSubNet net24{Ip("1.2.3.4"), uint8_t{24}};
    EXPECT_TRUE(net24.IsValid());
    EXPECT_EQ(net24.ToString(), "1.2.3.0/24");
    EXPECT_TRUE(net24.Match(Ip("1.2.3.200")));
    EXPECT_TRUE(net24.Match(Ip("1.2.3.0")));
    EXPECT_FALSE(net24.Match(Ip("1.2.4.1")));
    // An address of another network does not match, whatever its bytes are.
    EXPECT_FALSE(net24.Match(Ip("2a00::1")));

    struct Case {
        CSubNet subnet;
        bool valid;
        std::string text;
    };
    // For /23 the third byte is 3 & 0xfe = 2, hence 1.2.2.0. A mask must be ones followed by
    // zeros: 253 is 11111101 and has a gap, so it is refused. ffff:ff80:: has 16 + 9 = 25 ones. A
    // CJDNS address takes no prefix length, only the single-address form.
    const std::vector<Case> cases{
        {CSubNet{Ip("1.2.3.4"), uint8_t{32}}, true, "1.2.3.4/32"},
        {CSubNet{Ip("1.2.3.4"), uint8_t{33}}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), uint8_t{0}}, true, "0.0.0.0/0"},
        {CSubNet{Ip("1.2.3.4"), uint8_t{23}}, true, "1.2.2.0/23"},
        {CSubNet{Ip("::1"), uint8_t{128}}, true, "::1/128"},
        {CSubNet{Ip("::1"), uint8_t{129}}, false, "::/0"},
        {CSubNet{Ip("2a00:1234:5678::1"), uint8_t{33}}, true, "2a00:1234::/33"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.255.0")}, true, "1.2.3.0/24"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.254.0")}, true, "1.2.2.0/23"},
        {CSubNet{Ip("1.2.3.4"), Ip("0.0.0.0")}, true, "0.0.0.0/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.0.255.0")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("255.255.253.0")}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4"), Ip("ffff::")}, false, "::/0"},
        {CSubNet{Ip("2a00::1"), Ip("ffff:ff80::")}, true, "2a00::/25"},
        {CSubNet{FromV2Hex(CJDNS_HEX), uint8_t{64}}, false, "::/0"},
        {CSubNet{Ip("1.2.3.4")}, true, "1.2.3.4/32"},
        {CSubNet{Ip("::1")}, true, "::1/128"},
        {CSubNet{FromV2Hex(CJDNS_HEX)}, true, "fc00::1"},
        {CSubNet{}, false, "::/0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.subnet.IsValid(), c.valid) << c.text;
        EXPECT_EQ(c.subnet.ToString(), c.text);
    }

    // The default subnet and the address :: match nothing.
    EXPECT_FALSE(CSubNet{}.Match(Ip("::")));
    EXPECT_FALSE(CSubNet{}.Match(Ip("1.2.3.4")));
    const CSubNet all6{Ip("::"), uint8_t{0}};
    ASSERT_TRUE(all6.IsValid());
    // The same text as the default subnet, so the text cannot tell the two apart; IsValid can.
    EXPECT_EQ(all6.ToString(), "::/0");
    EXPECT_TRUE(all6.Match(Ip("2a00::1")));
    // Its bits would fit the empty mask, but :: is not a valid address.
    EXPECT_FALSE(all6.Match(Ip("::")));

    // Single-address subnets of overlay networks match only that address.
    const CNetAddr onion = FromV2Hex(ONION_HEX);
    // An overlay address has no mask to apply, so the subnet stands for the whole address and
    // prints without a suffix.
    const CSubNet onion_net{onion};
    EXPECT_TRUE(onion_net.IsValid());
    EXPECT_EQ(onion_net.ToString(), onion.ToStringAddr());
    EXPECT_TRUE(onion_net.Match(onion));
    EXPECT_FALSE(onion_net.Match(FromV2Hex("0420" + Repeat("11", 32))));
    const CSubNet cjdns_net{FromV2Hex(CJDNS_HEX)};
    EXPECT_TRUE(cjdns_net.Match(FromV2Hex(CJDNS_HEX)));
    EXPECT_FALSE(cjdns_net.Match(FromV2Hex("0610fc000000000000000000000000000002")));
    // The bytes are equal, but this one is IPv6 and the subnet is CJDNS.
    EXPECT_FALSE(cjdns_net.Match(Ip("fc00::1")));
    const CSubNet i2p_net{FromV2Hex(I2P_HEX)};
    EXPECT_TRUE(i2p_net.Match(FromV2Hex(I2P_HEX)));

    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    EXPECT_FALSE(CSubNet{internal}.IsValid());
    // The subnet is invalid, so it does not match even the address it was made from.
    EXPECT_FALSE(CSubNet{internal}.Match(internal));
}

TEST(NetAddressTest, SubnetEqualityAndOrder)
{
    EXPECT_EQ((CSubNet{Ip("1.2.3.4"), uint8_t{24}}), (CSubNet{Ip("1.2.3.99"), uint8_t{24}}));
    EXPECT_FALSE((CSubNet{Ip("1.2.3.4"), uint8_t{24}}) == (CSubNet{Ip("1.2.3.4"), uint8_t{25}}));
    // Both print as ::/0, but one is invalid and the other valid, and equality takes that into
    // account.
    EXPECT_FALSE(CSubNet{} == (CSubNet{Ip("::"), uint8_t{0}}));
    // Network first, then the netmask bytes.
    EXPECT_TRUE((CSubNet{Ip("1.2.3.0"), uint8_t{24}}) < (CSubNet{Ip("1.2.4.0"), uint8_t{24}}));
    // With equal networks the masks decide: ffff0000 sorts before ffffff00, so the wider subnet
    // comes first.
    EXPECT_TRUE((CSubNet{Ip("1.2.0.0"), uint8_t{16}}) < (CSubNet{Ip("1.2.0.0"), uint8_t{24}}));
    EXPECT_FALSE((CSubNet{Ip("1.2.0.0"), uint8_t{24}}) < (CSubNet{Ip("1.2.0.0"), uint8_t{16}}));
    EXPECT_TRUE((CSubNet{Ip("255.0.0.0"), uint8_t{8}}) < (CSubNet{Ip("::1")}));
}

TEST(NetAddressTest, AddressOrderAndEquality)
{
    // Addresses too are ordered by network first and by bytes only within one network.
    EXPECT_TRUE(Ip("255.255.255.255") < Ip("::"));
    EXPECT_TRUE(Ip("1.2.3.4") < Ip("1.2.3.5"));
    EXPECT_TRUE(Ip("1.2.3.255") < Ip("1.2.4.0"));
    EXPECT_FALSE(Ip("1.2.3.4") < Ip("1.2.3.4"));
    EXPECT_TRUE(Ip("ffff::") < FromV2Hex(ONION_HEX));
    // The lambda is there because SetInternal returns a bool and changes the address in place, so
    // it cannot be used as the operand itself.
    EXPECT_TRUE(FromV2Hex(CJDNS_HEX) < [] { CNetAddr a; a.SetInternal("x"); return a; }());
    EXPECT_TRUE((CService{Ip("1.2.3.4"), 9}) < (CService{Ip("1.2.3.4"), 10}));
    // The address is compared before the port: the higher port 10 does not matter once the
    // addresses differ.
    EXPECT_TRUE((CService{Ip("1.2.3.4"), 10}) < (CService{Ip("1.2.3.5"), 9}));
    EXPECT_FALSE((CService{Ip("1.2.3.4"), 9}) == (CService{Ip("1.2.3.4"), 10}));
    // An IPv6 address and a CJDNS one with the same bytes differ.
    EXPECT_FALSE(FromV2Hex(CJDNS_HEX) == Ip("fc00::1"));

    CNetAddr copy;
    copy.SetIP(Ip("8.8.4.4"));
    EXPECT_EQ(copy, Ip("8.8.4.4"));
}

TEST(NetAddressTest, SocketAddresses)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    // The port is in network byte order inside a socket address, so it is converted on the way in
    // here and with ntohs on the way out.
    sin6.sin6_port = htons(8333);
    sin6.sin6_scope_id = 7;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::2", &sin6.sin6_addr), 1);

    CService service{Ip("1.2.3.4"), 1};
    // AF_INET needs exactly 16 bytes: 28 is refused and leaves the service unchanged.
    sockaddr_storage storage{};
    std::memcpy(&storage, &sin6, sizeof(sin6));
    // Relabels a copy of the IPv6 structure as AF_INET, so that the family and the length passed
    // below disagree.
    reinterpret_cast<sockaddr*>(&storage)->sa_family = AF_INET;
    EXPECT_FALSE(service.SetSockAddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6)));
    EXPECT_EQ(service, (CService{Ip("1.2.3.4"), 1}));
    // One byte short of the full IPv6 structure, so it is refused before its fields are used.
    EXPECT_FALSE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof(sockaddr_in6) - 1));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The family has no IP address to take, so the length does not matter.
    EXPECT_FALSE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&sun), sizeof(sun)));
    EXPECT_EQ(service, (CService{Ip("1.2.3.4"), 1}));

    ASSERT_TRUE(service.SetSockAddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof(sin6)));
    EXPECT_EQ(service.ToStringWithPort(), "[fe80::2%7]:8333");
    EXPECT_EQ(service.GetSAFamily(), AF_INET6);

    // Back to a socket address: the scope id comes along.
    sockaddr_storage out{};
    // The length goes in as the room available and comes back as the bytes used, so it must be set
    // again before each call.
    socklen_t len = sizeof(sockaddr_in6) - 1;
    EXPECT_FALSE(service.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
    len = sizeof(out);
    ASSERT_TRUE(service.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
    EXPECT_EQ(len, static_cast<socklen_t>(sizeof(sockaddr_in6)));
    sockaddr_in6 back;
    // Copied out of the generic storage instead of read through a cast pointer, which keeps clear
    // of aliasing rules.
    std::memcpy(&back, &out, sizeof(back));
    EXPECT_EQ(back.sin6_family, AF_INET6);
    EXPECT_EQ(back.sin6_scope_id, 7u);
    EXPECT_EQ(ntohs(back.sin6_port), 8333);
    EXPECT_EQ(std::memcmp(&back.sin6_addr, &sin6.sin6_addr, 16), 0);

    const CService v4{Ip("1.2.3.4"), 80};
    len = sizeof(sockaddr_in) - 1;
    EXPECT_FALSE(v4.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
    // Room for exactly one sockaddr_in is enough; one byte less was refused above.
    len = sizeof(sockaddr_in);
    ASSERT_TRUE(v4.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
    sockaddr_in back4;
    std::memcpy(&back4, &out, sizeof(back4));
    EXPECT_EQ(back4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(back4.sin_port), 80);
    // Building a service from the filled structure must give back the original address and port.
    EXPECT_EQ(CService{back4}, v4);
    EXPECT_EQ(v4.GetSAFamily(), AF_INET);

    const CService cjdns{FromV2Hex(CJDNS_HEX), 1};
    len = sizeof(out);
    // CJDNS has no socket family of its own and is handed to the system as an IPv6 address.
    ASSERT_TRUE(cjdns.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
    EXPECT_EQ(reinterpret_cast<sockaddr*>(&out)->sa_family, AF_INET6);
    EXPECT_EQ(cjdns.GetSAFamily(), AF_INET6);
    // Onion and I2P addresses cannot be expressed as a socket address, so filling fails and the
    // family is AF_UNSPEC.
    for (const CService& s : {CService{FromV2Hex(ONION_HEX), 1}, CService{FromV2Hex(I2P_HEX), 1}}) {
        len = sizeof(out);
        EXPECT_FALSE(s.FillSockAddr(reinterpret_cast<sockaddr*>(&out), &len));
        EXPECT_EQ(s.GetSAFamily(), AF_UNSPEC);
    }
}

TEST(NetAddressTest, ServiceKeysAndAddressBytes)
{
    // The key is the address bytes followed by the port, high byte first. IPv4 is widened to its
    // 16-byte mapped form, so the key has 16 + 2 = 18 bytes.
    EXPECT_EQ(HexStr(CService(Ip("1.2.3.4"), 0x1234).GetKey()), "00000000000000000000ffff010203041234");
    EXPECT_EQ(CService(Ip("::1"), 1).GetKey().size(), 18u);
    EXPECT_EQ(CService(FromV2Hex(CJDNS_HEX), 1).GetKey().size(), 18u);
    EXPECT_EQ(HexStr(CService(FromV2Hex(ONION_HEX), 0xabcd).GetKey()), KEY32 + "abcd");
    // Onion and I2P keys keep all 32 address bytes, so they are 32 + 2 = 34 long.
    EXPECT_EQ(CService(FromV2Hex(I2P_HEX), 1).GetKey().size(), 34u);
    EXPECT_EQ(HexStr(FromV2Hex(CJDNS_HEX).GetAddrBytes()), "fc000000000000000000000000000001");

    in_addr in4;
    EXPECT_TRUE(Ip("1.2.3.4").GetInAddr(&in4));
    // Each getter returns false for a family that it cannot fill in; no conversion to the mapped
    // form takes place.
    EXPECT_FALSE(Ip("::1").GetInAddr(&in4));
    in6_addr in6;
    EXPECT_TRUE(Ip("::1").GetIn6Addr(&in6));
    // CJDNS addresses are 16 bytes and fit an in6_addr, unlike the 32-byte onion address below.
    EXPECT_TRUE(FromV2Hex(CJDNS_HEX).GetIn6Addr(&in6));
    EXPECT_FALSE(Ip("1.2.3.4").GetIn6Addr(&in6));
    EXPECT_FALSE(FromV2Hex(ONION_HEX).GetIn6Addr(&in6));
}

TEST(NetAddressTest, CopiesOfShortAddressesStayInline)
{
    CNetAddr internal;
    ASSERT_TRUE(internal.SetInternal("x"));
    // Covers the address sizes of 4, 10 and 16 bytes, all of which must fit in the object itself.
    for (const CNetAddr& addr : {Ip("1.2.3.4"), Ip("2a00::1"), FromV2Hex(CJDNS_HEX), internal}) {
        const AddrProbe copy{addr};
        EXPECT_TRUE(copy.StoredInside()) << addr.ToStringAddr();
        // Starts with a 4-byte address, so the assignment below has to grow it to 10 or 16 bytes
        // in most rounds, still without moving the bytes out of the object.
        AddrProbe assigned{Ip("9.9.9.9")};
        // The cast picks the assignment of the base class. AddrProbe has only an explicit
        // constructor from CNetAddr, so assigning to the probe directly would not compile.
        static_cast<CNetAddr&>(assigned) = addr;
        EXPECT_TRUE(assigned.StoredInside()) << addr.ToStringAddr();
    }
    // 32-byte names do not fit.
    EXPECT_FALSE(AddrProbe{FromV2Hex(ONION_HEX)}.StoredInside());
}
