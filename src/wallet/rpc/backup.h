// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_BACKUP_H
#define TARNWICK_WALLET_RPC_BACKUP_H

#include <rpc/util.h>

#include <cstdint>

namespace wallet {
class CWallet;
class WalletRescanReserver;

/**
 * The rescan after an import: scans from the first block within RESCAN_TIME_MARGIN of start_time to
 * the tip under the reservation the caller holds (wallet transactions already known are processed
 * again when update is set). Throws -1 "Rescan aborted by user." when an abort was requested, else
 * -4 when a block could not be read, so the scan may have missed transactions; a scan ended by a
 * shutdown request is no error. The caller must not hold cs_wallet: the scan takes it per block.
 * What was imported before stays, whatever this reports.
 */
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update);

// Rescanning the chain on request, and stopping a running rescan.
RPCHelpMan rescanblockchain();
RPCHelpMan abortrescan();

// Funds of a pruned node: a transaction proven by a merkle proof, and removing one again.
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_BACKUP_H
