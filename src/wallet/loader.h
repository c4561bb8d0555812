// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_LOADER_H
#define TARNWICK_WALLET_LOADER_H

#include <interfaces/wallet.h>
#include <rpc/command.h>

#include <memory>
#include <span>

class ArgsManager;

namespace wallet {

/** A wallet loader over chain and args (which must outlive it) whose registerRpcs registers copies
 *  of commands, whose rows must outlive it too. The node's loader registers the wallet command table. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args,
                                                           std::span<const CRPCCommand> commands);

} // namespace wallet

#endif // TARNWICK_WALLET_LOADER_H
