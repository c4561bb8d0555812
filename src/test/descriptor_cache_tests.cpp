/*
 * Checks how a descriptor cache stores, returns and merges its entries: parent, last hardened and
 * derived extended public keys, plus ML-DSA key entries. The fixture derives eight fixed keys and
 * builds the same filled cache on each call, so a test can compare a changed cache with a fresh
 * one. Merging is tested through its return value, which holds what was new, and through the
 * content left in the target. Equal entries are skipped; conflicting ones throw and leave the
 * target as it was.
 */
#include <script/descriptor.h>

#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace descriptor_cache_tests {

class DescriptorCacheTest : public ::testing::Test
{
protected:
    SigningContextGuard m_signing;
    std::vector<CExtPubKey> m_xpubs;

    void SetUp() override
    {
        const std::vector<unsigned char> seed(32, 0x42);
        CExtKey master;
        master.FromSeed(std::as_bytes(std::span{seed}));
        // Filled() uses keys 0 to 5; 6 and 7 stay out of it, so tests can store them as values
        // that are surely new or different.
        for (unsigned int i = 0; i < 8; ++i) {
            CExtKey child;
            // A fatal failure here ends SetUp, and googletest then skips the test body, which
            // would index past the end of m_xpubs.
            ASSERT_TRUE(master.Derive(child, i));
            m_xpubs.push_back(child.ToExtPubKey());
        }
    }

    static uint256 Hash(unsigned char b) { return uint256{std::vector<unsigned char>(32, b)}; }

    /** A cache with entries in every map. */
    DescriptorCache Filled() const
    {
        DescriptorCache cache;
        cache.StoreParentXpub(0, m_xpubs[0]);
        cache.StoreParentXpub(1, m_xpubs[1]);
        cache.StoreLastHardenedXpub(0, m_xpubs[2]);
        // Derived keys take two indexes, the key's and the child's. Key 2 has children 0 and 7 and
        // key 3 has child 7, so mixing up the two indexes or flattening the map would show.
        cache.StoreDerivedXpub(2, 0, m_xpubs[3]);
        cache.StoreDerivedXpub(2, 7, m_xpubs[4]);
        cache.StoreDerivedXpub(3, 7, m_xpubs[5]);
        cache.StoreMldsaKeyEntry(12, Hash(1), 1);
        cache.StoreMldsaKeyEntry(13, Hash(2), 2);
        return cache;
    }
};

bool SameContent(const DescriptorCache& a, const DescriptorCache& b)
{
    return a.ParentXpubs() == b.ParentXpubs() && a.LastHardenedXpubs() == b.LastHardenedXpubs() &&
           a.DerivedXpubs() == b.DerivedXpubs() && a.MldsaKeyEntries() == b.MldsaKeyEntries();
}

bool IsEmpty(const DescriptorCache& cache)
{
    // A derived map that holds key 2 with no children counts as not empty here, so a merge that
    // leaves bare outer entries in its diff is noticed.
    return cache.ParentXpubs().empty() && cache.LastHardenedXpubs().empty() && cache.DerivedXpubs().empty() &&
           cache.MldsaKeyEntries().empty();
}

TEST_F(DescriptorCacheTest, StoreAndGet)
{
    DescriptorCache cache = Filled();
    CExtPubKey xpub;
    ASSERT_TRUE(cache.GetParentXpub(1, xpub));
    EXPECT_EQ(xpub, m_xpubs[1]);
    ASSERT_TRUE(cache.GetLastHardenedXpub(0, xpub));
    EXPECT_EQ(xpub, m_xpubs[2]);
    ASSERT_TRUE(cache.GetDerivedXpub(2, 7, xpub));
    EXPECT_EQ(xpub, m_xpubs[4]);
    uint256 hash;
    uint8_t kind{0};
    ASSERT_TRUE(cache.GetMldsaKeyEntry(13, hash, kind));
    EXPECT_EQ(hash, Hash(2));
    EXPECT_EQ(kind, 2);

    // Absent entries leave the outputs alone.
    const CExtPubKey sentinel = m_xpubs[7];
    // m_xpubs[7] is in no entry of this cache, so a write by a failed lookup would change xpub.
    xpub = sentinel;
    EXPECT_FALSE(cache.GetParentXpub(2, xpub));
    EXPECT_FALSE(cache.GetLastHardenedXpub(1, xpub));
    // Key 2 exists but has no child 1; on the next line key 4 itself is absent. Both levels of the
    // lookup must report a miss.
    EXPECT_FALSE(cache.GetDerivedXpub(2, 1, xpub));
    EXPECT_FALSE(cache.GetDerivedXpub(4, 0, xpub));
    EXPECT_EQ(xpub, sentinel);
    hash = Hash(9);
    kind = 9;
    EXPECT_FALSE(cache.GetMldsaKeyEntry(14, hash, kind));
    EXPECT_EQ(hash, Hash(9));
    EXPECT_EQ(kind, 9);

    // Storing again under one index keeps the second value.
    cache.StoreParentXpub(1, m_xpubs[6]);
    cache.StoreDerivedXpub(2, 7, m_xpubs[6]);
    cache.StoreMldsaKeyEntry(13, Hash(3), 1);
    ASSERT_TRUE(cache.GetParentXpub(1, xpub));
    EXPECT_EQ(xpub, m_xpubs[6]);
    ASSERT_TRUE(cache.GetDerivedXpub(2, 7, xpub));
    EXPECT_EQ(xpub, m_xpubs[6]);
    ASSERT_TRUE(cache.GetMldsaKeyEntry(13, hash, kind));
    EXPECT_EQ(hash, Hash(3));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(cache.ParentXpubs().size(), 2u);
    EXPECT_EQ(cache.DerivedXpubs().at(2).size(), 2u);
}

TEST_F(DescriptorCacheTest, MergeIntoEmptyThenAgain)
{
    const DescriptorCache filled = Filled();
    DescriptorCache cache;
    const DescriptorCache diff = cache.MergeAndDiff(filled);
    EXPECT_TRUE(SameContent(diff, filled));
    EXPECT_TRUE(SameContent(cache, filled));
    EXPECT_TRUE(IsEmpty(cache.MergeAndDiff(filled)));
    EXPECT_TRUE(SameContent(cache, filled));
}

TEST_F(DescriptorCacheTest, DiffHoldsOnlyNewEntries)
{
    DescriptorCache cache = Filled();
    DescriptorCache other = Filled();
    other.StoreParentXpub(5, m_xpubs[6]);
    other.StoreDerivedXpub(2, 8, m_xpubs[7]);
    other.StoreDerivedXpub(9, 0, m_xpubs[7]);
    other.StoreLastHardenedXpub(4, m_xpubs[6]);
    other.StoreMldsaKeyEntry(0, Hash(5), 2);

    const DescriptorCache diff = cache.MergeAndDiff(other);
    EXPECT_EQ(diff.ParentXpubs(), (ExtPubKeyMap{{5, m_xpubs[6]}}));
    // Under key 2 the diff has child 8 alone; children 0 and 7 were known and are left out.
    EXPECT_EQ(diff.DerivedXpubs(), (DerivedExtPubKeyMap{{2, {{8, m_xpubs[7]}}}, {9, {{0, m_xpubs[7]}}}}));
    EXPECT_EQ(diff.LastHardenedXpubs(), (ExtPubKeyMap{{4, m_xpubs[6]}}));
    EXPECT_EQ(diff.MldsaKeyEntries(), (MldsaKeyEntryMap{{0, {Hash(5), 2}}}));
    EXPECT_TRUE(SameContent(cache, other));
}

TEST_F(DescriptorCacheTest, VersionBytesDoNotConflict)
{
    DescriptorCache cache = Filled();
    CExtPubKey other_version = m_xpubs[0];
    // Flipping all bits of the first version byte surely changes it. The merge neither throws nor
    // reports something new, so this byte takes no part in its comparison.
    other_version.version[0] ^= 0xff;
    DescriptorCache other;
    other.StoreParentXpub(0, other_version);
    EXPECT_TRUE(IsEmpty(cache.MergeAndDiff(other)));
}

TEST_F(DescriptorCacheTest, ConflictThrowsAndMergesNothing)
{
    struct Case {
        const char* name;
        std::function<void(DescriptorCache&)> conflict;
        std::string message;
    };
    // Only the depth differs from the stored parent 0, a direct child of the master with depth 1.
    // Unlike the version bytes, it counts as a conflict.
    const CExtPubKey other_depth = [&] {
        CExtPubKey x = m_xpubs[0];
        x.nDepth = 9;
        return x;
    }();
    // The last case repeats the stored hash of entry 12 and changes its kind from 1 to 44: both
    // parts must match.
    const Case cases[] = {
        {"parent", [&](DescriptorCache& c) { c.StoreParentXpub(0, m_xpubs[7]); },
         "MergeAndDiff: New cached parent xpub does not match already cached parent xpub"},
        {"parent of another depth", [&](DescriptorCache& c) { c.StoreParentXpub(0, other_depth); },
         "MergeAndDiff: New cached parent xpub does not match already cached parent xpub"},
        {"derived", [&](DescriptorCache& c) { c.StoreDerivedXpub(2, 7, m_xpubs[7]); },
         "MergeAndDiff: New cached derived xpub does not match already cached derived xpub"},
        {"last hardened", [&](DescriptorCache& c) { c.StoreLastHardenedXpub(0, m_xpubs[7]); },
         "MergeAndDiff: New cached last hardened xpub does not match already cached last hardened xpub"},
        {"ML-DSA hash", [&](DescriptorCache& c) { c.StoreMldsaKeyEntry(12, Hash(7), 1); },
         "MergeAndDiff: New cached Dilithium program does not match already cached program"},
        {"ML-DSA kind", [&](DescriptorCache& c) { c.StoreMldsaKeyEntry(12, Hash(1), 44); },
         "MergeAndDiff: New cached Dilithium program does not match already cached program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorCache cache = Filled();
        // New entries in every map, then one conflict: none of the new entries may stay.
        DescriptorCache other;
        other.StoreParentXpub(20, m_xpubs[6]);
        other.StoreDerivedXpub(20, 1, m_xpubs[6]);
        other.StoreLastHardenedXpub(20, m_xpubs[6]);
        other.StoreMldsaKeyEntry(20, Hash(6), 1);
        c.conflict(other);
        try {
            cache.MergeAndDiff(other);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string{e.what()}, c.message);
        }
        // A merge has to find a conflict before its first write; working map by map would leave
        // index 20 behind whenever a later map conflicts.
        EXPECT_TRUE(SameContent(cache, Filled()));
    }

    // With conflicts in several maps, the first map in merge order is named.
    DescriptorCache cache = Filled();
    DescriptorCache other;
    // The derived conflict is stored last and is still the one named, so the message does not
    // follow insertion order. Derived keys are checked before the last hardened and the ML-DSA
    // ones.
    other.StoreMldsaKeyEntry(12, Hash(7), 1);
    other.StoreLastHardenedXpub(0, m_xpubs[7]);
    other.StoreDerivedXpub(2, 7, m_xpubs[7]);
    EXPECT_THROW(
        {
            try {
                cache.MergeAndDiff(other);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "MergeAndDiff: New cached derived xpub does not match already cached derived xpub");
                // Rethrown so that EXPECT_THROW sees it; swallowing it here would make that check
                // fail.
                throw;
            }
        },
        std::runtime_error);
}

} // namespace descriptor_cache_tests
