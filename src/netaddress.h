#ifndef TARNWICK_NETADDRESS_H
#define TARNWICK_NETADDRESS_H

#include <crypto/siphash.h>
#include <prevector.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

/** The networks an address can belong to; NET_UNROUTABLE and NET_MAX are classification results only. */
enum Network {
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    NET_ONION,
    NET_I2P,
    NET_CJDNS,
    NET_INTERNAL,
    NET_MAX,
};

/** Legacy 16-byte form of an IPv4 address: this prefix, then the 4 bytes. */
static constexpr std::array<uint8_t, 12> IPV4_MAPPED_PREFIX{0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                            0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
/** The retired onion v2 mapping; such addresses read as the invalid default address. */
static constexpr std::array<uint8_t, 6> TORV2_MAPPED_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
/** Legacy 16-byte form of an internal address: this prefix, then the 10 bytes. */
static constexpr std::array<uint8_t, 6> INTERNAL_MAPPED_PREFIX{0xFD, 0x6B, 0x88, 0xC0, 0x87, 0x24};

static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
static constexpr size_t ADDR_TORV3_SIZE = 32;
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;

/** Longest address an addrv2 entry may carry, whatever its network id. */
static constexpr size_t MAX_ADDRV2_LENGTH = 512;

/** The legacy form's total length. */
static constexpr size_t V1_SERIALIZATION_SIZE = ADDR_IPV6_SIZE;

/** The score of a local address as one to announce to a partner; higher is better. */
enum ReachabilityScore : int {
    REACH_UNREACHABLE = 0,
    REACH_DEFAULT = 1,
    REACH_TEREDO = 2,
    REACH_IPV6_WEAK = 3,
    REACH_IPV4 = 4,
    REACH_IPV6_STRONG = 5,
    REACH_PRIVATE = 6,
};

class CService;

/** An address on one of the six networks (IPv4, IPv6, onion, I2P, CJDNS, internal). */
class CNetAddr
{
protected:
    /** Address bytes; the length always matches m_net. Up to 16 bytes stay inline. */
    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr{prevector<ADDR_IPV6_SIZE, uint8_t>(ADDR_IPV6_SIZE, 0x00)};
    Network m_net{NET_IPV6};
    /** IPv6 scope id; only text forms and socket addresses use it. */
    uint32_t m_scope_id{0};

public:
    /** The address encoding a stream carries. */
    enum class Encoding {
        V1, //!< the legacy 16-byte form
        V2, //!< the addrv2 form: network id, length, bytes
    };
    struct SerParams {
        const Encoding enc;
        SER_PARAMS_OPFUNC
    };
    static const SerParams V1;
    static const SerParams V2;

    /** Network ids of the addrv2 form. */
    enum VEP155Network : uint8_t {
        VEP155_IPV4 = 1,
        VEP155_IPV6 = 2,
        VEP155_TORV2 = 3, //!< retired; never accepted or produced
        VEP155_TORV3 = 4,
        VEP155_I2P = 5,
        VEP155_CJDNS = 6,
    };

    CNetAddr();
    explicit CNetAddr(const struct in_addr& ipv4_addr);
    explicit CNetAddr(const struct in6_addr& ipv6_addr, uint32_t scope = 0);

    /** Copies network and bytes, not the scope id. */
    void SetIP(const CNetAddr& ip);

    /** Sets the address from the 16 bytes of the legacy form. */
    void SetLegacyIPv6(std::span<const uint8_t> ipv6);

    /** An internal address from a name: the first 10 bytes of its SHA-256. False for an empty name. */
    bool SetInternal(const std::string& name);

    /** An onion v3 or I2P name. False (and unchanged) for anything else, including text with a NUL. */
    bool SetSpecial(std::string_view text);
    bool SetFromOnionName(std::string_view text);
    bool SetFromI2PName(std::string_view text);

    bool IsBindAny() const;
    bool IsIPv4() const { return m_net == NET_IPV4; }
    bool IsIPv6() const { return m_net == NET_IPV6; }
    bool IsOnion() const { return m_net == NET_ONION; }
    bool IsI2P() const { return m_net == NET_I2P; }
    bool IsCJDNS() const { return m_net == NET_CJDNS; }
    bool IsInternal() const { return m_net == NET_INTERNAL; }

    bool IsPrivateIPv4() const;       // 10/8, 172.16/12, 192.168/16
    bool IsBenchmarkIPv4() const;     // 198.18/15
    bool IsLinkLocalIPv4() const;     // 169.254/16
    bool IsSharedSpaceIPv4() const;   // 100.64/10
    bool IsDocumentationIPv4() const; // 192.0.2/24, 198.51.100/24, 203.0.113/24
    bool IsDocumentationIPv6() const; // 2001:db8::/32
    bool Is6to4() const;              // 2002::/16
    bool IsNat64() const;             // 64:ff9b::/96
    bool IsTeredo() const;            // 2001::/32
    bool IsLinkLocalIPv6() const;     // fe80::/64
    bool IsUniqueLocalIPv6() const;   // fc00::/7
    bool IsSiitMapped() const;        // ::ffff:0:0:0/96
    bool IsOrchid() const;            // 2001:10::/28
    bool IsOrchidV2() const;          // 2001:20::/28
    bool IsTunnelBroker() const;      // 2001:470::/32
    bool IsLocal() const;
    bool IsValid() const;
    bool IsPubliclyRoutable() const;
    /** Whether the legacy 16-byte form can carry the address. */
    bool IsAddrV1Compatible() const;

    Network GetNetwork() const;
    /** The class used for network groups: like GetNetwork, with linked IPv4 addresses as IPv4. */
    Network GetGroupNetwork() const;
    bool HasLinkedIPv4() const;
    /** The embedded IPv4 address in host order; only for addresses with HasLinkedIPv4. */
    uint32_t GetLinkedIPv4() const;
    /** A ReachabilityScore of this address as one to announce to the partner. */
    int GetReachabilityFrom(const CNetAddr& partner) const;

    bool GetInAddr(struct in_addr* pipv4Addr) const;
    bool GetIn6Addr(struct in6_addr* pipv6Addr) const;
    /** The legacy form for addresses that have one, else the raw bytes. */
    std::vector<unsigned char> GetAddrBytes() const;

    std::string ToStringAddr() const;

    VEP155Network GetVEP155Network() const;
    /**
     * Sets the network from an addrv2 id and length. False for an id this node does not know (the
     * entry is to be skipped); a known id with the wrong length throws the stream failure.
     */
    bool SetNetFromVEP155Id(uint8_t id, size_t length);

    friend bool operator==(const CNetAddr& a, const CNetAddr& b) { return a.m_net == b.m_net && a.m_addr == b.m_addr; }
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

    friend class CSubNet;
    friend class CServiceHash;
    friend CService MapFc00ToCJDNS(const CService& service);

    /** The 16-byte legacy form. */
    std::array<uint8_t, V1_SERIALIZATION_SIZE> SerializeV1Array() const;

    template <typename Stream>
    void SerializeNetAddrV2(Stream& s) const
    {
        if (IsInternal()) {
            // Internal addresses travel as IPv6 with their mapping prefix.
            s << static_cast<uint8_t>(VEP155_IPV6);
            WriteCompactSize(s, ADDR_IPV6_SIZE);
            const auto legacy = SerializeV1Array();
            s.write(std::as_bytes(std::span{legacy}));
            return;
        }
        s << static_cast<uint8_t>(GetVEP155Network());
        WriteCompactSize(s, m_addr.size());
        s.write(std::as_bytes(std::span{m_addr.data(), m_addr.size()}));
    }

    template <typename Stream>
    void UnserializeNetAddrV2(Stream& s)
    {
        uint8_t id;
        s >> id;
        const uint64_t length = ReadCompactSize(s);
        if (length > MAX_ADDRV2_LENGTH) {
            throw StreamError(strprintf("Address too long: %u > %u", length, MAX_ADDRV2_LENGTH));
        }
        // Decoded into a scratch address so that a failed read leaves this one unchanged.
        CNetAddr read;
        if (read.SetNetFromVEP155Id(id, static_cast<size_t>(length))) {
            read.m_addr.resize_uninitialized(static_cast<size_t>(length));
            s.read(std::as_writable_bytes(std::span{read.m_addr.data(), read.m_addr.size()}));
            if (read.m_net == NET_IPV6) read.FoldMappedIPv6();
        } else {
            s.ignore(static_cast<size_t>(length));
            read = CNetAddr{};
        }
        *this = read;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            SerializeNetAddrV2(s);
        } else {
            const auto legacy = SerializeV1Array();
            s.write(std::as_bytes(std::span{legacy}));
        }
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (s.template GetParams<SerParams>().enc == Encoding::V2) {
            UnserializeNetAddrV2(s);
        } else {
            std::array<uint8_t, V1_SERIALIZATION_SIZE> legacy;
            s.read(std::as_writable_bytes(std::span{legacy}));
            SetLegacyIPv6(legacy);
        }
    }

private:
    /** The IPv6 text form, with the scope suffix when asked. */
    std::string IPv6Text(bool with_scope) const;
    /**
     * An addrv2 IPv6 entry that carries a mapping prefix: internal becomes internal, the IPv4 and
     * onion v2 mappings become the default address.
     */
    void FoldMappedIPv6();
    template <size_t N>
    bool HasPrefix(const std::array<uint8_t, N>& prefix) const
    {
        return m_addr.size() >= N && std::memcmp(m_addr.data(), prefix.data(), N) == 0;
    }
};

/** The 2-byte checksum of an onion v3 name. */
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t> pubkey);
/** The onion v3 name of a 32-byte public key: 56 base32 characters and ".onion". */
std::string EncodeOnionName(std::span<const uint8_t> pubkey);

/** An address and a TCP port. */
class CService : public CNetAddr
{
protected:
    uint16_t port{0}; // host order

public:
    CService();
    CService(const CNetAddr& ip, uint16_t port);
    CService(const struct in_addr& ipv4_addr, uint16_t port);
    CService(const struct in6_addr& ipv6_addr, uint16_t port);
    explicit CService(const struct sockaddr_in& addr);
    explicit CService(const struct sockaddr_in6& addr);

    uint16_t GetPort() const { return port; }
    /** Takes an AF_INET address of exactly 16 bytes or an AF_INET6 one of exactly 28; else false and unchanged. */
    bool SetSockAddr(const struct sockaddr* paddr, socklen_t addrlen);
    /** Fills an IPv4 or IPv6 socket address; false for other networks or a short buffer. */
    bool FillSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const;
    sa_family_t GetSAFamily() const;
    /** Address bytes (GetAddrBytes) and the port, high byte first. */
    std::vector<unsigned char> GetKey() const;
    std::string ToStringWithPort() const;

    friend bool operator==(const CService& a, const CService& b) { return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port; }
    friend bool operator<(const CService& a, const CService& b);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, AsBase<CNetAddr>(*this));
        ::Serialize(s, Using<BigEndianFormatter<2>>(port));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // Read whole before assigning, so that a short stream leaves the service unchanged.
        CService read;
        ::Unserialize(s, AsBase<CNetAddr>(read));
        ::Unserialize(s, Using<BigEndianFormatter<2>>(read.port));
        *this = read;
    }

    friend CService MapFc00ToCJDNS(const CService& service);
};

/**
 * Hash for maps keyed by CService: SipHash-2-4 of the network, the port and the raw address bytes
 * under two keys drawn at random per hasher, so that peers cannot aim addresses at one bucket.
 */
class CServiceHash
{
public:
    CServiceHash();
    CServiceHash(uint64_t k0, uint64_t k1) : m_k0{k0}, m_k1{k1} {}

    size_t operator()(const CService& service) const noexcept
    {
        CSipHasher hasher{m_k0, m_k1};
        hasher.Write(static_cast<uint64_t>(service.m_net));
        hasher.Write(static_cast<uint64_t>(service.GetPort()));
        hasher.WriteBytes(std::span<const unsigned char>{service.m_addr.data(), service.m_addr.size()});
        return static_cast<size_t>(hasher.Finalize());
    }

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

/** A range of addresses: a masked network address and its netmask. */
class CSubNet
{
protected:
    /** Network, already masked. */
    CNetAddr network;
    /** For IPv4 only the first 4 bytes are used; the rest stay 0. */
    uint8_t netmask[16];
    bool valid;

public:
    /** The invalid subnet. */
    CSubNet();
    /** By prefix length; valid for IPv4 up to 32 and IPv6 up to 128. */
    CSubNet(const CNetAddr& addr, uint8_t mask);
    /** By mask address: contiguous leading ones, same network as the address, IPv4 or IPv6 only. */
    CSubNet(const CNetAddr& addr, const CNetAddr& mask);
    /** The single-address subnet; internal addresses give an invalid subnet. */
    explicit CSubNet(const CNetAddr& addr);

    bool Match(const CNetAddr& addr) const;
    std::string ToString() const;
    bool IsValid() const { return valid; }

    friend bool operator==(const CSubNet& a, const CSubNet& b);
    friend bool operator<(const CSubNet& a, const CSubNet& b);
};

#endif // TARNWICK_NETADDRESS_H
