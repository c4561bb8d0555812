// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_IMPORTKEYS_H
#define TARNWICK_WALLET_RPC_IMPORTKEYS_H

#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/wallet.h>

#include <cstdint>

namespace wallet {

/**
 * Imports one request of importmulti (its "desc" or "scriptPubKey" form with scripts, keys, label,
 * internal, watchonly and keypool) into the wallet's legacy key manager with the creation time
 * given, and gives its result object: "success", the "error" of a failed request, its "warnings".
 * Never throws: a JSON-RPC error object becomes the "error", any other failure the -1 "Missing
 * required fields". What a request stored before its failure stays; *stored, when given, is set once
 * the request begins to store.
 */
UniValue ImportMultiRequest(CWallet& wallet, const UniValue& data, int64_t timestamp, bool* stored = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet);

// Revealing a key of a legacy wallet: the key of one address, and the HD master key.
RPCHelpMan dumpprivkey();
RPCHelpMan dumpmasterprivkey();

// Importing keys, addresses and scripts one at a time, or as a batch.
RPCHelpMan importprivkey();
RPCHelpMan importaddress();
RPCHelpMan importpubkey();
RPCHelpMan importmulti();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_IMPORTKEYS_H
