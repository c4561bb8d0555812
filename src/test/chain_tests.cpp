// gmock first: it declares names that the check macros would rewrite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chain.h>

#include <arith_uint256.h>
#include <consensus/params.h>
#include <test/util/check_failure.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

namespace {

/** Owns index entries and their hashes the way the block tree does. */
struct TestTree {
    // Entries point at each other and at these hashes by address. A deque keeps the addresses of
    // its elements when it grows at the end, while a vector could move them and leave the pointers
    // dangling.
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;

    // Appends an entry whose height, running maximum time and total work are derived from prev. A
    // null prev starts a new tree at height 0, so one TestTree can hold several unrelated trees.
    CBlockIndex* Add(CBlockIndex* prev, uint32_t time = 0)
    {
        CBlockIndex& entry = entries.emplace_back();
        uint256& hash = hashes.emplace_back();
        // A distinct hash per entry: its ordinal in the first bytes.
        const uint64_t id = entries.size();
        // Writes the ordinal least significant byte first: the 258th entry gets bytes 02 01 00 and
        // so on. Ordinals start at 1 and are shared by every branch, so no two entries of one tree
        // get the same hash.
        for (int i = 0; i < 8; ++i) hash.data()[i] = static_cast<uint8_t>(id >> (8 * i));
        hash.data()[31] = 0xab;
        entry.phashBlock = &hash;
        entry.pprev = prev;
        entry.nHeight = prev ? prev->nHeight + 1 : 0;
        entry.nTime = time;
        // The running maximum along the branch, which cannot fall when a block time dips: times
        // 100, 200, 150 give 100, 200, 200.
        entry.nMaxChainTime = prev ? std::max(prev->nMaxChainTime, time) : time;
        entry.nChainWork = (prev ? prev->nChainWork : arith_uint256{0}) + BlockIndexWork(entry);
        // Takes no arguments, so it can work only from what the entry already holds. Keep it after
        // pprev and nHeight are set.
        entry.LinkSkip();
        return &entry;
    }

    /** A chain of `count` entries on top of prev; returns its tip. */
    CBlockIndex* Extend(CBlockIndex* prev, int count, uint32_t first_time = 1000, uint32_t spacing = 10)
    {
        for (int i = 0; i < count; ++i) {
            // The time follows the height, not the loop counter, so a branch carries on from its
            // parent: on top of height 49 the first new entry gets 1000 + 10 * 50 = 1500. Two
            // branches from one parent thus have equal times at equal heights, yet different
            // hashes.
            prev = Add(prev, first_time + spacing * static_cast<uint32_t>(prev ? prev->nHeight + 1 : 0));
        }
        return prev;
    }
};

// Linear search that turns a hash back into a height. The result for an unknown hash, -100, is no
// valid height, so it shows up as a mismatch in the expected lists.
int HeightOfHash(const std::vector<CBlockIndex*>& chain, const uint256& hash)
{
    for (const CBlockIndex* e : chain) {
        if (e->GetBlockHash() == hash) return e->nHeight;
    }
    return -100;
}

} // namespace

TEST(ChainTest, SkipLinksPointAtTheSkipHeights)
{
    TestTree tree;
    std::vector<CBlockIndex*> chain;
    CBlockIndex* tip = nullptr;
    // Starting from a null tip puts genesis at index 0, so the index in the vector equals the
    // height.
    for (int i = 0; i <= 40; ++i) chain.push_back(tip = tree.Add(tip));

    EXPECT_EQ(chain[0]->pskip, nullptr);
    struct Case {
        int height;
        int skip;
    };
    // An even height skips to itself with the lowest set bit cleared: 14 (1110) goes to 12 (1100).
    // An odd height above 1 clears the two lowest set bits of height - 1 and adds 1: for 15, 14
    // becomes 12, then 8, giving 9. Height 1 goes to 0.
    const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {16, 0}, {32, 0}, {3, 1}, {5, 1}, {6, 4}, {7, 1}, {10, 8}, {12, 8}, {14, 12}, {15, 9}, {24, 16}, {31, 25}, {40, 32}};
    for (const Case& c : cases) {
        ASSERT_NE(chain[c.height]->pskip, nullptr) << c.height;
        EXPECT_EQ(chain[c.height]->pskip->nHeight, c.skip) << "height " << c.height;
        EXPECT_EQ(chain[c.height]->pskip, chain[c.skip]);
    }
}

// Compares GetAncestor with a plain walk over pprev, which does not depend on the skip links.
TEST(ChainTest, GetAncestorMatchesStepwiseWalkOnBranchingTree)
{
    TestTree tree;
    // The seed is fixed and the output of mt19937 is set by the standard, so a failure can be
    // repeated with the same tree and queries.
    std::mt19937 rng(20261214);
    std::vector<CBlockIndex*> all;
    all.push_back(tree.Add(nullptr));
    // A long trunk with many side branches forked at random points.
    for (int i = 0; i < 6000; ++i) {
        // Every seventh entry picks a random parent, and the six after it extend the newest entry.
        // Growth therefore continues on the branch just started, which gives forks of different
        // depths.
        CBlockIndex* parent = (i % 7 == 0) ? all[rng() % all.size()] : all.back();
        all.push_back(tree.Add(parent));
    }
    for (int round = 0; round < 3000; ++round) {
        const CBlockIndex* from = all[rng() % all.size()];
        // The range runs from 0 to the entry's own height, so asking for the entry itself is
        // covered. The + 1 also keeps the modulus above zero when the entry is genesis.
        const int target = static_cast<int>(rng() % static_cast<uint32_t>(from->nHeight + 1));
        const CBlockIndex* expected = from;
        while (expected->nHeight > target) expected = expected->pprev;
        ASSERT_EQ(from->GetAncestor(target), expected) << "from " << from->nHeight << " to " << target;
    }
}

TEST(ChainTest, GetAncestorRangeEdges)
{
    TestTree tree;
    // A hundred entries occupy heights 0 to 99, so 100 is the first height above the tip.
    CBlockIndex* tip = tree.Extend(nullptr, 100);
    ASSERT_EQ(tip->nHeight, 99);
    EXPECT_EQ(tip->GetAncestor(-1), nullptr);
    EXPECT_EQ(tip->GetAncestor(100), nullptr);
    EXPECT_EQ(tip->GetAncestor(std::numeric_limits<int32_t>::min()), nullptr);
    EXPECT_EQ(tip->GetAncestor(std::numeric_limits<int32_t>::max()), nullptr);
    EXPECT_EQ(tip->GetAncestor(99), tip);
    // Calls through a pointer to const need a const member function, so the lookup is also
    // exercised on an entry that may not be modified.
    const CBlockIndex* const_tip = tip;
    EXPECT_EQ(const_tip->GetAncestor(0)->nHeight, 0);
    EXPECT_EQ(const_tip->GetAncestor(0)->pprev, nullptr);
}

TEST(ChainTest, MedianTimePast)
{
    TestTree tree;
    // Times deliberately out of order.
    const uint32_t times[] = {500, 300, 900, 100, 700, 200, 800, 400, 600, 1000, 50, 5000, 4000};
    std::vector<CBlockIndex*> chain;
    CBlockIndex* tip = nullptr;
    for (uint32_t t : times) chain.push_back(tip = tree.Add(tip, t));

    struct Case {
        int height;
        int64_t mtp;
    };
    // The expected value is the element at index n / 2 of the sorted times, where n is the number
    // of entries up to and including this one, at most 11. For an even n this is the larger of the
    // two middle values.
    const Case cases[] = {
        {0, 500},  // genesis: its own time
        {1, 500},  // two values: index 1 of {300, 500}, the larger
        {2, 500},  // {300, 500, 900}
        {3, 500},  // {100, 300, 500, 900}: index 4 / 2
        {10, 500}, // all eleven: 50 100 200 300 400 [500] 600 700 800 900 1000
        {11, 600}, // drops 500 at height 0, adds 5000
        {12, 700}, // drops 300, adds 4000
    };
    for (const Case& c : cases) EXPECT_EQ(chain[c.height]->MedianTimePast(), c.mtp) << "height " << c.height;
}

TEST(ChainTest, LocatorHashes)
{
    TestTree tree;
    std::vector<CBlockIndex*> chain;
    CBlockIndex* tip = nullptr;
    for (int i = 0; i <= 20; ++i) chain.push_back(tip = tree.Add(tip));

    // Translates hashes to heights so the expectations can be written, and failures read, as
    // heights.
    auto heights = [&](const std::vector<uint256>& hashes) {
        std::vector<int> out;
        for (const uint256& h : hashes) out.push_back(HeightOfHash(chain, h));
        return out;
    };
    // Twelve consecutive heights come first, 20 down to 9. The steps then double: 9 - 2 = 7, 7 - 4
    // = 3, and 3 - 8 would be negative, so the list ends at genesis.
    EXPECT_THAT(heights(LocatorHashes(chain[20])), ::testing::ElementsAre(20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 7, 3, 0));
    EXPECT_THAT(heights(LocatorHashes(chain[0])), ::testing::ElementsAre(0));
    // Here the twelve consecutive heights end at 1. The next step of 2 would pass genesis, so it
    // is cut to 0, which appears once.
    EXPECT_THAT(heights(LocatorHashes(chain[12])), ::testing::ElementsAre(12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    EXPECT_TRUE(LocatorHashes(nullptr).empty());

    // The member function must agree with the free function called on the tip, including for an
    // empty chain.
    CChain active;
    EXPECT_TRUE(active.TipLocatorHashes().empty());
    active.RebuildToTip(chain[20]);
    EXPECT_EQ(active.TipLocatorHashes(), LocatorHashes(chain[20]));
}

TEST(ChainTest, LocatorOfLongChainIsDenseThenDoubling)
{
    TestTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 100000);
    const std::vector<uint256> locator = LocatorHashes(tip);
    std::vector<int> heights;
    for (const uint256& hash : locator) {
        // The search restarts at the tip for each hash, so it makes no assumption about the order
        // of the locator.
        const CBlockIndex* e = tip;
        while (e->GetBlockHash() != hash) e = e->pprev;
        heights.push_back(e->nHeight);
    }
    // Must be an ASSERT, since the loop below reads the first twelve elements without a bounds
    // check.
    ASSERT_GE(heights.size(), 13u);
    // For this chain, the twelve dense entries end at 99988. Fifteen doubling steps, 2 to 32768,
    // remove 65534 and reach 34454, and genesis follows: 28 entries in total.
    EXPECT_LE(heights.size(), 32u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(heights[i], 99999 - i);
    int64_t step = 2;
    // The last element is left out because its step is cut short at genesis: from 34454 the full
    // step of 65536 would go below 0.
    for (size_t i = 12; i + 1 < heights.size(); ++i, step *= 2) EXPECT_EQ(heights[i], heights[i - 1] - step) << i;
    EXPECT_EQ(heights.back(), 0);
}

TEST(ChainTest, ActiveChainRebuildAndQueries)
{
    TestTree tree;
    CBlockIndex* common = tree.Extend(nullptr, 50); // heights 0..49
    CBlockIndex* a = tree.Extend(common, 30);       // 50..79
    CBlockIndex* b = tree.Extend(common, 10);       // 50..59

    // A new chain has no tip and height -1, and the queries below must answer for it with null or
    // false.
    CChain chain;
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_FALSE(chain.Includes(a));
    EXPECT_FALSE(chain.Includes(nullptr));
    EXPECT_EQ(chain.FindForkPoint(a), nullptr);

    chain.RebuildToTip(a);
    EXPECT_EQ(chain.Tip(), a);
    EXPECT_EQ(chain.Height(), 79);
    EXPECT_EQ(chain.Genesis(), a->GetAncestor(0));
    for (int h = 0; h <= 79; ++h) ASSERT_EQ(chain[h], a->GetAncestor(h));
    EXPECT_EQ(chain[80], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    EXPECT_TRUE(chain.Includes(common));
    EXPECT_FALSE(chain.Includes(b));
    // This entry has height 50, which the active chain also covers, but with a different entry.
    // Membership must therefore compare the entry and not just its height.
    EXPECT_FALSE(chain.Includes(b->GetAncestor(50)));
    EXPECT_EQ(chain.Successor(common), a->GetAncestor(50));
    EXPECT_EQ(chain.Successor(a), nullptr);
    // The active chain has an entry at height 60, one above b, but b is not on that chain, so it
    // has no successor there.
    EXPECT_EQ(chain.Successor(b), nullptr);

    EXPECT_EQ(chain.FindForkPoint(b), common);
    // An entry on the active chain is its own fork point.
    EXPECT_EQ(chain.FindForkPoint(a->GetAncestor(60)), a->GetAncestor(60));
    EXPECT_EQ(chain.FindForkPoint(nullptr), nullptr);
    EXPECT_EQ(LastCommonAncestor(a, b), common);
    EXPECT_EQ(LastCommonAncestor(b, a), common);
    // When one entry descends from the other, the common ancestor is the lower entry itself.
    EXPECT_EQ(LastCommonAncestor(a, a->GetAncestor(10)), a->GetAncestor(10));

    // Switching to the shorter branch drops the higher entries and rewrites the fork.
    chain.RebuildToTip(b);
    EXPECT_EQ(chain.Height(), 59);
    EXPECT_EQ(chain.Tip(), b);
    for (int h = 0; h <= 59; ++h) ASSERT_EQ(chain[h], b->GetAncestor(h));
    EXPECT_EQ(chain.FindForkPoint(a), common);

    // A fork point is found for an entry higher than the tip too.
    CBlockIndex* c = tree.Extend(b, 40);
    // c is at height 99, forty above the tip at 59, so the search has to come down to the tip's
    // height before it can match.
    EXPECT_EQ(chain.FindForkPoint(c), b);

    chain.RebuildToTip(nullptr);
    EXPECT_EQ(chain.Height(), -1);
}

TEST(ChainTest, LastCommonAncestorOfSeparateTreesIsFatal)
{
    TestTree tree;
    // Each call with a null prev creates its own genesis, so the two branches, with tips at
    // heights 4 and 7, share no entry.
    CBlockIndex* x = tree.Extend(nullptr, 5);
    CBlockIndex* y = tree.Extend(nullptr, 8);
    // The catch below relies on this object being alive during the call, so it is declared before
    // the try block.
    ChecksThrow checks_throw;
    try {
        (void)LastCommonAncestor(x, y);
        // Reached only if the call returns. Without it the test would pass when no check fired.
        ADD_FAILURE() << "no failure";
    } catch (const NonFatalCheckError& e) {
        // The message carries the text of the failed condition and its source path, so renaming
        // those variables or moving the source file means updating these strings.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("pa == pb"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("./chain.cpp"));
    }
}

TEST(ChainTest, FindFirstAtOrAfter)
{
    TestTree tree;
    // nTime dips so the running maximum differs from the block time.
    const uint32_t times[] = {100, 200, 150, 300, 250, 400};
    CBlockIndex* tip = nullptr;
    for (uint32_t t : times) tip = tree.Add(tip, t);
    CChain chain;
    chain.RebuildToTip(tip);

    struct Case {
        int64_t time;
        int32_t height;
        int expected; // -1: null
    };
    // The running maxima for heights 0 to 5 are 100, 200, 200, 300, 300, 400. A match needs both a
    // maximum of at least the time and at least the given height. Thus {300, 4} finds height 4,
    // whose own time is only 250, and {0, 6} finds nothing because the tip is at 5. The row with 1
    // << 40 would match genesis if the time were cut to 32 bits.
    const Case cases[] = {
        {0, 0, 0},
        {100, 0, 0},
        {101, 0, 1},
        {150, 0, 1},  // running maximum at height 2 is 200, found earlier
        {201, 0, 3},
        {260, 0, 3},
        {301, 0, 5},
        {400, 0, 5},
        {401, 0, -1}, // above every chain time
        {int64_t{1} << 40, 0, -1},
        {0, 4, 4},
        {300, 4, 4},
        {0, 6, -1},
        {-5, -5, 0},
    };
    for (const Case& c : cases) {
        const CBlockIndex* found = chain.FindFirstAtOrAfter(c.time, c.height);
        if (c.expected < 0) {
            EXPECT_EQ(found, nullptr) << c.time << "/" << c.height;
        } else {
            // An ASSERT, because the next check dereferences the result.
            ASSERT_NE(found, nullptr) << c.time << "/" << c.height;
            EXPECT_EQ(found->nHeight, c.expected) << c.time << "/" << c.height;
        }
    }
    CChain empty;
    EXPECT_EQ(empty.FindFirstAtOrAfter(0, 0), nullptr);
}

TEST(ChainTest, WorkFromScaleAndWorkEquivalentTime)
{
    EXPECT_EQ(WorkFromScale(arith_uint256{1}), arith_uint256{1});
    EXPECT_EQ(WorkFromScale(arith_uint256{12345}), arith_uint256{12345});
    {
        // The inner scope ends the effect of this object before the rest of the test runs.
        ChecksThrow checks_throw;
        try {
            (void)WorkFromScale(arith_uint256{0});
            ADD_FAILURE() << "no failure";
        } catch (const NonFatalCheckError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("s != 0"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr("./consensus/work/retarget.cpp"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr("WorkFromScale"));
        }
    }

    Consensus::Params params;
    params.nTargetSpacing = 720;
    CBlockIndex to, from, tip;
    // The tip's scale of 4 makes one block worth 4 units of work, so with a spacing of 720 each
    // unit of difference is worth 720 / 4 = 180.
    tip.nWorkScale = arith_uint256{4};
    EXPECT_EQ(BlockIndexWork(tip), arith_uint256{4});

    struct Case {
        arith_uint256 to_work;
        arith_uint256 from_work;
        int64_t expected;
    };
    const arith_uint256 max256 = ~arith_uint256{0};
    // The result is signed: to_work minus from_work, times 180. Out of range values stop at the
    // limits, and the lower limit is minus the maximum, not the int64_t minimum. At the edge,
    // 51240955760304310 * 180 = 9223372036854775800, which is 7 below the maximum, so one more
    // unit saturates.
    const Case cases[] = {
        {arith_uint256{100}, arith_uint256{100}, 0},
        {arith_uint256{108}, arith_uint256{100}, 8 * 720 / 4},
        {arith_uint256{100}, arith_uint256{108}, -(8 * 720 / 4)},
        {arith_uint256{3}, arith_uint256{0}, 3 * 720 / 4}, // 540
        {arith_uint256{1}, arith_uint256{0}, 180},
        // 2^63 spacings' worth saturates.
        {arith_uint256{4} << 63, arith_uint256{0}, std::numeric_limits<int64_t>::max()},
        {arith_uint256{0}, arith_uint256{4} << 63, -std::numeric_limits<int64_t>::max()},
        // The largest difference that still fits, and one more unit of work.
        {arith_uint256{51240955760304310}, arith_uint256{0}, 9223372036854775800},
        {arith_uint256{51240955760304311}, arith_uint256{0}, std::numeric_limits<int64_t>::max()},
        // Differences whose product with the spacing overflows 256 bits still saturate.
        {max256, arith_uint256{0}, std::numeric_limits<int64_t>::max()},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Only nChainWork changes between rows, so the three entries can be reused.
        to.nChainWork = c.to_work;
        from.nChainWork = c.from_work;
        EXPECT_EQ(WorkEquivalentTime(to, from, tip, params), c.expected) << i;
    }
}

TEST(ChainTest, TextForms)
{
    TestTree tree;
    CBlockIndex* genesis = tree.Add(nullptr);
    CBlockIndex* next = tree.Add(genesis);
    next->hashMerkleRoot = uint256{"00000000000000000000000000000000000000000000000000000000000000ff"};

    // How a pointer prints depends on the standard library, so the expected text is built with a
    // stream as well.
    std::ostringstream pointer;
    pointer << static_cast<const void*>(genesis);
    EXPECT_EQ(next->ToString(),
              "CBlockIndex(pprev=" + pointer.str() + ", nHeight=1, merkle=" + next->hashMerkleRoot.ToString() +
                  ", hashBlock=" + next->GetBlockHash().ToString() + ")");

    CBlockFileInfo info;
    info.nBlocks = 7;
    // More than 32 bits can hold, so a narrowed size would print a different number.
    info.nSize = 5'000'000'000ULL;
    info.nHeightFirst = 10;
    // The largest 32-bit unsigned value, which would print as -1 if it were treated as signed.
    info.nHeightLast = 4294967295U;
    info.nTimeFirst = 0;
    info.nTimeLast = 1'700'000'000;
    EXPECT_EQ(info.ToString(), "CBlockFileInfo(blocks=7, size=5000000000, heights=10...4294967295, time=1970-01-01...2023-11-14)");
    EXPECT_EQ(CBlockFileInfo{}.ToString(), "CBlockFileInfo(blocks=0, size=0, heights=0...0, time=1970-01-01...1970-01-01)");
}

TEST(ChainTest, BlockHashOfEntryOutsideTheMapIsFatal)
{
    // A default entry has a null phashBlock, the state of an entry whose hash pointer has not been
    // set.
    CBlockIndex loose;
    ChecksThrow checks_throw;
    try {
        (void)loose.GetBlockHash();
        ADD_FAILURE() << "no failure";
    } catch (const NonFatalCheckError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("phashBlock != nullptr"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("./chain.h"));
    }
}

TEST(ChainTest, HeaderRoundTripThroughEntry)
{
    // Runs the same round trip for both header forms. With v2 false the extra fields keep their
    // defaults, and the comparisons below check that those survive too.
    for (const bool v2 : {false, true}) {
        CBlockHeader header;
        header.fHeaderV2 = v2;
        header.nVersion = 0x20000100;
        header.hashMerkleRoot = uint256{"1111111111111111111111111111111111111111111111111111111111111111"};
        header.nTime = 1'700'000'123;
        header.nBits = 0x1d0b58c2;
        header.nNonce = 0xdeadbeef;
        if (v2) {
            header.nNonce2 = 7;
            header.nNonce3 = 9;
            for (uint8_t i = 0; i < 16; ++i) {
                // Distinct bytes at each position, 00 to 0f here and f0 to ff in xorKey, so that
                // swapped, shifted or mixed up arrays would be noticed.
                header.extraNonce[i] = i;
                header.xorKey[i] = static_cast<uint8_t>(0xf0 | i);
            }
            header.nTimeOffset = 3;
            header.nTxCount = 42;
            header.nHeaderFlags = 0x05;
            header.nXorKeyMaskClearBits = 6;
            header.mmRhs = uint256{"2222222222222222222222222222222222222222222222222222222222222222"};
        }

        TestTree tree;
        CBlockIndex* prev = tree.Extend(nullptr, 5);
        header.hashPrevBlock = prev->GetBlockHash();
        // prev is at height 4, so the new block has height 5. Only the v2 form carries it; for the
        // other form the rebuilt header must report 0 even though the entry's height is 5.
        header.nHeight = v2 ? 5 : 0;

        CBlockIndex entry{header};
        EXPECT_EQ(entry.nHeight, 0);
        EXPECT_EQ(entry.pprev, nullptr);
        EXPECT_EQ(entry.nFlexCap, 2'400'000u);
        // The constructor leaves the entry without a position. The predecessor and height must be
        // set before GetBlockHeader, or the rebuilt header would lack the previous hash and differ
        // from the original.
        entry.pprev = prev;
        entry.nHeight = 5;
        const CBlockHeader rebuilt = entry.GetBlockHeader();
        // Equal hashes cover the fields that go into the hash. The checks below compare single
        // fields, so a failure names the one that differs.
        EXPECT_EQ(rebuilt.GetHash(), header.GetHash()) << v2;
        EXPECT_EQ(rebuilt.hashPrevBlock, prev->GetBlockHash());
        EXPECT_EQ(rebuilt.nHeight, v2 ? 5 : 0);
        EXPECT_EQ(rebuilt.nTxCount, header.nTxCount);
        EXPECT_EQ(rebuilt.mmRhs, header.mmRhs);
        EXPECT_EQ(rebuilt.xorKey, header.xorKey);
        EXPECT_EQ(rebuilt.extraNonce, header.extraNonce);
        EXPECT_EQ(rebuilt.nTimeOffset, header.nTimeOffset);
    }
    // Genesis has no predecessor: the previous hash is zero.
    CBlockHeader genesis_header;
    genesis_header.nBits = 0x1b0961eb;
    const CBlockIndex genesis{genesis_header};
    EXPECT_TRUE(genesis.GetBlockHeader().hashPrevBlock.IsNull());
    EXPECT_EQ(genesis.GetBlockHeader().nBits, 0x1b0961ebu);
}

TEST(ChainTest, DefaultsOfNewEntry)
{
    CBlockIndex e;
    EXPECT_EQ(e.nFlexCap, 2'400'000u);
    EXPECT_EQ(e.nWorkScale, arith_uint256{1});
    EXPECT_EQ(e.nSequenceId, 1);
    EXPECT_EQ(e.nHeight, 0);
    EXPECT_EQ(e.nStatus, 0u);
    EXPECT_EQ(e.nChainWork, arith_uint256{0});
    EXPECT_EQ(e.pprev, nullptr);
    EXPECT_EQ(e.pskip, nullptr);
    EXPECT_EQ(e.phashBlock, nullptr);

    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_TRANSACTIONS));
    // Asking for a lower level than the one reached returns false and takes nothing away, as the
    // next check shows.
    EXPECT_FALSE(e.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.IsValid(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_SCRIPTS));
    e.nStatus |= BLOCK_HAVE_DATA;
    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_SCRIPTS));
    // The comparison is exact: raising the level keeps the data flag and leaves no other bit set.
    EXPECT_EQ(e.nStatus, uint32_t{BLOCK_HAVE_DATA | BLOCK_VALID_SCRIPTS});
    e.nStatus |= BLOCK_FAILED_CHILD;
    // A failure flag overrides the validity level: the entry had reached BLOCK_VALID_SCRIPTS, yet
    // it no longer counts as valid even for the lower level.
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TREE));
    EXPECT_FALSE(e.RaiseValidity(BLOCK_VALID_SCRIPTS));
}

TEST(ChainTest, MakeBlockInfo)
{
    // A null entry gives a result with placeholder values, -1 for height and file number, and not
    // a failure.
    const interfaces::BlockInfo none = kernel::MakeBlockInfo(nullptr);
    EXPECT_EQ(none.height, -1);
    EXPECT_EQ(none.fileNumber, -1);
    EXPECT_EQ(none.dataPos, 0u);
    EXPECT_EQ(none.maxChainTime, 0u);
    EXPECT_TRUE(none.blockHash.IsNull());
    EXPECT_EQ(none.prevBlockHash, nullptr);
    EXPECT_EQ(none.blockData, nullptr);
    EXPECT_EQ(none.undoData, nullptr);

    TestTree tree;
    CBlockIndex* genesis = tree.Add(nullptr, 50);
    // Its time of 40 is below its parent's 50, so the maxChainTime check below can tell the
    // running maximum from the block's own time.
    CBlockIndex* next = tree.Add(genesis, 40);
    next->nFile = 3;
    next->nDataOffset = (uint64_t{1} << 32) + 77; // only the low 32 bits are reported
    const auto* fake_block = reinterpret_cast<const CBlock*>(&tree); // only carried, never read
    const interfaces::BlockInfo info = kernel::MakeBlockInfo(next, fake_block);
    // Compares addresses, not values: the result refers to the hash owned by the tree, so the tree
    // must outlive it.
    EXPECT_EQ(&info.blockHash, next->phashBlock);
    EXPECT_EQ(info.prevBlockHash, genesis->phashBlock);
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(info.fileNumber, 3);
    EXPECT_EQ(info.dataPos, 77u);
    EXPECT_EQ(info.maxChainTime, 50u);
    EXPECT_EQ(info.blockData, fake_block);
    EXPECT_EQ(info.undoData, nullptr);

    const interfaces::BlockInfo first = kernel::MakeBlockInfo(genesis);
    EXPECT_EQ(first.prevBlockHash, nullptr);
    EXPECT_EQ(first.height, 0);
}

TEST(ChainTest, ChainstateRoleNames)
{
    // The role is kept as an int so that a value outside the named roles can be cast in the last
    // row.
    struct Case {
        int role;
        const char* text;
        bool ok;
    };
    const Case cases[] = {{0, "normal", true}, {1, "background", true}, {2, "assumedvalid", true}, {3, "", false}};
    for (const Case& c : cases) {
        // A new stream for each row, because a failure state set by one write would persist into
        // the next.
        std::ostringstream os;
        os << static_cast<kernel::ChainstateRole>(c.role);
        EXPECT_EQ(os.str(), c.text);
        // An unknown role writes no text and puts the stream in a failed state, which lets the
        // caller detect it.
        EXPECT_EQ(static_cast<bool>(os), c.ok) << c.role;
    }
}
