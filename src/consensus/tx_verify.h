#ifndef TARNWICK_CONSENSUS_TX_VERIFY_H
#define TARNWICK_CONSENSUS_TX_VERIFY_H

#include <consensus/amount.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewCache;
class CScript;
class CTransaction;
class TxValidationState;

namespace Consensus {
struct Params;
}

/** A lock time below this is a block height; at or above it, a Unix time in seconds. */
inline constexpr uint32_t LOCKTIME_THRESHOLD = 500000000;

/** The longest post-quantum output script an output may carry (a twelve-key policy). */
inline constexpr size_t MAX_MODERN_OUTPUT_SCRIPT_SIZE = 401;

/** Whether the lock time allows the transaction into a block of this height and time. */
bool IsFinalTx(const CTransaction& tx, int32_t block_height, int64_t block_time);

/**
 * The relative locks of a transaction as (last height, last median time past) at which it is still
 * not valid; -1 means no lock of that kind. prev_heights holds the height of each spent coin's block
 * and must have one entry per input; entries of inputs that carry no lock are set to 0. block is the
 * block that would hold the transaction; its ancestors give the coins' times.
 */
std::pair<int32_t, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                                   const CBlockIndex& block);

/** Whether a lock pair is satisfied by block, which must have a predecessor. */
bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int32_t, int64_t> lock_pair);

bool SequenceLocksSatisfied(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                            const CBlockIndex& block);

/** Signature operations of every scriptSig and output script, multisig counted at its maximum. */
uint32_t GetLegacySigOpCount(const CTransaction& tx);

/** Signature operations of the redeem scripts of pay-to-script-hash coins spent; every coin must be in view. */
uint32_t GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view);

/** Legacy, redeem-script and witness signature operations weighted by cost; saturates instead of wrapping. */
int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t flags);

/** A data-carrier output: a script that begins with OP_RETURN. */
bool IsDataCarrier(const CScript& script);

/** Exactly the 38-byte witness commitment: OP_RETURN, a 36-byte push of aa21a9ed and 32 bytes. */
bool IsWitnessCommitmentScript(const CScript& script);

bool IsCoinbaseScriptSigSizeValid(size_t size);

/** The coinbase witness item: exactly 32 zero bytes. */
bool IsZeroWitnessReservedValue(std::span<const unsigned char> value);

/** Rejects any output that begins with OP_RETURN. */
bool CheckNoDataCarrierOutputs(const CTransaction& tx, TxValidationState& state);

/** Rejects OP_RETURN outputs other than the witness commitment. */
bool CheckOnlyCommitmentDataCarrier(const CTransaction& tx, TxValidationState& state);

/** While the taproot deployment can never activate, rejects outputs to witness versions 1 to 16. */
bool CheckTaprootOutputsDisabled(const CTransaction& tx, const Consensus::Params& params, TxValidationState& state);

/**
 * The output-type rule for one output: a pay-to-witness-key-hash script, a post-quantum script of a
 * known kind within the size limit, or, only when in_coinbase, the witness commitment. Everything
 * else (legacy and hashed scripts, other witness versions and sizes, data carriers, the empty
 * script) can never appear on the chain. The taproot and data-carrier rules are checks of their own,
 * but every output they refuse outside a coinbase this refuses too.
 */
bool IsAllowedOutputScript(const CScript& script, bool in_coinbase);

/** Refuses a transaction with an output that IsAllowedOutputScript refuses for its kind. */
bool CheckOutputScriptTypes(const CTransaction& tx, TxValidationState& state);

/** Option bits of Consensus::CheckTxInputs. */
enum class CheckTxInputsRules : unsigned int {
    None = 0,
    /** Apply CheckOutputScriptTypes before the inputs are examined. */
    OutputScriptTypes = 1,
};

constexpr bool HasRule(CheckTxInputsRules rules, CheckTxInputsRules rule)
{
    return (static_cast<unsigned int>(rules) & static_cast<unsigned int>(rule)) != 0;
}

namespace Consensus {
/**
 * Checks that every spent coin exists and may be spent at spend_height and that the inputs cover
 * the outputs; on success txfee receives the fee, on failure it is left as it was. tx must not be a
 * coinbase.
 */
bool CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                   int spend_height, CAmount& txfee, CheckTxInputsRules rules);
} // namespace Consensus

#endif // TARNWICK_CONSENSUS_TX_VERIFY_H
