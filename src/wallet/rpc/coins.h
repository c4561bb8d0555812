// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_COINS_H
#define TARNWICK_WALLET_RPC_COINS_H

#include <consensus/amount.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/wallet.h>

namespace wallet {

// The commands that report one wallet's balances, received amounts and unspent outputs, and lock and
// unlock its outputs. Each builder returns the command's description with its handler; the handlers
// read the request's wallet and change nothing but the locked-coin set.
RPCHelpMan getbalance();
RPCHelpMan getunconfirmedbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();
RPCHelpMan lockunspent();
RPCHelpMan listlockunspent();
RPCHelpMan listunspent();

/**
 * What the wallet received at the address (params[0], by_label false) or at every non-change address
 * of the label (params[0], by_label true): the outputs paying the wallet's own scripts of those
 * destinations, spent or not, in transactions at least params[1] deep (1 when null; any 32-bit value),
 * never a coinbase below depth 1, an immature coinbase only when params[2] is true. -11 for the label
 * "*", -4 "Label not found in wallet" for a label without non-change entries, -5 for an address that
 * does not decode, -4 "Address not found in wallet" when no candidate script is the wallet's.
 */
CAmount GetReceivedTotal(const CWallet& wallet, const UniValue& params, bool by_label) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_COINS_H
