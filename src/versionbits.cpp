/*
 * Derives the deployment state of a block from the signals and median times of the chain before
 * it, one signalling period at a time. GetStateFor walks back to a period end whose state is in
 * the caller's cache, then replays the transitions forward; GetStateSinceHeightFor repeats that
 * query on earlier periods. VersionBitsCache keeps one such cache per deployment under a single
 * mutex. Entries are keyed by block pointer alone, so a cache fits just one set of parameters
 * until it is cleared.
 */
#include <versionbits.h>

#include <chain.h>
#include <util/check.h>

#include <limits>

std::string_view ThresholdStateName(ThresholdState state)
{
    switch (state) {
    case ThresholdState::DEFINED: return "defined";
    case ThresholdState::STARTED: return "started";
    case ThresholdState::LOCKED_IN: return "locked_in";
    case ThresholdState::ACTIVE: return "active";
    case ThresholdState::FAILED: return "failed";
    case ThresholdState::EXPIRED: return "expired";
    }
    return "";
}

namespace {
/** The last block of the latest complete period at or below pindex (pindex itself when it ends one). */
const CBlockIndex* PeriodEnd(const CBlockIndex* pindex, int period)
{
    // With period 2016, height 4031 gives itself (4032 % 2016 is 0), height 4030 gives 2015, and
    // height 100 asks for height -1, before genesis.
    return pindex->GetAncestor(pindex->nHeight - ((pindex->nHeight + 1) % period));
}
} // namespace

ThresholdState AbstractThresholdConditionChecker::GetStateFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdConditionCache& cache) const
{
    const int period = Period(params);
    const int threshold = Threshold(params);
    const int min_height = MinActivationHeight(params);
    const int max_height = MaxActivationHeight(params);
    const int duration = ActiveDuration(params);
    const int64_t start = StartTime(params);
    const int64_t timeout = Timeout(params);

    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    if (start == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return ThresholdState::FAILED;
    // Without a signalling period nothing can ever be counted; the deployment cannot start.
    if (period <= 0) return ThresholdState::DEFINED;

    // All blocks of a period share one state, so the cache is keyed by period ends (or null).
    if (pindexPrev != nullptr) pindexPrev = PeriodEnd(pindexPrev, period);

    // Walk back to a period end whose state is known, remembering the ones to compute.
    std::vector<const CBlockIndex*> to_compute;
    while (cache.count(pindexPrev) == 0) {
        if (pindexPrev == nullptr) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        if (pindexPrev->MedianTimePast() < start) {
            // Nothing before the start time can have left DEFINED.
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        to_compute.push_back(pindexPrev);
        // A period end minus one period is again a period end; from the first one, at height
        // period - 1, this asks for height -1.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - period);
    }
    // operator[] below would quietly insert DEFINED, the zero enumerator, for a missing key.
    if (cache.count(pindexPrev) == 0) AssertionFail("./versionbits.cpp", __LINE__, __func__, "cache.count(pindexPrev)");
    ThresholdState state = cache[pindexPrev];

    int64_t activation_height = 0;
    // Needed only to walk forward from an active state. A cached answer returns before this, which
    // keeps the since-height lookup (which asks for this same state) from recursing without end.
    if (!to_compute.empty() && state == ThresholdState::ACTIVE && duration != Consensus::VersionBitsDeployment::PERMANENT) {
        activation_height = GetStateSinceHeightFor(pindexPrev, params, cache);
    }

    // The oldest entry was pushed last and is taken first, since each state builds on the one
    // before; an entry makes at most one transition.
    while (!to_compute.empty()) {
        const CBlockIndex* entry = to_compute.back();
        to_compute.pop_back();
        const int64_t next_height = int64_t{entry->nHeight} + 1;

        switch (state) {
        case ThresholdState::DEFINED:
            if (entry->MedianTimePast() >= start) state = ThresholdState::STARTED;
            break;
        case ThresholdState::STARTED: {
            int count = 0;
            const CBlockIndex* walk = entry;
            for (int i = 0; i < period && walk != nullptr; ++i, walk = walk->pprev) {
                if (Condition(walk, params)) ++count;
            }
            // The order decides ties: enough signals lock in even when this period ends past the
            // timeout, and so does a near maximum height. With period 2016 and max_height 20160,
            // the forced lock-in comes at 18144, leaving one locked-in period before 20160.
            if (count >= threshold) {
                state = ThresholdState::LOCKED_IN;
            } else if (max_height != Consensus::VersionBitsDeployment::NO_MAX_ACTIVATION_HEIGHT &&
                       next_height >= int64_t{max_height} - period) {
                // Lock in one period early so activation happens by the maximum height.
                state = ThresholdState::LOCKED_IN;
            } else if (entry->MedianTimePast() >= timeout) {
                state = ThresholdState::FAILED;
            }
            break;
        }
        case ThresholdState::LOCKED_IN:
            // LOCKED_IN lasts at least one full period, and longer while min_height is ahead: with
            // period 2016 and min_height 5000, 4032 is too early and activation comes at 6048.
            if (next_height >= min_height) {
                state = ThresholdState::ACTIVE;
                activation_height = next_height;
            }
            break;
        case ThresholdState::ACTIVE:
            // Expiry also falls on a period boundary: with period 2016, active from 4032 and
            // duration 4032, the state holds at 6048 and turns EXPIRED at 8064.
            if (duration != Consensus::VersionBitsDeployment::PERMANENT && next_height >= activation_height + duration) {
                state = ThresholdState::EXPIRED;
            }
            break;
        case ThresholdState::FAILED:
        case ThresholdState::EXPIRED:
            break;
        }
        cache[entry] = state;
    }
    return state;
}

// Asks for the state at successively earlier period ends until it differs. With period 2016, if
// the entries at 10079, 8063 and 6047 give ACTIVE and 4031 gives LOCKED_IN, the result is 6048.
int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev, const Consensus::Params& params, ThresholdConditionCache& cache) const
{
    const int64_t start = StartTime(params);
    if (start == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE || start == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return 0;

    const ThresholdState state = GetStateFor(pindexPrev, params, cache);
    // DEFINED is the state from genesis on (also the answer without a usable period).
    if (state == ThresholdState::DEFINED) return 0;

    const int period = Period(params);
    const CBlockIndex* walk = PeriodEnd(pindexPrev, period);
    if (walk == nullptr) {
        AssertionFail("./versionbits.cpp", __LINE__, __func__, "pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod))");
    }
    for (const CBlockIndex* earlier = walk->GetAncestor(walk->nHeight - period);
         earlier != nullptr && GetStateFor(earlier, params, cache) == state;
         earlier = earlier->GetAncestor(earlier->nHeight - period)) {
        walk = earlier;
    }
    return walk->nHeight + 1;
}

VersionBitsStats AbstractThresholdConditionChecker::PeriodStatistics(const CBlockIndex* pindex, const Consensus::Params& params, std::vector<bool>* signals) const
{
    VersionBitsStats stats;
    stats.period = Period(params);
    stats.threshold = Threshold(params);
    if (pindex == nullptr || stats.period <= 0) return stats;

    const int blocks_in_period = pindex->nHeight % stats.period + 1;
    // Sized to the blocks so far, not the full period; a null pindex returns earlier and leaves
    // the caller's vector untouched.
    if (signals) signals->assign(static_cast<size_t>(blocks_in_period), false);

    const CBlockIndex* walk = pindex;
    for (int i = 0; i < blocks_in_period && walk != nullptr; ++i, walk = walk->pprev) {
        if (Condition(walk, params)) {
            ++stats.count;
            if (signals) (*signals)[static_cast<size_t>(walk->nHeight % stats.period)] = true;
        }
    }
    stats.elapsed = blocks_in_period;
    // Still reachable while the blocks that did not signal fit the allowance. With period 2016 and
    // threshold 1815 that is 201, so 300 signals in 500 blocks (200 misses) pass and 298 do not.
    stats.possible = int64_t{stats.period} - stats.threshold >= int64_t{stats.elapsed} - stats.count;
    return stats;
}

bool VersionBitsConditionChecker::Condition(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    // The top three bits must be exactly 001; a Mask of 0 makes this false for every block.
    return (pindex->nVersion & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS && (pindex->nVersion & static_cast<int32_t>(Mask(params))) != 0;
}

int VersionBitsConditionChecker::Period(const Consensus::Params& params) const
{
    // A window beyond the signed range cannot be filled by any chain.
    if (params.nMinerConfirmationWindow > static_cast<uint32_t>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(params.nMinerConfirmationWindow);
}

int VersionBitsConditionChecker::Threshold(const Consensus::Params& params) const
{
    const int32_t own = params.deployments[m_pos].threshold;
    if (own > 0) return own;
    if (params.nActivationThreshold > static_cast<uint32_t>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(params.nActivationThreshold);
}

uint32_t VersionBitsConditionChecker::Mask(const Consensus::Params& params) const
{
    const int32_t bit = params.deployments[m_pos].bit;
    // A bit outside the word cannot be signalled.
    if (bit < 0 || bit > 31) return 0;
    return uint32_t{1} << bit;
}

ThresholdState VersionBitsCache::State(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    // GetStateFor writes to the cache even for a query, so reading a state needs the lock too.
    LOCK(m_mutex);
    return VersionBitsConditionChecker(pos).GetStateFor(pindexPrev, params, m_caches[pos]);
}

int VersionBitsCache::StateSinceHeight(const CBlockIndex* pindexPrev, const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    LOCK(m_mutex);
    return VersionBitsConditionChecker(pos).GetStateSinceHeightFor(pindexPrev, params, m_caches[pos]);
}

VersionBitsStats VersionBitsCache::Statistics(const CBlockIndex* pindex, const Consensus::Params& params, Consensus::DeploymentPos pos, std::vector<bool>* signals)
{
    return VersionBitsConditionChecker(pos).PeriodStatistics(pindex, params, signals);
}

uint32_t VersionBitsCache::Mask(const Consensus::Params& params, Consensus::DeploymentPos pos)
{
    return VersionBitsConditionChecker(pos).Mask(params);
}

int32_t VersionBitsCache::ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    // One lock spans all deployments; the loop calls the checker directly because State would take
    // the same mutex again.
    LOCK(m_mutex);
    int32_t version = VERSIONBITS_TOP_BITS;
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto pos = static_cast<Consensus::DeploymentPos>(i);
        const VersionBitsConditionChecker checker(pos);
        const ThresholdState state = checker.GetStateFor(pindexPrev, params, m_caches[pos]);
        // Locked-in deployments keep signalling although the count no longer matters. A started
        // one with bit 2 turns 0x20000000 into 0x20000004.
        if (state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN) {
            version |= static_cast<int32_t>(checker.Mask(params));
        }
    }
    return version;
}

// Needed before block index entries are freed or the parameters change, since the keys are bare
// pointers and reflect neither.
void VersionBitsCache::Clear()
{
    LOCK(m_mutex);
    for (auto& cache : m_caches) cache.clear();
}
