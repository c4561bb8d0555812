/*
 * Holds network addresses as a network id plus raw bytes, and converts, classifies, prints and
 * compares them, alone, with a port, or as subnets. Input from sockets, 16-byte IPv6 forms, names
 * and VEP155 ids ends up in m_net and m_addr, whose length must fit the network because the range
 * tests index the bytes without checking it. Those range tests feed IsValid and
 * IsPubliclyRoutable, on which the network, group and reachability answers rest. CService adds a
 * port in host byte order and converts to and from socket addresses. CSubNet stores its network
 * already masked, and matching, equality and ordering depend on that.
 */
#include <netaddress.h>

#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <random.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <util/check.h>
#include <iterator>

const CNetAddr::SerParams CNetAddr::V1{CNetAddr::Encoding::V1};
const CNetAddr::SerParams CNetAddr::V2{CNetAddr::Encoding::V2};

CNetAddr::CNetAddr() = default;

CNetAddr::CNetAddr(const struct in_addr& ipv4_addr)
{
    m_net = NET_IPV4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ipv4_addr);
    m_addr.assign(bytes, bytes + ADDR_IPV4_SIZE);
}

CNetAddr::CNetAddr(const struct in6_addr& ipv6_addr, uint32_t scope)
{
    SetLegacyIPv6({reinterpret_cast<const uint8_t*>(&ipv6_addr), sizeof(ipv6_addr)});
    m_scope_id = scope;
}

// Copies the network and the bytes, but not the scope id. The switch first checks that the source
// has the length its network demands, since printing, comparing and serializing all count on that
// pairing.
void CNetAddr::SetIP(const CNetAddr& ip)
{
    switch (ip.m_net) {
    case NET_IPV4: Assert(ip.m_addr.size() == ADDR_IPV4_SIZE); break;
    case NET_IPV6: Assert(ip.m_addr.size() == ADDR_IPV6_SIZE); break;
    case NET_ONION: Assert(ip.m_addr.size() == ADDR_TORV3_SIZE); break;
    case NET_I2P: Assert(ip.m_addr.size() == ADDR_I2P_SIZE); break;
    case NET_CJDNS: Assert(ip.m_addr.size() == ADDR_CJDNS_SIZE); break;
    case NET_INTERNAL: Assert(ip.m_addr.size() == ADDR_INTERNAL_SIZE); break;
    case NET_UNROUTABLE:
    case NET_MAX: AssertionFail(__FILE__, __LINE__, __func__, "no such network");
    }
    m_net = ip.m_net;
    m_addr = ip.m_addr;
}

// Splits the 16-byte form into the networks that were embedded in it by prefix. For IPv4 and
// internal addresses only the bytes behind the prefix are kept, so the same IPv4 address compares
// equal whether it came from an in_addr or in mapped form. SerializeV1Array puts the prefix back.
void CNetAddr::SetLegacyIPv6(std::span<const uint8_t> ipv6)
{
    Assert(ipv6.size() == ADDR_IPV6_SIZE);
    const auto starts_with = [&](const auto& prefix) {
        return std::equal(prefix.begin(), prefix.end(), ipv6.begin());
    };
    if (starts_with(IPV4_MAPPED_PREFIX)) {
        m_net = NET_IPV4;
        m_addr.assign(ipv6.begin() + IPV4_MAPPED_PREFIX.size(), ipv6.end());
    } else if (starts_with(TORV2_MAPPED_PREFIX)) {
        // Retired network: the entry reads as the invalid default address.
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x00);
    } else if (starts_with(INTERNAL_MAPPED_PREFIX)) {
        m_net = NET_INTERNAL;
        m_addr.assign(ipv6.begin() + INTERNAL_MAPPED_PREFIX.size(), ipv6.end());
    } else {
        m_net = NET_IPV6;
        m_addr.assign(ipv6.begin(), ipv6.end());
    }
}

void CNetAddr::FoldMappedIPv6()
{
    if (HasPrefix(INTERNAL_MAPPED_PREFIX)) {
        m_net = NET_INTERNAL;
        // The tail goes through a copy because assigning m_addr from a range of its own elements
        // would read storage that is being overwritten.
        const prevector<ADDR_IPV6_SIZE, uint8_t> tail(m_addr.begin() + INTERNAL_MAPPED_PREFIX.size(), m_addr.end());
        m_addr = tail;
    } else if (HasPrefix(IPV4_MAPPED_PREFIX) || HasPrefix(TORV2_MAPPED_PREFIX)) {
        // addrv2 has ids of its own for these; a mapped form under the IPv6 id is ignored.
        m_net = NET_IPV6;
        m_addr.assign(ADDR_IPV6_SIZE, 0x00);
    }
}

// Derives the address from the leading bytes of the SHA-256 of the name, so equal names give equal
// addresses. An empty name returns false and leaves the object as it was. IsValid refuses the
// result, so it never counts as publicly routable.
bool CNetAddr::SetInternal(const std::string& name)
{
    if (name.empty()) return false;
    uint8_t hash[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(reinterpret_cast<const unsigned char*>(name.data()), name.size()).Finalize(hash);
    m_net = NET_INTERNAL;
    m_addr.assign(hash, hash + ADDR_INTERNAL_SIZE);
    return true;
}

// SHA3-256 over the prefix, the key and the version byte, in that order, cut to the first two
// bytes. EncodeOnionName writes them and SetFromOnionName compares against them, so both
// directions share this one definition.
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t> pubkey)
{
    Assert(pubkey.size() == ADDR_TORV3_SIZE);
    static constexpr std::string_view PREFIX{".onion checksum"};
    static constexpr uint8_t VERSION = 3;
    uint8_t digest[SHA3_256::OUTPUT_SIZE];
    SHA3_256()
        .Write({reinterpret_cast<const unsigned char*>(PREFIX.data()), PREFIX.size()})
        .Write(pubkey)
        .Write({&VERSION, 1})
        .Finalize(digest);
    return {digest[0], digest[1]};
}

std::string EncodeOnionName(std::span<const uint8_t> pubkey)
{
    Assert(pubkey.size() == ADDR_TORV3_SIZE);
    const auto checksum = OnionChecksum(pubkey);
    // key, checksum, version: 35 bytes, exactly 56 base32 characters.
    std::array<uint8_t, ADDR_TORV3_SIZE + 3> raw;
    std::copy(pubkey.begin(), pubkey.end(), raw.begin());
    raw[ADDR_TORV3_SIZE] = checksum[0];
    raw[ADDR_TORV3_SIZE + 1] = checksum[1];
    raw[ADDR_TORV3_SIZE + 2] = 3;
    return EncodeBase32(std::span<const unsigned char>{raw}) + ".onion";
}

// Accepts only .onion and .b32.i2p names. The text is refused outright if it contains a NUL byte,
// so nothing can hide behind an early string end. On false the address is unchanged, because both
// parsers assign only after their last check.
bool CNetAddr::SetSpecial(std::string_view text)
{
    if (!util::ContainsNoNUL(text)) return false;
    if (SetFromOnionName(text)) return true;
    return SetFromI2PName(text);
}

bool CNetAddr::SetFromOnionName(std::string_view text)
{
    static constexpr std::string_view SUFFIX{".onion"};
    // The size test also rejects a bare ".onion", so at least one character is left to decode.
    if (text.size() <= SUFFIX.size() || !text.ends_with(SUFFIX)) return false;
    const auto decoded = DecodeBase32(text.substr(0, text.size() - SUFFIX.size()));
    if (!decoded || decoded->size() != ADDR_TORV3_SIZE + 3) return false;
    const std::span<const uint8_t> pubkey{decoded->data(), ADDR_TORV3_SIZE};
    const uint8_t version = (*decoded)[ADDR_TORV3_SIZE + 2];
    // The version is tested before the checksum because OnionChecksum hashes a fixed version 3 and
    // can only confirm names of that version.
    if (version != 3) return false;
    const auto checksum = OnionChecksum(pubkey);
    if ((*decoded)[ADDR_TORV3_SIZE] != checksum[0] || (*decoded)[ADDR_TORV3_SIZE + 1] != checksum[1]) return false;
    m_net = NET_ONION;
    m_addr.assign(pubkey.begin(), pubkey.end());
    return true;
}

bool CNetAddr::SetFromI2PName(std::string_view text)
{
    static constexpr std::string_view SUFFIX{".b32.i2p"};
    static constexpr size_t B32_LEN = 52;
    // The length is fixed, so substr below stays in range and splits exactly between the 52 base32
    // characters and the suffix.
    if (text.size() != B32_LEN + SUFFIX.size()) return false;
    if (ToLower(text.substr(B32_LEN)) != SUFFIX) return false;
    // 52 characters carry 260 bits; the padding completes the last group of 8.
    const auto decoded = DecodeBase32(std::string{text.substr(0, B32_LEN)} + "====");
    if (!decoded || decoded->size() != ADDR_I2P_SIZE) return false;
    m_net = NET_I2P;
    m_addr.assign(decoded->begin(), decoded->end());
    return true;
}

bool CNetAddr::IsBindAny() const
{
    if (!IsIPv4() && !IsIPv6()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddr::IsPrivateIPv4() const
{
    return IsIPv4() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                        (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}

bool CNetAddr::IsBenchmarkIPv4() const
{
    return IsIPv4() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19);
}

bool CNetAddr::IsLinkLocalIPv4() const
{
    return IsIPv4() && m_addr[0] == 169 && m_addr[1] == 254;
}

bool CNetAddr::IsSharedSpaceIPv4() const
{
    return IsIPv4() && m_addr[0] == 100 && m_addr[1] >= 64 && m_addr[1] <= 127;
}

bool CNetAddr::IsDocumentationIPv4() const
{
    return IsIPv4() && ((m_addr[0] == 192 && m_addr[1] == 0 && m_addr[2] == 2) ||
                        (m_addr[0] == 198 && m_addr[1] == 51 && m_addr[2] == 100) ||
                        (m_addr[0] == 203 && m_addr[1] == 0 && m_addr[2] == 113));
}

bool CNetAddr::IsDocumentationIPv6() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}

bool CNetAddr::Is6to4() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 2>{0x20, 0x02});
}

// 64:ff9b::/96. The prefix takes 12 bytes, which leaves the last four for the IPv4 address that
// GetLinkedIPv4 reads.
bool CNetAddr::IsNat64() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}

bool CNetAddr::IsTeredo() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00});
}

bool CNetAddr::IsLinkLocalIPv6() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}

// fc00::/7. Masking off the lowest bit lets one comparison cover first bytes 0xFC and 0xFD.
bool CNetAddr::IsUniqueLocalIPv6() const
{
    return IsIPv6() && (m_addr[0] & 0xFE) == 0xFC;
}

// The ::ffff:0:a.b.c.d form, with a zero group after the ffff. It is not the mapped form
// ::ffff:a.b.c.d, which SetLegacyIPv6 has already turned into IPv4.
bool CNetAddr::IsSiitMapped() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00});
}

// 2001:10::/28. The prefix ends in the middle of the fourth byte, so three bytes are compared
// whole and only the high half of the fourth: 2001:1f:: matches, 2001:20:: belongs to IsOrchidV2.
bool CNetAddr::IsOrchid() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x10;
}

bool CNetAddr::IsOrchidV2() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 3>{0x20, 0x01, 0x00}) && (m_addr[3] & 0xF0) == 0x20;
}

bool CNetAddr::IsTunnelBroker() const
{
    return IsIPv6() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70});
}

bool CNetAddr::IsLocal() const
{
    if (IsIPv4()) return m_addr[0] == 0 || m_addr[0] == 127;
    if (IsIPv6()) {
        static constexpr std::array<uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return HasPrefix(LOOPBACK);
    }
    return false;
}

bool CNetAddr::IsValid() const
{
    // Besides the unspecified address this catches entries of retired or unsupported formats,
    // which the readers above replace with zeros.
    if (IsIPv6() && std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; })) return false;
    if (IsCJDNS() && m_addr[0] != 0xFC) return false;
    if (IsDocumentationIPv6()) return false;
    if (IsInternal()) return false;
    if (IsIPv4()) {
        // GetLinkedIPv4 is called directly, since HasLinkedIPv4 goes through IsPubliclyRoutable
        // back to this method and would recurse without end.
        const uint32_t v = GetLinkedIPv4();
        if (v == 0x00000000 || v == 0xFFFFFFFF) return false;
    }
    return true;
}

bool CNetAddr::IsPubliclyRoutable() const
{
    return IsValid() && !(IsPrivateIPv4() || IsBenchmarkIPv4() || IsLinkLocalIPv4() || IsLinkLocalIPv6() ||
                          IsSharedSpaceIPv4() || IsDocumentationIPv4() || IsUniqueLocalIPv6() || IsOrchid() ||
                          IsOrchidV2() || IsLocal() || IsInternal());
}

bool CNetAddr::IsAddrV1Compatible() const
{
    switch (m_net) {
    case NET_IPV4:
    case NET_IPV6:
    case NET_INTERNAL:
        return true;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        return false;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "no such network");
}

// Internal is tested first: such addresses are not publicly routable either and would otherwise be
// reported as NET_UNROUTABLE.
Network CNetAddr::GetNetwork() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    return m_net;
}

// Like GetNetwork, except that an IPv6 address carrying an IPv4 address counts as IPv4. For
// 2002:102:304::1 GetNetwork gives NET_IPV6, this gives NET_IPV4.
Network CNetAddr::GetGroupNetwork() const
{
    if (IsInternal()) return NET_INTERNAL;
    if (!IsPubliclyRoutable()) return NET_UNROUTABLE;
    if (HasLinkedIPv4()) return NET_IPV4;
    return m_net;
}

bool CNetAddr::HasLinkedIPv4() const
{
    return IsPubliclyRoutable() && (IsIPv4() || IsSiitMapped() || IsNat64() || Is6to4() || IsTeredo());
}

static uint32_t ReadBE32At(const uint8_t* p)
{
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t CNetAddr::GetLinkedIPv4() const
{
    if (IsIPv4()) {
        Assert(m_addr.size() == ADDR_IPV4_SIZE);
        return ReadBE32At(m_addr.data());
    }
    if (IsSiitMapped() || IsNat64()) return ReadBE32At(m_addr.data() + m_addr.size() - 4);
    // 6to4 puts the IPv4 address right behind its two-byte prefix: 2002:102:304:: gives
    // 0x01020304.
    if (Is6to4()) return ReadBE32At(m_addr.data() + 2);
    // Teredo keeps the client's address with every bit inverted.
    if (IsTeredo()) return ReadBE32At(m_addr.data() + m_addr.size() - 4) ^ 0xFFFFFFFF;
    AssertionFail(__FILE__, __LINE__, __func__, "address with a linked IPv4 address");
}

// Rates how well a partner can reach this address, so a node can choose which of its own addresses
// to tell that partner. The outer switch goes by the partner's network, the inner ones by ours;
// pairs without a rule of their own get REACH_DEFAULT. An address that is not publicly routable is
// unreachable for everyone.
int CNetAddr::GetReachabilityFrom(const CNetAddr& partner) const
{
    if (!IsPubliclyRoutable() || IsInternal()) return REACH_UNREACHABLE;

    // NET_MAX stands in for the Teredo class, which has no value of its own.
    static constexpr int TEREDO = NET_MAX;
    // Teredo has to be asked for first, because GetNetwork reports such an address as plain
    // NET_IPV6 and the Teredo cases would never be chosen.
    const int ours = IsTeredo() ? TEREDO : GetNetwork();
    const int theirs = partner.IsTeredo() ? TEREDO : partner.GetNetwork();
    // These IPv6 forms depend on a translation to IPv4, so an IPv6 partner rates them below native
    // IPv6.
    const bool tunnelled = Is6to4() || IsNat64() || IsSiitMapped();

    switch (theirs) {
    case NET_IPV4:
        return ours == NET_IPV4 ? REACH_IPV4 : REACH_DEFAULT;
    case NET_IPV6:
        switch (ours) {
        case TEREDO: return REACH_TEREDO;
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return tunnelled ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        default: return REACH_DEFAULT;
        }
    case NET_ONION:
        switch (ours) {
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_I2P:
        return ours == NET_I2P ? REACH_PRIVATE : REACH_DEFAULT;
    case NET_CJDNS:
        return ours == NET_CJDNS ? REACH_PRIVATE : REACH_DEFAULT;
    case TEREDO:
        switch (ours) {
        case TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        default: return REACH_DEFAULT;
        }
    default: // unroutable or internal partner
        switch (ours) {
        case TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        case NET_ONION: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    }
}

// Copies the bytes as they are, which is the network order an in_addr wants. On false the output
// is not written.
bool CNetAddr::GetInAddr(struct in_addr* pipv4Addr) const
{
    if (!IsIPv4()) return false;
    Assert(sizeof(*pipv4Addr) == m_addr.size());
    std::memcpy(pipv4Addr, m_addr.data(), m_addr.size());
    return true;
}

// CJDNS is accepted too because its addresses have the size and form of IPv6 addresses and use
// IPv6 sockets.
bool CNetAddr::GetIn6Addr(struct in6_addr* pipv6Addr) const
{
    if (!IsIPv6() && !IsCJDNS()) return false;
    Assert(sizeof(*pipv6Addr) == m_addr.size());
    std::memcpy(pipv6Addr, m_addr.data(), m_addr.size());
    return true;
}

std::vector<unsigned char> CNetAddr::GetAddrBytes() const
{
    if (IsAddrV1Compatible()) {
        const auto legacy = SerializeV1Array();
        return {legacy.begin(), legacy.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

std::array<uint8_t, V1_SERIALIZATION_SIZE> CNetAddr::SerializeV1Array() const
{
    std::array<uint8_t, V1_SERIALIZATION_SIZE> out{};
    switch (m_net) {
    case NET_IPV6:
        Assert(m_addr.size() == ADDR_IPV6_SIZE);
        std::copy(m_addr.begin(), m_addr.end(), out.begin());
        return out;
    case NET_IPV4:
        Assert(m_addr.size() == ADDR_IPV4_SIZE);
        std::copy(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + IPV4_MAPPED_PREFIX.size());
        return out;
    case NET_INTERNAL:
        Assert(m_addr.size() == ADDR_INTERNAL_SIZE);
        std::copy(INTERNAL_MAPPED_PREFIX.begin(), INTERNAL_MAPPED_PREFIX.end(), out.begin());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + INTERNAL_MAPPED_PREFIX.size());
        return out;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        // Not expressible in 16 bytes; the zeros read back as the invalid default address.
        return out;
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "no such network");
}

CNetAddr::VEP155Network CNetAddr::GetVEP155Network() const
{
    switch (m_net) {
    case NET_IPV4: return VEP155_IPV4;
    case NET_IPV6: return VEP155_IPV6;
    case NET_ONION: return VEP155_TORV3;
    case NET_I2P: return VEP155_I2P;
    case NET_CJDNS: return VEP155_CJDNS;
    case NET_INTERNAL: // the writer sends these as IPv6
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "no such network");
}

// Has three outcomes: true for a known id with the right length, false for an unknown id, and a
// StreamError for a known id with a wrong length, such as IPv4 with 5 bytes. Only m_net is set, so
// the caller still has to fill m_addr with exactly that many bytes.
bool CNetAddr::SetNetFromVEP155Id(uint8_t id, size_t length)
{
    struct Entry {
        Network net;
        size_t size;
        const char* name;
    };
    Entry entry;
    switch (id) {
    case VEP155_IPV4: entry = {NET_IPV4, ADDR_IPV4_SIZE, "IPv4"}; break;
    case VEP155_IPV6: entry = {NET_IPV6, ADDR_IPV6_SIZE, "IPv6"}; break;
    case VEP155_TORV3: entry = {NET_ONION, ADDR_TORV3_SIZE, "TORv3"}; break;
    case VEP155_I2P: entry = {NET_I2P, ADDR_I2P_SIZE, "I2P"}; break;
    case VEP155_CJDNS: entry = {NET_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"}; break;
    default:
        // Unknown to this node (or retired): not an error, the caller skips the entry.
        return false;
    }
    if (length != entry.size) {
        throw StreamError(strprintf("VEP155 %s address with length %u (should be %u)", entry.name, length, entry.size));
    }
    m_net = entry.net;
    return true;
}

// Writes lower-case hex groups without leading zeros and shortens one run of zeros to "::". For
// 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 are equally long, the first wins, and the text
// is 2001:db8::1:0:0:1.
std::string CNetAddr::IPv6Text(bool with_scope) const
{
    Assert(m_addr.size() == ADDR_IPV6_SIZE);
    std::array<uint16_t, 8> groups;
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i] = static_cast<uint16_t>((m_addr[2 * i] << 8) | m_addr[2 * i + 1]);
    }

    // The longest run of zero groups (the first of equal ones), if at least two long.
    size_t run_start = groups.size();
    size_t run_len = 0;
    for (size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        // Strictly greater, so that a later run of the same length does not replace the first.
        if (j - i > run_len) {
            run_start = i;
            run_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as 0. Moving the start past the last group switches the
    // shortening off in the loop below.
    if (run_len < 2) run_start = groups.size();

    std::string out;
    out.reserve(46);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i >= run_start && i < run_start + run_len) {
            if (i == run_start) out += "::";
            continue;
        }
        // After "::" the text already ends in a colon, so no further separator is added.
        if (!out.empty() && out.back() != ':') out += ':';
        out += strprintf("%x", groups[i]);
    }
    if (with_scope && m_scope_id != 0) out += strprintf("%%%u", m_scope_id);
    return out;
}

std::string CNetAddr::ToStringAddr() const
{
    switch (m_net) {
    case NET_IPV4:
        return strprintf("%u.%u.%u.%u", m_addr[0], m_addr[1], m_addr[2], m_addr[3]);
    case NET_IPV6:
        return IPv6Text(/*with_scope=*/true);
    case NET_ONION:
        return EncodeOnionName(std::span<const uint8_t>{m_addr.data(), m_addr.size()});
    case NET_I2P:
        // Without padding the 32 bytes give the 52 characters that SetFromI2PName expects; it adds
        // the four padding characters again before decoding.
        return EncodeBase32(std::span<const unsigned char>{m_addr.data(), m_addr.size()}, /*pad=*/false) + ".b32.i2p";
    case NET_CJDNS:
        return IPv6Text(/*with_scope=*/false);
    case NET_INTERNAL:
        return EncodeBase32(std::span<const unsigned char>{m_addr.data(), m_addr.size()}) + ".internal";
    case NET_UNROUTABLE:
    case NET_MAX:
        break;
    }
    AssertionFail(__FILE__, __LINE__, __func__, "no such network");
}

// Orders by network, then length, then bytes. The length test also keeps memcmp inside both
// arrays. The scope id takes no part in the order.
bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    if (a.m_net != b.m_net) return a.m_net < b.m_net;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::memcmp(a.m_addr.data(), b.m_addr.data(), a.m_addr.size()) < 0;
}

// --- CService ---

CService::CService() = default;

CService::CService(const CNetAddr& ip, uint16_t port_in) : CNetAddr{ip}, port{port_in} {}

CService::CService(const struct in_addr& ipv4_addr, uint16_t port_in) : CNetAddr{ipv4_addr}, port{port_in} {}

CService::CService(const struct in6_addr& ipv6_addr, uint16_t port_in) : CNetAddr{ipv6_addr}, port{port_in} {}

CService::CService(const struct sockaddr_in& addr) : CNetAddr{addr.sin_addr}, port{ntohs(addr.sin_port)}
{
    Assert(addr.sin_family == AF_INET);
}

CService::CService(const struct sockaddr_in6& addr)
    : CNetAddr{addr.sin6_addr, addr.sin6_scope_id}, port{ntohs(addr.sin6_port)}
{
    Assert(addr.sin6_family == AF_INET6);
}

// Accepts only IPv4 and IPv6 with the exact structure size; anything else, null included, returns
// false and leaves the object alone. The data is copied into a properly typed local first, so the
// caller's buffer needs no particular alignment.
bool CService::SetSockAddr(const struct sockaddr* paddr, socklen_t addrlen)
{
    if (paddr == nullptr) return false;
    if (paddr->sa_family == AF_INET && addrlen == sizeof(struct sockaddr_in)) {
        struct sockaddr_in sin;
        std::memcpy(&sin, paddr, sizeof(sin));
        *this = CService{sin};
        return true;
    }
    if (paddr->sa_family == AF_INET6 && addrlen == sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 sin6;
        std::memcpy(&sin6, paddr, sizeof(sin6));
        *this = CService{sin6};
        return true;
    }
    return false;
}

// On entry *addrlen is the room at paddr, on success the size written. A buffer that is too small
// returns false with both left untouched, as do networks without a socket address, such as onion
// and I2P.
bool CService::FillSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const
{
    if (paddr == nullptr || addrlen == nullptr) return false;
    if (IsIPv4()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in))) return false;
        *addrlen = sizeof(struct sockaddr_in);
        struct sockaddr_in sin;
        // Clears the padding bytes too, so the copy to the caller holds no leftover stack
        // contents.
        std::memset(&sin, 0, sizeof(sin));
        if (!GetInAddr(&sin.sin_addr)) return false;
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(paddr, &sin, sizeof(sin));
        return true;
    }
    if (IsIPv6() || IsCJDNS()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in6))) return false;
        *addrlen = sizeof(struct sockaddr_in6);
        struct sockaddr_in6 sin6;
        std::memset(&sin6, 0, sizeof(sin6));
        if (!GetIn6Addr(&sin6.sin6_addr)) return false;
        sin6.sin6_scope_id = m_scope_id;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(paddr, &sin6, sizeof(sin6));
        return true;
    }
    return false;
}

sa_family_t CService::GetSAFamily() const
{
    switch (m_net) {
    case NET_IPV4: return AF_INET;
    case NET_IPV6:
    case NET_CJDNS: return AF_INET6;
    default: return AF_UNSPEC;
    }
}

// Address bytes followed by the port, high byte first: port 4660 (0x1234) appends 12 34.
std::vector<unsigned char> CService::GetKey() const
{
    auto key = GetAddrBytes();
    key.push_back(static_cast<unsigned char>(port >> 8));
    key.push_back(static_cast<unsigned char>(port & 0xFF));
    return key;
}

std::string CService::ToStringWithPort() const
{
    const std::string port_str = strprintf("%u", port);
    // The texts of these networks contain no colon. IPv6 and CJDNS texts do, so they need the
    // brackets to set the port apart.
    if (IsIPv4() || IsOnion() || IsI2P() || IsInternal()) return ToStringAddr() + ":" + port_str;
    return "[" + ToStringAddr() + "]:" + port_str;
}

bool operator<(const CService& a, const CService& b)
{
    // The casts select the comparison of the address part; comparing a and b themselves would call
    // this operator again without end.
    const auto& na = static_cast<const CNetAddr&>(a);
    const auto& nb = static_cast<const CNetAddr&>(b);
    if (na < nb) return true;
    if (nb < na) return false;
    return a.port < b.port;
}

// --- CSubNet ---

namespace {
/** Leading one bits of a netmask byte, or -1 when the byte is not of that form. */
int NetmaskBits(uint8_t x)
{
    switch (x) {
    case 0x00: return 0;
    case 0x80: return 1;
    case 0xC0: return 2;
    case 0xE0: return 3;
    case 0xF0: return 4;
    case 0xF8: return 5;
    case 0xFC: return 6;
    case 0xFE: return 7;
    case 0xFF: return 8;
    default: return -1;
    }
}
} // namespace

// Clears all 16 mask bytes, which the other constructors build on: an IPv4 subnet sets only the
// first four, and equality compares the whole array.
CSubNet::CSubNet() : valid(false)
{
    std::memset(netmask, 0, sizeof(netmask));
}

CSubNet::CSubNet(const CNetAddr& addr, uint8_t mask) : CSubNet()
{
    valid = (addr.IsIPv4() && mask <= ADDR_IPV4_SIZE * 8) || (addr.IsIPv6() && mask <= ADDR_IPV6_SIZE * 8);
    if (!valid) return;
    Assert(mask <= sizeof(netmask) * 8);
    network = addr;
    uint8_t n = mask;
    for (size_t i = 0; i < network.m_addr.size(); ++i) {
        const uint8_t bits = n < 8 ? n : 8;
        // For zero bits the shift yields 0xFF00 as an int, and the cast cuts it to 0x00.
        netmask[i] = static_cast<uint8_t>(0xFF << (8 - bits));
        network.m_addr[i] &= netmask[i];
        n -= bits;
    }
}

CSubNet::CSubNet(const CNetAddr& addr, const CNetAddr& mask) : CSubNet()
{
    if (!(addr.IsIPv4() || addr.IsIPv6()) || addr.m_net != mask.m_net) return;
    // Only contiguous leading ones are a netmask.
    bool zeros_seen = false;
    for (const uint8_t b : mask.m_addr) {
        const int bits = NetmaskBits(b);
        if (bits == -1 || (zeros_seen && bits != 0)) return;
        if (bits < 8) zeros_seen = true;
    }
    Assert(mask.m_addr.size() <= sizeof(netmask));
    std::memcpy(netmask, mask.m_addr.data(), mask.m_addr.size());
    network = addr;
    for (size_t i = 0; i < network.m_addr.size(); ++i) network.m_addr[i] &= netmask[i];
    valid = true;
}

// Makes a subnet of exactly one address: IPv4 and IPv6 get a full mask, /32 or /128. Onion, I2P
// and CJDNS have no masks, so theirs stays zero and Match compares the whole address. Internal
// addresses give an invalid subnet.
CSubNet::CSubNet(const CNetAddr& addr) : CSubNet()
{
    switch (addr.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        valid = true;
        Assert(addr.m_addr.size() <= sizeof(netmask));
        std::memset(netmask, 0xFF, addr.m_addr.size());
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
        valid = true;
        break;
    case NET_INTERNAL:
    case NET_UNROUTABLE:
    case NET_MAX:
        return;
    }
    network = addr;
}

bool CSubNet::Match(const CNetAddr& addr) const
{
    // Networks are never mixed: an IPv4 subnet does not match a 6to4 address that embeds one of
    // its members. An invalid address matches nothing, not even a /0.
    if (!valid || !addr.IsValid() || network.m_net != addr.m_net) return false;
    switch (network.m_net) {
    case NET_IPV4:
    case NET_IPV6:
        break;
    case NET_ONION:
    case NET_I2P:
    case NET_CJDNS:
    case NET_INTERNAL:
        return addr == network;
    case NET_UNROUTABLE:
    case NET_MAX:
        return false;
    }
    Assert(network.m_addr.size() == addr.m_addr.size());
    for (size_t i = 0; i < addr.m_addr.size(); ++i) {
        // Only the address needs masking here, as the constructors have masked the network.
        if ((addr.m_addr[i] & netmask[i]) != network.m_addr[i]) return false;
    }
    return true;
}

// BanMapToJson stores this text and BanMapFromJson parses it back, so a change of format affects
// saved bans. Networks without masks get no suffix.
std::string CSubNet::ToString() const
{
    std::string suffix;
    if (network.IsIPv4() || network.IsIPv6()) {
        unsigned int prefix = 0;
        // Ones are contiguous, so counting can stop at the first zero byte: FF F0 00 00 gives 8 +
        // 4, hence /12.
        for (size_t i = 0; i < network.m_addr.size() && netmask[i] != 0x00; ++i) {
            const int bits = NetmaskBits(netmask[i]);
            // The constructors admit only valid netmask bytes.
            Assert(bits >= 0);
            prefix += static_cast<unsigned int>(bits);
        }
        suffix = strprintf("/%u", prefix);
    }
    return network.ToStringAddr() + suffix;
}

bool operator==(const CSubNet& a, const CSubNet& b)
{
    return a.valid == b.valid && a.network == b.network && std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) == 0;
}

bool operator<(const CSubNet& a, const CSubNet& b)
{
    if (a.network < b.network) return true;
    if (b.network < a.network) return false;
    return std::memcmp(a.netmask, b.netmask, sizeof(a.netmask)) < 0;
}

// Draws two fresh random keys per hasher, so nobody can work out in advance which services
// collide. Hash values that depend on them must not be stored or compared between separately built
// hashers.
CServiceHash::CServiceHash()
{
    FastRandomContext rng;
    m_k0 = rng.rand64();
    m_k1 = rng.rand64();
}
