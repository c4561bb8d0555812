// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RECEIVE_H
#define TARNWICK_WALLET_RECEIVE_H

#include <primitives/transaction.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

namespace wallet {

/** The level of the wallet output the input spends; ISMINE_NO when the wallet does not know the spent
 *  transaction or the index is not below its output count. */
isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

} // namespace wallet

#endif // TARNWICK_WALLET_RECEIVE_H
