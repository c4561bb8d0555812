// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_SPEND_H
#define TARNWICK_WALLET_RPC_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// Argument helpers of the commands that send, fund and bump transactions. They keep no state and
// take no lock: the calling handler holds the wallet lock where it needs one. Every bad argument is
// thrown as a JSON-RPC error object (or the JSON type error of a mistyped value); the coin control
// and options objects they write belong to the caller, which drops them when a helper throws.

//! Requested outputs in request order: an output's place in this list is its position for the
//! subtract-fee instructions.
using RequestedOutputs = std::vector<std::pair<CTxDestination, CAmount>>;

/**
 * Moves the fee wishes into coin_control. With a fee_rate (token/vB, at most 3 decimals, which is
 * exactly the per-kvB value of a CFeeRate): -8 beside a conf_target, -8 beside an estimate_mode other
 * than "unset" (any case); sets m_fee_rate, m_override_fee_rate when override_fee_floor, and
 * m_replaceable to true only when the caller left it unset. Without one: the estimate mode (-8 with
 * the list of modes when unknown), then the conf_target, 1 to the chain's highest estimate target
 * (the only step that asks the wallet's chain). Null arguments change nothing.
 */
void ApplyFeeEstimateArgs(const CWallet& wallet, CCoinControl& coin_control, const UniValue& conf_target,
                          const UniValue& estimate_mode, const UniValue& fee_rate, bool override_fee_floor);

/**
 * Completes options with the positional conf_target, estimate_mode and fee_rate of the commands that
 * take them both ways (the copies go in also when null); -8 when a value is given both ways, when a
 * conf_target has no estimate mode chosen, or a chosen mode has no conf_target.
 */
void MergeFeeArgsIntoOptions(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                             UniValue& options);

/** Copies the inputs that carry a "weight" into options["input_weights"] (an empty array when none
 *  does; nothing for no inputs); -8 when the options already hold that key. */
void ApplyInputWeights(const UniValue& inputs, UniValue& options);

/** -8 naming the snake_case spelling for the first camelCase option key found, in a fixed order. */
void RejectCamelCaseOptions(const UniValue& options);

/**
 * The output positions that pay the fee: numbers, or texts naming an output by the first equal entry
 * of output_names (one per output, in output order). -8 for another kind of entry, an unknown name,
 * and a position that is repeated, negative or not below the number of outputs (checked in that
 * order). Null gives no position.
 */
std::set<int> ParseSubtractFeeFromOutputs(const UniValue& subtract_fee_outputs, const std::vector<std::string>& output_names);

/** One recipient per output in output order, paying the fee where its position is in subtract_fee;
 *  the first output the chain can never accept is refused (EnsurePayableOutput). */
std::vector<CRecipient> RecipientsFromOutputs(const RequestedOutputs& outputs, const std::set<int>& subtract_fee);

/**
 * Creates, signs and commits a payment to recipients (shuffled in place first, each keeping its
 * subtract-fee flag): -13 when the wallet is locked, -4 when it has no private keys, -6 with the
 * builder's message when creation fails; a refused broadcast still succeeds. The txid as a string,
 * or {"txid", "fee_reason"} when verbose. The caller holds the wallet lock, so that the coins it
 * selects cannot be spent by a concurrent send before the commit.
 */
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          std::map<std::string, std::string> map_value, bool verbose)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The fee arguments every sending command describes alike: conf_target, estimate_mode and fee_rate. */
RPCArg SendConfTargetArg();
RPCArg SendEstimateModeArg();
RPCArg SendFeeRateArg();

RPCHelpMan sendtoaddress();
RPCHelpMan sendmany();

/** The two forms of one element of an outputs array: address and amount, or "data" and hex. */
std::vector<RPCArg> OutputsHelp();
/** The funding options every funding command documents alike: conf_target, estimate_mode,
 *  replaceable and solving_data. */
std::vector<RPCArg> FundingOptionsHelp();

/**
 * The funding commands' common front: checks options (null, a boolean for watch-only, or an object of
 * the funding option keys, each of its JSON kind or null, checked in byte order of the keys; unknown
 * keys refused), moves them into coin_control (which keeps them after the call), and builds the
 * unsigned transaction paying recipients from tx's inputs and the wallet's coins. tx must have no
 * outputs. -3, -5 and -8 for bad options, -8 without recipients, -8 for an input of tx (or of
 * "input_weights") that a confirmed wallet transaction spends (CheckInputsUnspentInChain), -4 with the
 * builder's message when it fails; nothing in the wallet changes before the build, and the inputs are
 * locked (in memory) only after a successful one. Waits for the wallet to catch up with the chain:
 * call it without the lock.
 */
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& recipients,
                                         const UniValue& options, CCoinControl& coin_control, bool override_fee_floor)
    LOCKS_EXCLUDED(wallet.cs_wallet);

// Options of the two commands that keep the older camelCase spellings, fundrawtransaction and
// walletcreatefundedpsvt, documented alike: "include_unsafe" to "change_type"; the two fee rates;
// and the subtract-fee positions.
std::vector<RPCArg> CoinSelectionOptionsHelp();
std::vector<RPCArg> FeeRateOptionsHelp();
RPCArg SubtractFeeFromOutputsHelp();

RPCHelpMan fundrawtransaction();

/**
 * Finishes a transaction that send or sendall built: without the key "locktime" in options (presence,
 * not value) an anti-fee-sniping lock time, then a PSVT filled with what the wallet knows, signed and
 * finalized. Commits (stores and broadcasts) only a complete transaction, and only when options hold
 * neither "psvt": true nor "add_to_wallet": false. The reply holds, in this order and each under its
 * condition, "warnings", "psvt", "txid", "hex" and always "complete". A signing error is thrown as its
 * PSVT error reply before anything is committed; a storage failure of the commit passes as it is.
 * Takes no lock of its own; the caller may hold the wallet's (re-entrant) lock across the call.
 */
UniValue CompleteBuiltTransaction(const std::shared_ptr<CWallet>& pwallet, const UniValue& options, CMutableTransaction& rawTx);

// One-call payments: send funds from its recipients like fundrawtransaction does; sendall spends
// every listed coin (or exactly the given inputs) without change.
RPCHelpMan send();
RPCHelpMan sendall();

// The wallet's own fee rate for the transactions it builds when a caller gives none: held by the
// running wallet only, never stored. settxfee takes COIN/kvB and refuses with an error; setfeerate
// takes token/vB and reports a refused rate inside its reply.
RPCHelpMan settxfee();
RPCHelpMan setfeerate();

/**
 * The fee-bump command named method_name: "psvtbumpfee" answers the unsigned replacement as a PSVT and
 * changes nothing; any other name builds, signs, commits and broadcasts the replacement.
 */
RPCHelpMan bumpfee_helper(std::string method_name);
RPCHelpMan bumpfee();
RPCHelpMan psvtbumpfee();

/** The PSVT's serialization in padded standard base64, as the PSVT commands reply it. */
std::string EncodePsvtBase64(const PartiallySignedTransaction& psvt);

// The wallet's part in partially signed and raw transactions; none of them stores or broadcasts.
// walletcreatefundedpsvt funds an unsigned PSVT (coin locks of "lockUnspents" are its only trace);
// walletprocesspsvt fills, signs and finalizes one; signrawtransactionwithwallet signs a raw
// transaction and changes nothing in the wallet.
RPCHelpMan walletcreatefundedpsvt();
RPCHelpMan walletprocesspsvt();
RPCHelpMan signrawtransactionwithwallet();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_SPEND_H
