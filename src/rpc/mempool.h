// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_MEMPOOL_H
#define TARNWICK_RPC_MEMPOOL_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <vector>

class CTransaction;
class CTxOut;
class RPCCommandTable;
struct OrphanInfo;
struct RPCResult;

/** The fee-rate ceiling of the submission commands unless the caller names one: 0.10 COIN/kvB. */
inline const CFeeRate DEFAULT_RAW_TX_MAX_FEERATE{COIN / 10};

/** The most transactions testmempoolaccept and submitpackage take in one call. */
static constexpr unsigned int MAX_SUBMIT_PACKAGE_COUNT{25};

/**
 * Whether an output can never be spent: an unspendable script (OP_RETURN first, or longer than the
 * script size limit) or one holding an opcode that does not parse. An empty script is spendable.
 */
bool IsProvablyUnspendableOutput(const CTxOut& txout);

/** True when some provably unspendable output carries more than max_burn. */
bool ExceedsBurnCeiling(const CTransaction& tx, CAmount max_burn);

/** The fee-rate ceiling, burn ceiling and ignore list argument of a sendrawtransaction call. */
struct SendRawTxLimits {
    CFeeRate max_feerate{DEFAULT_RAW_TX_MAX_FEERATE};
    CAmount max_burn{0};
    //! The argument that holds the ignore list (null for none); read by IgnoreRejectsFromJson.
    UniValue ignore_list;
};

/**
 * Reads positions 2 to 4 of sendrawtransaction's params (the hex is position 1). Older callers put
 * the ignore list in position 2 or 3: an array in 2 with nothing after it is the list (default
 * ceilings); else an array in 3 with nothing after it is the list, 2 being the fee rate; else 4 is
 * the list. Raises the amount and fee-rate errors (-3, -8), the fee rate read before the burn ceiling.
 */
SendRawTxLimits ParseSendRawTxLimits(const UniValue& params);

/** The reject reasons of an ignore list (null: none); the JSON type error for a non-string element. */
ignore_rejects_type IgnoreRejectsFromJson(const UniValue& list);

/** The memory a transaction takes as this node counts it (the "usage" of testmempoolaccept). */
uint64_t TxMemoryUsage(const CTransaction& tx);

/** The result description of one orphan object (getorphantxs at verbosity 1 and 2, without "hex"). */
std::vector<RPCResult> OrphanEntryResultDoc();

/**
 * One orphan as getorphantxs shows it: ids, sizes (the virtual size from the weight alone, the inputs
 * being unknown), entry and expiry times and the announcing peers. Raises ThrowArithOutOfBounds when
 * a size computation overflows.
 */
UniValue OrphanToJSON(const OrphanInfo& orphan);

/** Appends the mempool commands to the table in their fixed order; before the server runs. */
void RegisterMempoolRPCs(RPCCommandTable& table);

#endif // TARNWICK_RPC_MEMPOOL_H
