#ifndef TARNWICK_TEST_UTIL_POWPARAMS_H
#define TARNWICK_TEST_UTIL_POWPARAMS_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <pow.h>
#include <primitives/block.h>

#include <cstdint>
#include <optional>

namespace test_pow {

/** Fills the three per-kind target tables from one compact target, as the network parameters do. */
inline void FillKindTargets(Consensus::Params& params, uint32_t bits)
{
    arith_uint256 initial;
    initial.SetCompact(bits);
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        const Consensus::WorkKind* kind = Consensus::WorkKindByIndex(k);
        params.nKindTargetLimit[k] = params.nPowLimit;
        const std::optional<arith_uint256> scaled = ScaleTargetByFactors(initial, kind->TargetFactorA(), kind->TargetFactorB());
        params.nKindBaseTarget[k] = scaled && *scaled < params.nPowLimit ? *scaled : initial;
        params.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k];
    }
}

/** The main network's proof-of-work values. */
inline Consensus::Params MainPowParams()
{
    Consensus::Params params;
    params.nPowLimit = arith_uint256{0x7fff} << 240;
    params.nVersionReservedUnlockHeight = 1787;
    params.fAllowMinDifficultyBlocks = false;
    params.fNoRetargeting = false;
    params.nTargetSpacing = 720;
    params.nTargetTimespan = 1209600;
    FillKindTargets(params, 0x1b0961eb);
    return params;
}

/** Parameters under which about half of all digests meet the bits EASY_BITS (or the bits given), so tests
 *  can mine cheaply. */
static constexpr uint32_t EASY_BITS = 0x207fffff;
inline Consensus::Params EasyPowParams(uint32_t bits = EASY_BITS)
{
    Consensus::Params params;
    params.nPowLimit = ~arith_uint256{0};
    params.nVersionReservedUnlockHeight = 0;
    params.nTargetSpacing = 720;
    params.nTargetTimespan = 86400;
    params.fNoRetargeting = true;
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        params.nKindTargetLimit[k] = params.nPowLimit;
        params.nKindBaseTarget[k].SetCompact(bits);
        params.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k];
    }
    return params;
}

/** A header of the kind (seed varies its merkle root, time and height) whose nonce was ground until
 *  its work passes under params, bits EASY_BITS; empty when no nonce passed. */
inline std::optional<CBlockHeader> MinedHeader(uint8_t kind, uint32_t seed, const Consensus::Params& params)
{
    CBlockHeader h;
    h.nVersion = 0x20000004;
    h.SetWorkKind(kind);
    h.hashMerkleRoot.data()[0] = static_cast<uint8_t>(seed);
    h.hashMerkleRoot.data()[1] = static_cast<uint8_t>(seed >> 8);
    h.nTime = 1'700'000'000 + seed;
    h.nBits = EASY_BITS;
    h.nHeight = static_cast<int32_t>(seed);
    if (!GrindHeaderNonce(h, params)) return std::nullopt;
    return h;
}

} // namespace test_pow

#endif // TARNWICK_TEST_UTIL_POWPARAMS_H
