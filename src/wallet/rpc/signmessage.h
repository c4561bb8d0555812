// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_SIGNMESSAGE_H
#define TARNWICK_WALLET_RPC_SIGNMESSAGE_H

#include <rpc/util.h>

namespace wallet {

//! Signs a message with the key or keys behind one of the wallet's addresses.
RPCHelpMan signmessage();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_SIGNMESSAGE_H
