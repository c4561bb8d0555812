// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_BLOCKCHAIN_SCAN_H
#define TARNWICK_RPC_BLOCKCHAIN_SCAN_H

#include <coins.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

class JSONRPCRequest;
class RPCHelpMan;
class UniValue;

//! Coins between two calls of the interruption point and two looks at the abort flag.
static constexpr int64_t UTXO_SCAN_ABORT_INTERVAL{8192};
//! Coins between two progress updates.
static constexpr int64_t UTXO_SCAN_PROGRESS_INTERVAL{256};

/**
 * Walks the cursor once and puts every coin whose output script is one of needles into results.
 * Sets scan_progress to 0, then every 256 coins to the share of the key space passed (from the
 * first two stored txid bytes), and to 100 when the walk ends. Every 8192 coins calls
 * interruption_point (which may throw through) and returns false when should_abort is set; that
 * coin is counted but not tested. count holds the coins read. Returns false when a record cannot be
 * read, true when the walk ended. Runs without cs_main; the caller owns the cursor.
 */
bool FindScriptPubKey(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                      CCoinsViewCursor& cursor, const std::set<CScript>& needles, std::map<COutPoint, Coin>& results,
                      const std::function<void()>& interruption_point);

/**
 * The output scripts the scan objects describe (ScriptsFromScanObject, no private expansion), each
 * with the text of a descriptor inferred for it from the keys of its own object; a script that
 * several objects reach keeps the first one's text. Throws the scan-object errors.
 */
std::map<CScript, std::string> ExpandUtxoScanObjects(const UniValue& scanobjects);

/** One unspent output, with the mempool's view by default. */
RPCHelpMan gettxout();
/** Searches the UTXO set for outputs to descriptors; one such scan in the node at a time. */
RPCHelpMan scantxoutset();
/** Finds the blocks whose filters match descriptors; one such scan in the node at a time. */
RPCHelpMan scanblocks();
/** Receives and spends of descriptors' scripts in chosen blocks and the mempool. */
RPCHelpMan getdescriptoractivity();
/** Moves the coins of private keys into the request's wallet; its actor calls sweepprivkeys_handler. */
RPCHelpMan sweepprivkeys();

/**
 * Carries out sweepprivkeys: finds the coins of the given keys in the pool and the UTXO set, spends
 * them all in one transaction to a fresh address of the request's wallet, and broadcasts it; the txid.
 * It needs the wallet, so the program's wallet hook defines it (wallet/sweep.cpp); a program built
 * without the wallet defines it in rpc/no_wallet.cpp, where the node never has a wallet loader.
 */
UniValue sweepprivkeys_handler(const JSONRPCRequest& request);

#endif // TARNWICK_RPC_BLOCKCHAIN_SCAN_H
