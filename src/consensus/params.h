#ifndef TARNWICK_CONSENSUS_PARAMS_H
#define TARNWICK_CONSENSUS_PARAMS_H

#include <arith_uint256.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/** Rule changes fixed at a height; the negative range keeps them apart from DeploymentPos values. */
enum BuriedDeployment : int16_t {
    DEPLOYMENT_VEP34 = std::numeric_limits<int16_t>::min(),
    DEPLOYMENT_CLTV,
    DEPLOYMENT_DERSIG,
    DEPLOYMENT_CSV,
    DEPLOYMENT_SEGWIT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep <= DEPLOYMENT_SEGWIT; }

/** Rule changes activated by miner signalling; the value is the index into Params::deployments. */
enum DeploymentPos : uint16_t {
    DEPLOYMENT_TESTDUMMY,
    DEPLOYMENT_TAPROOT,
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(DeploymentPos dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** One version-bits deployment: when signalling counts, how long it may take and how long it lasts. */
struct VersionBitsDeployment {
    /** Start time that makes the deployment active at every height. */
    static constexpr int64_t ALWAYS_ACTIVE = -1;
    /** Start time that keeps the deployment from ever activating. */
    static constexpr int64_t NEVER_ACTIVE = -2;
    /** Timeout meaning the deployment never times out. */
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();
    /** Maximum activation height meaning none. */
    static constexpr int32_t NO_MAX_ACTIVATION_HEIGHT = std::numeric_limits<int32_t>::max();
    /** Active duration meaning the deployment never expires. */
    static constexpr int32_t PERMANENT = std::numeric_limits<int32_t>::max();

    /** Version bit that signals readiness. */
    int32_t bit{28};
    /** Median time past from which signalling counts. */
    int64_t nStartTime{NEVER_ACTIVE};
    /** Median time past after which an unfinished deployment fails. */
    int64_t nTimeout{NEVER_ACTIVE};
    /** Lowest height at which a locked-in deployment may become active. */
    int32_t min_activation_height{0};
    /** Lock-in is forced one period before this height. */
    int32_t max_activation_height{NO_MAX_ACTIVATION_HEIGHT};
    /** Blocks after activation at which the deployment expires. */
    int32_t active_duration{PERMANENT};
    /** Signalling blocks per period needed to lock in; below 1 uses the network's nActivationThreshold. */
    int32_t threshold{0};
};

/** The consensus rules of one network; built once and never changed afterwards. */
struct Params {
    uint256 hashGenesisBlock;
    /** Blocks between subsidy halvings; also the length of a flex-cap period. */
    int32_t nHalvingInterval{0};
    /** Blocks whose base script-verification flags are replaced by the given value. */
    std::map<uint256, uint32_t> scriptFlagExceptions;
    /** Height from which the coinbase commits to the block height. */
    int32_t nVep34Height{0};
    uint256 hashVep34Block;
    /** Height from which the lock-time check opcode is enforced. */
    int32_t nVep65Height{0};
    /** Height from which strict DER signatures are enforced. */
    int32_t nVep66Height{0};
    /** Height from which relative lock times are enforced. */
    int32_t nCsvHeight{0};
    /** Height from which segregated-witness rules are enforced. */
    int32_t nSegwitHeight{0};
    /** The unknown-version warning looks only at blocks from this height on. */
    int32_t nMinWarningHeight{0};
    /** Below this height the reserved version bits must be zero. */
    int32_t nVersionReservedUnlockHeight{0};
    /** Signalling blocks of a window needed to lock in a deployment. */
    uint32_t nActivationThreshold{0};
    /** Length in blocks of a signalling period. */
    uint32_t nMinerConfirmationWindow{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> deployments{};
    /** Easiest target the network allows. */
    arith_uint256 nPowLimit;
    /** Per work kind: base target, easiest target and minimum-difficulty target. */
    std::array<arith_uint256, 4> nKindBaseTarget{};
    std::array<arith_uint256, 4> nKindTargetLimit{};
    std::array<arith_uint256, 4> nKindMinDifficultyTarget{};
    bool fAllowMinDifficultyBlocks{false};
    /** Timewarp rule on retarget-boundary blocks. */
    bool fEnforceVep94{false};
    bool fNoRetargeting{false};
    /** Target seconds between blocks. */
    int64_t nTargetSpacing{0};
    /** Seconds of one retarget period. */
    int64_t nTargetTimespan{0};
    /** The best chain must have at least this much work. */
    arith_uint256 nMinimumChainWork;
    /** Block whose ancestors' scripts are assumed valid by default. */
    uint256 hashDefaultAssumeValid;
    /** Blocks must carry a solution of signetChallenge. */
    bool fSignetBlocks{false};
    std::vector<uint8_t> signetChallenge;

    /** Activation height of a buried deployment. */
    int32_t DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case DEPLOYMENT_VEP34: return nVep34Height;
        case DEPLOYMENT_CLTV: return nVep65Height;
        case DEPLOYMENT_DERSIG: return nVep66Height;
        case DEPLOYMENT_CSV: return nCsvHeight;
        case DEPLOYMENT_SEGWIT: return nSegwitHeight;
        }
        return std::numeric_limits<int32_t>::max();
    }
};

} // namespace Consensus

#endif // TARNWICK_CONSENSUS_PARAMS_H
