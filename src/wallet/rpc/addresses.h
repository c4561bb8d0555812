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

// Describing addresses, adding legacy multisignature ones, and showing one on an external signer.
RPCHelpMan getaddressinfo();
RPCHelpMan addmultisigaddress();
RPCHelpMan listaddressgroupings();
RPCHelpMan walletdisplayaddress();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_ADDRESSES_H
