// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_ADDRMAN_H
#define TARNWICK_ADDRMAN_H

#include <netaddress.h>
#include <protocol.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrManImpl;
class NetGroupManager;

/** A peers file written for a newer reader than this one: set aside and replaced, not an error. */
class InvalidAddrManVersionError : public StreamError
{
public:
    using StreamError::StreamError;
};

/** Entry ids: handed out in increasing order and never reused. */
using nid_type = int64_t;

/** Where an address sits in the address manager's tables. */
struct AddressLocation {
    bool fTried{false};
    /** 1 for tried entries; the number of new-table slots that hold the entry otherwise. */
    int nMultiplicity{0};
    int nBucket{0};
    int nPosition{0};

    friend bool operator==(const AddressLocation&, const AddressLocation&) = default;
};

/** One address-manager entry: the address with its source, history and table state. */
class AddrInfo : public CAddress
{
public:
    /** Last connection attempt. */
    NodeSeconds nLastTry{0s};
    /** Last attempt that was counted as a failure. */
    NodeSeconds nLastCountAttempt{0s};
    /** The peer that first told us about this address (no port). */
    CNetAddr addrSource;
    /** Last successful connection. */
    NodeSeconds nLastSuccess{0s};
    /** Attempts counted since the last success. */
    int nAttemptCount{0};
    /** New-table slots that hold this entry; 0 while in tried. */
    int nRefCount{0};
    bool fInTried{false};
    /** Position of this entry's id in the random-order vector. */
    mutable int nRandomIndex{-1};

    AddrInfo(const CAddress& addr, const CNetAddr& addr_source) : CAddress{addr}, addrSource{addr_source} {}
    AddrInfo() : CAddress{}, addrSource{} {}

    /** The tried bucket: fixed per address and salt; one network group reaches at most 8. */
    int TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const;
    /** The new bucket for a reporting source; one source group reaches at most 64. */
    int NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const;
    /** The new bucket for the entry's own source: its primary bucket. */
    int NewBucket(const uint256& key, const NetGroupManager& netgroupman) const
    {
        return NewBucket(key, addrSource, netgroupman);
    }
    /** The slot inside a bucket of the new or the tried table. */
    int BucketPosition(const uint256& key, bool fNew, int bucket) const;

    /** Whether the entry is too old, too far in the future or failed too often to hand out. */
    bool IsWorthless(NodeSeconds now) const;
    /** The relative chance of being picked: lower after failures and right after a try. */
    double SelectionChance(NodeSeconds now) const;
};

/**
 * The node's memory of peer addresses: a new table of addresses heard of and a tried table of
 * addresses connected to, both bucketed by salted hashes of the address, its network group and
 * the reporting source's group, so that no group can fill either table.
 *
 * Every operation takes the manager's one lock, runs the consistency check (as often as the check
 * ratio asks), does its work, checks again and returns. Nothing outside the manager is called
 * while the lock is held except the read-only group manager, the clock, hashing and logging.
 */
class AddrMan
{
protected:
    const std::unique_ptr<AddrManImpl> m_impl;

public:
    /**
     * @param netgroupman   group and AS lookups; must outlive the manager
     * @param deterministic fixed salt and a zero-key random source, for tests
     * @param consistency_check_ratio full checks run on average once per this many checks; 0 never
     */
    explicit AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();

    /** Writes the peers-file payload (salt, entries, new-bucket records, asmap version). Never runs
     *  the consistency check; fails only through the stream. */
    template <typename Stream>
    void Serialize(Stream& s_) const;

    /**
     * Reads a peers-file payload into this manager, which must be freshly built and empty. Throws
     * std::ios_base::failure for corrupt or truncated data and InvalidAddrManVersionError for a
     * payload that needs a newer reader; the manager must be discarded after a throw.
     */
    template <typename Stream>
    void Unserialize(Stream& s_);

    /** Entries in total, of one table (in_new), of one network, or of one network and table. */
    size_t Size(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Adds addresses reported by `source`, aged by `time_penalty`. True when any got a slot. */
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty = 0s);

    /** Records a successful connection and moves the address to tried. True when it moved. */
    bool Good(const CService& addr, NodeSeconds time);

    /** Records a connection attempt; a failure counts at most once between two successes. */
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time);

    /** Settles queued tried-table collisions whose occupant was tested or could not be. */
    void ResolveCollisions();

    /** An occupant of a tried slot some queued address wants, to test with a feeler; the empty
     *  result (an invalid address and time 0) when none is queued. */
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();

    /**
     * An address to connect to, biased toward entries with few failures and no recent try.
     * @param new_only  only from the new table
     * @param networks  only these networks; empty for any
     * @return the address and its last try, or the empty result
     */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false, const std::unordered_set<Network>& networks = {}) const;

    /**
     * A random sample of addresses.
     * @param max_addresses at most this many; 0 for no limit
     * @param max_pct       at most this percentage of all entries; 0 for no limit
     * @param network       only this network (linked IPv4 counting as IPv4); none for any
     * @param filtered      leave out worthless entries
     */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;

    /** Entries offering every bit of `services` and not worthless, counted up to `limit`. */
    size_t CountAddressesWithServices(ServiceFlags services, size_t limit) const;

    /** Every entry of one table with its slot, by bucket and position. */
    std::vector<std::pair<AddrInfo, AddressLocation>> GetEntries(bool from_tried) const;

    /** Refreshes the last-seen time of a peer we were connected to, at most every 20 minutes. */
    void Connected(const CService& addr, NodeSeconds time);

    /** Replaces the service flags of a known address. */
    void SetServices(const CService& addr, ServiceFlags nServices);

    /** Where a known address is: its tried slot, or its primary new bucket and position there. */
    std::optional<AddressLocation> FindAddressEntry(const CAddress& addr);

    friend class AddrManTestAccess;
};

#endif // TARNWICK_ADDRMAN_H
