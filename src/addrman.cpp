// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <addrman_impl.h>

#include <clientversion.h>
#include <hash.h>
#include <logging.h>
#include <logging/timer.h>
#include <netaddress.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/check.h>
#include <util/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

/** A try this recent keeps an entry from being judged worthless. */
constexpr auto ADDRMAN_TEST_WINDOW{60s};
/** How far in the future a last-seen time may lie. */
constexpr auto ADDRMAN_FUTURE_SKEW{10min};
/** Entries not seen for this long are worthless. */
constexpr auto ADDRMAN_HORIZON{30 * 24h};
/** Failures without any success that make an entry worthless. */
constexpr int32_t ADDRMAN_RETRIES{3};
/** Failures within ADDRMAN_MIN_FAIL of the last success that make an entry worthless. */
constexpr int32_t ADDRMAN_MAX_FAILURES{10};
// The seven days run from the last success: ten failures count against an entry only once that
// success is older than this.
constexpr auto ADDRMAN_MIN_FAIL{7 * 24h};
/** A try within this window lowers the selection chance. */
constexpr auto ADDRMAN_RECENT_TRY{10min};
/** How often Connected refreshes the last-seen time. */
constexpr auto ADDRMAN_CONNECTED_REFRESH{20min};
/** Occupants that succeeded this recently keep their tried slot. */
constexpr auto ADDRMAN_REPLACEMENT{4h};
/** A newcomer whose last success is older than this replaces an untested occupant anyway. */
constexpr auto ADDRMAN_TEST_TIMEOUT{40min};

/** The manager's clock: the node time in whole seconds. */
NodeSeconds AddrManNow()
{
    return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
}

/** A fixed non-zero salt, so that deterministic managers place addresses the same way every run. */
constexpr uint256 ADDRMAN_DETERMINISTIC_SALT{"0000000000000000000000000000000000000000000000000000000000000001"};

} // namespace

// The address picks one of ADDRMAN_TRIED_BUCKETS_PER_GROUP values through hash1, and hash2 sees
// only that value, the key and the network group. All addresses of one group together therefore
// reach at most that many tried buckets, however many there are.
int AddrInfo::TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const
{
    const uint64_t hash1 = (HashWriter{} << key << GetKey()).GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << key << netgroupman.GetGroup(*this) << (hash1 % ADDRMAN_TRIED_BUCKETS_PER_GROUP)).GetCheapHash();
    return static_cast<int>(hash2 % ADDRMAN_TRIED_BUCKET_COUNT);
}

// Here the limit is on the source. hash1 mixes both groups and is cut to
// ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP values, and hash2 takes that value with the source group.
// Sources of one group can thus reach at most that many new buckets. The same address told by
// another group may map to another bucket, which is how an entry gains several references.
int AddrInfo::NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const
{
    const std::vector<unsigned char> source_group = netgroupman.GetGroup(src);
    const uint64_t hash1 = (HashWriter{} << key << netgroupman.GetGroup(*this) << source_group).GetCheapHash();
    const uint64_t hash2 =
        (HashWriter{} << key << source_group << (hash1 % ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP)).GetCheapHash();
    return static_cast<int>(hash2 % ADDRMAN_NEW_BUCKET_COUNT);
}

// The slot follows from the key, the table, the bucket and the address, so it is never stored: the
// file names only the bucket, and loading recomputes the position. The table letter and the bucket
// number are hashed too, so one address has unrelated positions in different buckets.
int AddrInfo::BucketPosition(const uint256& key, bool fNew, int bucket) const
{
    const uint64_t hash1 =
        (HashWriter{} << key << (fNew ? uint8_t{'N'} : uint8_t{'K'}) << int32_t{bucket} << GetKey()).GetCheapHash();
    return static_cast<int>(hash1 % ADDRMAN_BUCKET_SIZE);
}

// The order matters. An entry tried within the last minute is kept whatever else holds, since the
// outcome of that try may still be open.
bool AddrInfo::IsWorthless(NodeSeconds now) const
{
    if (now - nLastTry <= ADDRMAN_TEST_WINDOW) return false;
    if (nTime > now + ADDRMAN_FUTURE_SKEW) return true;
    if (now - nTime > ADDRMAN_HORIZON) return true;
    // A last success of zero stands for none at all. Such an entry is given up at the third
    // counted failure.
    if (nLastSuccess == NodeSeconds{0s} && nAttemptCount >= ADDRMAN_RETRIES) return true;
    // With an earlier success more is forgiven: ten failures do no harm while the success is at
    // most seven days old.
    if (now - nLastSuccess > ADDRMAN_MIN_FAIL && nAttemptCount >= ADDRMAN_MAX_FAILURES) return true;
    return false;
}

// Gives 1.0 without failures, about 0.29 after three (0.66 cubed) and about 0.036 from eight on,
// where the power is capped. A try less than ten minutes ago divides the result by a hundred, so
// an entry never drops to zero and can still be drawn.
double AddrInfo::SelectionChance(NodeSeconds now) const
{
    double chance = std::pow(0.66, std::min(nAttemptCount, 8));
    if (now - nLastTry < ADDRMAN_RECENT_TRY) chance *= 0.01;
    return chance;
}

// The salt drives every bucket and position, so it must be set before any entry is placed.
// Unserialize later replaces it with the stored one while the tables are still empty.
AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : randomContext{deterministic}, nCheckRatio{consistency_check_ratio}, netGroupManager{netgroupman}
{
    if (deterministic) {
        nBucketSalt = ADDRMAN_DETERMINISTIC_SALT;
    } else {
        randomContext.FillBytes(std::span<unsigned char>{nBucketSalt.begin(), nBucketSalt.end()});
    }
    // Empty slots hold -1 because 0 is a valid id, the first one Unserialize gives out.
    for (auto& bucket : vvNew) std::fill(std::begin(bucket), std::end(bucket), -1);
    for (auto& bucket : vvTried) std::fill(std::begin(bucket), std::end(bucket), -1);
}

// No lock: nothing else can reach the manager while it is built or destroyed, and a manager that
// lives until the process exits is destroyed after the thread's lock records are gone.
AddrManImpl::~AddrManImpl()
{
    nBucketSalt.SetNull();
}

// Looks up in two steps, from address to id and from id to entry. pnId is written only when the
// address is known, so after a null result the caller has to obtain an id elsewhere, as AddSingle
// does from CreateEntry.
AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* pnId)
{
    AssertLockHeld(cs);
    const auto it = mapAddrId.find(addr);
    if (it == mapAddrId.end()) return nullptr;
    if (pnId) *pnId = it->second;
    const auto it2 = mapInfo.find(it->second);
    if (it2 != mapInfo.end()) return &it2->second;
    return nullptr;
}

// The entry is counted as new but sits in no bucket and has no reference yet. The caller must
// place it or Delete it before releasing the lock, because CheckAddrman reports a new entry
// without references as -4.
AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId)
{
    AssertLockHeld(cs);
    const nid_type nId = nNextId++;
    AddrInfo& info = mapInfo[nId] = AddrInfo{addr, addrSource};
    mapAddrId[addr] = nId;
    // Taken before push_back, so it is the index that the id is about to occupy.
    info.nRandomIndex = static_cast<int>(vRandom.size());
    vRandom.push_back(nId);
    nNew++;
    mapNetworkCounts[addr.GetNetwork()].nInNew++;
    if (pnId) *pnId = nId;
    return &info;
}

// Returns -1 both for an empty slot and for a bucket or position out of range. The tables share
// their bucket size but not their number of buckets.
nid_type AddrManImpl::EntryAt(bool tried, int bucket, int position) const
{
    AssertLockHeld(cs);
    if (position < 0 || position >= ADDRMAN_BUCKET_SIZE || bucket < 0) return -1;
    if (tried) return bucket < ADDRMAN_TRIED_BUCKET_COUNT ? vvTried[bucket][position] : -1;
    return bucket < ADDRMAN_NEW_BUCKET_COUNT ? vvNew[bucket][position] : -1;
}

// Swaps two ids and the nRandomIndex of both entries together, so that vRandom[info.nRandomIndex]
// stays the entry's own id. It is const because GetAddr_ shuffles with it: the order of vRandom
// carries no meaning for callers.
void AddrManImpl::SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2) const
{
    AssertLockHeld(cs);
    if (nRndPos1 == nRndPos2) return;
    Assert(nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size());

    const nid_type nId1 = vRandom[nRndPos1];
    const nid_type nId2 = vRandom[nRndPos2];
    const auto it1 = mapInfo.find(nId1);
    const auto it2 = mapInfo.find(nId2);
    Assert(it1 != mapInfo.end());
    Assert(it2 != mapInfo.end());
    it1->second.nRandomIndex = static_cast<int>(nRndPos2);
    it2->second.nRandomIndex = static_cast<int>(nRndPos1);
    vRandom[nRndPos1] = nId2;
    vRandom[nRndPos2] = nId1;
}

// Removes an entry from every index. It must be a new entry that no bucket refers to any more, or
// a slot would be left naming an id that is gone.
void AddrManImpl::Delete(nid_type nId)
{
    AssertLockHeld(cs);
    const auto it = mapInfo.find(nId);
    Assert(it != mapInfo.end());
    AddrInfo& info = it->second;
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);

    // Moving the id to the end first makes the removal a plain pop_back, with no other index to
    // renumber except that of the entry swapped in.
    SwapRandom(static_cast<unsigned int>(info.nRandomIndex), static_cast<unsigned int>(vRandom.size() - 1));
    mapNetworkCounts[info.GetNetwork()].nInNew--;
    vRandom.pop_back();
    // info lives inside mapInfo, so everything that reads it, this erase included, comes before
    // the mapInfo erase.
    mapAddrId.erase(info);
    mapInfo.erase(it);
    nNew--;
}

// Empties one new slot. An entry that also sits in other new slots just loses one reference, and
// one that loses its last is deleted, so a caller must not keep using a pointer to the occupant.
void AddrManImpl::ClearNew(int nUBucket, int nUBucketPos)
{
    AssertLockHeld(cs);
    const nid_type nIdDelete = vvNew[nUBucket][nUBucketPos];
    if (nIdDelete == -1) return;
    const auto it = mapInfo.find(nIdDelete);
    Assert(it != mapInfo.end());
    AddrInfo& info_delete = it->second;
    Assert(info_delete.nRefCount > 0);
    info_delete.nRefCount--;
    vvNew[nUBucket][nUBucketPos] = -1;
    // Logged before the Delete below, which may destroy info_delete.
    LogDebug(VLog::ADDRMAN, "Removed %s from new[%i][%i]\n", info_delete.ToStringWithPort(), nUBucket, nUBucketPos);
    if (info_delete.nRefCount == 0) Delete(nIdDelete);
}

// Moves a new entry into its tried slot. The entry must not be in tried already and must hold at
// least one new slot. The order of the steps keeps the counters right and protects the entry from
// the eviction further down.
void AddrManImpl::MakeTried(AddrInfo& info, nid_type nId)
{
    AssertLockHeld(cs);

    // Out of every new slot that holds it, starting with its primary bucket.
    const int start_bucket = info.NewBucket(nBucketSalt, netGroupManager);
    // The entry does not record which buckets hold it, so each one is probed at the single
    // position it could have there. The loop ends as soon as the last reference is found.
    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; ++n) {
        const int bucket = (start_bucket + n) % ADDRMAN_NEW_BUCKET_COUNT;
        const int pos = info.BucketPosition(nBucketSalt, true, bucket);
        if (vvNew[bucket][pos] == nId) {
            vvNew[bucket][pos] = -1;
            info.nRefCount--;
            if (info.nRefCount == 0) break;
        }
    }
    nNew--;
    mapNetworkCounts[info.GetNetwork()].nInNew--;
    Assert(info.nRefCount == 0);

    const int nKBucket = info.TriedBucket(nBucketSalt, netGroupManager);
    const int nKBucketPos = info.BucketPosition(nBucketSalt, false, nKBucket);

    // The occupant goes back to its primary new slot, with one reference.
    if (vvTried[nKBucket][nKBucketPos] != -1) {
        const nid_type nIdEvict = vvTried[nKBucket][nKBucketPos];
        const auto it = mapInfo.find(nIdEvict);
        Assert(it != mapInfo.end());
        AddrInfo& info_old = it->second;

        info_old.fInTried = false;
        vvTried[nKBucket][nKBucketPos] = -1;
        nTried--;
        mapNetworkCounts[info_old.GetNetwork()].nInTried--;

        const int nUBucket = info_old.NewBucket(nBucketSalt, netGroupManager);
        const int nUBucketPos = info_old.BucketPosition(nBucketSalt, true, nUBucket);
        // This may delete whatever occupies the slot. It cannot hit the entry being promoted,
        // because that one has already left all its new slots.
        ClearNew(nUBucket, nUBucketPos);
        Assert(vvNew[nUBucket][nUBucketPos] == -1);

        // A tried entry has no new references, so the count starts again at one for the slot
        // filled here.
        info_old.nRefCount = 1;
        vvNew[nUBucket][nUBucketPos] = nIdEvict;
        nNew++;
        mapNetworkCounts[info_old.GetNetwork()].nInNew++;
        LogDebug(VLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 info_old.ToStringWithPort(), nKBucket, nKBucketPos, nUBucket, nUBucketPos);
    }
    Assert(vvTried[nKBucket][nKBucketPos] == -1);

    // Filled in the same call that may have emptied it, so a tried slot once taken does not stay
    // empty while the manager runs.
    vvTried[nKBucket][nKBucketPos] = nId;
    nTried++;
    mapNetworkCounts[info.GetNetwork()].nInTried++;
    info.fInTried = true;
}

std::string AddrManImpl::MappedASText(const CNetAddr& addr) const
{
    const uint32_t mapped_as = netGroupManager.GetMappedAS(addr);
    return mapped_as != 0 ? strprintf(" mapped to AS%i", mapped_as) : std::string{};
}

// Handles one announced address. It returns true when the address gained a new slot, which for a
// known address means a further reference and not a new entry.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    AssertLockHeld(cs);

    if (!addr.IsPubliclyRoutable()) return false;

    nid_type nId;
    AddrInfo* pinfo = FindEntry(addr, &nId);

    // A peer announcing itself is as fresh as it gets.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = 0s;

    const auto current_time = NodeClock::now();
    const NodeSeconds now = std::chrono::time_point_cast<std::chrono::seconds>(current_time);

    if (pinfo) {
        // Refresh the last-seen time, at most hourly for addresses seen within a day.
        const bool currently_online = current_time - addr.nTime < 24h;
        const auto update_interval{currently_online ? 1h : 24h};
        // With a penalty of 2h and an address seen within a day, the stored time must be more than
        // 3h older than the announced one. Stored 10:00 and announced 12:59 changes nothing, while
        // announced 13:01 sets it to 11:01.
        if (pinfo->nTime < addr.nTime - update_interval - time_penalty) {
            pinfo->nTime = std::max(NodeSeconds{0s}, addr.nTime - time_penalty);
        }

        // Announced services are only ever added here, so a later announcement cannot take a flag
        // away. SetServices_ replaces them outright.
        pinfo->nServices = ServiceFlags(pinfo->nServices | addr.nServices);

        // Compared with the time just refreshed above: with no penalty, a refreshed entry is now
        // equal and stops here without a further reference.
        if (addr.nTime <= pinfo->nTime) return false;
        if (pinfo->fInTried) return false;
        if (pinfo->nRefCount == ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return false;

        // Each further reference is half as likely as the one before.
        if (pinfo->nRefCount > 0) {
            // One reference gives a factor of 2 and a chance of 1/2, three give 8 and 1/8. An
            // address repeated by many sources thus spreads ever more slowly.
            const int nFactor{1 << pinfo->nRefCount};
            if (randomContext.randrange(nFactor) != 0) return false;
        }
    } else {
        pinfo = CreateEntry(addr, source, &nId);
        // The penalty applies to a first sighting as well, but cannot push the time below zero.
        pinfo->nTime = std::max(NodeSeconds{0s}, pinfo->nTime - time_penalty);
    }

    // Uses the source of this announcement rather than the one recorded in the entry, so a new
    // source can lead to a further bucket.
    const int nUBucket = pinfo->NewBucket(nBucketSalt, source, netGroupManager);
    const int nUBucketPos = pinfo->BucketPosition(nBucketSalt, true, nUBucket);
    bool fInsert = vvNew[nUBucket][nUBucketPos] == -1;
    // If the slot already holds this very id, nothing is done, as a second count for one slot
    // would break the reference count.
    if (vvNew[nUBucket][nUBucketPos] != nId) {
        if (!fInsert) {
            const AddrInfo& info_existing = mapInfo.at(vvNew[nUBucket][nUBucketPos]);
            // An occupant gives way when it is worthless, or when it has other slots and the
            // newcomer has none. In the second case no address is lost.
            if (info_existing.IsWorthless(now) || (info_existing.nRefCount > 1 && pinfo->nRefCount == 0)) {
                fInsert = true;
            }
        }
        if (fInsert) {
            ClearNew(nUBucket, nUBucketPos);
            pinfo->nRefCount++;
            vvNew[nUBucket][nUBucketPos] = nId;
            LogDebug(VLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.ToStringWithPort(), MappedASText(addr),
                     nUBucket, nUBucketPos);
        } else if (pinfo->nRefCount == 0) {
            // The newcomer was created above but lost to the occupant. Without this it would
            // remain as an entry with no slot.
            Delete(nId);
        }
    } else {
        fInsert = false;
    }
    return fInsert;
}

// Records a successful connection and tries to move the entry to tried. It returns true only if
// the move happened. ResolveCollisions_ passes false for test_before_evict once it has decided
// that the occupant must go.
bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    AssertLockHeld(cs);

    // Set even when the address is unknown, because Attempt_ compares with the latest success of
    // any address.
    nLastGood = time;

    nid_type nId;
    AddrInfo* pinfo = FindEntry(addr, &nId);
    if (!pinfo) return false;
    AddrInfo& info = *pinfo;

    info.nLastSuccess = time;
    info.nLastTry = time;
    info.nAttemptCount = 0;
    // The last-seen time stays: it would tell everyone whom we are connected to.

    if (info.fInTried) return false;
    if (info.nRefCount <= 0) return false;

    const int tried_bucket = info.TriedBucket(nBucketSalt, netGroupManager);
    const int tried_bucket_pos = info.BucketPosition(nBucketSalt, false, tried_bucket);

    // Test the occupant before evicting it: it may still be good.
    if (test_before_evict && vvTried[tried_bucket][tried_bucket_pos] != -1) {
        // The entry stays in new until the collision is resolved. A set keeps repeated successes
        // from filling the list, and when the list is full the newcomer is simply not queued.
        if (setTriedCollisions.size() < ADDRMAN_SET_TRIED_COLLISION_SIZE) setTriedCollisions.insert(nId);
        const auto colliding = mapInfo.find(vvTried[tried_bucket][tried_bucket_pos]);
        LogDebug(VLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 colliding != mapInfo.end() ? colliding->second.ToStringWithPort() : std::string{},
                 addr.ToStringWithPort(), setTriedCollisions.size());
        return false;
    }

    // Evicts an occupant only when test_before_evict is false, since the other case has returned
    // above.
    MakeTried(info, nId);
    LogDebug(VLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.ToStringWithPort(), MappedASText(addr),
             tried_bucket, tried_bucket_pos);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    AssertLockHeld(cs);
    int added{0};
    for (const CAddress& addr : vAddr) {
        // Counts gained slots, so an already known address that won another reference is included.
        added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    }
    if (added > 0) {
        LogDebug(VLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, vAddr.size(),
                 source.ToStringAddr(), nTried, nNew);
    }
    return added > 0;
}

// Notes a connection attempt before its outcome is known. Good_ sets the failure count back to
// zero if it succeeds.
void AddrManImpl::Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    AssertLockHeld(cs);
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    AddrInfo& info = *pinfo;
    info.nLastTry = time;
    // At most one failure is counted between two successes of any peer, so that a node that is
    // itself offline does not wear out its entries. With nLastGood at 1000, a try at 1100 counts
    // and one at 1200 does not, as 1100 is not below 1000. After a success at 1300 the next one
    // counts again.
    if (fCountFailure && info.nLastCountAttempt < nLastGood) {
        info.nLastCountAttempt = time;
        info.nAttemptCount++;
    }
}

// Picks a table, then a random bucket and the first fitting entry from a random position on, and
// accepts it with a probability that rises each round. An empty pair means that no entry fits.
std::pair<CAddress, NodeSeconds> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks) const
{
    AssertLockHeld(cs);

    if (vRandom.empty()) return {};

    size_t new_count = static_cast<size_t>(nNew);
    size_t tried_count = static_cast<size_t>(nTried);
    if (!networks.empty()) {
        // Counts only the requested networks, so the choice of table below never picks one without
        // a fitting entry. The endless loop further down relies on this to finish.
        new_count = 0;
        tried_count = 0;
        for (const Network network : networks) {
            const auto it = mapNetworkCounts.find(network);
            // A network without a record has never had an entry and adds nothing.
            if (it == mapNetworkCounts.end()) continue;
            new_count += it->second.nInNew;
            tried_count += it->second.nInTried;
        }
    }

    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // An even choice between the tables whatever their sizes, so a few tried entries are not
        // drowned by many new ones.
        search_tried = randomContext.randbool();
    }

    const int bucket_count = search_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT;
    double chance_factor = 1.0;
    while (true) {
        const int bucket = randomContext.randrange(bucket_count);
        const int initial_position = randomContext.randrange(ADDRMAN_BUCKET_SIZE);
        nid_type node_id = -1;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            // Wraps around, so starting at any position still visits the whole bucket once.
            const int position = (initial_position + i) % ADDRMAN_BUCKET_SIZE;
            const nid_type id = EntryAt(search_tried, bucket, position);
            if (id == -1) continue;
            if (!networks.empty()) {
                const auto it = mapInfo.find(id);
                Assert(it != mapInfo.end());
                if (!networks.contains(it->second.GetNetwork())) continue;
            }
            node_id = id;
            break;
        }
        // Nothing fitting in this bucket: draw another one, without raising chance_factor.
        if (node_id == -1) continue;

        const auto it = mapInfo.find(node_id);
        Assert(it != mapInfo.end());
        const AddrInfo& info = it->second;

        // Entries with few failures and no recent try pass sooner; the growing factor ends the
        // loop even when every candidate was tried recently.
        const uint64_t draw = randomContext.randbits<30>();
        // The draw lies in [0, 2^30), so a chance of 1.0 always passes. An entry tried just now
        // with no failures starts at 0.01.
        if (draw < info.SelectionChance(AddrManNow()) * chance_factor * (1 << 30)) {
            LogDebug(VLog::ADDRMAN, "Selected %s from %s\n", info.ToStringWithPort(), search_tried ? "tried" : "new");
            return {info, info.nLastTry};
        }
        // Each refusal raises the odds by a fifth: 0.01 passes 1.0 after 26 refusals, and the
        // lowest chance, about 0.00036, after 44.
        chance_factor *= 1.2;
    }
}

// Returns a random sample by running only as much of a shuffle as it needs. Entries dropped by the
// network or quality filter do not use up the quota, so the scan goes on past them until the quota
// is met or the entries run out.
std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                            bool filtered) const
{
    AssertLockHeld(cs);

    size_t nNodes = vRandom.size();
    // Zero means no limit for either bound, and the smaller one wins: 5000 entries at 23 percent
    // give 1150, which a maximum of 1000 cuts to 1000. The percentage is of all entries, before
    // any filter.
    if (max_pct != 0) nNodes = nNodes * std::min<size_t>(max_pct, 100) / 100;
    if (max_addresses != 0) nNodes = std::min(nNodes, max_addresses);

    const NodeSeconds now = AddrManNow();
    std::vector<CAddress> addresses;
    addresses.reserve(nNodes);
    for (size_t n = 0; n < vRandom.size(); ++n) {
        if (addresses.size() >= nNodes) break;

        // Draws from the positions not yet visited, n to the end, and swaps the pick into place n.
        // No entry can therefore come up twice.
        const size_t nRndPos = randomContext.randrange(vRandom.size() - n) + n;
        SwapRandom(static_cast<unsigned int>(n), static_cast<unsigned int>(nRndPos));
        const auto it = mapInfo.find(vRandom[n]);
        Assert(it != mapInfo.end());
        const AddrInfo& ai = it->second;

        if (network && ai.GetGroupNetwork() != *network) continue;
        if (filtered && ai.IsWorthless(now)) continue;
        // Copies just the CAddress part, without the source and the attempt history.
        addresses.push_back(ai);
    }
    LogDebug(VLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

size_t AddrManImpl::CountAddressesWithServices_(ServiceFlags services, size_t limit) const
{
    AssertLockHeld(cs);
    // Needed because the limit is tested only after the first match has been counted, so zero
    // would otherwise return one.
    if (limit == 0) return 0;
    const NodeSeconds now = AddrManNow();
    size_t count{0};
    for (const auto& [id, info] : mapInfo) {
        // Every requested flag must be present, and a request for no flags matches every entry.
        if ((info.nServices & services) != services) continue;
        if (info.IsWorthless(now)) continue;
        if (++count >= limit) break;
    }
    return count;
}

// Lists slots, not entries: a new entry with three references appears three times, each with its
// own bucket and position and a multiplicity of 3.
std::vector<std::pair<AddrInfo, AddressLocation>> AddrManImpl::GetEntries_(bool from_tried) const
{
    AssertLockHeld(cs);
    const int bucket_count = from_tried ? ADDRMAN_TRIED_BUCKET_COUNT : ADDRMAN_NEW_BUCKET_COUNT;
    // Sized once: growing the list of a full table step by step copies every entry again each time.
    size_t occupied = 0;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            if (EntryAt(from_tried, bucket, position) != -1) ++occupied;
        }
    }
    std::vector<std::pair<AddrInfo, AddressLocation>> infos;
    infos.reserve(occupied);
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < ADDRMAN_BUCKET_SIZE; ++position) {
            const nid_type id = EntryAt(from_tried, bucket, position);
            if (id == -1) continue;
            const AddrInfo& info = mapInfo.at(id);
            const AddressLocation location{
                .fTried = from_tried,
                .nMultiplicity = from_tried ? 1 : info.nRefCount,
                .nBucket = bucket,
                .nPosition = position,
            };
            infos.emplace_back(info, location);
        }
    }
    return infos;
}

void AddrManImpl::Connected_(const CService& addr, NodeSeconds time)
{
    AssertLockHeld(cs);
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    // Refreshing at most every 20 minutes keeps the stored time coarse. An older time than the
    // stored one changes nothing.
    if (time - pinfo->nTime > ADDRMAN_CONNECTED_REFRESH) pinfo->nTime = time;
}

void AddrManImpl::SetServices_(const CService& addr, ServiceFlags nServices)
{
    AssertLockHeld(cs);
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    pinfo->nServices = nServices;
}

// Settles the collisions queued by Good_, judging each tried occupant by what happened to it
// since. A collision that cannot be decided yet stays for the next call.
void AddrManImpl::ResolveCollisions_()
{
    AssertLockHeld(cs);

    for (auto it = setTriedCollisions.begin(); it != setTriedCollisions.end();) {
        const nid_type id_new = *it;
        bool erase_collision = false;

        const auto it_new = mapInfo.find(id_new);
        // The newcomer may have been deleted from new while it waited. Ids are handed out upwards
        // and not reused, so a missing id cannot stand for another address.
        if (it_new == mapInfo.end()) {
            erase_collision = true;
        } else {
            AddrInfo& info_new = it_new->second;
            // Recomputed because the set holds ids only.
            const int tried_bucket = info_new.TriedBucket(nBucketSalt, netGroupManager);
            const int tried_bucket_pos = info_new.BucketPosition(nBucketSalt, false, tried_bucket);
            const NodeSeconds now = AddrManNow();
            if (!info_new.IsValid()) {
                erase_collision = true;
            } else if (vvTried[tried_bucket][tried_bucket_pos] != -1) {
                const AddrInfo& info_old = mapInfo.at(vvTried[tried_bucket][tried_bucket_pos]);
                // An occupant reached 3h ago stays, and the newcomer remains in new. If its last
                // success is 10h old, a try 30s ago means waiting, and one 5min ago means
                // replacement. If it was not tried within 4h either, it goes once the newcomer's
                // own success is over 40min old.
                if (now - info_old.nLastSuccess < ADDRMAN_REPLACEMENT) {
                    // The occupant was reached recently: it stays.
                    erase_collision = true;
                } else if (now - info_old.nLastTry < ADDRMAN_REPLACEMENT) {
                    // Tried recently without success; give the test a minute before replacing.
                    if (now - info_old.nLastTry > 60s) {
                        LogDebug(VLog::ADDRMAN, "Replacing %s with %s in tried table\n", info_old.ToStringWithPort(),
                                 info_new.ToStringWithPort());
                        // Passing false skips the occupant test, which would queue the same
                        // collision again. Good_ does not touch the set on that path, so the
                        // iterator stays valid.
                        Good_(info_new, false, now);
                        erase_collision = true;
                    }
                } else if (now - info_new.nLastSuccess > ADDRMAN_TEST_TIMEOUT) {
                    // The occupant could not be tested in time.
                    LogDebug(VLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                             info_old.ToStringWithPort(), info_new.ToStringWithPort());
                    Good_(info_new, false, now);
                    erase_collision = true;
                }
            } else {
                // The slot emptied meanwhile.
                Good_(info_new, false, now);
                erase_collision = true;
            }
        }

        if (erase_collision) {
            // erase returns the next element, and the old iterator must not be advanced after it.
            it = setTriedCollisions.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the tried occupant of a randomly chosen collision, not the newcomer. The caller can try
// to connect to it, and the recorded outcome is what ResolveCollisions_ decides on.
std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision_()
{
    AssertLockHeld(cs);

    if (setTriedCollisions.empty()) return {};

    auto it = setTriedCollisions.begin();
    std::advance(it, randomContext.randrange(setTriedCollisions.size()));
    const nid_type id_new = *it;

    const auto it_new = mapInfo.find(id_new);
    if (it_new == mapInfo.end()) {
        // Drops a collision whose newcomer is gone. The caller gets an empty pair even if others
        // are queued.
        setTriedCollisions.erase(it);
        return {};
    }
    const AddrInfo& newInfo = it_new->second;

    const int tried_bucket = newInfo.TriedBucket(nBucketSalt, netGroupManager);
    const int tried_bucket_pos = newInfo.BucketPosition(nBucketSalt, false, tried_bucket);
    // The slot was occupied when the collision was queued, and MakeTried refills any tried slot it
    // empties, so there is an id to look up.
    const AddrInfo& info_old = mapInfo.at(vvTried[tried_bucket][tried_bucket_pos]);
    return {info_old, info_old.nLastTry};
}

std::optional<AddressLocation> AddrManImpl::FindAddressEntry_(const CAddress& addr)
{
    AssertLockHeld(cs);
    AddrInfo* addr_info = FindEntry(addr);
    if (!addr_info) return std::nullopt;

    if (addr_info->fInTried) {
        const int bucket = addr_info->TriedBucket(nBucketSalt, netGroupManager);
        return AddressLocation{
            .fTried = true,
            .nMultiplicity = 1,
            .nBucket = bucket,
            .nPosition = addr_info->BucketPosition(nBucketSalt, false, bucket),
        };
    }
    // Computed from the entry, not searched for: this is the primary bucket, while nMultiplicity
    // tells how many new slots refer to the entry.
    const int bucket = addr_info->NewBucket(nBucketSalt, netGroupManager);
    return AddressLocation{
        .fTried = false,
        .nMultiplicity = addr_info->nRefCount,
        .nBucket = bucket,
        .nPosition = addr_info->BucketPosition(nBucketSalt, true, bucket),
    };
}

// Both filters are optional and combine. vRandom holds each entry once, so its size is the number
// of addresses and not of occupied slots.
size_t AddrManImpl::Size_(std::optional<Network> net, std::optional<bool> in_new) const
{
    AssertLockHeld(cs);
    if (!net.has_value()) {
        if (in_new.has_value()) return static_cast<size_t>(*in_new ? nNew : nTried);
        return vRandom.size();
    }
    const auto it = mapNetworkCounts.find(*net);
    if (it == mapNetworkCounts.end()) return 0;
    const NetworkCounts& counts = it->second;
    if (in_new.has_value()) return static_cast<size_t>(*in_new ? counts.nInNew : counts.nInTried);
    return static_cast<size_t>(counts.nInNew + counts.nInTried);
}

// A ratio of 0 returns before drawing, so disabled checks leave the random sequence alone. A ratio
// of 1 checks on every call, and 100 on about one call in a hundred.
void AddrManImpl::Check() const
{
    AssertLockHeld(cs);
    if (nCheckRatio == 0) return;
    if (randomContext.randrange(nCheckRatio) != 0) return;

    const int err = CheckAddrman();
    if (err != 0) {
        LogPrintLevelNoRateLimit(VLog::ALL, VLog::Level::Error, "ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i\n", err);
        // Stops the process at once, so that a damaged manager is not saved over the peers file.
        std::abort();
    }
}

// Recounts everything from mapInfo and the tables and compares it with the stored indexes and
// counters. It returns 0 or a negative code that names the first broken rule. Unserialize also
// uses it to reject bad files.
int AddrManImpl::CheckAddrman() const
{
    AssertLockHeld(cs);

    const VLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", strprintf("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), VLog::ADDRMAN,
        /*msg_on_completion=*/false};

    std::unordered_set<nid_type> setTried;
    std::unordered_map<nid_type, int> mapNew;
    std::unordered_map<Network, NetworkCounts> local_counts;

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    for (const auto& [n, info] : mapInfo) {
        if (info.fInTried) {
            // A tried entry must have succeeded at some time, and below, must hold no new
            // references.
            if (info.nLastSuccess == NodeSeconds{0s}) return -1;
            if (info.nRefCount) return -2;
            setTried.insert(n);
            local_counts[info.GetNetwork()].nInTried++;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > ADDRMAN_NEW_BUCKETS_PER_ADDRESS) return -3;
            if (!info.nRefCount) return -4;
            mapNew[n] = info.nRefCount;
            local_counts[info.GetNetwork()].nInNew++;
        }
        // The address must lead back to this very id, which also exposes two entries with the same
        // address.
        const auto it = mapAddrId.find(info);
        if (it == mapAddrId.end() || it->second != n) return -5;
        if (info.nRandomIndex < 0 || static_cast<size_t>(info.nRandomIndex) >= vRandom.size() ||
            vRandom[info.nRandomIndex] != n) {
            return -14;
        }
        if (info.nLastTry < NodeSeconds{0s}) return -6;
        if (info.nLastSuccess < NodeSeconds{0s}) return -8;
    }

    if (setTried.size() != static_cast<size_t>(nTried)) return -9;
    if (mapNew.size() != static_cast<size_t>(nNew)) return -10;

    for (int n = 0; n < ADDRMAN_TRIED_BUCKET_COUNT; ++n) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const nid_type id = vvTried[n][i];
            if (id == -1) continue;
            if (!setTried.contains(id)) return -11;
            const auto it = mapInfo.find(id);
            if (it == mapInfo.end() || it->second.TriedBucket(nBucketSalt, netGroupManager) != n) return -17;
            if (it->second.BucketPosition(nBucketSalt, false, n) != i) return -18;
            // Erased on first sight, so an id found in a second tried slot gives -11, and one
            // found in none is left over and gives -13.
            setTried.erase(id);
        }
    }

    for (int n = 0; n < ADDRMAN_NEW_BUCKET_COUNT; ++n) {
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            const nid_type id = vvNew[n][i];
            if (id == -1) continue;
            const auto it_count = mapNew.find(id);
            if (it_count == mapNew.end()) return -12;
            const auto it = mapInfo.find(id);
            if (it == mapInfo.end() || it->second.BucketPosition(nBucketSalt, true, n) != i) return -19;
            // Counts the references down. One slot too many finds the id already erased and gives
            // -12, and one too few leaves it behind and gives -15.
            if (--it_count->second == 0) mapNew.erase(it_count);
        }
    }

    if (!setTried.empty()) return -13;
    if (!mapNew.empty()) return -15;
    if (nBucketSalt.IsNull()) return -16;

    // Networks whose counts all went to zero keep their records, so compare record by record.
    if (mapNetworkCounts.size() < local_counts.size()) return -20;
    for (const auto& [net, counts] : mapNetworkCounts) {
        // operator[] adds a zero record for a network without entries, which then matches stored
        // counts that fell to zero.
        const NetworkCounts& recount = local_counts[net];
        if (counts.nInNew != recount.nInNew || counts.nInTried != recount.nInTried) return -21;
    }
    return 0;
}

// The public methods share one shape: take the lock, check, run the method with the trailing
// underscore, check again. The inner methods only assert the lock, so they can call one another,
// as ResolveCollisions_ does with Good_. A failure in the second check points at the operation
// just run, provided the first check ran too.
size_t AddrManImpl::Size(std::optional<Network> net, std::optional<bool> in_new) const
{
    LOCK(cs);
    Check();
    const size_t ret = Size_(net, in_new);
    Check();
    return ret;
}

bool AddrManImpl::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    LOCK(cs);
    Check();
    const bool ret = Add_(vAddr, source, time_penalty);
    Check();
    return ret;
}

bool AddrManImpl::Good(const CService& addr, NodeSeconds time)
{
    LOCK(cs);
    Check();
    // Outside callers always get the occupant test. Eviction without it is reserved for
    // ResolveCollisions_.
    const bool ret = Good_(addr, /*test_before_evict=*/true, time);
    Check();
    return ret;
}

void AddrManImpl::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    LOCK(cs);
    Check();
    Attempt_(addr, fCountFailure, time);
    Check();
}

void AddrManImpl::ResolveCollisions()
{
    LOCK(cs);
    Check();
    ResolveCollisions_();
    Check();
}

std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision()
{
    LOCK(cs);
    Check();
    // The result is a copy made under the lock, so it stays valid whatever happens to the entry
    // afterwards.
    auto ret = SelectTriedCollision_();
    Check();
    return ret;
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks)
{
    LOCK(cs);
    Check();
    auto addrRet = Select_(new_only, networks);
    Check();
    return addrRet;
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered)
{
    LOCK(cs);
    Check();
    auto addresses = GetAddr_(max_addresses, max_pct, network, filtered);
    Check();
    return addresses;
}

size_t AddrManImpl::CountAddressesWithServices(ServiceFlags services, size_t limit)
{
    LOCK(cs);
    Check();
    const size_t ret = CountAddressesWithServices_(services, limit);
    Check();
    return ret;
}

std::vector<std::pair<AddrInfo, AddressLocation>> AddrManImpl::GetEntries(bool from_tried)
{
    LOCK(cs);
    Check();
    auto addrInfos = GetEntries_(from_tried);
    Check();
    return addrInfos;
}

void AddrManImpl::Connected(const CService& addr, NodeSeconds time)
{
    LOCK(cs);
    Check();
    Connected_(addr, time);
    Check();
}

void AddrManImpl::SetServices(const CService& addr, ServiceFlags nServices)
{
    LOCK(cs);
    Check();
    SetServices_(addr, nServices);
    Check();
}

std::optional<AddressLocation> AddrManImpl::FindAddressEntry(const CAddress& addr)
{
    LOCK(cs);
    Check();
    auto entry = FindAddressEntry_(addr);
    Check();
    return entry;
}

// AddrMan only forwards to AddrManImpl, which holds the state and the lock, so the data structures
// can change without touching the users of AddrMan.
AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

// Defined here, where addrman_impl.h makes AddrManImpl a complete type, as destroying the
// unique_ptr requires.
AddrMan::~AddrMan() = default;

size_t AddrMan::Size(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Size(net, in_new); }

bool AddrMan::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return m_impl->Add(vAddr, source, time_penalty);
}

bool AddrMan::Good(const CService& addr, NodeSeconds time) { return m_impl->Good(addr, time); }

void AddrMan::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    m_impl->Attempt(addr, fCountFailure, time);
}

void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }

std::pair<CAddress, NodeSeconds> AddrMan::SelectTriedCollision() { return m_impl->SelectTriedCollision(); }

// Can be const although the inner Select is not, because a const unique_ptr still gives access to
// a non-const object.
std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    return m_impl->Select(new_only, networks);
}

std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}

size_t AddrMan::CountAddressesWithServices(ServiceFlags services, size_t limit) const
{
    return m_impl->CountAddressesWithServices(services, limit);
}

std::vector<std::pair<AddrInfo, AddressLocation>> AddrMan::GetEntries(bool from_tried) const
{
    return m_impl->GetEntries(from_tried);
}

void AddrMan::Connected(const CService& addr, NodeSeconds time) { m_impl->Connected(addr, time); }

void AddrMan::SetServices(const CService& addr, ServiceFlags nServices) { m_impl->SetServices(addr, nServices); }

std::optional<AddressLocation> AddrMan::FindAddressEntry(const CAddress& addr)
{
    return m_impl->FindAddressEntry(addr);
}

namespace {

/** XORed into the stored bucket count from format 1 on. */
constexpr int32_t ADDRMAN_BUCKET_COUNT_XOR{1 << 30};

/** Writes one entry: the address in the addrv2 disk form, its source, last success and attempts. */
template <typename Stream>
void SerializeAddrInfo(Stream& s, const AddrInfo& info)
{
    // The order and integer widths must match UnserializeAddrInfo. The last try is not written, so
    // after a restart no entry counts as recently tried on account of the earlier run.
    s << CAddress::V2_DISK(AsBase<CAddress>(info));
    s << CNetAddr::V2(info.addrSource);
    s << int64_t{info.nLastSuccess.time_since_epoch().count()};
    s << int32_t{info.nAttemptCount};
}

/** Reads one entry; addrv2 forms are accepted only when the payload's format allows them. */
template <typename Stream>
AddrInfo UnserializeAddrInfo(Stream& s, bool addrv2)
{
    CAddress addr;
    s >> (addrv2 ? CAddress::V2_DISK : CAddress::V1_DISK)(addr);
    CNetAddr source;
    s >> (addrv2 ? CNetAddr::V2 : CNetAddr::V1)(source);
    int64_t last_success;
    int32_t attempts;
    s >> last_success >> attempts;
    AddrInfo info{addr, source};
    // Set after construction, because the constructor takes just the address and its source.
    // References, table and random index are left to Unserialize.
    info.nLastSuccess = NodeSeconds{std::chrono::seconds{last_success}};
    info.nAttemptCount = attempts;
    return info;
}

} // namespace

// Writes format bytes, salt, counts, new entries, tried entries, new bucket contents and asmap
// version, in exactly the order Unserialize reads them. Tried buckets are not written, since each
// tried entry has a single slot that loading recomputes.
template <typename Stream>
void AddrManImpl::Serialize(Stream& s_) const
{
    // Held for the whole write, so that the counts written first still agree with the entries that
    // follow.
    LOCK(cs);

    s_ << static_cast<uint8_t>(FILE_FORMAT);
    // The second byte names the lowest format a reader must know. An older reader can thus tell a
    // file it cannot parse from a damaged one.
    s_ << static_cast<uint8_t>(INCOMPATIBILITY_BASE + FILE_FORMAT);
    s_ << nBucketSalt;
    s_ << int32_t{nNew};
    s_ << int32_t{nTried};
    // XOR undoes itself, so Unserialize applies the same constant to get the count back.
    s_ << int32_t{ADDRMAN_NEW_BUCKET_COUNT ^ ADDRMAN_BUCKET_COUNT_XOR};

    // New entries are numbered in the order written; the bucket records refer to these numbers.
    std::unordered_map<nid_type, int32_t> new_index;
    new_index.reserve(static_cast<size_t>(nNew));
    int32_t written_new = 0;
    for (const auto& [id, info] : mapInfo) {
        // No references means the entry is in tried, and the next loop writes it. Both passes are
        // needed because the reader expects all new entries first.
        if (info.nRefCount == 0) continue;
        Assert(written_new < nNew);
        new_index.emplace(id, written_new++);
        SerializeAddrInfo(s_, info);
    }
    int32_t written_tried = 0;
    for (const auto& [id, info] : mapInfo) {
        if (!info.fInTried) continue;
        Assert(written_tried < nTried);
        ++written_tried;
        SerializeAddrInfo(s_, info);
    }
    for (int bucket = 0; bucket < ADDRMAN_NEW_BUCKET_COUNT; ++bucket) {
        int32_t occupied = 0;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            if (vvNew[bucket][i] != -1) ++occupied;
        }
        s_ << occupied;
        for (int i = 0; i < ADDRMAN_BUCKET_SIZE; ++i) {
            if (vvNew[bucket][i] == -1) continue;
            // Writes the number given above, not the id: ids have gaps after deletions, while a
            // reader numbers the entries from 0.
            s_ << new_index.at(vvNew[bucket][i]);
        }
    }
    s_ << netGroupManager.GetAsmapVersion();
}

// Fills an empty manager from a stream and throws on bad input. After a throw the manager is
// partly filled and must be thrown away, as LoadAddrman does.
template <typename Stream>
void AddrManImpl::Unserialize(Stream& s_)
{
    LOCK(cs);
    Assert(vRandom.empty());

    uint8_t format;
    s_ >> format;
    const bool addrv2 = format >= V3_ADDRV2;

    uint8_t compat;
    s_ >> compat;
    if (compat < INCOMPATIBILITY_BASE) {
        throw StreamError(strprintf("Corrupted addrman database: The compat value (%u) is lower than the expected "
                                    "minimum value %u.",
                                    int{compat}, int{INCOMPATIBILITY_BASE}));
    }
    // Cannot wrap below zero after the check above. A byte of INCOMPATIBILITY_BASE + 3 gives 3,
    // which is read if FILE_FORMAT is at least 3.
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    if (lowest_compatible > FILE_FORMAT) {
        // A type of its own, so that LoadAddrman can back the file up and start afresh rather than
        // stop with an error.
        throw InvalidAddrManVersionError(
            strprintf("Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the "
                      "maximum supported by this version of %s is %u.",
                      int{format}, int{lowest_compatible}, CLIENT_NAME, int{FILE_FORMAT}));
    }

    int32_t bucket_count;
    s_ >> nBucketSalt;
    s_ >> nNew;
    s_ >> nTried;
    s_ >> bucket_count;
    if (format >= V1_BUCKET_XOR) bucket_count ^= ADDRMAN_BUCKET_COUNT_XOR;

    // A table cannot hold more entries than it has slots, so a larger count is refused before
    // anything is read or allocated for it.
    if (nNew > ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nNew < 0) {
        throw StreamError(strprintf("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]", nNew,
                                    ADDRMAN_NEW_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }
    if (nTried > ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE || nTried < 0) {
        throw StreamError(strprintf("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]", nTried,
                                    ADDRMAN_TRIED_BUCKET_COUNT * ADDRMAN_BUCKET_SIZE));
    }

    // New entries take the ids 0 .. nNew - 1, which the bucket records name.
    for (int32_t n = 0; n < nNew; ++n) {
        AddrInfo& info = mapInfo[n] = UnserializeAddrInfo(s_, addrv2);
        mapAddrId[info] = n;
        info.nRandomIndex = static_cast<int>(vRandom.size());
        vRandom.push_back(n);
        mapNetworkCounts[info.GetNetwork()].nInNew++;
    }
    // Tried entries continue from here, which keeps every id below nNew a new entry, as the bucket
    // records assume.
    nNextId = nNew;

    // Tried slots are recomputed from the salt and the current groups; a collision loses the later entry.
    int32_t lost_tried = 0;
    for (int32_t n = 0; n < nTried; ++n) {
        AddrInfo info = UnserializeAddrInfo(s_, addrv2);
        const int bucket = info.TriedBucket(nBucketSalt, netGroupManager);
        const int position = info.BucketPosition(nBucketSalt, false, bucket);
        // The stored order decides who keeps a contested slot. A lost entry uses up no id and
        // enters none of the indexes.
        if (info.IsValid() && vvTried[bucket][position] == -1) {
            info.nRandomIndex = static_cast<int>(vRandom.size());
            info.fInTried = true;
            vRandom.push_back(nNextId);
            // Stores a copy, so the random index and the tried flag have to be set on info
            // beforehand.
            mapInfo[nNextId] = info;
            mapAddrId[info] = nNextId;
            vvTried[bucket][position] = nNextId;
            nNextId++;
            mapNetworkCounts[info.GetNetwork()].nInTried++;
        } else {
            lost_tried++;
        }
    }
    // The count from the file has to shrink by the losses, or CheckAddrman would find the totals
    // unequal and return -7.
    nTried -= lost_tried;

    // Kept (bucket, index) pairs grow with the bytes actually read, never with a count from the file.
    std::vector<std::pair<int, int32_t>> placements;
    for (int32_t bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t count;
        s_ >> count;
        for (int32_t n = 0; n < count; ++n) {
            int32_t index;
            s_ >> index;
            // Indexes out of range are skipped without an error, and those kept are sure to be
            // found by the mapInfo.at below.
            if (index >= 0 && index < nNew) placements.emplace_back(bucket, index);
        }
    }

    uint256 asmap_version;
    if (format >= V2_ASMAP) s_ >> asmap_version;
    // Stored buckets mean something only if the number of buckets and the mapping of addresses to
    // groups are unchanged. Formats without an asmap version are treated as having the null one.
    const bool restore_bucketing =
        bucket_count == ADDRMAN_NEW_BUCKET_COUNT && asmap_version == netGroupManager.GetAsmapVersion();
    if (!restore_bucketing) {
        LogDebug(VLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (const auto& [stored_bucket, index] : placements) {
        AddrInfo& info = mapInfo.at(index);
        // Invalid addresses get no slot and are dropped further down. The reference limit holds
        // here as it does in AddSingle.
        if (!info.IsValid() || info.nRefCount >= ADDRMAN_NEW_BUCKETS_PER_ADDRESS) continue;
        int bucket = stored_bucket;
        int position = restore_bucketing ? info.BucketPosition(nBucketSalt, true, bucket) : -1;
        // A stored bucket indexes vvNew only when restoring, where the equal bucket counts
        // guarantee that it is in range. Otherwise, or when its slot is taken, the primary bucket
        // is used.
        if (!restore_bucketing || vvNew[bucket][position] != -1) {
            bucket = info.NewBucket(nBucketSalt, netGroupManager);
            position = info.BucketPosition(nBucketSalt, true, bucket);
            // Also met when this entry already sits there: on re-bucketing, several records of one
            // entry lead to the same slot and give it a single reference.
            if (vvNew[bucket][position] != -1) continue;
        }
        vvNew[bucket][position] = index;
        info.nRefCount++;
    }

    // New entries that found no slot are dropped.
    std::vector<nid_type> unplaced;
    // Collected first because Delete erases from mapInfo, which would invalidate the iterator of
    // this loop.
    for (const auto& [id, info] : mapInfo) {
        if (!info.fInTried && info.nRefCount == 0) unplaced.push_back(id);
    }
    for (const nid_type id : unplaced) Delete(id);
    const size_t lost_new = unplaced.size();

    if (lost_new + static_cast<size_t>(lost_tried) > 0) {
        LogDebug(VLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 lost_new, lost_tried);
    }

    // Runs whatever the check ratio is, since the counts, salt and entries come from outside. Here
    // a failure rejects the file instead of ending the process.
    const int check_code = CheckAddrman();
    if (check_code != 0) {
        throw StreamError(strprintf("Corrupt data. Consistency check failed with code %s", check_code));
    }
}

// Only forwards. The template bodies live in this source file, so every stream type in use needs
// an explicit instantiation at the end, and a new one without it fails to link.
template <typename Stream>
void AddrMan::Serialize(Stream& s_) const
{
    m_impl->Serialize<Stream>(s_);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s_)
{
    m_impl->Unserialize<Stream>(s_);
}

// The streams the peers file and the tests use.
template void AddrMan::Serialize(AutoFile&) const;
// The form SerializeFileDB uses, where the bytes are hashed on their way to the file.
template void AddrMan::Serialize(HashedSourceWriter<AutoFile>&) const;
template void AddrMan::Serialize(DataStream&) const;
template void AddrMan::Serialize(HashedSourceWriter<DataStream>&) const;
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
// The form ReadHashedFile uses: buffered reads with the checksum taken along the way.
template void AddrMan::Unserialize(HashVerifier<BufferedReader<AutoFile>>&);
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);
