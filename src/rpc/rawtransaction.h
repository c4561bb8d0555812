// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_RAWTRANSACTION_H
#define TARNWICK_RPC_RAWTRANSACTION_H

#include <sync.h>
#include <zozo_io.h>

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
RPCHelpMan createpsvt();
RPCHelpMan converttopsvt();

/** Appends the raw-transaction commands to the table in their fixed order; called once at start-up,
 *  before the RPC server runs. */
void RegisterRawTransactionRPCCommands(RPCCommandTable& table);

#endif // TARNWICK_RPC_RAWTRANSACTION_H
