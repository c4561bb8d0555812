// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_WALLET_CONTEXT_H
#define TARNWICK_WALLET_CONTEXT_H

#include <sync.h>
#include <threadsafety.h>
#include <util/translation.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;
class CScheduler;
namespace interfaces {
class Chain;
class Handler;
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

/** Registers the wallet (not null) and forwards its active key managers' signals to it; false, nothing
 *  changed, when it is registered already. */
bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

/**
 * Unregisters the wallet (not null, with a chain): stores its best block and stops its chain
 * notifications first (also when it is not registered), then announces NotifyUnload and edits the
 * start-up list as load_on_start says, a failed edit becoming a warning. False when it was not
 * registered. Never call it holding the wallet's cs_wallet: it waits for the notification thread.
 */
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);
/** RemoveWallet, its warnings discarded. */
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
    EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

/** A copy of the list of loaded wallets: the copies keep each wallet alive while the caller uses it. */
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);
/** The first registered wallet whose name equals name byte for byte, or null. */
std::shared_ptr<CWallet> GetWallet(WalletContext& context, const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);
/** Sets count to the number of registered wallets; the only one when there is exactly one, else null. */
std::shared_ptr<CWallet> GetDefaultWallet(WalletContext& context, size_t& count) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

/** Hands each load callback, in order, an interface of its own to the wallet; wallets_mutex is held
 *  throughout, so a callback must not call back into the registry. */
void NotifyWalletLoaded(WalletContext& context, const std::shared_ptr<CWallet>& wallet) EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

/** Appends load_wallet to the load callbacks; destroying or disconnecting the handler removes exactly
 *  that callback. */
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet)
    EXCLUSIVE_LOCKS_REQUIRED(!context.wallets_mutex);

/**
 * Drops the caller's reference and waits until the wallet object has been destroyed (by whichever
 * holder drops the last reference), so that its files can be opened again. No lock may be held that a
 * holder of another reference needs to let go.
 */
void UnloadWalletAndWait(std::shared_ptr<CWallet>&& wallet);

/** The setting "wallet" lists the wallets loaded at start-up: nothing when load_on_start is absent,
 *  else the name added (true) or removed (false); a failed edit appends a warning. */
void UpdateWalletSetting(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_start,
                         std::vector<bilingual_str>& warnings);
/** Appends name to the start-up list unless it is there; the settings file is written only when the
 *  list changed. False when the file could not be written. */
bool AddWalletSetting(interfaces::Chain& chain, const std::string& name);
/** Removes every entry equal to name from the start-up list; written only when the list changed. False
 *  when the file could not be written. */
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name);

} // namespace wallet

#endif // TARNWICK_WALLET_CONTEXT_H
