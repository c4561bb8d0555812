#include <gtest/gtest.h>

#include <consensus/flexcap.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

/** Restores the process-wide caps after a test changed them. */
struct FlexCapGlobalsReset {
    ~FlexCapGlobalsReset()
    {
        SetFlexCapCurrent(FLEX_CAP_FLOOR);
        SetFlexCapPeak(FLEX_CAP_FLOOR);
    }
};
} // namespace

TEST(FlexCapTest, GrowthStep)
{
    struct Case {
        uint64_t cap;
        FlexCapGrowOutcome outcome;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        {2'400'000, FlexCapGrowOutcome::GROWN, 2'688'000},
        {2'688'000, FlexCapGrowOutcome::GROWN, 3'010'560},
        {3'010'560, FlexCapGrowOutcome::GROWN, 3'371'827}, // truncates
        {0, FlexCapGrowOutcome::GROWN, 0},
        {78'430'034'326'996, FlexCapGrowOutcome::GROWN, FLEX_CAP_MAX},
        {78'430'034'326'997, FlexCapGrowOutcome::AT_LIMIT, 78'430'034'326'997},
        {FLEX_CAP_MAX, FlexCapGrowOutcome::AT_LIMIT, FLEX_CAP_MAX},
        // Largest cap whose product with 28 still fits in 64 bits, and the first that does not.
        {0x924924924924924, FlexCapGrowOutcome::AT_LIMIT, 0x924924924924924},
        {0x924924924924925, FlexCapGrowOutcome::OVERFLOWED, std::nullopt},
        {U64_MAX, FlexCapGrowOutcome::OVERFLOWED, std::nullopt},
    };
    for (const Case& c : cases) {
        const FlexCapGrowResult r = FlexCapGrowStep(c.cap);
        EXPECT_EQ(r.outcome, c.outcome) << c.cap;
        EXPECT_EQ(r.value, c.value) << c.cap;
    }
}

TEST(FlexCapTest, HalvingAndRepeatedGrowth)
{
    const std::pair<uint64_t, uint64_t> halvings[] = {
        {4'799'999, 2'400'000}, {4'800'000, 2'400'000}, {4'800'001, 2'400'000}, {4'800'002, 2'400'001},
        {2'400'000, 2'400'000}, {0, 2'400'000},         {10'000'001, 5'000'000}, {U64_MAX, U64_MAX / 2},
    };
    for (const auto& [cap, halved] : halvings) EXPECT_EQ(FlexCapHalve(cap), halved) << cap;

    struct Case {
        uint64_t cap;
        uint64_t steps;
        uint64_t expected;
    };
    const Case cases[] = {
        {2'400'000, 0, 2'400'000},
        {2'400'000, 1, 2'688'000},
        {2'400'000, 3, 3'371'827},
        {2'400'000, 7, 5'305'633},
        // 153 steps reach the limit from the floor; any number beyond stops there.
        {2'400'000, 153, 81'389'451'545'408},
        {2'400'000, U64_MAX, 81'389'451'545'408},
        {78'430'034'326'996, 5, FLEX_CAP_MAX},
        {U64_MAX, 5, U64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(FlexCapGrow(c.cap, c.steps), c.expected) << c.cap << " x" << c.steps;
}

TEST(FlexCapTest, AdjustAtPeriodStart)
{
    struct Case {
        uint64_t cap;
        uint32_t near_full;
        uint32_t small;
        int32_t period;
        uint64_t expected;
    };
    const Case cases[] = {
        {2'400'000, 120, 0, 150, 2'688'000},     // four fifths near full: grows
        {2'400'000, 119, 0, 150, 2'400'000},     // one short
        {10'000'000, 119, 120, 150, 5'000'000},  // four fifths small: halves
        {10'000'000, 0, 119, 150, 10'000'000},
        {10'000'000, 120, 120, 150, 11'200'000}, // growth wins when both qualify
        {78'430'034'326'997, 150, 0, 150, 78'430'034'326'997}, // at the limit: unchanged, not halved
        {10'000'000, 150, 150, 0, 10'000'000},   // no period: nothing qualifies
        {10'000'000, 150, 150, -150, 10'000'000},
        // Products beyond 64 bits: 4294967295 * 5 against 2147483647 * 4.
        {2'400'000, std::numeric_limits<uint32_t>::max(), 0, std::numeric_limits<int32_t>::max(), 2'688'000},
        {2'400'000, 1'717'986'918, 0, std::numeric_limits<int32_t>::max(), 2'688'000},
        {2'400'000, 1'717'986'917, 0, std::numeric_limits<int32_t>::max(), 2'400'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FlexCapAdjust(c.cap, c.near_full, c.small, c.period), c.expected)
            << c.cap << " " << c.near_full << "/" << c.small << " of " << c.period;
    }
}

TEST(FlexCapTest, CapForHeight)
{
    struct Case {
        uint64_t prev_cap;
        uint32_t near_full;
        uint32_t small;
        int32_t height;
        int32_t period;
        uint64_t cap;
        int32_t position;
    };
    const Case cases[] = {
        {9'000'000, 150, 0, 0, 150, 2'400'000, 0},
        {9'000'000, 150, 0, -3, 150, 2'400'000, 0},
        {9'000'000, 150, 0, 300, 0, 2'400'000, 0},
        {9'000'000, 150, 0, 151, 150, 9'000'000, 1},  // inside a period: carried over, counts ignored
        {9'000'000, 150, 0, 299, 150, 9'000'000, 149},
        {9'000'000, 150, 0, 300, 150, 10'080'000, 0}, // period start: adjusted
        {9'000'000, 0, 120, 300, 150, 4'500'000, 0},
        {9'000'000, 0, 0, 300, 150, 9'000'000, 0},
        {2'400'000, 210'000, 0, 210'000, 210'000, 2'688'000, 0},
    };
    for (const Case& c : cases) {
        const FlexCapAtHeight r = FlexCapForHeight(c.prev_cap, c.near_full, c.small, c.height, c.period);
        EXPECT_EQ(r.cap, c.cap) << c.height << "/" << c.period;
        EXPECT_EQ(r.position, c.position) << c.height << "/" << c.period;
    }
}

// Walks a chain the way block connection does: the cap of each block from its predecessor's cap and
// counts, the counts restarting at every period start.
TEST(FlexCapTest, CapsAcrossPeriodsOfAChain)
{
    constexpr int32_t period = 150;
    struct Entry {
        uint64_t cap;
        uint32_t near_full;
        uint32_t small;
    };
    // Per period: how many of its blocks are near full and how many small; the rest are neither.
    struct Period {
        int near_full;
        int small;
        uint64_t cap_in_next_period;
    };
    const Period periods[] = {
        {120, 0, 2'688'000},  // grows
        {119, 31, 2'688'000}, // neither count reaches four fifths
        {150, 0, 3'010'560},  // grows
        {0, 120, 2'400'000},  // halves (3,010,560 is below twice the floor)
        {30, 120, 2'400'000}, // halving at the floor stays there
        {120, 30, 2'688'000},
    };

    Entry prev{FLEX_CAP_FLOOR, 0, 0};
    int32_t height = 0;
    for (const Period& p : periods) {
        for (int i = 0; i < period; ++i, ++height) {
            const FlexCapAtHeight at = FlexCapForHeight(prev.cap, prev.near_full, prev.small, height, period);
            const uint64_t weight_room_used = i < p.near_full ? at.cap : (i < p.near_full + p.small ? at.cap / 10 : at.cap / 2);
            const bool near_full = IsBlockWeightNearCap(weight_room_used, at.cap, height);
            const bool small = IsBlockWeightSmall(weight_room_used, at.cap);
            ASSERT_EQ(near_full, i < p.near_full) << height;
            ASSERT_EQ(small, i >= p.near_full && i < p.near_full + p.small) << height;
            Entry next{at.cap, 0, 0};
            if (at.position == 0) {
                next.near_full = near_full ? 1 : 0;
                next.small = small ? 1 : 0;
            } else {
                next.near_full = prev.near_full + (near_full ? 1 : 0);
                next.small = prev.small + (small ? 1 : 0);
            }
            prev = next;
        }
        // The counts carried by a period's last block are the period's totals.
        EXPECT_EQ(prev.near_full, static_cast<uint32_t>(p.near_full));
        EXPECT_EQ(prev.small, static_cast<uint32_t>(p.small));
        EXPECT_EQ(FlexCapForHeight(prev.cap, prev.near_full, prev.small, height, period).cap, p.cap_in_next_period) << height;
    }
}

TEST(FlexCapTest, CapAfterGrowth)
{
    struct Case {
        int32_t height;
        int32_t period;
        uint64_t expected;
    };
    const Case cases[] = {
        {0, 210'000, 2'400'000},
        {-1, 210'000, 2'400'000},
        {100, 0, 2'400'000},
        {209'999, 210'000, 2'400'000},
        {210'000, 210'000, 2'688'000},
        {419'999, 210'000, 2'688'000},
        {420'000, 210'000, 3'010'560},
        {630'000, 210'000, 3'371'827},
        {std::numeric_limits<int32_t>::max(), 1, 81'389'451'545'408},
    };
    for (const Case& c : cases) EXPECT_EQ(FlexCapAfterGrowth(c.height, c.period), c.expected) << c.height;
}

TEST(FlexCapTest, MaxWithin)
{
    struct Case {
        uint64_t cap;
        uint32_t near_full;
        uint32_t small;
        int32_t height;
        int32_t period;
        uint32_t blocks;
        uint64_t expected;
    };
    const Case cases[] = {
        // Period starts 150, 300, ..., 1050 lie in 102..1124: seven growth steps.
        {2'400'000, 0, 0, 100, 150, 1024, 5'305'633},
        // One block: only the next height counts, and 101 starts no period.
        {2'400'000, 0, 0, 100, 150, 1, 2'400'000},
        {2'400'000, 0, 0, 100, 150, 0, 2'400'000},
        // Next height 150 starts a period whose predecessor qualifies; then 300..1050 add six steps.
        {2'400'000, 120, 0, 149, 150, 1024, 5'305'633},
        // The next period halves; later starts can still only grow.
        {10'000'000, 0, 120, 149, 150, 1024, 9'869'111},
        // A window that ends exactly on a period start includes it.
        {2'400'000, 0, 0, 100, 150, 50, 2'688'000},
        {2'400'000, 0, 0, 100, 150, 49, 2'400'000},
        // Below genesis the next cap is the floor; period starts 150..900 still grow it six times.
        {9'000'000, 0, 0, -1, 150, 1024, 4'737'173},
        // Without a period the floor is all there is.
        {9'000'000, 0, 0, 500, 0, 1024, 2'400'000},
        // Growth stops at its limit.
        {78'430'034'326'997, 0, 0, 1, 2, 1024, 78'430'034'326'997},
        // A window beyond the largest 32-bit height does not wrap: starts 3e9, 4e9, 5e9 and 6e9 count.
        {2'400'000, 0, 0, std::numeric_limits<int32_t>::max() - 1, 1'000'000'000, std::numeric_limits<uint32_t>::max(), 3'776'446},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FlexCapMaxWithin(c.cap, c.near_full, c.small, c.height, c.period, c.blocks), c.expected)
            << c.cap << " h" << c.height << " p" << c.period << " b" << c.blocks;
    }
}

TEST(FlexCapTest, NearFullAndSmallBlocks)
{
    EXPECT_EQ(SpendShapeWeight(MinimalSpendShapes[0]), 439u);
    EXPECT_EQ(SpendShapeWeight(MinimalSpendShapes[1]), 4125u);
    EXPECT_EQ(SpendShapeWeight(MinimalSpendShapes[2]), 7612u);
    // Prefix lengths switch at 253 bytes.
    EXPECT_EQ(SpendShapeWeight({0, 252, 252, 252}), 4 * (59 + 1 + 252) + 253 + 253 + 3);
    EXPECT_EQ(SpendShapeWeight({0, 253, 253, 253}), 4 * (59 + 3 + 253) + 256 + 256 + 3);

    struct NearCase {
        uint64_t weight;
        uint64_t cap;
        int32_t height;
        bool near_full;
    };
    const NearCase near_cases[] = {
        {2'400'000, 2'400'000, 0, true},
        {2'400'000 - 941, 2'400'000, 0, true},
        {2'400'000 - 942, 2'400'000, 0, false},
        {2'400'001, 2'400'000, 0, false}, // over the cap is not near full: it is invalid
        {0, 941, 5, true},
        {0, 942, 5, false},
        {2'400'000, 2'400'000, -1, false}, // no shape applies below height 0
        {U64_MAX, U64_MAX, 1'000'000, true},
    };
    for (const NearCase& c : near_cases) {
        EXPECT_EQ(IsBlockWeightNearCap(c.weight, c.cap, c.height), c.near_full) << c.weight << "/" << c.cap << "@" << c.height;
    }

    struct SmallCase {
        uint64_t weight;
        uint64_t cap;
        bool small;
    };
    const SmallCase small_cases[] = {
        {480'000, 2'400'000, false},
        {479'999, 2'400'000, true},
        {0, 0, false},
        {0, 1, true},
        // weight * 5 overflows 64 bits without the wide product.
        {U64_MAX / 4, U64_MAX, false},
        {U64_MAX / 5, U64_MAX, false}, // exactly one fifth
        {U64_MAX / 5 - 1, U64_MAX, true},
    };
    for (const SmallCase& c : small_cases) EXPECT_EQ(IsBlockWeightSmall(c.weight, c.cap), c.small) << c.weight << "/" << c.cap;
}

TEST(FlexCapTest, DerivedLimits)
{
    struct Case {
        uint64_t weight;
        BlockLimits limits;
    };
    const Case cases[] = {
        {2'400'000, {2'400'000, 2'400'000, 48'000, 9'600, 66'666, 10'000, 60'000, 2'400'000}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {249, {249, 249, 4, 0, 6, 1, 6, 249}},
        {FLEX_CAP_MAX, {FLEX_CAP_MAX, FLEX_CAP_MAX, FLEX_CAP_MAX / 50, FLEX_CAP_MAX / 250, FLEX_CAP_MAX / 36, FLEX_CAP_MAX / 240, FLEX_CAP_MAX / 40, FLEX_CAP_MAX}},
    };
    for (const Case& c : cases) {
        const BlockLimits l = DeriveBlockLimits(c.weight);
        EXPECT_EQ(l.max_weight, c.limits.max_weight);
        EXPECT_EQ(l.max_serialized_size, c.limits.max_serialized_size);
        EXPECT_EQ(l.max_sigops_cost, c.limits.max_sigops_cost);
        EXPECT_EQ(l.max_standard_tx_sigops_cost, c.limits.max_standard_tx_sigops_cost);
        EXPECT_EQ(l.max_outputs, c.limits.max_outputs);
        EXPECT_EQ(l.max_transactions, c.limits.max_transactions);
        EXPECT_EQ(l.max_serializable_transactions, c.limits.max_serializable_transactions);
        EXPECT_EQ(l.max_message_size, c.limits.max_message_size);
    }
}

TEST(FlexCapTest, ProcessWideCapsAndCeiling)
{
    FlexCapGlobalsReset reset;
    SetFlexCapCurrent(FLEX_CAP_FLOOR);
    SetFlexCapPeak(FLEX_CAP_FLOOR);
    EXPECT_EQ(FlexCapCeiling(), 2'688'000u);
    EXPECT_EQ(FlexCapCeilingWeight(), 2'688'000u);

    RaiseFlexCapPeak(3'000'000);
    EXPECT_EQ(GetFlexCapPeak(), 3'000'000u);
    RaiseFlexCapPeak(2'500'000); // never lowered by a raise
    EXPECT_EQ(GetFlexCapPeak(), 3'000'000u);
    EXPECT_EQ(FlexCapCeiling(), 3'360'000u);

    SetFlexCapCurrent(5'000'000);
    EXPECT_EQ(GetFlexCapCurrent(), 5'000'000u);
    EXPECT_EQ(FlexCapCeiling(), 5'600'000u);

    SetFlexCapPeak(2'400'000);
    SetFlexCapCurrent(2'400'000);
    EXPECT_EQ(GetFlexCapPeak(), 2'400'000u);
    EXPECT_EQ(FlexCapCeiling(), 2'688'000u);

    // At the growth limit the ceiling is the cap itself.
    SetFlexCapCurrent(FLEX_CAP_MAX);
    EXPECT_EQ(FlexCapCeiling(), FLEX_CAP_MAX);
}

TEST(FlexCapTest, MinimumFee)
{
    const std::pair<int64_t, CAmount> fees[] = {
        {std::numeric_limits<int64_t>::min(), 0}, {-12, 0}, {0, 0}, {11, 0}, {12, 1}, {23, 1}, {24, 2}, {120, 10}, {131, 10},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 12},
    };
    for (const auto& [vsize, fee] : fees) EXPECT_EQ(MinimumFeeForVsize(vsize), fee) << vsize;

    struct Case {
        CAmount fee;
        int64_t vsize;
        bool meets;
    };
    const Case cases[] = {
        {10, 120, true}, {9, 120, false}, {0, 11, true}, {0, 12, false}, {1, 12, true}, {-1, 0, true}, {-1, -5, true}, {-1, 1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(MeetsMinimumFee(c.fee, c.vsize), c.meets) << c.fee << "/" << c.vsize;
}
