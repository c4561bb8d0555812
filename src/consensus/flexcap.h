#ifndef TARNWICK_CONSENSUS_FLEXCAP_H
#define TARNWICK_CONSENSUS_FLEXCAP_H

#include <consensus/amount.h>

#include <array>
#include <cstdint>
#include <optional>

/** Initial block-weight cap, the cap of non-positive heights and periods, and the lowest halving result. */
static constexpr uint64_t FLEX_CAP_FLOOR = 2'400'000;
/** The growth step is allowed only while cap * 28 stays below this. */
static constexpr uint64_t FLEX_CAP_GROWTH_LIMIT = 0x7CD49A166E33C;
/** Highest cap any growth can give. */
static constexpr uint64_t FLEX_CAP_MAX = 87'841'638'446'235;

/** One kind of minimal one-input, one-output spend, in force from its activation height on. */
struct MinimalSpendShape {
    int32_t activation_height;
    uint32_t output_script_size;
    uint32_t witness_item1_size;
    uint32_t witness_item2_size;
};

/** Compact size prefix length of x; only sizes up to 65,535 occur in the shapes. */
constexpr uint64_t CompactSizePrefixLen(uint64_t x) { return x <= 252 ? 1 : 3; }

/** Weight of a transaction of the given shape: 59 fixed non-witness bytes, plus marker, flag and item count. */
constexpr uint64_t SpendShapeWeight(const MinimalSpendShape& shape)
{
    const uint64_t s = shape.output_script_size, w1 = shape.witness_item1_size, w2 = shape.witness_item2_size;
    return 4 * (59 + CompactSizePrefixLen(s) + s) + (w1 + CompactSizePrefixLen(w1)) + (w2 + CompactSizePrefixLen(w2)) + 3;
}

/** Smallest spends: a compressed-key witness spend and the two ML-DSA key-hash spends. */
inline constexpr std::array<MinimalSpendShape, 3> MinimalSpendShapes{{
    {0, 22, 33, 73},
    {0, 36, 1312, 2420},
    {0, 36, 2592, 4627},
}};

/** Every size limit of a block, derived from one weight. */
struct BlockLimits {
    uint64_t max_weight;
    uint64_t max_serialized_size;
    uint64_t max_sigops_cost;
    uint64_t max_standard_tx_sigops_cost;
    uint64_t max_outputs;
    uint64_t max_transactions;
    uint64_t max_serializable_transactions;
    uint64_t max_message_size;
};

BlockLimits DeriveBlockLimits(uint64_t weight);

/** True when the block cannot take two more minimal spends (plus slack) below the cap. */
bool IsBlockWeightNearCap(uint64_t weight, uint64_t cap, int32_t height);
/** True when the block is below one fifth of the cap. */
bool IsBlockWeightSmall(uint64_t weight, uint64_t cap);

enum class FlexCapGrowOutcome : uint8_t {
    GROWN = 0,
    AT_LIMIT = 1,
    OVERFLOWED = 2,
};

struct FlexCapGrowResult {
    /** The grown cap, the unchanged cap at the limit, nothing on overflow. */
    std::optional<uint64_t> value;
    FlexCapGrowOutcome outcome;
};

/** One growth step of 28/25. */
FlexCapGrowResult FlexCapGrowStep(uint64_t cap);
uint64_t FlexCapHalve(uint64_t cap);
/** The cap of a new period from the counts of the period that ended; growth wins over halving. */
uint64_t FlexCapAdjust(uint64_t cap, uint32_t near_full_count, uint32_t small_count, int32_t period);
/** Up to `steps` growth steps, stopping at the growth limit. */
uint64_t FlexCapGrow(uint64_t cap, uint64_t steps);

struct FlexCapAtHeight {
    uint64_t cap;
    /** Position of the height within its period. */
    int32_t position;
};

/** The cap in force at a height, from the previous entry's cap and counts. */
FlexCapAtHeight FlexCapForHeight(uint64_t prev_cap, uint32_t near_full_count, uint32_t small_count, int32_t height, int32_t period);
/** The largest cap any chain can have at the height. */
uint64_t FlexCapAfterGrowth(int32_t height, int32_t period);
/** The largest cap reachable within `blocks` blocks after the height. */
uint64_t FlexCapMaxWithin(uint64_t cap, uint32_t near_full_count, uint32_t small_count, int32_t height, int32_t period, uint32_t blocks);

/** Process-wide current cap (follows the tip) and peak cap (highest cap a connected block used). */
uint64_t GetFlexCapCurrent();
void SetFlexCapCurrent(uint64_t cap);
uint64_t GetFlexCapPeak();
void RaiseFlexCapPeak(uint64_t cap);
void SetFlexCapPeak(uint64_t cap);

/** Bound for network messages and buffers: one growth step above the larger of current and peak. */
uint64_t FlexCapCeiling();
uint64_t FlexCapCeilingWeight();

/** Consensus minimum fee: one smallest unit per 12 virtual bytes, rounded down. */
CAmount MinimumFeeForVsize(int64_t vsize);
bool MeetsMinimumFee(CAmount fee, int64_t vsize);

#endif // TARNWICK_CONSENSUS_FLEXCAP_H
