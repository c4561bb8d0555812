// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_CONTEXT_H
#define TARNWICK_WALLET_CONTEXT_H

#include <sync.h>
#include <threadsafety.h>

#include <functional>
#include <list>
#include <memory>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Wallet;
} // namespace interfaces

namespace wallet {
class CWallet;

/** A callback told of each newly loaded wallet; it owns the interface it is given. */
using LoadWalletFn = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

/**
 * The wallet subsystem's state within one node: the node interfaces it works with (not owned; filled by
 * the wallet loader, null in offline use) and the loaded wallets. wallets_mutex is a plain mutex: load
 * callbacks run while it is held, so they must not call back into the list.
 */
struct WalletContext {
    interfaces::Chain* chain{nullptr};
    CScheduler* scheduler{nullptr};
    ArgsManager* args{nullptr};
    Mutex wallets_mutex;
    //! The loaded wallets, in registration order; the context holds one reference to each.
    std::vector<std::shared_ptr<CWallet>> wallets GUARDED_BY(wallets_mutex);
    //! Load callbacks, in registration order; a list so that each entry can be erased by its handler.
    std::list<LoadWalletFn> wallet_load_fns GUARDED_BY(wallets_mutex);

    WalletContext();
    ~WalletContext();
    WalletContext(const WalletContext&) = delete;
    WalletContext& operator=(const WalletContext&) = delete;
};

/** A copy of the list of loaded wallets: the copies keep each wallet alive while the caller uses it. */
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

} // namespace wallet

#endif // TARNWICK_WALLET_CONTEXT_H
