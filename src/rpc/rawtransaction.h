// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_RAWTRANSACTION_H
#define TARNWICK_RPC_RAWTRANSACTION_H

#include <consensus/mldsa_witness.h>
#include <sync.h>
#include <zozo_io.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class Chainstate;
class CTransaction;
class CTxUndo;
class RPCCommandTable;
class RPCHelpMan;
class uint256;
class UniValue;
struct RPCResult;

extern RecursiveMutex cs_main;

/**
 * The members a decoded transaction's JSON has (ids, sizes, version, lock time, inputs and outputs),
 * with `txid_description` as the text of "txid". A fresh list on every call, for the caller to place
 * into its own result description; it carries no fee and no spent outputs.
 */
std::vector<RPCResult> DecodeTxResultDoc(const std::string& txid_description);

/**
 * Adds the transaction's JSON (with its hex) to `entry`, then, for a non-zero `block_hash`, its block
 * context as `chainstate` sees it: "blockhash"; nothing more for an unknown block; "confirmations" 0
 * for a block off the chain; else "confirmations" (0 with "confirmations_assumed" below a snapshot's
 * base), "time" and "blocktime". `undo` (one spent coin per input) adds the fee, and at SHOW_PREVOUTS
 * the spent outputs. A verbosity below SHOW_DETAILS raises NonFatalCheckError. Takes cs_main itself.
 */
void TxToJSON(const CTransaction& tx, const uint256& block_hash, UniValue& entry, Chainstate& chainstate,
              const CTxUndo* undo = nullptr, TxVerbosity verbosity = TxVerbosity::SHOW_DETAILS) LOCKS_EXCLUDED(cs_main);

RPCHelpMan getrawtransaction();
RPCHelpMan createrawtransaction();
RPCHelpMan decoderawtransaction();
RPCHelpMan decodescript();
RPCHelpMan combinerawtransaction();
RPCHelpMan signrawtransactionwithkey();
RPCHelpMan createpsvt();
RPCHelpMan converttopsvt();
RPCHelpMan combinepsvt();
RPCHelpMan decodepsvt();
RPCHelpMan finalizepsvt();
RPCHelpMan joinpsvts();
RPCHelpMan analyzepsvt();
RPCHelpMan utxoupdatepsvt();
RPCHelpMan descriptorprocesspsvt();

/** The "inputs" and "outputs" members of decodepsvt's reply; each built once, on first use, and never changed. */
const RPCResult& DecodePsvtInputsResultDoc();
const RPCResult& DecodePsvtOutputsResultDoc();

/**
 * Merges the slot witnesses of one ML-DSA policy input, one stack per variant in variant order, at
 * one level: every stack must parse at that level (1 to 12 items, each empty or exactly a key and
 * signature of the level), every filled slot must verify over msg (exactly 32 bytes, the input's
 * unified hash with hash type 0x21), all stacks must have the same number of slots, and a slot filled
 * in two stacks must hold the same key, the earlier stack's signature being kept. Nothing when any
 * rule fails or no stack is given. Never signs.
 */
std::optional<MlDsaWitnessStack> CombineMlDsa44SlotWitnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                              const unsigned char* msg, size_t msg_len);
std::optional<MlDsaWitnessStack> CombineMlDsa87SlotWitnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                              const unsigned char* msg, size_t msg_len);

/** Appends the raw-transaction commands to the table in their fixed order; called once at start-up,
 *  before the RPC server runs. */
void RegisterRawTransactionRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_RAWTRANSACTION_H
