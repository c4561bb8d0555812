// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_RPC_RAWTRANSACTION_UTIL_H
#define TARNWICK_RPC_RAWTRANSACTION_UTIL_H

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/translation.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// JSON helpers shared by the commands that build and sign raw transactions. Every error is thrown as
// a JSON-RPC error object; nothing changed before an error is rolled back (inputs, outputs, coins and
// scripts already added stay in the caller's objects, which the command discards with the request).

/** The outputs argument as one object: an object as it is, an array of one-key objects joined in order. */
UniValue NormalizeOutputsParam(const UniValue& outputs);

/** (destination, amount) per key of an outputs object, in key order; "data" gives a data-carrier output. */
std::vector<std::pair<CTxDestination, CAmount>> ParseJsonOutputs(const UniValue& outputs);

/** Appends the inputs argument's inputs; default sequences follow replaceable and tx's lock time. */
void AddJsonInputs(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable);

/** Appends the outputs argument's outputs. */
void AddJsonOutputs(CMutableTransaction& tx, const UniValue& outputs);

/** An unsigned transaction from the inputs, outputs and lock time arguments. */
CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> replaceable);

/**
 * Adds a coin per given previous output (replacing one there; refusing one whose unspent script
 * differs), and, when a provider is given, the redeem and witness scripts of P2SH and P2WSH outputs.
 */
void ParsePrevOutputs(const UniValue& prevtxs, FlatSigningProvider* provider, std::map<COutPoint, Coin>& coins);

/** Signs tx with the provider's keys and writes the result keys into reply. */
void SignTransactionWithKeys(CMutableTransaction& tx, const FlatSigningProvider& provider,
                             const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& reply);

/**
 * Writes "hex", "complete", "fee" and "feerate" (when total is given) and "errors" (new entries
 * before any the reply held). An input error "Missing amount" is thrown as -3 instead.
 */
void SignTransactionForRPC(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                           const std::map<int, bilingual_str>& input_errors, UniValue& reply,
                           std::optional<CAmount> total = std::nullopt);

/** The help of a "sighashtype" argument: lead, then each accepted name on a line of its own, then how
 *  to ask for the unified hash (with no line break after it). */
std::string SighashNamesHelp(const std::string& lead);
/** The same for the commands that sign a PSVT, where an input's own type comes first. */
std::string PsvtSighashHelp();

/** The members of the reply of a command that signs a raw transaction, as SignTransactionForRPC
 *  writes them: "hex", "complete", then "fee", "feerate" and "errors" when they apply. */
std::vector<RPCResult> SigningResultDoc();

/** Stores the key under id unless one is there (whose position is returned with false). */
std::pair<std::map<CKeyID, CKey>::iterator, bool> InsertSecureKey(std::map<CKeyID, CKey>& keys, const CKeyID& id,
                                                                   const CKey& key);

#endif // TARNWICK_RPC_RAWTRANSACTION_UTIL_H
