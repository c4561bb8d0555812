// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <addrman.h>
#include <addrman_impl.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/addrman.h>
#include <test/util/logcapture.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

NodeSeconds AddrSerNow() { return std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now()); }

CService AddrSerService(const std::string& ip, uint16_t port = 8333) { return LookupNumeric(ip, port); }

CNetAddr AddrSerNetAddr(const std::string& ip) { return LookupNumeric(ip, 0); }

/** The bucket count as stored from format 1 on. */
constexpr int32_t ADDRSER_BUCKETS_STORED{1024 ^ (1 << 30)};

/** Builds payloads byte by byte, for the reader's failure paths. */
struct AddrSerPayload {
    DataStream s;

    AddrSerPayload(uint8_t format, uint8_t compat, int32_t n_new, int32_t n_tried,
                   int32_t bucket_count = ADDRSER_BUCKETS_STORED)
    {
        s << format << compat << uint256::ONE << n_new << n_tried << bucket_count;
    }

    /** One entry; `v2` picks the addrv2 body with bit 29 in the version word, `v2_source` the source form. */
    AddrSerPayload& Entry(const CService& addr, bool v2, bool v2_source, int64_t last_success = 0,
                          int32_t attempts = 0, const std::string& source = "250.1.1.1")
    {
        const CAddress caddr{addr, NODE_NETWORK, AddrSerNow() - 1h};
        if (v2) {
            s << CAddress::V2_DISK(caddr);
        } else {
            s << CAddress::V1_DISK(caddr);
        }
        const CNetAddr src = AddrSerNetAddr(source);
        if (v2_source) {
            s << CNetAddr::V2(src);
        } else {
            s << CNetAddr::V1(src);
        }
        s << last_success << attempts;
        return *this;
    }

    /** A bucket record: the count, then the indices. */
    AddrSerPayload& Bucket(const std::vector<int32_t>& indices)
    {
        s << static_cast<int32_t>(indices.size());
        for (const int32_t i : indices) s << i;
        return *this;
    }

    /** Empty records up to bucket 1024, then the asmap version when the format has one. */
    AddrSerPayload& FinishBuckets(int already, bool with_asmap_version = true)
    {
        for (int b = already; b < 1024; ++b) s << int32_t{0};
        if (with_asmap_version) s << uint256{};
        return *this;
    }
};

/** Reads a payload into a fresh manager; the failure text, or nullopt on success. */
std::optional<std::string> AddrSerRead(DataStream s, AddrMan& addrman)
{
    try {
        s >> addrman;
    } catch (const std::ios_base::failure& e) {
        return std::string{e.what()};
    }
    return std::nullopt;
}

class AddrSerTest : public ::testing::Test
{
protected:
    NetGroupManager netgroup{{}};
    std::unique_ptr<AddrMan> Fresh(const NetGroupManager& ng) const
    {
        return std::make_unique<AddrMan>(ng, /*deterministic=*/false, /*consistency_check_ratio=*/100);
    }
    std::unique_ptr<AddrMan> Fresh() const { return Fresh(netgroup); }
};

} // namespace

TEST_F(AddrSerTest, EmptyManagerWritesTheFixedLayout)
{
    AddrMan addrman{netgroup, /*deterministic=*/true, 0};
    DataStream s;
    s << addrman;
    ASSERT_EQ(s.size(), 4174u);

    std::vector<uint8_t> expected{0x04, 0x24};
    const uint256 salt = AddrManTestAccess{addrman}.Salt();
    expected.insert(expected.end(), salt.begin(), salt.end());
    for (int i = 0; i < 8; ++i) expected.push_back(0);
    for (uint8_t b : {0x00, 0x04, 0x00, 0x40}) expected.push_back(b);
    expected.resize(expected.size() + 1024 * 4 + 32, 0);
    EXPECT_EQ(std::vector<uint8_t>(UCharCast(s.data()), UCharCast(s.data()) + s.size()), expected);
}

TEST_F(AddrSerTest, ManagerRoundTripsSaltEntriesSlotsAndCounts)
{
    AddrMan addrman{netgroup, /*deterministic=*/true, 0};
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<CService> added;
    for (int i = 0; i < 3000; ++i) {
        const CService service{AddrSerService(strprintf("%d.%d.%d.%d", 1 + rng.randrange(223), rng.randrange(256),
                                                        rng.randrange(256), 1 + rng.randrange(254)))};
        const std::string source = strprintf("%d.%d.1.1", 1 + rng.randrange(223), rng.randrange(256));
        if (addrman.Add({CAddress{service, NODE_NETWORK, AddrSerNow() - 2h}}, AddrSerNetAddr(source))) {
            added.push_back(service);
        }
    }
    // The same address reported by other sources takes more slots.
    for (int i = 0; i < 200 && i < static_cast<int>(added.size()); ++i) {
        addrman.Add({CAddress{added[i], NODE_NETWORK, AddrSerNow()}}, AddrSerNetAddr(strprintf("%d.9.9.9", 1 + i)));
    }
    for (size_t i = 0; i < added.size(); i += 7) addrman.Good(added[i], AddrSerNow() - 1h);
    addrman.Attempt(added[1], /*fCountFailure=*/true, AddrSerNow());
    // An onion entry exercises the addrv2 body.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial(EncodeOnionName(std::vector<uint8_t>(32, 7))));
    for (int i = 1; i < 50 && addrman.Size(NET_ONION) == 0; ++i) {
        addrman.Add({CAddress{CService{onion, 9050}, NODE_NETWORK, AddrSerNow()}}, AddrSerNetAddr(strprintf("77.%d.3.4", i)));
    }
    ASSERT_EQ(addrman.Size(NET_ONION), 1u);
    ASSERT_GT(addrman.Size(std::nullopt, false), 100u);

    DataStream s;
    s << addrman;
    auto loaded = Fresh();
    ASSERT_EQ(AddrSerRead(s, *loaded), std::nullopt);

    EXPECT_EQ(AddrManTestAccess{*loaded}.Salt(), AddrManTestAccess{addrman}.Salt());
    for (const std::optional<bool> in_new : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        for (const Network net : {NET_IPV4, NET_ONION}) EXPECT_EQ(loaded->Size(net, in_new), addrman.Size(net, in_new));
    }
    for (const bool tried : {false, true}) {
        const auto before = addrman.GetEntries(tried);
        const auto after = loaded->GetEntries(tried);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            const AddrInfo& a = before[i].first;
            const AddrInfo& b = after[i].first;
            EXPECT_EQ(before[i].second, after[i].second);
            EXPECT_EQ(static_cast<const CService&>(a), static_cast<const CService&>(b));
            EXPECT_EQ(a.nTime, b.nTime);
            EXPECT_EQ(a.nServices, b.nServices);
            EXPECT_EQ(a.addrSource, b.addrSource);
            EXPECT_EQ(a.nLastSuccess, b.nLastSuccess);
            EXPECT_EQ(a.nAttemptCount, b.nAttemptCount);
            EXPECT_EQ(a.nRefCount, b.nRefCount);
        }
    }
    EXPECT_EQ(AddrManTestAccess{*loaded}.CheckAddrman(), 0);

    // Written again, the loaded manager gives a payload of the same length (the entry order may differ).
    DataStream again;
    again << *loaded;
    EXPECT_EQ(again.size(), s.size());

    // A newer format byte whose compatibility byte still admits this reader reads the same way.
    DataStream newer{s};
    newer[0] = std::byte{5};
    auto from_newer = Fresh();
    ASSERT_EQ(AddrSerRead(newer, *from_newer), std::nullopt);
    EXPECT_EQ(from_newer->Size(), addrman.Size());
}

TEST_F(AddrSerTest, HeaderFailuresGiveTheirTexts)
{
    struct Case {
        uint8_t format;
        uint8_t compat;
        int32_t n_new;
        int32_t n_tried;
        std::string error;
        bool version_error;
    };
    const std::vector<Case> cases{
        {4, 31, 0, 0, "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32.", false},
        {5, 37, 0, 0,
         "Unsupported format of addrman database: 5. It is compatible with formats >=5, but the maximum supported by "
         "this version of Tarnwick is 4.",
         true},
        {4, 36, 65537, 0, "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]", false},
        {4, 36, -1, 0, "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]", false},
        {4, 36, 0, -1, "Corrupt AddrMan serialization: nTried=-1, should be in [0, 16384]", false},
        {4, 36, 0, 16385, "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        AddrSerPayload p{c.format, c.compat, c.n_new, c.n_tried};
        p.FinishBuckets(0);
        auto addrman = Fresh();
        try {
            p.s >> *addrman;
            ADD_FAILURE() << "read succeeded";
        } catch (const InvalidAddrManVersionError& e) {
            EXPECT_TRUE(c.version_error);
            EXPECT_EQ(std::string{e.what()}, c.error);
        } catch (const std::ios_base::failure& e) {
            EXPECT_FALSE(c.version_error);
            EXPECT_EQ(std::string{e.what()}, c.error);
        }
    }

    // The lowest compatibility byte admits any format byte.
    AddrSerPayload any{200, 32, 0, 0};
    any.FinishBuckets(0);
    auto addrman = Fresh();
    EXPECT_EQ(AddrSerRead(any.s, *addrman), std::nullopt);
    EXPECT_EQ(addrman->Size(), 0u);
}

TEST_F(AddrSerTest, EntryFormsFollowTheFileFormat)
{
    const CService a = AddrSerService("5.5.5.5");
    {
        // Format 2 knows no addrv2 bodies.
        AddrSerPayload p{2, 32, 1, 0};
        p.Entry(a, /*v2=*/true, /*v2_source=*/false).Bucket({0}).FinishBuckets(1);
        auto addrman = Fresh();
        EXPECT_EQ(AddrSerRead(p.s, *addrman), "Unsupported CAddress disk format version");
    }
    {
        // Format 4 still reads a legacy body (version word 220,000); the source is addrv2.
        AddrSerPayload p{4, 36, 1, 0};
        p.Entry(a, /*v2=*/false, /*v2_source=*/true).Bucket({0}).FinishBuckets(1);
        auto addrman = Fresh();
        ASSERT_EQ(AddrSerRead(p.s, *addrman), std::nullopt);
        ASSERT_TRUE(AddrManTestAccess{*addrman}.Info(a));
        EXPECT_EQ(AddrManTestAccess{*addrman}.Info(a)->addrSource, AddrSerNetAddr("250.1.1.1"));
    }
    {
        // Format 0: the bucket count without the XOR, legacy sources and no asmap version.
        AddrSerPayload p{0, 32, 1, 0, /*bucket_count=*/1024};
        p.Entry(a, /*v2=*/false, /*v2_source=*/false).Bucket({0}).FinishBuckets(1, /*with_asmap_version=*/false);
        auto addrman = Fresh();
        ASSERT_EQ(AddrSerRead(p.s, *addrman), std::nullopt);
        EXPECT_EQ(addrman->Size(), 1u);
    }
    {
        // An unknown version word.
        AddrSerPayload p{4, 36, 1, 0};
        p.s << uint32_t{0x40000000};
        auto addrman = Fresh();
        EXPECT_EQ(AddrSerRead(p.s, *addrman), "Unsupported CAddress disk format version");
    }
}

TEST_F(AddrSerTest, BucketRecordsAndLostEntries)
{
    const CService a = AddrSerService("5.5.5.5");
    const CService b = AddrSerService("6.6.6.6");
    const CService c = AddrSerService("7.7.7.7");
    GetLogger().EnableCategory(VLog::ADDRMAN);
    {
        // Indices at or past the new count and negative ones are ignored; b is named by none and lost.
        AddrSerPayload p{4, 36, 3, 0};
        p.Entry(a, true, true).Entry(b, true, true).Entry(c, true, true);
        p.Bucket({0, 3, -1, 1000}).Bucket({2}).FinishBuckets(2);
        LogCapture log;
        auto addrman = Fresh();
        ASSERT_EQ(AddrSerRead(p.s, *addrman), std::nullopt);
        EXPECT_EQ(addrman->Size(), 2u);
        AddrManTestAccess access{*addrman};
        EXPECT_TRUE(access.Info(a));
        EXPECT_FALSE(access.Info(b));
        EXPECT_TRUE(access.Info(c));
        EXPECT_TRUE(log.Contains("addrman lost 1 new and 0 tried addresses due to collisions or invalid addresses\n"));
        EXPECT_FALSE(log.Contains("re-bucketing"));
    }
    {
        // An entry named in more than eight buckets keeps eight slots.
        AddrSerPayload p{4, 36, 1, 0};
        p.Entry(a, true, true);
        for (int i = 0; i < 10; ++i) p.Bucket({0});
        p.FinishBuckets(10);
        auto addrman = Fresh();
        ASSERT_EQ(AddrSerRead(p.s, *addrman), std::nullopt);
        EXPECT_EQ(AddrManTestAccess{*addrman}.Info(a)->nRefCount, 8);
    }
    {
        // Two tried records for one tried slot: the second is lost.
        AddrSerPayload p{4, 36, 0, 2};
        const int64_t success = (AddrSerNow() - 1h).time_since_epoch().count();
        p.Entry(a, true, true, success).Entry(a, true, true, success).FinishBuckets(0);
        LogCapture log;
        auto addrman = Fresh();
        ASSERT_EQ(AddrSerRead(p.s, *addrman), std::nullopt);
        EXPECT_EQ(addrman->Size(std::nullopt, false), 1u);
        EXPECT_TRUE(log.Contains("addrman lost 0 new and 1 tried addresses due to collisions or invalid addresses\n"));
    }
    GetLogger().DisableCategory(VLog::ADDRMAN);
}

TEST_F(AddrSerTest, InconsistentPayloadsFailTheFinalCheck)
{
    const CService a = AddrSerService("5.5.5.5");
    const CService b = AddrSerService("6.6.6.6");
    {
        // The same address and port twice among the new entries.
        AddrSerPayload p{4, 36, 2, 0};
        p.Entry(a, true, true).Entry(a, true, true, 0, 0, "251.2.2.2").Bucket({0}).Bucket({1}).FinishBuckets(2);
        auto addrman = Fresh();
        EXPECT_EQ(AddrSerRead(p.s, *addrman), "Corrupt data. Consistency check failed with code -5");
    }
    {
        // A tried entry that never succeeded.
        AddrSerPayload p{4, 36, 0, 1};
        p.Entry(b, true, true, /*last_success=*/0).FinishBuckets(0);
        auto addrman = Fresh();
        EXPECT_EQ(AddrSerRead(p.s, *addrman), "Corrupt data. Consistency check failed with code -1");
    }
    {
        // A negative last success.
        AddrSerPayload p{4, 36, 0, 1};
        p.Entry(b, true, true, /*last_success=*/-5).FinishBuckets(0);
        auto addrman = Fresh();
        EXPECT_EQ(AddrSerRead(p.s, *addrman), "Corrupt data. Consistency check failed with code -8");
    }
}

TEST_F(AddrSerTest, ChangedAsmapRebuckets)
{
    AddrMan addrman{netgroup, /*deterministic=*/true, 0};
    for (int i = 1; i <= 60; ++i) {
        const CService service = AddrSerService(strprintf("%d.%d.10.1", 1 + i, i));
        addrman.Add({CAddress{service, NODE_NETWORK, AddrSerNow() - 30min}}, AddrSerNetAddr(strprintf("%d.9.9.9", 1 + i)));
        // A second source gives the entry a second slot.
        addrman.Add({CAddress{service, NODE_NETWORK, AddrSerNow()}}, AddrSerNetAddr(strprintf("%d.8.8.8", 100 + i)));
    }
    ASSERT_GT(addrman.Size(), 50u);
    bool some_in_two_slots = false;
    for (const auto& [info, location] : addrman.GetEntries(false)) some_in_two_slots |= info.nRefCount > 1;
    ASSERT_TRUE(some_in_two_slots);
    DataStream s;
    s << addrman;

    // Every routable address maps to AS 1 under this map.
    const NetGroupManager with_asmap{std::vector<bool>(24, false)};
    ASSERT_TRUE(with_asmap.UsingASMap());
    GetLogger().EnableCategory(VLog::ADDRMAN);
    LogCapture log;
    auto loaded = Fresh(with_asmap);
    ASSERT_EQ(AddrSerRead(s, *loaded), std::nullopt);
    GetLogger().DisableCategory(VLog::ADDRMAN);
    EXPECT_TRUE(log.Contains("Bucketing method was updated, re-bucketing addrman entries from disk\n"));
    ASSERT_GT(loaded->Size(), 0u);
    for (const auto& [info, location] : loaded->GetEntries(false)) EXPECT_EQ(info.nRefCount, 1);
    EXPECT_EQ(AddrManTestAccess{*loaded}.CheckAddrman(), 0);

    // Written under the map and read back under it, the slots stay.
    DataStream again;
    again << *loaded;
    auto reloaded = Fresh(with_asmap);
    LogCapture quiet;
    GetLogger().EnableCategory(VLog::ADDRMAN);
    ASSERT_EQ(AddrSerRead(again, *reloaded), std::nullopt);
    GetLogger().DisableCategory(VLog::ADDRMAN);
    EXPECT_FALSE(quiet.Contains("re-bucketing"));
    EXPECT_EQ(reloaded->GetEntries(false).size(), loaded->GetEntries(false).size());
}

TEST_F(AddrSerTest, HugeBucketCountEndsAtTheEndOfTheData)
{
    AddrSerPayload p{4, 36, 0, 0, /*bucket_count=*/0x7fffffff ^ (1 << 30)};
    // A few empty records and then nothing: the reader must stop at the end of the data, having
    // allocated nothing for the count.
    for (int i = 0; i < 3; ++i) p.s << int32_t{0};
    p.s << int32_t{0x7fffffff};
    auto addrman = Fresh();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AddrSerRead(p.s, *addrman), "DataStream::read(): end of data");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(AddrSerTest, TruncatedPayloadsFailAtEveryLength)
{
    AddrMan addrman{netgroup, /*deterministic=*/true, 0};
    ASSERT_TRUE(addrman.Add({CAddress{AddrSerService("5.5.5.5"), NODE_NETWORK, AddrSerNow()}}, AddrSerNetAddr("9.9.9.9")));
    DataStream full;
    full << addrman;
    // Cutting anywhere gives a stream failure, never a crash.
    for (size_t len = 0; len < full.size(); len += (len < 200 ? 1 : 97)) {
        DataStream cut{std::span{full.data(), len}};
        auto fresh = Fresh();
        EXPECT_NE(AddrSerRead(cut, *fresh), std::nullopt) << len;
    }
}
