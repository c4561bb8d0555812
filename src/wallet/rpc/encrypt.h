// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_RPC_ENCRYPT_H
#define TARNWICK_WALLET_RPC_ENCRYPT_H

#include <rpc/util.h>

#include <cstdint>

namespace wallet {

//! The longest timed unlock, in seconds (about three years); longer requests are cut to it.
constexpr int64_t MAX_UNLOCK_SECONDS{100'000'000};

// Encrypting a wallet, unlocking it for a while (a relock timer named "lockwallet(<name>)" ends the
// period), locking it at once and changing its passphrase.
RPCHelpMan encryptwallet();
RPCHelpMan walletpassphrase();
RPCHelpMan walletlock();
RPCHelpMan walletpassphrasechange();

} // namespace wallet

#endif // TARNWICK_WALLET_RPC_ENCRYPT_H
