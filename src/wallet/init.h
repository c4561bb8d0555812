// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_INIT_H
#define TARNWICK_WALLET_INIT_H

class ArgsManager;

namespace wallet {

/**
 * Registers the wallet's whole option surface on args, in a fixed order: twenty-one listed options,
 * four hidden keys (-dblogsize, -flushwallet, -privdb, -swapbdbendian) and three debug-only ones.
 * Called once, before the command line is parsed; reads nothing.
 */
void AddWalletOptions(ArgsManager& args);

/**
 * Adjusts the options that interact with node options, after parsing: -disablewallet makes every
 * -wallet value ignored (one log line each) and stops there; otherwise -blocksonly turns
 * -walletbroadcast off unless it was given, and g_wallet_implicit_segwit takes -walletimplicitsegwit.
 * Runs on the start-up thread before any wallet exists. Always true.
 */
bool WalletParameterInteraction(ArgsManager& args);

} // namespace wallet

#endif // TARNWICK_WALLET_INIT_H
