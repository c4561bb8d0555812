// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/load.h>

#include <common/args.h>
#include <common/interface_ui.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/string.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Takes the start-up list of wallets from configuration to loaded wallets, and later to shutdown.
// VerifyWallets runs first: it settles the wallet directory, adds an unnamed wallet in memory when
// nothing is listed, and opens each listed store with verification. LoadWallets then reads the
// list again and opens the stores without verification to build and register the wallets. Both
// pass a failed wallet to AskContinueWithoutWallet, whose answer decides whether start-up goes on.
// FlushWallets and UnloadWallets work on whatever wallets the shared context holds by then.
bilingual_str InvalidWalletValueMessage()
{
    return _("Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' accepts only '1' to disable all wallets");
}

/** The options the start-up services open stores with: only existing stores, the node's store options. */
DatabaseOptions StartupDatabaseOptions(const ArgsManager& args, bool verify)
{
    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    // Set after the node's options are applied, so that nothing in them can override these two
    // fields.
    options.require_existing = true;
    options.verify = verify;
    return options;
}

/** Checks -walletdir and makes it canonical; false after an init error. */
bool VerifyWalletDir(ArgsManager& args, interfaces::Chain& chain)
{
    if (!args.HasSetting("-walletdir")) return true;
    // The path as typed is kept for the messages and for the is_absolute test. The canonical form
    // is absolute in any case, so testing that one would let a relative setting through.
    const fs::path dir{args.GetPath("-walletdir")};
    std::error_code ec;
    // Fails for a path that does not exist; with ec the failure leads to the init error below
    // instead of an exception.
    const fs::path canonical{fs::canonical(dir, ec)};
    if (ec || !fs::exists(canonical)) {
        chain.initError(FormatBilingual(_("Specified -walletdir \"%s\" does not exist"), fs::PathToString(dir)));
        return false;
    }
    if (!fs::is_directory(canonical)) {
        chain.initError(FormatBilingual(_("Specified -walletdir \"%s\" is not a directory"), fs::PathToString(dir)));
        return false;
    }
    // Tested last, so a relative path to a missing directory is reported as missing, not as
    // relative.
    if (!dir.is_absolute()) {
        chain.initError(FormatBilingual(_("Specified -walletdir \"%s\" is a relative path"), fs::PathToString(dir)));
        return false;
    }
    // Every later reader sees the resolved directory.
    args.ForceString("-walletdir", fs::PathToString(canonical));
    return true;
}

} // namespace

// On a "no" the start-up list stays as it is. The bare error goes along as a second text, without
// the question.
bool AskContinueWithoutWallet(interfaces::Chain& chain, const std::string& name, const bilingual_str& error)
{
    const bilingual_str message{error + Untranslated("\n\n") + _("Continue without this wallet?")};
    const bool yes{chain.askQuestion(message, error, _("Error"), UiNotifier::MSG_ERROR | UiNotifier::BTN_ABORT)};
    if (yes) RemoveWalletSetting(chain, name);
    return yes;
}

bool VerifyWallets(WalletContext& context)
{
    ArgsManager& args{*CHECK_NONFATAL(context.args)};
    interfaces::Chain& chain{*Assert(context.chain)};
    // Must come before the first GetWalletDir call, because the log line and the duplicate check
    // below use the resolved directory.
    if (!VerifyWalletDir(args, chain)) return false;

    LogInfo("Using wallet directory %s\n", fs::PathToString(GetWalletDir()));
    chain.initMessage(_("Verifying wallet(s)…").translated);

    // With nothing listed, an unnamed wallet in the wallets directory loads; the settings file keeps
    // saying nothing.
    if (chain.getSetting("wallet").isNull()) {
        DatabaseStatus status;
        bilingual_str error;
        // Only tests that the store opens: the returned database is a temporary, released before
        // the body runs. A failure of any kind just leaves the list as it was, and its error is
        // not shown.
        if (MakeWalletDatabase(std::string{}, StartupDatabaseOptions(args, /*verify=*/false), status, error)) {
            common::SettingsValue wallets{UniValue::VARR};
            wallets.push_back("");
            chain.overwriteRwSetting("wallet", wallets, interfaces::SettingsAction::SKIP_WRITE);
        }
    }

    std::set<fs::path> seen;
    bool dropped{false};
    for (const common::SettingsValue& value : chain.getSettingsList("wallet")) {
        if (!value.isStr()) {
            chain.initError(InvalidWalletValueMessage());
            return false;
        }
        const std::string& name{value.get_str()};
        // Full paths are compared, and joining an absolute name replaces the directory. With
        // /wallets as the directory, "w1" and "/wallets/w1" both give /wallets/w1, so the second
        // one is a duplicate.
        if (!seen.insert(GetWalletDir() / fs::PathFromString(name)).second) {
            chain.initWarning(FormatBilingual(_("Ignoring duplicate -wallet %s."), name));
            continue;
        }
        DatabaseStatus status;
        bilingual_str error;
        if (MakeWalletDatabase(name, StartupDatabaseOptions(args, /*verify=*/true), status, error)) continue;
        // The entry stays in the list; LoadWallets skips it without a second warning when it meets
        // the same status.
        if (status == DatabaseStatus::FAILED_NOT_FOUND) {
            chain.initWarning(Untranslated(strprintf("Skipping -wallet path that doesn't exist. %s", error.original)));
            continue;
        }
        if (!AskContinueWithoutWallet(chain, name, error)) return false;
        dropped = true;
    }
    // Loading then sees the list without the wallets the user let go.
    if (dropped) args.ForceSetting("-wallet", chain.getRwSetting("wallet"));
    return true;
}

// Wallets registered before a false return or an early stop stay registered until UnloadWallets
// takes them down.
bool LoadWallets(WalletContext& context)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    const ArgsManager& args{*CHECK_NONFATAL(context.args)};
    try {
        std::set<fs::path> seen;
        for (const common::SettingsValue& value : chain.getSettingsList("wallet")) {
            if (!value.isStr()) {
                chain.initError(InvalidWalletValueMessage());
                return false;
            }
            const std::string& name{value.get_str()};
            // Silent, since VerifyWallets has already warned about a repeated name.
            if (!seen.insert(fs::PathFromString(name)).second) continue;
            // A node asked to stop leaves the rest for the next start; the stored best block keeps the
            // progress of an interrupted scan.
            if (chain.shutdownRequested()) return true;

            const DatabaseOptions options{StartupDatabaseOptions(args, /*verify=*/false)};
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            // Either this opening or CWallet::Create below can fill error, so the question at the
            // end shows the text of the step that failed.
            std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
            if (!database && status == DatabaseStatus::FAILED_NOT_FOUND) continue;
            chain.initMessage(_("Loading wallet…").translated);
            std::shared_ptr<CWallet> wallet;
            if (database) wallet = CWallet::Create(context, name, std::move(database), options.create_flags, error, warnings);
            // Shown as one message with a line for each warning, whether or not the wallet was
            // built.
            if (!warnings.empty()) {
                chain.initWarning(util::Join(warnings, Untranslated("\n"), [](const bilingual_str& w) { return w; }));
            }
            if (wallet) {
                NotifyWalletLoaded(context, wallet);
                AddWallet(context, wallet);
                continue;
            }
            // A wallet cut short by the stop request is not broken: no question, a clean stop.
            if (chain.shutdownRequested()) return true;
            if (!AskContinueWithoutWallet(chain, name, error)) return false;
        }
        return true;
    } catch (const std::runtime_error& e) {
        // A runtime_error thrown while a wallet is opened, built or registered ends start-up with
        // a message instead of escaping to the caller.
        chain.initError(Untranslated(e.what()));
        return false;
    }
}

void FlushWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) wallet->Flush();
}

void UnloadWallets(WalletContext& context)
{
    std::vector<std::shared_ptr<CWallet>> wallets{GetWallets(context)};
    while (!wallets.empty()) {
        // The reference is moved out of the vector before the wait. A copy left there would keep
        // the wallet alive while UnloadWalletAndWait waits for the other references to go.
        std::shared_ptr<CWallet> wallet{std::move(wallets.back())};
        wallets.pop_back();
        RemoveWallet(context, wallet, /*load_on_start=*/std::nullopt);
        UnloadWalletAndWait(std::move(wallet));
    }
}

} // namespace wallet
