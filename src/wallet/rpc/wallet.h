// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_WALLET_H
#define TARNWICK_WALLET_RPC_WALLET_H

#include <rpc/command.h>
#include <rpc/util.h>

class CKey;
class SigningProvider;

#include <span>

namespace wallet {

/**
 * The wallet's command table, in its fixed order: "fundrawtransaction" in the raw-transaction
 * category, every other command in the wallet category. Built on the first call, once, safely from
 * several threads; a row that fails to build leaves the table unbuilt, so the next call tries again.
 * The rows live until the process exits; callers copy what they keep.
 */
std::span<const CRPCCommand> WalletRPCCommands();

// The commands that add wallets to the running node, list them, take them away again and turn a
// legacy wallet into descriptor wallets.
RPCHelpMan listwallets();
RPCHelpMan listwalletdir();
RPCHelpMan loadwallet();
RPCHelpMan createwallet();
RPCHelpMan unloadwallet();
RPCHelpMan migratewallet();

// Describing a wallet, changing its flags, its HD keys and descriptors, a legacy wallet's seed and
// the wallet version.
RPCHelpMan getwalletinfo();
RPCHelpMan setwalletflag();
RPCHelpMan gethdkeys();
RPCHelpMan createwalletdescriptor();
RPCHelpMan sethdseed();
RPCHelpMan upgradewallet();

/** Whether the provider holds the private key of key in key's own compression form or in the other
 *  one (the same 32 secret bytes): a seed must be neither. */
bool HaveKeyEitherCompression(const SigningProvider& provider, const CKey& key);

// The balance change a sequence of raw transactions would bring, without signing or sending them.
RPCHelpMan simulaterawtransaction();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_WALLET_H
