#include <crypto/common.h>
#include <cuckoocache.h>
#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Cache = CuckooCache<uint256>;

uint256 FromWords(const std::array<uint32_t, 8>& w)
{
    uint256 e;
    for (int k = 0; k < 8; ++k) WriteLE32(e.data() + 4 * k, w[k]);
    return e;
}

uint256 RandomEntry(FastRandomContext& rng)
{
    std::array<uint32_t, 8> w;
    for (auto& x : w) x = rng.rand32();
    return FromWords(w);
}

/** An entry whose eight locations all fall in slots [0, span) of a 1024-slot table, with location 0 at `first`. */
uint256 PinnedEntry(FastRandomContext& rng, uint32_t first, uint32_t span)
{
    std::array<uint32_t, 8> w;
    // loc = (h * 1024) >> 32 = h >> 22; the low 22 bits keep entries distinct.
    w[0] = (first << 22) | static_cast<uint32_t>(rng.randbits(22));
    for (int k = 1; k < 8; ++k) w[k] = (static_cast<uint32_t>(rng.randrange(span)) << 22) | static_cast<uint32_t>(rng.randbits(22));
    return FromWords(w);
}

} // namespace

TEST(CuckooCache, SizingTable)
{
    struct Case {
        uint32_t requested;
        uint32_t size;
        unsigned depth;
        uint32_t epoch;
    };
    const Case cases[] = {
        {0, 2, 1, 1},
        {1, 2, 1, 1},
        {2, 2, 1, 1},
        {3, 3, 1, 1},
        {8, 8, 3, 3},
        {1023, 1023, 9, 460},
        {1024, 1024, 10, 460},
        {1048576, 1048576, 20, 471859},
    };
    for (const auto& c : cases) {
        Cache cache;
        EXPECT_EQ(cache.Setup(c.requested), c.size) << c.requested;
        EXPECT_EQ(cache.Size(), c.size);
        EXPECT_EQ(cache.DepthLimit(), c.depth) << c.requested;
        EXPECT_EQ(cache.EpochSize(), c.epoch) << c.requested;
        for (uint32_t i = 0; i < c.size; ++i) ASSERT_TRUE(cache.IsCollectable(i));
    }
}

TEST(CuckooCache, SetupBytes)
{
    struct Case {
        size_t bytes;
        uint32_t slots;
        unsigned depth;
        uint32_t epoch;
    };
    const Case cases[] = {
        {0, 2, 1, 1},
        {63, 2, 1, 1},
        {95, 2, 1, 1},
        {96, 3, 1, 1},
        {size_t{32} << 20, 1048576, 20, 471859},
        {size_t{16} << 20, 524288, 19, 235929},
    };
    for (const auto& c : cases) {
        Cache cache;
        EXPECT_EQ(cache.SetupBytes(c.bytes), c.slots) << c.bytes;
        EXPECT_EQ(cache.DepthLimit(), c.depth) << c.bytes;
        EXPECT_EQ(cache.EpochSize(), c.epoch) << c.bytes;
        // The owner's log line reports (slots * 32) >> 20 MiB.
        if (c.bytes == (size_t{32} << 20)) {
            EXPECT_EQ((size_t{c.slots} * 32) >> 20, 32u);
        }
    }
}

TEST(CuckooCache, LocationsAreScaledLittleEndianWords)
{
    Cache cache;
    cache.Setup(1000);
    const uint256 e = FromWords({0, 0xffffffff, 0x80000000, 0x40000000, 1, 0x12345678, 0xdeadbeef, 4294967});
    const std::array<uint32_t, 8> want{0, 999, 500, 250, 0, 71, 869, 0};
    EXPECT_EQ(cache.Locations(e), want);
    // Byte order: byte 0 is the least significant byte of word 0.
    uint256 b;
    b.data()[3] = 0x80;
    EXPECT_EQ(cache.Locations(b)[0], 500u);
}

TEST(CuckooCache, FreshCacheStoresAtLocationZero)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    cache.Setup(1024);
    for (int i = 0; i < 20; ++i) {
        const uint256 e = RandomEntry(rng);
        const auto locs = cache.Locations(e);
        if (!cache.IsCollectable(locs[0])) continue; // slot taken by an earlier entry
        cache.Insert(e);
        EXPECT_FALSE(cache.IsCollectable(locs[0]));
        EXPECT_TRUE(cache.Contains(e, false));
    }
}

TEST(CuckooCache, ContainsWithEraseNeverHidesTheEntry)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    cache.Setup(1024);
    const uint256 e = RandomEntry(rng);
    EXPECT_FALSE(cache.Contains(e, false));
    cache.Insert(e);
    cache.Insert(e); // already present: kept and refreshed
    const uint32_t slot = cache.Locations(e)[0];
    EXPECT_FALSE(cache.IsCollectable(slot));
    EXPECT_TRUE(cache.Contains(e, true));
    EXPECT_TRUE(cache.IsCollectable(slot));
    EXPECT_TRUE(cache.Contains(e, false));
    EXPECT_TRUE(cache.Contains(e, true));
    // Re-inserting a collectable entry makes it kept again.
    cache.Insert(e);
    EXPECT_FALSE(cache.IsCollectable(slot));
    EXPECT_FALSE(cache.Contains(RandomEntry(rng), false));
}

TEST(CuckooCache, FullNeighbourhoodDropsExactlyOneEntry)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    cache.Setup(1024); // depth limit 10, epoch far away
    constexpr uint32_t SPAN = 16;
    std::vector<uint256> entries;
    for (uint32_t i = 0; i < SPAN; ++i) {
        entries.push_back(PinnedEntry(rng, i, SPAN));
        cache.Insert(entries.back());
    }
    for (uint32_t i = 0; i < SPAN; ++i) ASSERT_FALSE(cache.IsCollectable(i));
    for (const auto& e : entries) ASSERT_TRUE(cache.Contains(e, false));

    entries.push_back(PinnedEntry(rng, 3, SPAN));
    cache.Insert(entries.back());
    int found = 0;
    for (const auto& e : entries) found += cache.Contains(e, false) ? 1 : 0;
    EXPECT_EQ(found, static_cast<int>(SPAN)); // 17 candidates, 16 slots: one dropped
    for (uint32_t i = SPAN; i < 1024; ++i) ASSERT_TRUE(cache.IsCollectable(i));
}

TEST(CuckooCache, CollectableSlotIsReusedFirst)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    cache.Setup(1024);
    constexpr uint32_t SPAN = 16;
    std::vector<uint256> entries;
    for (uint32_t i = 0; i < SPAN; ++i) {
        entries.push_back(PinnedEntry(rng, i, SPAN));
        cache.Insert(entries.back());
    }
    // Release slot 5; an entry whose location 0 is slot 5 goes there and evicts nobody.
    ASSERT_TRUE(cache.Contains(entries[5], true));
    const uint256 fresh = PinnedEntry(rng, 5, SPAN);
    cache.Insert(fresh);
    EXPECT_TRUE(cache.Contains(fresh, false));
    EXPECT_FALSE(cache.Contains(entries[5], false));
    for (uint32_t i = 0; i < SPAN; ++i) {
        if (i != 5) {
            EXPECT_TRUE(cache.Contains(entries[i], false)) << i;
        }
    }
}

TEST(CuckooCache, AgingKeepsRecentEntries)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    const uint32_t size = cache.Setup(4096);
    // Fill to the cache's size several times over; the most recent epoch's worth must survive.
    std::vector<uint256> entries;
    for (uint32_t i = 0; i < 4 * size; ++i) {
        entries.push_back(RandomEntry(rng));
        cache.Insert(entries.back());
    }
    const uint32_t recent = cache.EpochSize() / 2;
    uint32_t hits = 0;
    for (uint32_t i = 0; i < recent; ++i) hits += cache.Contains(entries[entries.size() - 1 - i], false) ? 1 : 0;
    EXPECT_GE(hits, recent * 95 / 100);
    // And the table is never fuller than its size.
    uint32_t total = 0;
    for (const auto& e : entries) total += cache.Contains(e, false) ? 1 : 0;
    EXPECT_LE(total, size);
    EXPECT_GT(total, size / 2);
}

TEST(CuckooCache, ConcurrentContainsWithErase)
{
    FastRandomContext rng{/*deterministic=*/true};
    Cache cache;
    cache.Setup(2048);
    std::vector<uint256> entries;
    for (int i = 0; i < 512; ++i) {
        entries.push_back(RandomEntry(rng));
        cache.Insert(entries.back());
    }
    std::vector<uint256> present;
    for (const auto& e : entries) {
        if (cache.Contains(e, false)) present.push_back(e);
    }
    std::vector<std::thread> threads;
    std::atomic<int> misses{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < present.size(); ++i) {
                if (!cache.Contains(present[i], (i + t) % 2 == 0)) ++misses;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(misses.load(), 0);
}
