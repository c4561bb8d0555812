// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_ADDRESSES_H
#define TARNWICK_WALLET_RPC_ADDRESSES_H

#include <rpc/util.h>

namespace wallet {

// Handing out receiving and change addresses, naming them, and filling the key pools they come from.
RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan setlabel();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan keypoolrefill();
RPCHelpMan newkeypool();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_ADDRESSES_H
