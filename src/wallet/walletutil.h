// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_WALLETUTIL_H
#define TARNWICK_WALLET_WALLETUTIL_H

#include <util/fs.h>

/**
 * The wallets directory: -walletdir when it is set (the empty path when that names no existing
 * directory), else the network's data directory's "wallets" subdirectory when there is one, else the
 * network's data directory. Creates nothing; reporting a bad -walletdir is left to the start-up checks.
 */
fs::path GetWalletDir();

#endif // TARNWICK_WALLET_WALLETUTIL_H
