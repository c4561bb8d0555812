// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_BACKUP_H
#define TARNWICK_WALLET_RPC_BACKUP_H

#include <key.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <vector>

namespace wallet {

/**
 * The rescan after an import: scans from the first block within RESCAN_TIME_MARGIN of start_time to
 * the tip under the reservation the caller holds (wallet transactions already known are processed
 * again when update is set). Throws -1 "Rescan aborted by user." when an abort was requested, else
 * -4 when a block could not be read, so the scan may have missed transactions; a scan ended by a
 * shutdown request is no error. The caller must not hold cs_wallet: the scan takes it per block.
 * What was imported before stays, whatever this reports.
 */
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update);

/**
 * The creation time a request of a batch import gives in its "timestamp" member: a number as it
 * stands (the caller raises values below 1 to 1), or now for the string "now". -3 when the member is
 * missing (null counts as given) or neither; a number that is not a 64-bit integer throws
 * "JSON integer out of range".
 */
int64_t ReadRequestTimestamp(const UniValue& request, int64_t now);

/**
 * Imports one request of importdescriptors (its "desc", "active", "range", "next_index", "internal"
 * and "label") with the creation time given, the master keys offered as private keys, and gives its
 * result object: "success", the "error" of a failed request, its "warnings". Every descriptor of the
 * request (both of a multipath pair) is checked before the first is stored; each is stored whole or
 * not at all, and a descriptor stored before a later one failed stays (then *stored, when given, is
 * set, as it is for every descriptor stored). Errors other than JSON-RPC error objects (wrong JSON
 * types, failed writes) are thrown.
 */
UniValue ProcessDescriptorImport(CWallet& wallet, const UniValue& data, int64_t timestamp, const std::vector<CExtKey>& master_keys,
                                 bool* stored = nullptr) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/**
 * Before an import stores anything: owes the blocks from the first one within RESCAN_TIME_MARGIN of
 * start_time, so that a process that stops before the import's rescan has run still finds them owed
 * (the wallet's "rescanfrom" record). -4 when the record cannot be written, nothing stored.
 */
void OweImportRescan(CWallet& wallet, int64_t start_time) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

/** The result of a batch import: one object per request, in request order, with "success" and, when
 *  present, "warnings" and "error". */
RPCResult ImportResultsDoc();

// Rescanning the chain on request, and stopping a running rescan.
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();

// Funds of a pruned node: a transaction proven by a merkle proof, and removing one again.
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

// Descriptors: importing them (with codex32 seeds as key material) and listing them.
RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_BACKUP_H
