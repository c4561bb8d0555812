// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_ADDRMAN_H
#define TARNWICK_TEST_UTIL_ADDRMAN_H

#include <addrman.h>
#include <addrman_impl.h>
#include <sync.h>

#include <optional>
#include <set>

/** Reaches into an address manager's state: to read what the interface does not show and to
 *  break one invariant at a time for the consistency check. */
class AddrManTestAccess
{
public:
    explicit AddrManTestAccess(AddrMan& addrman) : m_impl{*addrman.m_impl} {}

    int CheckAddrman() const
    {
        LOCK(m_impl.cs);
        return m_impl.CheckAddrman();
    }

    /** Runs the facade's check step alone, as every operation does before and after its work. */
    void Check() const
    {
        LOCK(m_impl.cs);
        m_impl.Check();
    }

    std::optional<AddrInfo> Info(const CService& addr) const
    {
        LOCK(m_impl.cs);
        const AddrInfo* info = m_impl.FindEntry(addr);
        return info ? std::optional{*info} : std::nullopt;
    }

    NodeSeconds LastGood() const
    {
        LOCK(m_impl.cs);
        return m_impl.nLastGood;
    }

    std::set<nid_type> Collisions() const
    {
        LOCK(m_impl.cs);
        return m_impl.setTriedCollisions;
    }

    int32_t CheckRatio() const { return m_impl.nCheckRatio; }

    uint256 Salt() const
    {
        LOCK(m_impl.cs);
        return m_impl.nBucketSalt;
    }

    /** Empties the slot at (bucket, position) of the new table, deleting an entry left in no slot. */
    void ClearNewSlot(int bucket, int position)
    {
        LOCK(m_impl.cs);
        m_impl.ClearNew(bucket, position);
    }

    /** Moves a known new entry straight into its tried slot, evicting any occupant. */
    void MakeTried(const CService& addr, NodeSeconds time)
    {
        LOCK(m_impl.cs);
        m_impl.Good_(addr, /*test_before_evict=*/false, time);
    }

    // Each of these breaks exactly one invariant.
    void AppendRandomId()
    {
        LOCK(m_impl.cs);
        m_impl.vRandom.push_back(m_impl.nNextId + 1000);
    }
    void SetLastSuccess(const CService& addr, NodeSeconds time)
    {
        LOCK(m_impl.cs);
        m_impl.FindEntry(addr)->nLastSuccess = time;
    }
    void SetLastTry(const CService& addr, NodeSeconds time)
    {
        LOCK(m_impl.cs);
        m_impl.FindEntry(addr)->nLastTry = time;
    }
    void SetRefCount(const CService& addr, int refs)
    {
        LOCK(m_impl.cs);
        m_impl.FindEntry(addr)->nRefCount = refs;
    }
    void ForgetAddrId(const CService& addr)
    {
        LOCK(m_impl.cs);
        m_impl.mapAddrId.erase(addr);
    }
    void SetRandomIndex(const CService& addr, int index)
    {
        LOCK(m_impl.cs);
        m_impl.FindEntry(addr)->nRandomIndex = index;
    }
    void ZeroSalt()
    {
        LOCK(m_impl.cs);
        m_impl.nBucketSalt.SetNull();
    }
    void AddNetworkCount(Network net, uint64_t in_new)
    {
        LOCK(m_impl.cs);
        m_impl.mapNetworkCounts[net].nInNew += in_new;
    }

private:
    AddrManImpl& m_impl;
};

#endif // TARNWICK_TEST_UTIL_ADDRMAN_H
