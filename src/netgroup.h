#ifndef TARNWICK_NETGROUP_H
#define TARNWICK_NETGROUP_H

#include <netaddress.h>
#include <uint256.h>
#include <util/asmap.h>

#include <cstdint>
#include <vector>

/**
 * Computes network groups of addresses: an address prefix by default, or the announcing
 * autonomous system when an asmap is in use. Immutable after construction, so it may be shared
 * between threads without a lock.
 */
class NetGroupManager
{
public:
    /** Takes a checked asmap (DecodeAsmap); empty for no map. */
    explicit NetGroupManager(std::vector<bool> asmap) : m_asmap{std::move(asmap)}, m_asmap_packed{PackAsmap(m_asmap)} {}

    /** Hash of the asmap, written into peers.dat so that a changed map rebuckets; zero without a map. */
    uint256 GetAsmapVersion() const;

    /** The address's group: class byte followed by the AS number or leading address bits. */
    std::vector<unsigned char> GetGroup(const CNetAddr& address) const;

    /** The AS number that announces the address; 0 when unknown or no map is in use. */
    uint32_t GetMappedAS(const CNetAddr& address) const;

    /** Logs how many of the given addresses the map assigns to how many AS numbers. */
    void ASMapHealthCheck(const std::vector<CNetAddr>& clearnet_addrs) const;

    bool UsingASMap() const { return !m_asmap.empty(); }

private:
    /** The asmap as bits, each file byte least significant bit first. */
    const std::vector<bool> m_asmap;
    /** The same bits packed into bytes, which lookups read faster. */
    const std::vector<uint8_t> m_asmap_packed;
};

#endif // TARNWICK_NETGROUP_H
