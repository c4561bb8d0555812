// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <test/util/addrman.h>
#include <test/util/logcapture.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Seconds since the epoch. The mock clock and Now() both use this one value, so an age written as
// `Now() - x` is exact to the second and the boundary cases below (60s against 61s, 20min against
// 21min) cannot drift.
constexpr int64_t ADDRMAN_TEST_NOW{1'700'000'000};

// EXPECT is used because gtest's ASSERT macros only compile in functions that return void. An
// unparsable literal therefore marks the test as failed and names the address, and the caller goes
// on with an invalid service.
CService AddrmanService(const std::string& ip, uint16_t port = 8333)
{
    const CService service = LookupNumeric(ip, port);
    EXPECT_TRUE(service.IsValid()) << ip;
    return service;
}

// The port is a dummy: converting the result to CNetAddr drops it. Sources are hosts without a
// port, which is why an address can match its own source whatever port it announces.
CNetAddr AddrmanHost(const std::string& ip) { return AddrmanService(ip, 0); }

CAddress AddrmanAddr(const std::string& ip, uint16_t port = 8333, NodeSeconds time = NodeSeconds{},
                     ServiceFlags services = NODE_NETWORK)
{
    // The zero time serves as "not given", so this helper cannot build an entry whose time is
    // zero. Tests that need an old time pass a non-zero one, such as 100s.
    if (time == NodeSeconds{}) time = NodeSeconds{std::chrono::seconds{ADDRMAN_TEST_NOW}};
    return CAddress{AddrmanService(ip, port), services, time};
}

// The name is built from 32 copies of `fill`, so different fill values give different onion
// addresses and equal ones give the same address.
CNetAddr AddrmanOnion(uint8_t fill)
{
    CNetAddr addr;
    EXPECT_TRUE(addr.SetSpecial(EncodeOnionName(std::vector<unsigned char>(32, fill))));
    return addr;
}

} // namespace

/** A manager at a fixed mock time; deterministic, checking itself around every operation. */
class AddrmanTest : public ::testing::Test
{
protected:
    // gtest constructs the fixture's members before it calls SetUp, so `addrman` already exists
    // when the mock time is set. What the test body does then runs at the fixed time.
    void SetUp() override { SetMockTime(ADDRMAN_TEST_NOW); }
    // The mock time is process-wide state, so it is reset here to keep it from leaking into other
    // tests of the same binary.
    void TearDown() override { SetMockTime(0); }

    static NodeSeconds Now() { return NodeSeconds{std::chrono::seconds{ADDRMAN_TEST_NOW}}; }

    // The order of these three members matters: `addrman` takes `netgroup` and `access` takes
    // `addrman`, and members are initialised in declaration order and destroyed in reverse.
    NetGroupManager netgroup{{}};
    // Ratio 1 makes the manager check its tables around every operation, and a failed check ends
    // the process. Tests with thousands of operations build their own manager with ratio 0 and
    // call CheckAddrman once at the end.
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    AddrManTestAccess access{addrman};

    // The result is the manager's own: true when the report took a new slot, not when the address
    // is merely known. A repeated report can update an entry and still return false.
    bool Add(const CAddress& addr, const std::string& source, std::chrono::seconds penalty = 0s)
    {
        return addrman.Add({addr}, AddrmanHost(source), penalty);
    }

    /** The new slot (bucket, position) that `addr` would take when reported by `source`. */
    std::pair<int, int> NewSlot(const CService& addr, const CNetAddr& source) const
    {
        // Computes the slot with a throwaway entry, so nothing is stored. The salt comes from the
        // fixture's manager. The result also holds for the other managers in these tests because
        // deterministic managers share their salt.
        const AddrInfo info{CAddress{addr, NODE_NONE}, source};
        const int bucket = info.NewBucket(access.Salt(), source, netgroup);
        // The position depends on the bucket as well, so the bucket has to be worked out first.
        // `true` asks for the position in the new table, `false` in TriedSlot for the one in the
        // tried table.
        return {bucket, info.BucketPosition(access.Salt(), true, bucket)};
    }

    std::pair<int, int> TriedSlot(const CService& addr) const
    {
        // TriedBucket is given no source, so an empty one will do here, while NewSlot needs the
        // real one.
        const AddrInfo info{CAddress{addr, NODE_NONE}, CNetAddr{}};
        const int bucket = info.TriedBucket(access.Salt(), netgroup);
        return {bucket, info.BucketPosition(access.Salt(), false, bucket)};
    }

    /** Addresses 50.1.x.y:8333 that share the tried slot of `target` (one network group). */
    std::vector<CService> TriedColliders(const CService& target, size_t count) const
    {
        // Searches by brute force, computing the slot of each candidate. Staying within one
        // network group makes hits frequent, because a group reaches at most 8 tried buckets.
        std::vector<CService> found;
        const auto slot = TriedSlot(target);
        for (int i = 0; i < 65536 && found.size() < count; ++i) {
            const CService candidate = AddrmanService(strprintf("50.1.%d.%d", i / 256, i % 256));
            if (candidate != target && TriedSlot(candidate) == slot) found.push_back(candidate);
        }
        // Callers index straight into the result, so a short list has to show up here, with the
        // count, as the reason for whatever fails later.
        EXPECT_EQ(found.size(), count);
        return found;
    }

    /** Addresses 60.x.y.1 that a report from `source` would put in the same new slot as `target`. */
    std::vector<CService> NewColliders(const CService& target, const CNetAddr& source, size_t count) const
    {
        // Same search as TriedColliders, but the candidates vary in their network group: i = 300
        // gives 60.1.44.1. All are placed as if reported by `source`, and a collision holds only
        // for reports from that source.
        std::vector<CService> found;
        const auto slot = NewSlot(target, source);
        for (int i = 0; i < 65536 && found.size() < count; ++i) {
            const CService candidate = AddrmanService(strprintf("60.%d.%d.1", i / 256, i % 256));
            if (candidate != target && NewSlot(candidate, source) == slot) found.push_back(candidate);
        }
        EXPECT_EQ(found.size(), count);
        return found;
    }
};

TEST_F(AddrmanTest, EmptyManager)
{
    // An empty optional means "any network" or "both tables", so the two loops cover nine
    // combinations, including a network of which nothing was ever stored.
    for (const auto net : {std::optional<Network>{}, std::optional<Network>{NET_IPV4}, std::optional<Network>{NET_ONION}}) {
        for (const auto in_new : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
            EXPECT_EQ(addrman.Size(net, in_new), 0u);
        }
    }
    EXPECT_TRUE(addrman.GetEntries(true).empty());
    EXPECT_TRUE(addrman.GetEntries(false).empty());
    // Zero for the count and for the percentage means no limit, so this asks for everything there
    // is.
    EXPECT_TRUE(addrman.GetAddr(0, 0, std::nullopt, false).empty());
    EXPECT_EQ(addrman.CountAddressesWithServices(NODE_NONE, 1000), 0u);
    // A pick that finds nothing returns a default entry, not an error. That entry is not all
    // zeros, since nTime has a non-zero default, so IsValid() is the way to tell it from a real
    // pick.
    for (const auto& [addr, last_try] : {addrman.Select(), addrman.Select(true), addrman.SelectTriedCollision()}) {
        EXPECT_FALSE(addr.IsValid());
        EXPECT_EQ(addr.GetPort(), 0);
        EXPECT_EQ(addr.nTime, NodeSeconds{100000000s});
        EXPECT_EQ(addr.nServices, NODE_NONE);
        EXPECT_EQ(last_try, NodeSeconds{0s});
    }
    EXPECT_EQ(access.CheckAddrman(), 0);
}

TEST_F(AddrmanTest, AddRefusesUnroutableAddresses)
{
    // Covers private ranges, loopback, shared address space, link-local and benchmarking networks,
    // for IPv4 and IPv6.
    for (const std::string ip : {"10.0.0.1", "127.0.0.1", "192.168.1.1", "100.64.1.1", "169.254.1.1", "fe80::1",
                                 "198.18.0.1", "::1"}) {
        EXPECT_FALSE(Add(AddrmanAddr(ip), "5.6.7.8")) << ip;
    }
    // False from Add could also mean that an entry exists but got no further slot, so the size is
    // needed to show that nothing was stored.
    EXPECT_EQ(addrman.Size(), 0u);
    // Control case: with the same source and port a routable address is accepted, so the refusals
    // above are due to the addresses.
    EXPECT_TRUE(Add(AddrmanAddr("1.2.3.4"), "5.6.7.8"));
    EXPECT_EQ(addrman.Size(), 1u);
    EXPECT_EQ(addrman.Size(NET_IPV4, true), 1u);
}

TEST_F(AddrmanTest, PenaltyAppliesExceptToSelfAnnouncement)
{
    // Reported by someone else: aged by the penalty.
    ASSERT_TRUE(Add(AddrmanAddr("1.2.3.4", 8333), "5.6.7.8", 2h));
    EXPECT_EQ(access.Info(AddrmanService("1.2.3.4"))->nTime, Now() - 2h);
    // Announced by the address itself (any port): no penalty.
    ASSERT_TRUE(Add(AddrmanAddr("9.9.9.9", 8333), "9.9.9.9", 2h));
    // The source has no port and the address has 8333, so the self-announcement is recognised by
    // host alone. With the penalty applied, the time would be two hours older.
    EXPECT_EQ(access.Info(AddrmanService("9.9.9.9"))->nTime, Now());
    EXPECT_EQ(access.Info(AddrmanService("9.9.9.9"))->addrSource, AddrmanHost("9.9.9.9"));
    // A penalty larger than the time clamps at zero.
    ASSERT_TRUE(Add(AddrmanAddr("8.8.4.4", 8333, NodeSeconds{100s}), "5.6.7.8", 1h));
    // 100s minus 3600s would be -3500s. A negative time must not be stored, so the result is zero.
    EXPECT_EQ(access.Info(AddrmanService("8.8.4.4"))->nTime, NodeSeconds{0s});
}

TEST_F(AddrmanTest, ReannouncementRefreshesLastSeenByInterval)
{
    struct Case {
        const char* name;
        std::chrono::seconds stored_age;
        std::chrono::seconds announced_age;
        std::chrono::seconds penalty;
        std::chrono::seconds expected_age;
    };
    // To refresh, the stored time must be older than the announced one by more than the interval
    // plus the penalty. With a 2h penalty and a 1h interval that is 3h: stored 3h against
    // announced 1h is a gap of 2h and changes nothing, while stored 5h is a gap of 4h and
    // refreshes. The new age is then 1h + 2h = 3h.
    const std::vector<Case> cases{
        // Seen within a day: refreshed when more than an hour older than announced.
        {"recent, stale by 2h", 3h, 1h, 0s, 1h},
        {"recent, stale by 30min", 90min, 1h, 0s, 90min},
        // Seen longer ago: refreshed only when more than a day older.
        {"old, stale by 30h", 60h, 30h, 0s, 30h},
        {"old, stale by 20h", 50h, 30h, 0s, 50h},
        // The penalty widens the window and ages the refreshed time.
        {"penalty blocks the refresh", 3h, 1h, 2h, 3h},
        {"penalty ages the refresh", 5h, 1h, 2h, 3h},
    };
    const CNetAddr first_source = AddrmanHost("5.6.7.8");
    for (const Case& c : cases) {
        // A new manager for each case, since a time refreshed in one case would become the stored
        // time of the next.
        AddrMan manager{netgroup, true, 1};
        AddrManTestAccess manager_access{manager};
        const CService service = AddrmanService("1.2.3.4");
        ASSERT_TRUE(manager.Add({CAddress{service, NODE_NETWORK, Now() - c.stored_age}}, first_source));
        // The result is ignored because it tells whether another slot was taken, which is partly a
        // random draw, and not whether the time was refreshed. The source differs from the
        // address, so the penalty is not waived as for a self-announcement.
        manager.Add({CAddress{service, NODE_NETWORK, Now() - c.announced_age}}, AddrmanHost("7.7.7.7"), c.penalty);
        EXPECT_EQ(manager_access.Info(service)->nTime, Now() - c.expected_age) << c.name;
    }
}

TEST_F(AddrmanTest, ServicesMergeEvenWithoutRefresh)
{
    const CService service = AddrmanService("1.2.3.4");
    ASSERT_TRUE(addrman.Add({CAddress{service, NODE_NETWORK, Now()}}, AddrmanHost("5.6.7.8")));
    // An older announcement refreshes nothing and places nothing, but its services count.
    EXPECT_FALSE(addrman.Add({CAddress{service, NODE_WITNESS, Now() - 1h}}, AddrmanHost("5.6.7.8")));
    // The flags of both announcements are joined with OR, although the second was an hour older
    // and returned false.
    EXPECT_EQ(access.Info(service)->nServices, NODE_NETWORK | NODE_WITNESS);
    EXPECT_EQ(access.Info(service)->nTime, Now());
    // SetServices replaces them.
    addrman.SetServices(service, NODE_BLAKE2B);
    // Equality shows that the two earlier flags are gone: SetServices overwrites where Add merges.
    EXPECT_EQ(access.Info(service)->nServices, NODE_BLAKE2B);
    // Setting services on an unknown address must not create an entry for it.
    addrman.SetServices(AddrmanService("4.4.4.4"), NODE_BLAKE2B);
    EXPECT_FALSE(access.Info(AddrmanService("4.4.4.4")).has_value());
}

TEST_F(AddrmanTest, TriedEntriesAndFullEntriesGetNoMoreReferences)
{
    const CService service = AddrmanService("1.2.3.4");
    // Stored an hour old so that the second report below is newer. Otherwise it would be refused
    // for its age, and the test would say nothing about the tried table.
    ASSERT_TRUE(Add(CAddress{service, NODE_NETWORK, Now() - 1h}, "5.6.7.8"));
    ASSERT_TRUE(addrman.Good(service, Now()));
    EXPECT_FALSE(addrman.Add({CAddress{service, NODE_NETWORK, Now()}}, AddrmanHost("7.7.7.7")));
    // The second argument of Size selects the table: true for new, false for tried. The entry has
    // moved, so it is counted in one of them only.
    EXPECT_EQ(addrman.Size(std::nullopt, true), 0u);
    EXPECT_EQ(addrman.Size(std::nullopt, false), 1u);
    EXPECT_TRUE(addrman.FindAddressEntry(CAddress{service, NODE_NONE})->fTried);

    // Reports from many source groups: references grow, each less likely, and stop at 8.
    AddrMan manager{netgroup, true, 0};
    AddrManTestAccess manager_access{manager};
    const CService other = AddrmanService("2.3.4.5");
    int max_refs = 0;
    int successes_at_one_ref = 0;
    int tries_at_one_ref = 0;
    for (int i = 0; i < 3000; ++i) {
        // Before the first Add there is no entry to read a count from, so round 0 starts at zero.
        const int refs_before = i == 0 ? 0 : manager_access.Info(other)->nRefCount;
        // Each round reports from another network group: i = 450 gives 13.50.1.1. The new bucket
        // depends on the source's group, so this is what lets one address gain several slots.
        const CNetAddr source = AddrmanHost(strprintf("%d.%d.1.1", 11 + i / 200, i % 200));
        // The announced time grows by a second each round, because a report no newer than the
        // stored time is turned down before a further reference is considered.
        const bool added = manager.Add({CAddress{other, NODE_NETWORK, Now() + std::chrono::seconds{i}}}, source);
        const int refs = manager_access.Info(other)->nRefCount;
        // One report adds at most one reference, and the return value has to agree with the count.
        // As the only address in this manager, the entry has no rivals that could take a slot from
        // it.
        EXPECT_EQ(refs, refs_before + (added ? 1 : 0));
        if (refs_before == 1) {
            ++tries_at_one_ref;
            successes_at_one_ref += added ? 1 : 0;
        }
        max_refs = std::max(max_refs, refs);
    }
    // 3000 reports are far more than needed to reach the limit, so this shows both that eight is
    // reached and that it is not passed.
    EXPECT_EQ(max_refs, 8);
    // The second reference succeeds about half the time, and once it did the count moved on.
    EXPECT_EQ(successes_at_one_ref, 1);
    EXPECT_GE(tries_at_one_ref, 1);
    // With odds of about one half, more than 12 tries would be needed only about once in 4096
    // runs. The deterministic generator makes the number the same on each run.
    EXPECT_LE(tries_at_one_ref, 12);
    EXPECT_EQ(manager.FindAddressEntry(CAddress{other, NODE_NONE})->nMultiplicity, 8);
    int slots = 0;
    // GetEntries lists occupied slots, not distinct addresses, so an address with eight references
    // appears eight times, each time with its full multiplicity.
    for (const auto& [info, location] : manager.GetEntries(false)) {
        if (static_cast<const CService&>(info) == other) {
            ++slots;
            EXPECT_EQ(location.nMultiplicity, 8);
        }
    }
    EXPECT_EQ(slots, 8);
    EXPECT_EQ(manager_access.CheckAddrman(), 0);
}

TEST_F(AddrmanTest, NewSlotReplacement)
{
    // All reports whose slots are compared come from this one source, because a new slot belongs
    // to an address and a source together.
    const CNetAddr source = AddrmanHost("5.6.7.8");
    const CService occupant = AddrmanService("70.1.2.3");
    // One collider for each of the three scenarios below.
    const std::vector<CService> colliders = NewColliders(occupant, source, 3);

    // A good occupant with one reference keeps its slot; the newcomer is deleted again.
    ASSERT_TRUE(addrman.Add({CAddress{occupant, NODE_NETWORK, Now()}}, source));
    // False together with an unchanged size shows that no entry without a slot is left behind,
    // which would break the rule that a new entry has at least one reference.
    EXPECT_FALSE(addrman.Add({CAddress{colliders[0], NODE_NETWORK, Now()}}, source));
    EXPECT_EQ(addrman.Size(), 1u);
    EXPECT_FALSE(addrman.FindAddressEntry(CAddress{colliders[0], NODE_NONE}).has_value());

    // A worthless occupant (not seen for over 30 days) gives way and, with no slot left, goes.
    AddrMan second{netgroup, true, 1};
    ASSERT_TRUE(second.Add({CAddress{occupant, NODE_NETWORK, Now() - 31 * 24h}}, source));
    EXPECT_TRUE(second.Add({CAddress{colliders[1], NODE_NETWORK, Now()}}, source));
    // The size stays at one, but the entry is a different one: the occupant lost its only
    // reference and was removed with it.
    EXPECT_EQ(second.Size(), 1u);
    EXPECT_FALSE(second.FindAddressEntry(CAddress{occupant, NODE_NONE}).has_value());
    EXPECT_TRUE(second.FindAddressEntry(CAddress{colliders[1], NODE_NONE}).has_value());

    // An occupant with two references gives one of them up to a fresh entry.
    AddrMan third{netgroup, true, 1};
    AddrManTestAccess third_access{third};
    ASSERT_TRUE(third.Add({CAddress{occupant, NODE_NETWORK, Now() - 1h}}, source));
    // A further reference needs a report from another source group and is a random draw, hence up
    // to 200 tries. The time grows each round so that the report stays newer than an entry
    // refreshed in the round before. The first octet runs from 20 to at most 219.
    for (int i = 0; i < 200 && third_access.Info(occupant)->nRefCount < 2; ++i) {
        third.Add({CAddress{occupant, NODE_NETWORK, Now() + std::chrono::seconds{i}}}, AddrmanHost(strprintf("%d.9.9.9", 20 + i)));
    }
    // The scenario depends on exactly two references, so the test stops here if the loop ran out
    // of tries.
    ASSERT_EQ(third_access.Info(occupant)->nRefCount, 2);
    // The contested slot is the one the occupant got from `source`. The occupant is not worthless,
    // but it has another slot to live on, so the newcomer wins and both stay known.
    EXPECT_TRUE(third.Add({CAddress{colliders[2], NODE_NETWORK, Now()}}, source));
    EXPECT_EQ(third_access.Info(occupant)->nRefCount, 1);
    EXPECT_EQ(third.Size(), 2u);
    EXPECT_EQ(third_access.CheckAddrman(), 0);
}

TEST_F(AddrmanTest, GoodAndAttemptCountFailuresOncePerSuccess)
{
    const CService service = AddrmanService("1.2.3.4");
    ASSERT_TRUE(Add(CAddress{service, NODE_NETWORK, Now()}, "5.6.7.8"));

    // Unknown addresses change nothing, except that Good still records the time.
    addrman.Attempt(AddrmanService("4.4.4.4"), true, Now());
    addrman.Connected(AddrmanService("4.4.4.4"), Now());
    // The time of the last success starts at 1s, not zero. Neither Attempt nor Connected has moved
    // it.
    EXPECT_EQ(access.LastGood(), NodeSeconds{1s});
    // False because there is no entry to move to tried. The time is recorded before that matters,
    // and the failure counting below builds on it.
    EXPECT_FALSE(addrman.Good(AddrmanService("4.4.4.4"), Now() - 50s));
    EXPECT_EQ(access.LastGood(), Now() - 50s);

    // Two failures with no success in between count once; an uncounted attempt only sets the try.
    addrman.Attempt(service, true, Now() - 40s);
    addrman.Attempt(service, true, Now() - 30s);
    addrman.Attempt(service, false, Now() - 20s);
    // A failure counts only if the last counted one is older than the last success. The success
    // was 50s ago, so the failure at 40s counts. The one at 30s does not, since 40s ago is later
    // than 50s ago, and the third was passed with `false`.
    EXPECT_EQ(access.Info(service)->nAttemptCount, 1);
    EXPECT_EQ(access.Info(service)->nLastCountAttempt, Now() - 40s);
    // The time of the last try follows all three attempts, counted or not.
    EXPECT_EQ(access.Info(service)->nLastTry, Now() - 20s);

    // A success anywhere (here of an unknown address) lets one more failure count.
    EXPECT_FALSE(addrman.Good(AddrmanService("4.4.4.4"), Now() - 10s));
    addrman.Attempt(service, true, Now() - 5s);
    addrman.Attempt(service, true, Now());
    // The success 10s ago is later than the counted failure 40s ago, so the failure at 5s counts.
    // The one at Now() does not, and the total goes from 1 to 2.
    EXPECT_EQ(access.Info(service)->nAttemptCount, 2);

    // Good resets the count, sets both times and leaves the last-seen time alone.
    EXPECT_TRUE(addrman.Good(service, Now()));
    const AddrInfo info = *access.Info(service);
    // The count goes from two back to zero, so past failures do not follow the entry into the
    // tried table.
    EXPECT_EQ(info.nAttemptCount, 0);
    EXPECT_EQ(info.nLastSuccess, Now());
    EXPECT_EQ(info.nLastTry, Now());
    EXPECT_EQ(info.nTime, Now());
    EXPECT_TRUE(info.fInTried);
    // Already tried: no move.
    EXPECT_FALSE(addrman.Good(service, Now()));
}

TEST_F(AddrmanTest, ConnectedRefreshesAfterTwentyMinutes)
{
    const CService recent = AddrmanService("1.2.3.4");
    const CService older = AddrmanService("2.3.4.5");
    ASSERT_TRUE(addrman.Add({CAddress{recent, NODE_NETWORK, Now() - 20min}, CAddress{older, NODE_NETWORK, Now() - 21min}},
                            AddrmanHost("5.6.7.8")));
    addrman.Connected(recent, Now());
    addrman.Connected(older, Now());
    // The limit is strict: exactly 20 minutes old is left alone, 21 minutes old is moved to the
    // time of the call.
    EXPECT_EQ(access.Info(recent)->nTime, Now() - 20min);
    EXPECT_EQ(access.Info(older)->nTime, Now());
}

TEST_F(AddrmanTest, PlacementsMatchReference)
{
    // The expected slots are fixed values read from a file. NewSlot and TriedSlot would follow any
    // change in the bucket calculation and still agree with the manager, but this test would fail
    // on it.
    std::ifstream in{std::string(TW_TEST_DATA_DIR) + "/addrman_placements.txt"};
    ASSERT_TRUE(in.is_open());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped and do not count as rows.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields{line};
        std::string ip, source;
        int port, new_bucket, new_position, tried_bucket, tried_position;
        // Seven fields separated by whitespace. A short or malformed row stops the test and is
        // printed.
        ASSERT_TRUE(fields >> ip >> port >> source >> new_bucket >> new_position >> tried_bucket >> tried_position) << line;

        // Each row gets an empty manager, so no earlier row can hold the slot and the placement
        // depends on the address, the source and the salt alone.
        AddrMan manager{netgroup, true, 1};
        const CAddress addr{AddrmanService(ip, static_cast<uint16_t>(port)), NODE_NETWORK, Now()};
        ASSERT_TRUE(manager.Add({addr}, AddrmanHost(source))) << line;
        // The location reads: tried or not, multiplicity, bucket, position.
        EXPECT_EQ(manager.FindAddressEntry(addr), (AddressLocation{false, 1, new_bucket, new_position})) << line;
        // The same slot is now read from the table listing, so the lookup by address and the
        // actual contents are both compared with the file.
        const auto entries = manager.GetEntries(false);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].second, (AddressLocation{false, 1, new_bucket, new_position})) << line;

        ASSERT_TRUE(manager.Good(addr, Now())) << line;
        // Good moves the entry: it gives up its new slot and has multiplicity 1 in the tried
        // table.
        EXPECT_EQ(manager.FindAddressEntry(addr), (AddressLocation{true, 1, tried_bucket, tried_position})) << line;
        const auto tried = manager.GetEntries(true);
        ASSERT_EQ(tried.size(), 1u);
        EXPECT_EQ(tried[0].second, (AddressLocation{true, 1, tried_bucket, tried_position})) << line;
        ++rows;
    }
    // Without a minimum the test would pass on a file that holds only comments.
    EXPECT_GE(rows, 6);
}

TEST_F(AddrmanTest, TriedCollisionsQueueUpToTen)
{
    const CService occupant = AddrmanService("50.1.255.255");
    // One more than the queue holds, so that the last one meets a full queue.
    const std::vector<CService> colliders = TriedColliders(occupant, 11);
    ASSERT_TRUE(Add(CAddress{occupant, NODE_NETWORK, Now()}, "5.6.7.8"));
    for (size_t i = 0; i < colliders.size(); ++i) {
        // Each collider is reported by a different source group, so they do not compete for the
        // same new slots. The size check below needs all of them stored: the occupant plus 11
        // makes 12.
        ASSERT_TRUE(Add(CAddress{colliders[i], NODE_NETWORK, Now()}, strprintf("%d.7.7.7", 20 + i)));
    }
    ASSERT_EQ(addrman.Size(), 12u);
    // The occupant goes first and takes the tried slot. The 5h are recorded as its last success
    // and its last try, and the latter is read back at the end.
    ASSERT_TRUE(addrman.Good(occupant, Now() - 5h));

    LogCapture log;
    GetLogger().EnableCategory(VLog::ADDRMAN);
    // Good returns false because the slot is taken: the newcomer stays in the new table and its
    // conflict is queued instead of evicting the occupant.
    for (const CService& c : colliders) EXPECT_FALSE(addrman.Good(c, Now()));
    GetLogger().DisableCategory(VLog::ADDRMAN);
    EXPECT_EQ(access.Collisions().size(), 10u);
    // The message names the eleventh collider and still says 10, so the conflict was noticed and
    // logged while the queue did not grow.
    EXPECT_TRUE(log.Contains(strprintf("Collision with %s while attempting to move %s to tried table. Collisions=10\n",
                                       occupant.ToStringWithPort(), colliders[10].ToStringWithPort())));
    EXPECT_EQ(addrman.Size(std::nullopt, false), 1u);

    // The feeler target is the occupant, with its last try.
    const auto [selected, last_try] = addrman.SelectTriedCollision();
    // The address to test is the one that holds the tried slot, not the queued newcomer: whether
    // it still answers decides if it keeps its place.
    EXPECT_EQ(static_cast<const CService&>(selected), occupant);
    EXPECT_EQ(last_try, Now() - 5h);
}

TEST_F(AddrmanTest, SelectTriedCollisionDropsDeletedIds)
{
    const CService occupant = AddrmanService("50.1.255.255");
    const CService collider = TriedColliders(occupant, 1)[0];
    const CNetAddr source = AddrmanHost("5.6.7.8");
    // One call stores both. The true result only says that at least one was placed, and the checks
    // on Good and on the queue confirm that both are there.
    ASSERT_TRUE(addrman.Add({CAddress{occupant, NODE_NETWORK, Now()}, CAddress{collider, NODE_NETWORK, Now()}}, source));
    ASSERT_TRUE(addrman.Good(occupant, Now()));
    ASSERT_FALSE(addrman.Good(collider, Now()));
    ASSERT_EQ(access.Collisions().size(), 1u);

    // The queued entry loses its only slot and is deleted.
    const auto slot = NewSlot(collider, source);
    // The collider has a single reference, so emptying this slot deletes its entry while its id
    // stays in the collision queue.
    access.ClearNewSlot(slot.first, slot.second);
    ASSERT_FALSE(access.Info(collider).has_value());

    const auto [selected, last_try] = addrman.SelectTriedCollision();
    // With a single id in the queue the pick has to hit the deleted one. It returns the default
    // entry and also removes the stale id.
    EXPECT_FALSE(selected.IsValid());
    EXPECT_EQ(last_try, NodeSeconds{0s});
    EXPECT_TRUE(access.Collisions().empty());
}

TEST_F(AddrmanTest, ResolveCollisionsWindows)
{
    struct Case {
        const char* name;
        std::chrono::seconds occupant_success_age;
        std::chrono::seconds occupant_try_age;
        std::chrono::seconds newcomer_success_age;
        // True when the newcomer takes the tried slot.
        bool replaced;
        // True when the conflict stays queued for a later call. With both flags false the occupant
        // has won and the conflict is dropped.
        bool kept;
    };
    // The checks apply in order. An occupant that succeeded less than 4h ago stays. Failing that,
    // one tried less than 4h ago is replaced once that try is more than 60s old, which gives a
    // running test time to finish. If it was not tried either, the newcomer takes over when its
    // own success is more than 40 minutes old, so a conflict nobody tests does not stay queued
    // forever.
    const std::vector<Case> cases{
        {"occupant succeeded within 4h stays", 4h - 1s, 4h - 1s, 0s, false, false},
        {"occupant tried 61s ago without success is replaced", 5h, 61s, 0s, true, false},
        {"occupant tried 60s ago waits", 5h, 60s, 0s, false, true},
        {"occupant tried under 4h ago is replaced", 5h, 4h - 1s, 0s, true, false},
        {"untested occupant, newcomer success 41min old: replaced", 5h, 5h, 41min, true, false},
        {"untested occupant, newcomer success 40min old: waits", 5h, 5h, 40min, false, true},
    };
    for (const Case& c : cases) {
        AddrMan manager{netgroup, true, 1};
        AddrManTestAccess manager_access{manager};
        const CService occupant = AddrmanService("50.1.255.255");
        // The search uses the salt of the fixture's manager, not that of `manager`. It finds the
        // right addresses because both are deterministic.
        const CService collider = TriedColliders(occupant, 1)[0];
        ASSERT_TRUE(manager.Add({CAddress{occupant, NODE_NETWORK, Now()}, CAddress{collider, NODE_NETWORK, Now()}},
                                AddrmanHost("5.6.7.8")));
        ASSERT_TRUE(manager.Good(occupant, Now() - c.occupant_success_age));
        // Has to follow Good, which sets the success and the try to the same time. Attempt then
        // moves only the try, and with `false` it counts no failure.
        manager.Attempt(occupant, false, Now() - c.occupant_try_age);
        // Fails to move the newcomer but queues the conflict, with this time as the newcomer's
        // last success.
        ASSERT_FALSE(manager.Good(collider, Now() - c.newcomer_success_age));
        ASSERT_EQ(manager_access.Collisions().size(), 1u);

        manager.ResolveCollisions();
        const auto occupant_at = manager.FindAddressEntry(CAddress{occupant, NODE_NONE});
        const auto collider_at = manager.FindAddressEntry(CAddress{collider, NODE_NONE});
        // Neither side is lost: the loser is found in the new table, whether it was evicted from
        // tried or never got there.
        ASSERT_TRUE(occupant_at && collider_at) << c.name;
        EXPECT_EQ(collider_at->fTried, c.replaced) << c.name;
        // The two share one slot, so exactly one of them can be tried.
        EXPECT_EQ(occupant_at->fTried, !c.replaced) << c.name;
        EXPECT_EQ(manager_access.Collisions().size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST_F(AddrmanTest, EvictionSendsOccupantToItsPrimaryNewSlot)
{
    // Kept in a variable because the entry remembers its source, and the slot it returns to after
    // an eviction is derived from it.
    const CNetAddr occupant_source = AddrmanHost("5.6.7.8");
    const CService occupant = AddrmanService("50.1.255.255");
    const CService collider = TriedColliders(occupant, 1)[0];
    // An entry that will sit in the occupant's primary new slot once the occupant has left it.
    const CService squatter = NewColliders(occupant, occupant_source, 1)[0];

    ASSERT_TRUE(addrman.Add({CAddress{occupant, NODE_NETWORK, Now()}}, occupant_source));
    ASSERT_TRUE(addrman.Add({CAddress{collider, NODE_NETWORK, Now()}}, AddrmanHost("7.7.7.7")));
    ASSERT_TRUE(addrman.Good(occupant, Now()));
    // Only possible after Good has moved the occupant out of its new slot. Before that, a fresh
    // occupant would have kept the slot and the squatter would have been refused.
    ASSERT_TRUE(addrman.Add({CAddress{squatter, NODE_NETWORK, Now()}}, occupant_source));
    ASSERT_EQ(addrman.Size(), 3u);

    // Moves the entry directly, whereas Good would queue the conflict. The collider takes the
    // tried slot, the occupant goes back to its new slot, and the squatter there loses its only
    // reference and is deleted.
    access.MakeTried(collider, Now());
    const auto slot = NewSlot(occupant, occupant_source);
    EXPECT_EQ(addrman.FindAddressEntry(CAddress{occupant, NODE_NONE}), (AddressLocation{false, 1, slot.first, slot.second}));
    EXPECT_TRUE(addrman.FindAddressEntry(CAddress{collider, NODE_NONE})->fTried);
    EXPECT_FALSE(addrman.FindAddressEntry(CAddress{squatter, NODE_NONE}).has_value());
    // Three entries became two: the occupant in new and the collider in tried.
    EXPECT_EQ(addrman.Size(std::nullopt, true), 1u);
    EXPECT_EQ(addrman.Size(std::nullopt, false), 1u);
    const auto entries = addrman.GetEntries(false);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(entries[0].first), occupant);
    EXPECT_EQ(entries[0].second, (AddressLocation{false, 1, slot.first, slot.second}));
}

TEST_F(AddrmanTest, GroupsSpreadOverLimitedBuckets)
{
    // Ratio 0 because a full check around each of thousands of operations would dominate the
    // running time. The tables are checked once at the end instead.
    AddrMan manager{netgroup, true, 0};
    AddrManTestAccess manager_access{manager};
    // One network group (1.2/16), tried: at most 8 buckets.
    std::vector<CAddress> one_group;
    for (int i = 0; i < 1000; ++i) one_group.emplace_back(AddrmanService(strprintf("1.2.%d.%d", i / 250, 1 + i % 250)), NODE_NETWORK, Now());
    ASSERT_TRUE(manager.Add(one_group, AddrmanHost("5.6.7.8")));
    // MakeTried evicts whoever holds the slot, so no conflicts are queued and the buckets in use
    // can fill up.
    for (const CAddress& addr : one_group) manager_access.MakeTried(addr, Now());
    std::set<int> tried_buckets;
    for (const auto& [info, location] : manager.GetEntries(true)) tried_buckets.insert(location.nBucket);
    // Eight tried buckets per group, some of which may coincide.
    EXPECT_LE(tried_buckets.size(), 8u);
    // The buckets of a group are picked by hash, so two of the eight can be the same. The lower
    // bound leaves room for that and still fails if the group is squeezed into a few buckets.
    EXPECT_GE(tried_buckets.size(), 6u);

    // Many groups reported by one source group: at most 64 new buckets.
    std::vector<CAddress> many_groups;
    for (int i = 0; i < 4000; ++i) many_groups.emplace_back(AddrmanService(strprintf("%d.%d.7.7", 20 + i / 200, i % 200)), NODE_NETWORK, Now());
    AddrMan second{netgroup, true, 0};
    AddrManTestAccess second_access{second};
    // The sources differ in their last two octets but all lie in 9.9/16. They count as one source
    // group, so changing hosts inside a network gains no further buckets.
    for (size_t i = 0; i < many_groups.size(); ++i) second.Add({many_groups[i]}, AddrmanHost(strprintf("9.9.%d.%d", i % 256, i / 256)));
    std::set<int> new_buckets;
    for (const auto& [info, location] : second.GetEntries(false)) new_buckets.insert(location.nBucket);
    EXPECT_LE(new_buckets.size(), 64u);
    EXPECT_GE(new_buckets.size(), 56u);

    // The same addresses from many source groups spread much wider.
    AddrMan third{netgroup, true, 0};
    // The first octet of the source varies over 200 values, which makes 200 source groups, each
    // with its own set of buckets.
    for (size_t i = 0; i < many_groups.size(); ++i) third.Add({many_groups[i]}, AddrmanHost(strprintf("%d.9.9.9", 1 + i % 200)));
    std::set<int> wide_buckets;
    for (const auto& [info, location] : third.GetEntries(false)) wide_buckets.insert(location.nBucket);
    EXPECT_GT(wide_buckets.size(), 500u);

    EXPECT_EQ(manager_access.CheckAddrman(), 0);
    EXPECT_EQ(second_access.CheckAddrman(), 0);
}

TEST_F(AddrmanTest, SizeByNetworkAndTable)
{
    ASSERT_TRUE(addrman.Add({AddrmanAddr("1.2.3.4"), AddrmanAddr("2.3.4.5"), AddrmanAddr("2a01:4f8::1"),
                             AddrmanAddr("2002:102:304::1"), CAddress{CService{AddrmanOnion(7), 9050}, NODE_NETWORK, Now()}},
                            AddrmanHost("5.6.7.8")));
    // Moves one of the two IPv4 entries to tried, so that the counts per table differ from the
    // totals.
    ASSERT_TRUE(addrman.Good(AddrmanService("1.2.3.4"), Now()));
    struct Case {
        std::optional<Network> net;
        std::optional<bool> in_new;
        size_t expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, 5}, {std::nullopt, true, 4}, {std::nullopt, false, 1},
        {NET_IPV4, std::nullopt, 2},     {NET_IPV4, true, 1},     {NET_IPV4, false, 1},
        // The 6to4 address counts as IPv6 here.
        {NET_IPV6, std::nullopt, 2},     {NET_IPV6, false, 0},    {NET_ONION, true, 1},
        {NET_I2P, std::nullopt, 0},      {NET_CJDNS, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addrman.Size(c.net, c.in_new), c.expected)
            << (c.net ? static_cast<int>(*c.net) : -1) << " " << (c.in_new ? static_cast<int>(*c.in_new) : -1);
    }
}

TEST_F(AddrmanTest, CountAddressesWithServicesStopsAtLimit)
{
    std::vector<CAddress> addrs;
    // Every address lies in its own group, but they share one source and so at most 64 new
    // buckets. Some lose their slot to another, which is why the total is read back and not
    // assumed.
    for (int i = 0; i < 1200; ++i) {
        addrs.emplace_back(AddrmanService(strprintf("%d.%d.1.1", 20 + i / 200, i % 200)),
                           ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B), Now());
    }
    for (int i = 0; i < 20; ++i) addrs.emplace_back(AddrmanService(strprintf("90.%d.2.2", i)), NODE_NETWORK, Now());
    // Worthless: last seen 31 days ago.
    for (int i = 0; i < 20; ++i) addrs.emplace_back(AddrmanService(strprintf("91.%d.3.3", i)), NODE_WITNESS, Now() - 31 * 24h);
    addrman.Add(addrs, AddrmanHost("5.6.7.8"));
    const size_t total = addrman.Size();
    // Enough entries have to survive for the limit of 1000 to be what ends the count.
    ASSERT_GT(total, 1000u);
    const ServiceFlags seeding = ServiceFlags(NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B);
    // A limit of 0 gives 0 here, whereas for GetAddr a zero means no limit.
    EXPECT_EQ(addrman.CountAddressesWithServices(seeding, 0), 0u);
    EXPECT_EQ(addrman.CountAddressesWithServices(seeding, 1000), 1000u);
    EXPECT_EQ(addrman.CountAddressesWithServices(seeding, 5), 5u);
    // Counts again from the table listing to get the expected values. Each address was reported
    // once and has one slot, so none is counted twice.
    size_t with_witness = 0;
    size_t with_seeding = 0;
    size_t not_worthless = 0;
    for (const bool tried : {false, true}) {
        for (const auto& [info, location] : addrman.GetEntries(tried)) {
            // The entries are either seen at Now() or 31 days ago, so one day is enough to tell
            // the worthless ones apart.
            const bool fresh = info.nTime > Now() - 24h;
            if (fresh && (info.nServices & NODE_WITNESS)) ++with_witness;
            // All three flags have to be set. An entry with only some of them does not match.
            if (fresh && (info.nServices & seeding) == seeding) ++with_seeding;
            if (fresh) ++not_worthless;
        }
    }
    // Makes sure at least one worthless entry is in the tables. Otherwise the counts below could
    // not show that such entries are left out.
    ASSERT_LT(not_worthless, total);
    EXPECT_EQ(addrman.CountAddressesWithServices(NODE_WITNESS, 100000), with_witness);
    EXPECT_EQ(addrman.CountAddressesWithServices(seeding, 100000), with_seeding);
    // An empty set of required flags matches every entry, so only the worthless filter is left to
    // act.
    EXPECT_EQ(addrman.CountAddressesWithServices(NODE_NONE, 100000), not_worthless);
}

TEST_F(AddrmanTest, GetEntriesInSlotOrder)
{
    std::vector<CAddress> addrs;
    for (int i = 0; i < 50; ++i) addrs.emplace_back(AddrmanService(strprintf("%d.%d.1.1", 30 + i, i)), NODE_NETWORK, Now());
    ASSERT_TRUE(addrman.Add(addrs, AddrmanHost("5.6.7.8")));
    // The result does not matter: an address whose tried slot is taken just stays in the new
    // table, and the comparisons below hold for any split.
    for (int i = 0; i < 10; ++i) addrman.Good(addrs[i], Now());
    for (const bool tried : {false, true}) {
        const auto entries = addrman.GetEntries(tried);
        // The flag is inverted because Size takes "in new" and GetEntries takes "tried". Slots and
        // addresses are equal in number only because each entry has one reference.
        EXPECT_EQ(entries.size(), addrman.Size(std::nullopt, !tried));
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& [info, location] = entries[i];
            EXPECT_EQ(location.fTried, tried);
            if (i > 0) {
                const auto& prev = entries[i - 1].second;
                // Ordered by bucket, then by position. The strict comparison also rules out that a
                // slot is listed twice.
                EXPECT_LT(std::pair(prev.nBucket, prev.nPosition), std::pair(location.nBucket, location.nPosition));
            }
            // Every entry here has one reference, in its primary bucket.
            EXPECT_EQ(addrman.FindAddressEntry(info), location);
        }
    }
    EXPECT_FALSE(addrman.FindAddressEntry(AddrmanAddr("4.4.4.4")).has_value());
}

TEST_F(AddrmanTest, SelectFromTablesAndNetworks)
{
    std::vector<CAddress> ipv4;
    for (int i = 0; i < 20; ++i) ipv4.emplace_back(AddrmanService(strprintf("%d.1.1.1", 30 + i)), NODE_NETWORK, Now() - 1h);
    ASSERT_TRUE(addrman.Add(ipv4, AddrmanHost("5.6.7.8")));

    // New entries only.
    for (int i = 0; i < 10; ++i) {
        // Alternates between new only and both tables. With an empty tried table, the second kind
        // has to find its entry in new as well.
        const auto [addr, last_try] = addrman.Select(i % 2 == 0);
        EXPECT_TRUE(addrman.FindAddressEntry(addr).has_value());
        EXPECT_FALSE(addrman.FindAddressEntry(addr)->fTried);
    }
    // If none of the requested networks has an entry, the pick comes back invalid and does not
    // fall back to another network.
    EXPECT_FALSE(addrman.Select(false, {NET_ONION}).first.IsValid());
    EXPECT_FALSE(addrman.Select(false, {NET_IPV6, NET_I2P}).first.IsValid());

    // Tried entries only: never from new, and new_only gives nothing.
    for (const CAddress& addr : ipv4) addrman.Good(addr, Now() - 2h);
    // Every Good has to have worked: an address held up by a tried conflict would still be in new
    // and spoil the checks below.
    ASSERT_EQ(addrman.Size(std::nullopt, true), 0u);
    EXPECT_FALSE(addrman.Select(true).first.IsValid());
    for (int i = 0; i < 10; ++i) {
        const auto [addr, last_try] = addrman.Select();
        ASSERT_TRUE(addr.IsValid());
        EXPECT_TRUE(addrman.FindAddressEntry(addr)->fTried);
        // The pick returns the time of the last try, which Good set along with the success.
        EXPECT_EQ(last_try, Now() - 2h);
    }

    // A network set picks only its networks, from whichever table has them.
    std::vector<CAddress> onion;
    for (uint8_t i = 1; i <= 5; ++i) onion.emplace_back(CService{AddrmanOnion(i), 9050}, NODE_NETWORK, Now());
    ASSERT_TRUE(addrman.Add(onion, AddrmanHost("5.6.7.8")));
    for (int i = 0; i < 20; ++i) {
        // The onion entries exist only in new and the tried table holds only IPv4, so the choice
        // of table has to take the networks into account.
        EXPECT_TRUE(addrman.Select(false, {NET_ONION}).first.IsOnion());
        EXPECT_TRUE(addrman.Select(true, {NET_ONION, NET_I2P}).first.IsOnion());
        const auto ipv4_pick = addrman.Select(false, {NET_IPV4}).first;
        EXPECT_TRUE(ipv4_pick.IsIPv4());
        EXPECT_TRUE(addrman.FindAddressEntry(ipv4_pick)->fTried);
    }
    // IPv4 entries exist but all are tried, and asking for new only does not relax to the other
    // table.
    EXPECT_FALSE(addrman.Select(true, {NET_IPV4}).first.IsValid());
}

TEST_F(AddrmanTest, SelectIsReproducibleWhenDeterministic)
{
    std::vector<CAddress> addrs;
    for (int i = 0; i < 200; ++i) addrs.emplace_back(AddrmanService(strprintf("%d.%d.1.1", 30 + i / 50, i)), NODE_NETWORK, Now());
    AddrMan first{netgroup, true, 0};
    AddrMan second{netgroup, true, 0};
    // One list of results for each manager, compared at the end.
    std::vector<std::string> picks[2];
    size_t k = 0;
    // Both managers get the same calls in the same order. Picks draw from the manager's random
    // generator, so a different order would change the later results.
    for (AddrMan* m : {&first, &second}) {
        m->Add(addrs, AddrmanHost("5.6.7.8"));
        // The largest index is 19 * 7 = 133, within the 200 addresses.
        for (int i = 0; i < 20; ++i) m->Good(addrs[i * 7], Now());
        for (int i = 0; i < 50; ++i) picks[k].push_back(m->Select().first.ToStringWithPort());
        for (const CAddress& a : m->GetAddr(30, 0, std::nullopt, true)) picks[k].push_back(a.ToStringWithPort());
        ++k;
    }
    EXPECT_EQ(picks[0], picks[1]);
    // The first 50 results are the picks from Select. More than ten different ones show that equal
    // lists do not come from always picking the same entry.
    EXPECT_GT(std::set<std::string>(picks[0].begin(), picks[0].begin() + 50).size(), 10u);
}

TEST_F(AddrmanTest, GetAddrLimitsAndFilters)
{
    struct Case {
        int entries;
        size_t max_addresses;
        size_t max_pct;
        size_t expected;
    };
    // Zero means no limit, and with two limits the smaller result applies: 23% of 100 is 23, which
    // beats 30 but not 10. Percentages round down, so 23% of 4 is 0.92 and gives nothing, and
    // values over 100 count as 100.
    const std::vector<Case> cases{
        {100, 0, 0, 100}, {100, 0, 23, 23}, {4, 0, 23, 0}, {100, 0, 150, 100},
        {100, 10, 0, 10}, {100, 30, 23, 23}, {100, 10, 23, 10}, {3, 0, 100, 3},
    };
    for (const Case& c : cases) {
        AddrMan manager{netgroup, true, 0};
        for (int i = 0; i < c.entries; ++i) {
            const CAddress addr{AddrmanService(strprintf("%d.%d.1.1", 30 + i / 200, i % 200)), NODE_NETWORK, Now()};
            // A separate source group for each address, so that none loses its slot to another.
            // The size check below depends on that.
            manager.Add({addr}, AddrmanHost(strprintf("%d.8.8.8", 1 + i)));
        }
        ASSERT_EQ(manager.Size(), static_cast<size_t>(c.entries));
        const auto got = manager.GetAddr(c.max_addresses, c.max_pct, std::nullopt, false);
        EXPECT_EQ(got.size(), c.expected) << c.entries << " " << c.max_addresses << " " << c.max_pct;
        // A sample must not contain the same address twice.
        std::set<CService> distinct(got.begin(), got.end());
        EXPECT_EQ(distinct.size(), got.size());
    }

    // The worthless filter and the network filter.
    const CService fresh = AddrmanService("1.2.3.4");
    const CService ancient = AddrmanService("2.3.4.5");
    const CService ancient_tried = AddrmanService("3.4.5.6");
    const CService future = AddrmanService("4.5.6.7");
    const CService slightly_future = AddrmanService("5.6.7.9");
    const CService six_to_four = AddrmanService("2002:102:304::1");
    const CService ipv6 = AddrmanService("2a01:4f8::1");
    // Times on both sides of the limits: one second more than 30 days old is worthless, and so is
    // more than 10 minutes in the future, while exactly 10 minutes is accepted.
    ASSERT_TRUE(addrman.Add({CAddress{fresh, NODE_NETWORK, Now()}, CAddress{ancient, NODE_NETWORK, Now() - 30 * 24h - 1s},
                             CAddress{ancient_tried, NODE_NETWORK, Now() - 40 * 24h}, CAddress{future, NODE_NETWORK, Now() + 10min + 1s},
                             CAddress{slightly_future, NODE_NETWORK, Now() + 10min}, CAddress{six_to_four, NODE_NETWORK, Now()},
                             CAddress{ipv6, NODE_NETWORK, Now()}},
                            AddrmanHost("9.9.9.9")));
    // A try within the last 60 seconds protects an entry from being called worthless, so this one
    // passes the filter although it was last seen 40 days ago.
    addrman.Attempt(ancient_tried, false, Now() - 60s);
    // Compares as sets, so the order in which GetAddr returns the entries does not matter.
    const auto services_of = [](const std::vector<CAddress>& v) { return std::set<CService>(v.begin(), v.end()); };
    EXPECT_EQ(services_of(addrman.GetAddr(0, 0, std::nullopt, true)),
              (std::set<CService>{fresh, ancient_tried, slightly_future, six_to_four, ipv6}));
    // With the filter off the two worthless entries come back as well: they are still stored, only
    // held back.
    EXPECT_EQ(addrman.GetAddr(0, 0, std::nullopt, false).size(), 7u);
    // Linked IPv4 counts as IPv4 for samples.
    EXPECT_EQ(services_of(addrman.GetAddr(0, 0, NET_IPV4, false)),
              (std::set<CService>{fresh, ancient, ancient_tried, future, slightly_future, six_to_four}));
    // The 6to4 address is missing here because it went into the IPv4 sample above. For samples an
    // address belongs to one of the two networks, not both.
    EXPECT_EQ(services_of(addrman.GetAddr(0, 0, NET_IPV6, false)), (std::set<CService>{ipv6}));
    const auto sample = addrman.GetAddr(0, 0, NET_IPV6, false);
    ASSERT_EQ(sample.size(), 1u);
    EXPECT_EQ(sample[0].nTime, Now());
    EXPECT_EQ(sample[0].nServices, NODE_NETWORK);
}

TEST_F(AddrmanTest, CheckRunsTwicePerOperationWithTimerLines)
{
    LogCapture log;
    GetLogger().EnableCategory(VLog::ADDRMAN);
    // Even a call that only reads is checked, once before and once after, which gives the two
    // pairs of lines counted below.
    addrman.Size();
    GetLogger().DisableCategory(VLog::ADDRMAN);
    int started = 0;
    int completed = 0;
    for (const std::string& line : log.lines) {
        if (line.find("CheckAddrman: new 0, tried 0, total 0 started") != std::string::npos) ++started;
        if (line.find("CheckAddrman: completed (") != std::string::npos) ++completed;
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(completed, 2);

    // Without a ratio nothing is checked.
    LogCapture quiet;
    GetLogger().EnableCategory(VLog::ADDRMAN);
    // Logging is switched on before the manager is built, so a check during construction would be
    // caught too.
    AddrMan unchecked{netgroup, true, 0};
    unchecked.Size();
    GetLogger().DisableCategory(VLog::ADDRMAN);
    EXPECT_FALSE(quiet.Contains("CheckAddrman"));
}

TEST_F(AddrmanTest, ConsistencyCheckCodes)
{
    const CService fresh = AddrmanService("1.2.3.4");
    const CService tried = AddrmanService("2.3.4.5");
    struct Case {
        const char* name;
        // Damages one internal value through the test access. Some of the functions capture
        // `fresh` and `tried` by reference, so those two have to be declared before the table.
        std::function<void(AddrManTestAccess&)> breaker;
        int code;
    };
    // The check returns the first problem it finds, so each case breaks a single thing and leaves
    // the rest intact. For example, `fresh` with a count of 2 is within the limits for a new entry
    // and fails only when its slots are counted and one is found.
    const std::vector<Case> cases{
        {"vRandom size", [](AddrManTestAccess& a) { a.AppendRandomId(); }, -7},
        {"tried without success", [&](AddrManTestAccess& a) { a.SetLastSuccess(tried, NodeSeconds{0s}); }, -1},
        {"tried with a reference", [&](AddrManTestAccess& a) { a.SetRefCount(tried, 1); }, -2},
        {"new with nine references", [&](AddrManTestAccess& a) { a.SetRefCount(fresh, 9); }, -3},
        {"new without references", [&](AddrManTestAccess& a) { a.SetRefCount(fresh, 0); }, -4},
        {"address not mapped", [&](AddrManTestAccess& a) { a.ForgetAddrId(fresh); }, -5},
        {"random index", [&](AddrManTestAccess& a) { a.SetRandomIndex(fresh, 0); }, -14},
        {"negative try", [&](AddrManTestAccess& a) { a.SetLastTry(fresh, NodeSeconds{-1s}); }, -6},
        {"negative success", [&](AddrManTestAccess& a) { a.SetLastSuccess(fresh, NodeSeconds{-1s}); }, -8},
        {"new in fewer slots", [&](AddrManTestAccess& a) { a.SetRefCount(fresh, 2); }, -15},
        {"network counts", [](AddrManTestAccess& a) { a.AddNetworkCount(NET_IPV4, 1); }, -21},
    };
    for (const Case& c : cases) {
        // With ratio 0 the manager runs no checks of its own, so the explicit CheckAddrman calls
        // are the only ones and their code can be compared.
        AddrMan manager{netgroup, true, 0};
        AddrManTestAccess manager_access{manager};
        // The tried entry first, so that the fresh entry sits at random index 1.
        ASSERT_TRUE(manager.Add({CAddress{tried, NODE_NETWORK, Now()}}, AddrmanHost("5.6.7.8")));
        ASSERT_TRUE(manager.Good(tried, Now()));
        ASSERT_TRUE(manager.Add({CAddress{fresh, NODE_NETWORK, Now()}}, AddrmanHost("5.6.7.8")));
        // Shows that the tables are in order before the damage, so the code below comes from the
        // breaker.
        ASSERT_EQ(manager_access.CheckAddrman(), 0);
        c.breaker(manager_access);
        EXPECT_EQ(manager_access.CheckAddrman(), c.code) << c.name;
    }

    // A zero salt is only reported once every slot agrees with it, as in an empty manager.
    AddrMan empty{netgroup, true, 0};
    AddrManTestAccess empty_access{empty};
    empty_access.ZeroSalt();
    EXPECT_EQ(empty_access.CheckAddrman(), -16);
}

TEST_F(AddrmanTest, FailedCheckEndsTheProcess)
{
    // In this style gtest starts the test binary again for the death test and does not just fork,
    // which avoids trouble with threads that are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this](int check_ratio) {
        // Send log lines to stderr, where the death test looks for them.
        VLog::Logger& logger = GetLogger();
        logger.DisconnectTestLogger();
        // EXPECT_DEATH matches its pattern only against what the dying process writes to stderr.
        logger.PushBackCallback([](const std::string& line) { std::fputs(line.c_str(), stderr); });
        logger.StartLogging();
        AddrMan manager{netgroup, true, check_ratio};
        AddrManTestAccess manager_access{manager};
        manager.Add({AddrmanAddr("1.2.3.4")}, AddrmanHost("5.6.7.8"));
        // Add has already passed its checks with the tables intact. The next operation, Size, is
        // the first to find the damage.
        manager_access.AppendRandomId();
        manager.Size();
    };
    // Runs in a child process, so neither the exit nor the logger setup affects this one. The code
    // is the one ConsistencyCheckCodes expects for the same damage.
    EXPECT_DEATH(run(1), "ADDRMAN CONSISTENCY CHECK FAILED!!! err=-7");
    // With checks off the broken state goes unnoticed.
    run(0);
    // The second run took place in this process and left its stderr callback attached, so the
    // logger is disconnected again for the tests that follow.
    GetLogger().DisconnectTestLogger();
}
