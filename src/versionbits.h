#ifndef TARNWICK_VERSIONBITS_H
#define TARNWICK_VERSIONBITS_H

#include <consensus/params.h>
#include <sync.h>

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

class CBlockIndex;

/** The version word's top three bits for signalling blocks. */
static constexpr int32_t VERSIONBITS_TOP_BITS = 0x20000000;
static constexpr int32_t VERSIONBITS_TOP_MASK = static_cast<int32_t>(0xE0000000UL);
static constexpr int32_t VERSIONBITS_NUM_BITS = 29;

/** Deployment states; the state of a block is determined by its predecessor's period. */
enum class ThresholdState : uint8_t {
    DEFINED,
    STARTED,
    LOCKED_IN,
    ACTIVE,
    FAILED,
    EXPIRED,
};

/** Lower-case name of a state as reports print it. */
std::string_view ThresholdStateName(ThresholdState state);

/** States of period-ending entries (null stands for before genesis). */
using ThresholdConditionCache = std::map<const CBlockIndex*, ThresholdState>;

/** Signalling statistics of the current period. */
struct VersionBitsStats {
    int period{0};
    int threshold{0};
    int elapsed{0};
    int count{0};
    bool possible{false};
};

/** The deployment state machine over any signalling condition. */
class AbstractThresholdConditionChecker
{
protected:
    virtual bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const = 0;
    virtual int64_t StartTime(const Consensus::Params& params) const = 0;
    virtual int64_t Timeout(const Consensus::Params& params) const = 0;
    virtual int MinActivationHeight(const Consensus::Params& params) const = 0;
    virtual int MaxActivationHeight(const Consensus::Params& params) const = 0;
    virtual int ActiveDuration(const Consensus::Params& params) const = 0;
    virtual int Period(const Consensus::Params& params) const = 0;
    virtual int Threshold(const Consensus::Params& params) const = 0;

public:
    virtual ~AbstractThresholdConditionChecker() = default;

    /** State of the block after pindexPrev. */
    ThresholdState GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdConditionCache& cache) const;
    /** First height of the run of the state that the block after pindexPrev is in. */
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdConditionCache& cache) const;
    /** Signalling in the current period up to and including pindex; `signals` gets one flag per block. */
    VersionBitsStats PeriodStatistics(const CBlockIndex* pindex, const Consensus::Params& params, std::vector<bool>* signals = nullptr) const;
};

/** Checker of one version-bits deployment. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
    const Consensus::DeploymentPos m_pos;

protected:
    bool Condition(const CBlockIndex* pindex, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params& params) const override { return params.deployments[m_pos].nStartTime; }
    int64_t Timeout(const Consensus::Params& params) const override { return params.deployments[m_pos].nTimeout; }
    int MinActivationHeight(const Consensus::Params& params) const override { return params.deployments[m_pos].min_activation_height; }
    int MaxActivationHeight(const Consensus::Params& params) const override { return params.deployments[m_pos].max_activation_height; }
    int ActiveDuration(const Consensus::Params& params) const override { return params.deployments[m_pos].active_duration; }
    int Period(const Consensus::Params& params) const override;
    int Threshold(const Consensus::Params& params) const override;

public:
    explicit VersionBitsConditionChecker(Consensus::DeploymentPos pos) : m_pos(pos) {}
    uint32_t Mask(const Consensus::Params& params) const;
};

/** Per-deployment state caches of the node, guarded by one mutex. */
class VersionBitsCache
{
    Mutex m_mutex;
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches GUARDED_BY(m_mutex);

public:
    ThresholdState State(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    int StateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    static VersionBitsStats Statistics(const CBlockIndex* pindex, const Consensus::Params& params, Consensus::DeploymentPos pos, std::vector<bool>* signals = nullptr);
    static uint32_t Mask(const Consensus::Params& params, Consensus::DeploymentPos pos);
    /** Version for the block after pindexPrev: the top bits plus every started or locked-in deployment's bit. */
    int32_t ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void Clear() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
};

#endif // TARNWICK_VERSIONBITS_H
