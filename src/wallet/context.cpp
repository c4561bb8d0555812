// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/context.h>

#include <common/handler.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <util/check.h>
#include <wallet/wallet.h>

#include <univalue/univalue.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>

namespace wallet {

namespace {
//! Names of the wallets whose release someone waits for, process-wide (names are unique per process).
GlobalMutex g_wallet_release_mutex;
// Paired with the set below: UnloadWalletAndWait inserts a name and sleeps here,
// CWallet::ReleaseWallet erases it after the delete and wakes the sleepers. A single condition
// variable serves every name, so each waiter rechecks its own.
std::condition_variable g_wallet_release_cv;
std::set<std::string> g_unloading_wallets GUARDED_BY(g_wallet_release_mutex);

//! The read-write setting listing the wallets loaded at start-up.
constexpr const char* WALLET_SETTING{"wallet"};
} // namespace

// Out of line, where the wallet type is complete.
WalletContext::WalletContext() = default;
WalletContext::~WalletContext() = default;

bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_mutex);
    Assert(wallet);
    // Compares pointers, not names: only the very same wallet object counts as already registered.
    if (std::find(context.wallets.begin(), context.wallets.end(), wallet) != context.wallets.end()) return false;
    context.wallets.push_back(wallet);
    // Takes cs_wallet while wallets_mutex is held. Code that needs both must keep this order;
    // RemoveWallet avoids the question by letting go of cs_wallet before it locks the list.
    WITH_LOCK(wallet->cs_wallet, wallet->ConnectScriptPubKeyManNotifiers());
    wallet->NotifyCanGetAddressesChanged();
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                  std::vector<bilingual_str>& warnings)
{
    Assert(wallet);
    interfaces::Chain& chain{wallet->chain()};
    const std::string name{wallet->GetName()};

    // The best block is stored and notifications stopped even for an unregistered wallet: the caller
    // is about to let it go either way.
    WITH_LOCK(wallet->cs_wallet, wallet->WriteBestBlock());
    wallet->DetachChainNotifications();

    {
        // The lock covers only the search and the erase, so that NotifyUnload and the settings
        // edit below run without it. Of two concurrent calls for one wallet, just one finds the
        // entry and goes on to announce the unload.
        LOCK(context.wallets_mutex);
        const auto it{std::find(context.wallets.begin(), context.wallets.end(), wallet)};
        if (it == context.wallets.end()) return false;
        context.wallets.erase(it);
    }
    // By now the wallet is out of the list, and a listener may call GetWallets or GetWallet
    // without locking wallets_mutex twice.
    wallet->NotifyUnload();
    // A failed settings edit adds a warning but does not change the result: the wallet is
    // unregistered by this point.
    UpdateWalletSetting(chain, name, load_on_start, warnings);
    return true;
}

bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start)
{
    std::vector<bilingual_str> warnings;
    return RemoveWallet(context, wallet, load_on_start, warnings);
}

std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context)
{
    LOCK(context.wallets_mutex);
    return context.wallets;
}

std::shared_ptr<CWallet> GetWallet(WalletContext& context, const std::string& name)
{
    LOCK(context.wallets_mutex);
    for (const std::shared_ptr<CWallet>& wallet : context.wallets) {
        if (wallet->GetName() == name) return wallet;
    }
    return nullptr;
}

std::shared_ptr<CWallet> GetDefaultWallet(WalletContext& context, size_t& count)
{
    LOCK(context.wallets_mutex);
    count = context.wallets.size();
    // Count is taken under the same lock as the choice, so the two agree. On null the caller can
    // tell 0 loaded wallets from 2 or more by it.
    return count == 1 ? context.wallets[0] : nullptr;
}

void NotifyWalletLoaded(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    LOCK(context.wallets_mutex);
    // MakeWallet runs once per callback because each one takes ownership through a unique_ptr:
    // three callbacks get three separate interfaces to the same wallet.
    for (const LoadWalletFn& load_wallet : context.wallet_load_fns) load_wallet(interfaces::MakeWallet(context, wallet));
}

std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, LoadWalletFn load_wallet)
{
    LOCK(context.wallets_mutex);
    const auto it{context.wallet_load_fns.emplace(context.wallet_load_fns.end(), std::move(load_wallet))};
    // A list iterator stays valid while other entries come and go, so handlers can be dropped in
    // any order. The context is captured by reference and must outlive the handler. The cleanup
    // locks wallets_mutex, so it must not run inside a load callback, where that mutex is already
    // held.
    return common::MakeCleanupHandler([&context, it] {
        LOCK(context.wallets_mutex);
        context.wallet_load_fns.erase(it);
    });
}

void CWallet::ReleaseWallet(CWallet* wallet)
{
    // Copied, since the name is still needed after the wallet is deleted.
    const std::string name{wallet->GetName()};
    wallet->WalletLogPrintf("Releasing wallet %s..\n", name);
    // Stopped first: what it leaves stays owed, and its writes end before the store is flushed.
    wallet->StopBackgroundScan();
    wallet->Flush();
    delete wallet;
    // Nobody waits for a wallet that is not in the set: no wake-up then.
    if (WITH_LOCK(g_wallet_release_mutex, return g_unloading_wallets.erase(name)) == 0) return;
    // The name is erased only after the delete, so a woken waiter can rely on the object being
    // gone. Everyone is woken because the waiters may be waiting for different names.
    g_wallet_release_cv.notify_all();
}

void UnloadWalletAndWait(std::shared_ptr<CWallet>&& wallet)
{
    const std::string name{Assert(wallet)->GetName()};
    // Must come before the reset. If the release ran first, it would find no name to erase, and
    // the name inserted afterwards would keep the wait below from ending.
    WITH_LOCK(g_wallet_release_mutex, g_unloading_wallets.insert(name));
    // When this was the last reference the release runs here, on this thread.
    wallet.reset();
    WAIT_LOCK(g_wallet_release_mutex, lock);
    // The predicate is tested before sleeping, so a release that already ran during the reset
    // returns at once instead of missing its wake-up. It also absorbs spurious wake-ups and those
    // meant for other names.
    g_wallet_release_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(g_wallet_release_mutex) { return g_unloading_wallets.count(name) == 0; });
}

void UpdateWalletSetting(interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_start,
                         std::vector<bilingual_str>& warnings)
{
    if (!load_on_start) return;
    if (*load_on_start) {
        if (!AddWalletSetting(chain, name)) {
            warnings.push_back(Untranslated("Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."));
        }
    } else if (!RemoveWalletSetting(chain, name)) {
        warnings.push_back(Untranslated("Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."));
    }
}

bool AddWalletSetting(interfaces::Chain& chain, const std::string& name)
{
    return chain.updateRwSetting(WALLET_SETTING, [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        // A missing or non-array value is replaced by an empty list. The loop then finds nothing,
        // so this path always ends in a write.
        if (!value.isArray()) value = UniValue{UniValue::VARR};
        for (const UniValue& entry : value.get_values()) {
            if (entry.isStr() && entry.get_str() == name) return interfaces::SettingsAction::SKIP_WRITE;
        }
        value.push_back(name);
        return interfaces::SettingsAction::WRITE;
    });
}

bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& name)
{
    return chain.updateRwSetting(WALLET_SETTING, [&](common::SettingsValue& value) -> std::optional<interfaces::SettingsAction> {
        if (!value.isArray()) return interfaces::SettingsAction::SKIP_WRITE;
        UniValue kept{UniValue::VARR};
        for (const UniValue& entry : value.get_values()) {
            // The type is tested first because get_str throws on a non-string; such entries are
            // kept as they are.
            if (!entry.isStr() || entry.get_str() != name) kept.push_back(entry);
        }
        // Equal sizes mean nothing matched. Removing "a" from ["a","b","a"] keeps 1 of 3 entries
        // and is written; removing "c" keeps all 3 and skips the write.
        if (kept.size() == value.size()) return interfaces::SettingsAction::SKIP_WRITE;
        value = std::move(kept);
        return interfaces::SettingsAction::WRITE;
    });
}

} // namespace wallet
