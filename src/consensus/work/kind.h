#ifndef TARNWICK_CONSENSUS_WORK_KIND_H
#define TARNWICK_CONSENSUS_WORK_KIND_H

#include <arith_uint256.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <vector>

/** Version bits that must stay clear below the network's unlock height (bits 10-11 and 14-27). */
static constexpr uint32_t RESERVED_VERSION_BITS_MASK = 0x0FFFCC00u;
/** Number of proof-of-work kinds; kind indexes are 0 to WORK_KIND_COUNT - 1. */
static constexpr unsigned WORK_KIND_COUNT = 4;

namespace Consensus {

/**
 * One proof-of-work kind: the digest it computes over a header, which optional header fields it
 * allows, and how its compact target follows from a work scale. The four kinds are process-wide
 * constants without data, reached only through WorkKindByIndex.
 */
class WorkKind
{
public:
    virtual ~WorkKind() = default;

    virtual uint8_t Index() const = 0;
    virtual const char* Name() const = 0;
    /** First height at which the kind is allowed. */
    virtual int32_t FirstHeight() const = 0;
    /** Height from which the kind is no longer allowed; 0 means no end. */
    virtual int32_t EndHeight() const = 0;
    virtual bool IsAllowedAtHeight(int32_t height) const;
    virtual uint256 WorkDigest(const CBlockHeader& header) const = 0;
    /** True when every header field the kind forbids is zero. */
    virtual bool HasValidKindFields(const CBlockHeader& header) const = 0;
    /** Zeroes the fields the kind forbids (block templates call it after SetWorkKind). */
    virtual void ClearKindFields(CBlockHeader& header) const = 0;
    /** The kind's proof-of-work test of a header against compact bits. */
    virtual bool CheckWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const = 0;
    /** Compact target of this kind at a work scale. */
    virtual uint32_t BitsFromScale(const arith_uint256& scale, const Params& params) const;
    /** Factors by which a network's initial target is multiplied to give this kind's base target. */
    virtual uint64_t TargetFactorA() const = 0;
    virtual uint64_t TargetFactorB() const = 0;
};

/** The kind object for index 0-3; null for any larger index. Never owned by the caller. */
const WorkKind* WorkKindByIndex(unsigned index);

} // namespace Consensus

/**
 * Kind index of a version word (bit 31 = version-2 header): present only for a version-2 word with
 * no bit of reserved_mask set; then bits 8-9.
 */
std::optional<uint8_t> DecodeWorkKind(uint32_t version_word, uint32_t reserved_mask);

/** Kind index of a header; the reserved bits count while its own nHeight is below the unlock height. */
std::optional<uint8_t> WorkKindIndexOf(const CBlockHeader& header, const Consensus::Params& params);

/** The header's wire form built in memory: 80 bytes for version 1, 166 for version 2. */
std::vector<uint8_t> SerializeHeaderV2(const CBlockHeader& header);

/**
 * True when nBits decodes to a positive, non-overflowing target no greater than limit and the digest,
 * read as a little-endian number, is strictly below that target.
 */
bool CheckDigestAgainstBits(const uint256& digest, uint32_t nBits, const arith_uint256& limit);

/** Compact target of kind k at a work scale (scale 0 counts as 1); 0 for an index above 3. */
uint32_t KindBitsFromScale(const arith_uint256& scale, const Consensus::Params& params, unsigned kind_index);

/** target * a * b; empty when a factor or the target is zero or the product exceeds 2^256 - 1. */
std::optional<arith_uint256> ScaleTargetByFactors(const arith_uint256& target, uint64_t factor_a, uint64_t factor_b);

/** Version-2 header, decodable kind allowed at the header's height, and no forbidden field set. */
bool CheckHeaderWorkKind(const CBlockHeader& header, const Consensus::Params& params);

/** CheckHeaderWorkKind, then the kind's own work test against the header's nBits. */
bool CheckWorkForHeader(const CBlockHeader& header, const Consensus::Params& params);

/** The header's work passes, its kind decodes, and the block holds the transaction count it commits to. */
bool CheckBlockWorkAndTxCount(const CBlock& block, const Consensus::Params& params);

/** The name under which a block is known everywhere in the node. */
uint256 WorkBlockIdentity(const CBlockHeader& header);

#endif // TARNWICK_CONSENSUS_WORK_KIND_H
