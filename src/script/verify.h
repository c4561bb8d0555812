#ifndef TARNWICK_SCRIPT_VERIFY_H
#define TARNWICK_SCRIPT_VERIFY_H

#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Deciding whether one input may spend one output: legacy and pay-to-script-hash scripts, witness
// programs (version 0 through the checker's unified witness check, taproot key and script paths)
// and the post-quantum output scripts, plus the taproot hashes that the script path commits to.

/** Size of a version 0 key-hash program. */
static constexpr size_t WITNESS_V0_KEYHASH_SIZE = 20;
/** Size of a version 0 script-hash program. */
static constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE = 32;
/** Size of a taproot (version 1) program: the x-only output key. */
static constexpr size_t WITNESS_V1_TAPROOT_SIZE = 32;

/** The leaf-version bits of a control block's first byte; the low bit is the output key's parity. */
static constexpr uint8_t TAPROOT_LEAF_MASK = 0xfe;
/** The leaf version whose scripts run as tapscript. */
static constexpr uint8_t TAPROOT_LEAF_TAPSCRIPT = 0xc0;
/** Leaf version byte plus the 32-byte internal key. */
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
/** One merkle path node. */
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
/** Longest merkle path a control block may carry. */
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
/** Largest control block: 4129 bytes. */
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;
/** Largest control block under SCRIPT_VERIFY_RESTRICT_DATA: 257 bytes, seven path nodes. */
static constexpr size_t TAPROOT_CONTROL_RESTRICTED_MAX_SIZE = TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * 7;
/** First byte that marks the last item of a taproot witness (of two or more items) as the annex. */
static constexpr uint8_t ANNEX_TAG = 0x50;
/** Added to the serialized witness size to form a tapscript's signature budget. */
static constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

/**
 * Whether scriptSig and witness (null: empty) satisfy scriptPubKey under flags, with checker bound to
 * the spending input. On failure serror (when given) names the first rule broken; on success it is
 * SCRIPT_ERR_OK. The only exception that can leave is the std::ios_base::failure of a tapscript
 * budget that does not fit in 64 bits, which no witness held in memory can cause.
 */
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, uint32_t flags,
                  const BaseSignatureChecker& checker, ScriptError* serror = nullptr);

/**
 * Spend of a witness program of the given version (0 to 16) and program bytes; is_p2sh tells whether
 * the program came from a pay-to-script-hash redeem script.
 */
bool VerifyWitnessSpend(const CScriptWitness& witness, int witversion, std::span<const unsigned char> program,
                        uint32_t flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh);

/** "TapLeaf" tagged hash of the leaf version byte and the length-prefixed script. */
uint256 TapLeafHash(uint8_t leaf_version, std::span<const unsigned char> script);

/** "TapBranch" tagged hash of a and b, the bytewise smaller first: the pair's order does not matter. */
uint256 TapBranchHash(std::span<const unsigned char> a, std::span<const unsigned char> b);

/** Root of the control block's merkle path above the leaf; the control block must have a valid size. */
uint256 ComputeTaprootMerkleRoot(std::span<const unsigned char> control, const uint256& tapleaf_hash);

/**
 * Whether the control block's internal key, tweaked with the root of its path above the leaf, is the
 * output key held in the first 32 bytes of program, with the control block's parity bit.
 */
bool VerifyTaprootCommitment(std::span<const unsigned char> control, std::span<const unsigned char> program,
                             const uint256& tapleaf_hash);

/**
 * Signature operations the witness part of an input adds: 1 for a version 0 key-hash program, bare or
 * inside pay-to-script-hash, 0 otherwise. The witness itself is never read.
 */
size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness,
                          uint32_t flags);

#endif // TARNWICK_SCRIPT_VERIFY_H
