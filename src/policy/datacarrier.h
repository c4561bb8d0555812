#ifndef TARNWICK_POLICY_DATACARRIER_H
#define TARNWICK_POLICY_DATACARRIER_H

#include <script/script.h>

#include <cstddef>
#include <cstdint>
#include <utility>

class CCoinsViewCache;
class CTransaction;
class CTxIn;

/**
 * The script under which an input's data bytes are counted, with the weight per byte the consensus
 * weight already charges for them: (redeem script or scriptSig, 4), or (empty, 0) for witness spends
 * and for a P2SH scriptSig that does not run to a non-empty stack.
 */
std::pair<CScript, uint32_t> GetInputDataScript(const CScript& spent_script, const CTxIn& input);

/**
 * (OP_RETURN-form bytes, other embedded bytes) summed over every input (its data script and witness)
 * and every output. Every spent coin must be in the view.
 */
std::pair<size_t, size_t> CountTxDataCarrierBytes(const CTransaction& tx, const CCoinsViewCache& view);

/**
 * Extra weight that brings the data a transaction carries up to weight_per_data_byte per byte, beyond
 * what its weight already charges; at most 2,147,483,647. Every spent coin must be in the view.
 */
int32_t DataCarrierExtraWeight(const CTransaction& tx, const CCoinsViewCache& view, uint32_t weight_per_data_byte);

#endif // TARNWICK_POLICY_DATACARRIER_H
