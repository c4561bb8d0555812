// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_ADDRMAN_IMPL_H
#define TARNWICK_ADDRMAN_IMPL_H

#include <addrman.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>
#include <util/time.h>

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

/** Buckets of the tried table. */
static constexpr int32_t ADDRMAN_TRIED_BUCKET_COUNT{256};
/** Buckets of the new table. */
static constexpr int32_t ADDRMAN_NEW_BUCKET_COUNT{1024};
/** Slots per bucket, both tables. */
static constexpr int32_t ADDRMAN_BUCKET_SIZE{64};
/** Tried buckets the addresses of one network group can reach. */
static constexpr uint32_t ADDRMAN_TRIED_BUCKETS_PER_GROUP{8};
/** New buckets the addresses reported by one source group can reach. */
static constexpr uint32_t ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP{64};
/** New-table slots that may hold one entry. */
static constexpr int32_t ADDRMAN_NEW_BUCKETS_PER_ADDRESS{8};
/** Entries that may wait on a tried-table collision test. */
static constexpr size_t ADDRMAN_SET_TRIED_COLLISION_SIZE{10};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();

    size_t Size(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(!cs);
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
        EXCLUSIVE_LOCKS_REQUIRED(!cs);
    bool Good(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    void ResolveCollisions() EXCLUSIVE_LOCKS_REQUIRED(!cs);
    std::pair<CAddress, NodeSeconds> SelectTriedCollision() EXCLUSIVE_LOCKS_REQUIRED(!cs);
    std::pair<CAddress, NodeSeconds> Select(bool new_only, const std::unordered_set<Network>& networks)
        EXCLUSIVE_LOCKS_REQUIRED(!cs);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network, bool filtered)
        EXCLUSIVE_LOCKS_REQUIRED(!cs);
    size_t CountAddressesWithServices(ServiceFlags services, size_t limit) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    std::vector<std::pair<AddrInfo, AddressLocation>> GetEntries(bool from_tried) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    void Connected(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    void SetServices(const CService& addr, ServiceFlags nServices) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    std::optional<AddressLocation> FindAddressEntry(const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(!cs);

    template <typename Stream>
    void Serialize(Stream& s_) const EXCLUSIVE_LOCKS_REQUIRED(!cs);
    template <typename Stream>
    void Unserialize(Stream& s_) EXCLUSIVE_LOCKS_REQUIRED(!cs);

    friend class AddrManTestAccess;

private:
    /** Peers-file formats; a reader applies every rule whose number is not above the file's. */
    enum Format : uint8_t {
        V0_BASE = 0,       //!< bucket count stored as is, legacy addresses
        V1_BUCKET_XOR = 1, //!< bucket count XORed with 2^30
        V2_ASMAP = 2,      //!< asmap version after the bucket records
        V3_ADDRV2 = 3,     //!< addrv2 addresses
        V4_CURRENT = 4,    //!< the format written; incompatible with readers of formats up to 3
    };
    /** The format written. */
    static constexpr Format FILE_FORMAT{V4_CURRENT};
    /** Added to the lowest format a reader must know, so that the compatibility byte is never 0..31. */
    static constexpr uint8_t INCOMPATIBILITY_BASE{32};

    /** Guards every member below. */
    mutable Mutex cs;

    /** Source of every random choice; used only under the lock. */
    mutable FastRandomContext randomContext GUARDED_BY(cs);

    /** Mixed into every bucket and position hash. */
    uint256 nBucketSalt GUARDED_BY(cs);

    nid_type nNextId GUARDED_BY(cs){0};

    std::unordered_map<nid_type, AddrInfo> mapInfo GUARDED_BY(cs);
    std::unordered_map<CService, nid_type, CServiceHash> mapAddrId GUARDED_BY(cs);

    /** Every id once, in an order random sampling keeps shuffling. */
    mutable std::vector<nid_type> vRandom GUARDED_BY(cs);

    int nTried GUARDED_BY(cs){0};
    nid_type vvTried[ADDRMAN_TRIED_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(cs);

    int nNew GUARDED_BY(cs){0};
    nid_type vvNew[ADDRMAN_NEW_BUCKET_COUNT][ADDRMAN_BUCKET_SIZE] GUARDED_BY(cs);

    /** Time of the last Good_ call; above the initial nLastCountAttempt so first failures count. */
    NodeSeconds nLastGood GUARDED_BY(cs){1s};

    /** Ids waiting on a tried collision test; ordered, since random picks index into it. */
    std::set<nid_type> setTriedCollisions GUARDED_BY(cs);

    const int32_t nCheckRatio;

    const NetGroupManager& netGroupManager;

    struct NetworkCounts {
        uint64_t nInNew{0};
        uint64_t nInTried{0};
    };
    std::unordered_map<Network, NetworkCounts> mapNetworkCounts GUARDED_BY(cs);

    AddrInfo* FindEntry(const CService& addr, nid_type* pnId = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs);
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    nid_type EntryAt(bool tried, int bucket, int position) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    void SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Delete(nid_type nId) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void ClearNew(int nUBucket, int nUBucketPos) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void MakeTried(AddrInfo& info, nid_type nId) EXCLUSIVE_LOCKS_REQUIRED(cs);

    /** AS text for the debug lines: " mapped to AS%i", or "" when unmapped. */
    std::string MappedASText(const CNetAddr& addr) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool Good_(const CService& addr, bool test_before_evict, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(cs);
    bool Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::pair<CAddress, NodeSeconds> Select_(bool new_only, const std::unordered_set<Network>& networks) const
        EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                   bool filtered) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    size_t CountAddressesWithServices_(ServiceFlags services, size_t limit) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::vector<std::pair<AddrInfo, AddressLocation>> GetEntries_(bool from_tried) const EXCLUSIVE_LOCKS_REQUIRED(cs);
    void Connected_(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void SetServices_(const CService& addr, ServiceFlags nServices) EXCLUSIVE_LOCKS_REQUIRED(cs);
    void ResolveCollisions_() EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::pair<CAddress, NodeSeconds> SelectTriedCollision_() EXCLUSIVE_LOCKS_REQUIRED(cs);
    std::optional<AddressLocation> FindAddressEntry_(const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(cs);
    size_t Size_(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(cs);

    /** Runs CheckAddrman as often as the check ratio asks; an inconsistency ends the process. */
    void Check() const EXCLUSIVE_LOCKS_REQUIRED(cs);
    /** Recounts everything; 0 when consistent, else the code of the first broken invariant. */
    int CheckAddrman() const EXCLUSIVE_LOCKS_REQUIRED(cs);
};

#endif // TARNWICK_ADDRMAN_IMPL_H
