/*
 * Computes a block-weight cap that changes only at period starts, and the limits and bounds
 * derived from it. Blocks are classed as near the cap or small; the counts for a period pass
 * through FlexCapForHeight to FlexCapAdjust, which grows the cap by 28/25, halves it or keeps it.
 * Two atomics hold the current and peak caps, from which FlexCapCeiling bounds messages.
 */
#include <consensus/flexcap.h>

#include <algorithm>
#include <atomic>
#include <limits>

static_assert(SpendShapeWeight(MinimalSpendShapes[0]) == 439);
static_assert(SpendShapeWeight(MinimalSpendShapes[1]) == 4125);
static_assert(SpendShapeWeight(MinimalSpendShapes[2]) == 7612);

namespace {
std::atomic<uint64_t> g_flex_cap_current{FLEX_CAP_FLOOR};
std::atomic<uint64_t> g_flex_cap_peak{FLEX_CAP_FLOOR};

/** count is at least four fifths of period. */
bool FourFifths(uint32_t count, int64_t period)
{
    if (period <= 0) return false;
    // The product is taken in 128 bits because count * 5 can exceed 32 bits. For a period of 2016,
    // 1613 passes (8065 >= 8064) and 1612 does not.
    return static_cast<unsigned __int128>(count) * 5 >= static_cast<unsigned __int128>(period) * 4;
}

FlexCapAtHeight FlexCapForHeight64(uint64_t prev_cap, uint32_t near_full_count, uint32_t small_count, int64_t height, int32_t period)
{
    if (height <= 0 || period <= 0) return {FLEX_CAP_FLOOR, 0};
    const int32_t position = static_cast<int32_t>(height % period);
    if (position != 0) return {prev_cap, position};
    return {FlexCapAdjust(prev_cap, near_full_count, small_count, period), 0};
}
} // namespace

BlockLimits DeriveBlockLimits(uint64_t weight)
{
    return BlockLimits{
        .max_weight = weight,
        .max_serialized_size = weight,
        .max_sigops_cost = weight / 50,
        .max_standard_tx_sigops_cost = weight / 250,
        .max_outputs = weight / 36,
        .max_transactions = weight / 240,
        .max_serializable_transactions = weight / 40,
        .max_message_size = weight,
    };
}

bool IsBlockWeightNearCap(uint64_t weight, uint64_t cap, int32_t height)
{
    if (weight > cap) return false;
    std::optional<uint64_t> smallest;
    for (const MinimalSpendShape& shape : MinimalSpendShapes) {
        if (shape.activation_height > height) continue;
        // Prefix lengths are defined only up to 65,535.
        if (shape.output_script_size > 65535 || shape.witness_item1_size > 65535 || shape.witness_item2_size > 65535) return false;
        const uint64_t w = SpendShapeWeight(shape);
        if (!smallest || w < *smallest) smallest = w;
    }
    if (!smallest) return false;
    // weight <= cap holds here, so the subtraction cannot wrap. With 439 as the smallest spend the
    // margin is 942: under a cap of 2,400,000 a block is near the cap from weight 2,399,059 on.
    return cap - weight < 2 * *smallest + 64;
}

bool IsBlockWeightSmall(uint64_t weight, uint64_t cap)
{
    return static_cast<unsigned __int128>(weight) * 5 < cap;
}

FlexCapGrowResult FlexCapGrowStep(uint64_t cap)
{
    // Tested before multiplying, since cap * 28 would wrap. The value is empty only on this path,
    // so callers may dereference it for the other two outcomes.
    if (cap > std::numeric_limits<uint64_t>::max() / 28) return {std::nullopt, FlexCapGrowOutcome::OVERFLOWED};
    const uint64_t product = cap * 28;
    if (product >= FLEX_CAP_GROWTH_LIMIT) return {cap, FlexCapGrowOutcome::AT_LIMIT};
    return {product / 25, FlexCapGrowOutcome::GROWN};
}

uint64_t FlexCapHalve(uint64_t cap)
{
    if (cap < 2 * FLEX_CAP_FLOOR) return FLEX_CAP_FLOOR;
    return cap / 2;
}

uint64_t FlexCapAdjust(uint64_t cap, uint32_t near_full_count, uint32_t small_count, int32_t period)
{
    if (FourFifths(near_full_count, period)) {
        const FlexCapGrowResult step = FlexCapGrowStep(cap);
        // At the growth limit or on overflow the cap stays as it is, and the small count is not
        // consulted.
        return step.outcome == FlexCapGrowOutcome::GROWN ? *step.value : cap;
    }
    if (FourFifths(small_count, period)) return FlexCapHalve(cap);
    return cap;
}

uint64_t FlexCapGrow(uint64_t cap, uint64_t steps)
{
    for (uint64_t i = 0; i < steps; ++i) {
        const FlexCapGrowResult step = FlexCapGrowStep(cap);
        if (step.outcome != FlexCapGrowOutcome::GROWN) break;
        cap = *step.value;
    }
    return cap;
}

FlexCapAtHeight FlexCapForHeight(uint64_t prev_cap, uint32_t near_full_count, uint32_t small_count, int32_t height, int32_t period)
{
    return FlexCapForHeight64(prev_cap, near_full_count, small_count, height, period);
}

uint64_t FlexCapAfterGrowth(int32_t height, int32_t period)
{
    if (height <= 0 || period <= 0) return FLEX_CAP_FLOOR;
    // height / period counts the period starts from 1 to height: height 12 with period 5 gives two
    // steps, 2,400,000 to 2,688,000 to 3,010,560.
    return FlexCapGrow(FLEX_CAP_FLOOR, static_cast<uint64_t>(height / period));
}

uint64_t FlexCapMaxWithin(uint64_t cap, uint32_t near_full_count, uint32_t small_count, int32_t height, int32_t period, uint32_t blocks)
{
    // 64-bit heights: the window may reach past the largest 32-bit height.
    uint64_t c = FlexCapForHeight64(cap, near_full_count, small_count, int64_t{height} + 1, period).cap;
    if (period <= 0 || blocks < 2) return c;
    // The next block was settled above from the real counts; later period starts are assumed to
    // grow. For height 10, period 5 and 10 blocks, first is 12 and the loop visits 15 and 20.
    const int64_t first = std::max<int64_t>(int64_t{height} + 2, 1);
    const int64_t last = int64_t{height} + blocks;
    // Only period starts can change the cap, so visit just those.
    const int64_t rem = first % period;
    for (int64_t j = rem == 0 ? first : first + (period - rem); j <= last; j += period) {
        const FlexCapGrowResult step = FlexCapGrowStep(c);
        if (step.outcome == FlexCapGrowOutcome::OVERFLOWED) continue;
        c = *step.value;
    }
    return c;
}

uint64_t GetFlexCapCurrent() { return g_flex_cap_current.load(); }
void SetFlexCapCurrent(uint64_t cap) { g_flex_cap_current.exchange(cap); }
uint64_t GetFlexCapPeak() { return g_flex_cap_peak.load(); }
void SetFlexCapPeak(uint64_t cap) { g_flex_cap_peak.exchange(cap); }

void RaiseFlexCapPeak(uint64_t cap)
{
    uint64_t seen = g_flex_cap_peak.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored cap or more,
    // and a lower value never replaces a higher one.
    while (seen < cap && !g_flex_cap_peak.compare_exchange_weak(seen, cap)) {
    }
}

uint64_t FlexCapCeiling()
{
    return FlexCapGrow(std::max(GetFlexCapCurrent(), GetFlexCapPeak()), 1);
}

uint64_t FlexCapCeilingWeight()
{
    return DeriveBlockLimits(FlexCapCeiling()).max_message_size;
}

CAmount MinimumFeeForVsize(int64_t vsize)
{
    if (vsize <= 0) return 0;
    // Integer division: 11 virtual bytes need no fee, 12 need one unit and 141 need 11.
    return vsize / 12;
}

bool MeetsMinimumFee(CAmount fee, int64_t vsize)
{
    if (vsize <= 0) return true;
    return fee >= MinimumFeeForVsize(vsize);
}
