// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_LOAD_H
#define TARNWICK_WALLET_LOAD_H

#include <string>

struct bilingual_str;
namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {
struct WalletContext;

//! Whether the stores of changed wallets are flushed periodically (-flushwallet).
static constexpr bool DEFAULT_FLUSHWALLET{true};

/**
 * Checks the wallet configuration before the chainstate loads: -walletdir (made canonical), the "wallet"
 * start-up list (an unnamed wallet joins it in memory when nothing is listed) and each listed store,
 * opened with verification. A missing store is a warning; a store that fails otherwise asks the user
 * whether to go on without it. False stops start-up, after an init error or a "no" answer.
 */
bool VerifyWallets(WalletContext& context);

/**
 * Loads each wallet of the start-up list once, announcing and registering it. Missing stores are
 * skipped; a wallet that cannot be built asks the user. A shutdown requested meanwhile ends the loading
 * with true and no question, so the node stops cleanly and the interrupted wallet resumes its scan at
 * the next start. False stops start-up.
 */
bool LoadWallets(WalletContext& context);

/** Catches every loaded wallet up with the mempool and schedules the periodic flush (with -flushwallet)
 *  and the one-minute resend pass on context.scheduler. */
void StartWallets(WalletContext& context);

/** Flushes every loaded wallet's store. */
void FlushWallets(WalletContext& context);

/** Unloads every wallet, the last registered first, each one destroyed before the next is taken. Must
 *  not run on a thread that holds a wallet reference it will not drop. */
void UnloadWallets(WalletContext& context);

/** Asks (through the chain) whether start-up may go on without wallet name, which failed with error; a
 *  yes also removes it from the start-up list. The answer. */
bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error);

} // namespace wallet

#endif // TARNWICK_WALLET_LOAD_H
