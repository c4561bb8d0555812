#include <netgroup.h>

#include <hash.h>
#include <logging.h>
#include <serialize.h>
#include <util/asmap.h>

#include <algorithm>
#include <array>
#include <set>

uint256 NetGroupManager::GetAsmapVersion() const
{
    if (m_asmap.empty()) return {};
    HashWriter hasher;
    WriteCompactSize(hasher, m_asmap.size());
    for (const bool bit : m_asmap) {
        const uint8_t b = bit ? 1 : 0;
        hasher << b;
    }
    return hasher.GetHash();
}

std::vector<unsigned char> NetGroupManager::GetGroup(const CNetAddr& address) const
{
    std::vector<unsigned char> vchRet;
    // Addresses announced by one AS share a group whatever their network.
    if (const uint32_t asn = GetMappedAS(address); asn != 0) {
        vchRet.push_back(NET_IPV6);
        for (int i = 0; i < 4; ++i) vchRet.push_back(static_cast<unsigned char>((asn >> (8 * i)) & 0xFF));
        return vchRet;
    }

    vchRet.push_back(static_cast<unsigned char>(address.GetGroupNetwork()));
    int nStartByte{0};
    int nBits{0};

    if (address.IsLocal()) {
        // all local addresses belong to the same group
    } else if (address.IsInternal()) {
        // the internal prefix is the same for all; group by the rest of the name hash
        nStartByte = 6;
        nBits = 80;
    } else if (!address.IsPubliclyRoutable()) {
        // all unroutable addresses belong to the same group
    } else if (address.HasLinkedIPv4()) {
        // IPv4 and the IPv6 forms that embed one are grouped by the IPv4 /16
        const uint32_t ipv4 = address.GetLinkedIPv4();
        vchRet.push_back(static_cast<unsigned char>((ipv4 >> 24) & 0xFF));
        vchRet.push_back(static_cast<unsigned char>((ipv4 >> 16) & 0xFF));
        return vchRet;
    } else if (address.IsOnion() || address.IsI2P()) {
        nBits = 4;
    } else if (address.IsCJDNS()) {
        // The first byte is the fixed fc prefix, so 4 bits beyond it.
        nBits = 12;
    } else if (address.IsTunnelBroker()) {
        // one tunnel broker hands out /48s, so give each of them more room
        nBits = 36;
    } else {
        nBits = 32;
    }

    const std::vector<unsigned char> addr_bytes = address.GetAddrBytes();
    for (; nBits >= 8; nBits -= 8, ++nStartByte) {
        vchRet.push_back(addr_bytes[static_cast<size_t>(nStartByte)]);
    }
    if (nBits > 0) {
        vchRet.push_back(addr_bytes[static_cast<size_t>(nStartByte)] | ((1 << (8 - nBits)) - 1));
    }
    return vchRet;
}

uint32_t NetGroupManager::GetMappedAS(const CNetAddr& address) const
{
    const Network net_class = address.GetGroupNetwork();
    if (m_asmap.empty() || (net_class != NET_IPV4 && net_class != NET_IPV6)) return 0;
    std::array<uint8_t, 16> ip{};
    if (address.HasLinkedIPv4()) {
        // The IPv4-mapped IPv6 prefix ::ffff:0:0/96, then the IPv4 address.
        ip[10] = 0xFF;
        ip[11] = 0xFF;
        const uint32_t ipv4 = address.GetLinkedIPv4();
        for (int i = 0; i < 4; ++i) ip[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
    } else {
        // Only IPv6 remains; GetAddrBytes is its 16 bytes.
        const std::vector<unsigned char> addr_bytes = address.GetAddrBytes();
        std::copy_n(addr_bytes.begin(), std::min<size_t>(addr_bytes.size(), ip.size()), ip.begin());
    }
    return InterpretPacked(m_asmap_packed, m_asmap.size(), ip, 128);
}

void NetGroupManager::ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const
{
    std::set<uint32_t> clearnet_asns;
    int unmapped_count{0};
    for (const auto& addr : clearnet_addrs) {
        const uint32_t asn = GetMappedAS(addr);
        if (asn == 0) {
            ++unmapped_count;
            continue;
        }
        clearnet_asns.insert(asn);
    }
    LogInfo("ASMap Health Check: %i clearnet peers are mapped to %i ASNs with %i peers being unmapped\n",
            clearnet_addrs.size(), clearnet_asns.size(), unmapped_count);
}
