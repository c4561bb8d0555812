// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_BACKUP_FILE_H
#define TARNWICK_WALLET_RPC_BACKUP_FILE_H

#include <rpc/util.h>

namespace wallet {

// Whole wallets in and out of files: a copy of the wallet's database and a new wallet restored from
// one; the key dump text file of a legacy wallet and its import. All four refuse callers restricted
// to one wallet, since they read or write files of the node.
RPCHelpMan backupwallet();
RPCHelpMan restorewallet();
RPCHelpMan dumpwallet();
RPCHelpMan importwallet();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_BACKUP_FILE_H
