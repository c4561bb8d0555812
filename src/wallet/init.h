// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_INIT_H
#define TARNWICK_WALLET_INIT_H

#include <walletinitinterface.h>

class ArgsManager;

namespace wallet {

/**
 * The wallet's start-up hook: the node asks it for wallet support, the wallet's options and their
 * interaction with node options, and, once the chain interface exists, for the wallet loader, which
 * it places among the node's chain clients. Holds no data; the process has exactly one.
 */
class WalletInit : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return true; }
    void AddWalletOptions(ArgsManager& argsman) const override;
    bool ParameterInteraction() const override;
    /** With -disablewallet logs "Wallet disabled!" and creates nothing; otherwise asks the node's init
     *  object for a loader over the node's chain, notes it as the node's wallet_loader and appends it
     *  to the chain clients. The node context must carry its argument manager. */
    void Construct(node::NodeContext& node) const override;
};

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
