// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Migrating a whole legacy wallet: the backup, the conversion, the side wallets, loading the results
// into the node, and the rollback to the backup when a step after the conversion fails.

#include <wallet/wallet.h>

#include <logging.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {

//! What the unnamed wallet's side wallets and backups are called after.
constexpr const char* MIGRATION_DEFAULT_STEM{"default_wallet"};

std::string MigrationStem(const std::string& name)
{
    return name.empty() ? MIGRATION_DEFAULT_STEM : name;
}

/** The first part of a backup's file name: the stem for the unnamed wallet, else the last component of
 *  the wallet's canonical path, so that a name that is a path (with "..", or a trailing separator)
 *  yields its own last component. */
std::string MigrationBackupPrefix(const std::string& name)
{
    if (name.empty()) return MIGRATION_DEFAULT_STEM;
    const fs::path joined{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(name))};
    std::error_code ec;
    fs::path path{fs::weakly_canonical(joined, ec)};
    if (ec) path = joined.lexically_normal();
    if (path.filename().empty()) path = path.parent_path();
    return fs::PathToString(path.filename());
}

/** The directory holding a database's main file. */
fs::path MigrationDatabaseDirectory(const WalletDatabase& database)
{
    return fs::absolute(fs::PathFromString(database.Filename())).parent_path();
}

bilingual_str MigrationDecryptionError(const SecureString& passphrase)
{
    if (passphrase.find('\0') == SecureString::npos) {
        return Untranslated("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.");
    }
    return Untranslated("Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a "
                        "null character (ie - a zero byte). If this passphrase was set with a version of this software prior "
                        "to 25.0, please try again with only the characters up to \xE2\x80\x94 but not including \xE2\x80\x94 "
                        "the first null character.");
}

/** The options under which wallets are loaded into the node: an existing store of any format. */
DatabaseOptions MigrationLoadOptions()
{
    DatabaseOptions options;
    options.require_existing = true;
    return options;
}

/**
 * Creates the side wallet name in a private context (no chain, no registry) with the side-wallet flags
 * and adds the descriptor texts to it, then lists it for loading at start-up. False with error set when
 * its store or the wallet cannot be made; out holds the wallet once it exists.
 */
bool MakeMigrationSideWallet(const CWallet& wallet, WalletContext& context, const std::string& name, std::string_view log_line,
                             const std::vector<std::pair<std::string, int64_t>>& descriptors, std::shared_ptr<CWallet>& out,
                             bilingual_str& error)
{
    wallet.WalletLogPrintf(log_line);
    DatabaseOptions options;
    options.require_create = true;
    options.require_format = DatabaseFormat::SQLITE;
    uint64_t flags{WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS};
    for (const uint64_t kept : {uint64_t{WALLET_FLAG_AVOID_ADDRESS_REUSE}, uint64_t{WALLET_FLAG_KEY_ORIGINS_UPGRADED}}) {
        if (wallet.IsWalletFlagSet(kept)) flags |= kept;
    }
    // Nothing of the node but its options reaches a side wallet before it is loaded for good.
    WalletContext private_context;
    private_context.args = context.args;

    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, open_error)};
    if (!database) {
        error = FormatBilingual(_("Wallet file creation failed: %s"), open_error);
        return false;
    }
    bilingual_str create_error;
    std::vector<bilingual_str> warnings;
    out = CWallet::Create(private_context, name, std::move(database), flags, create_error, warnings);
    if (!out) {
        error = _("Error: Failed to create new watchonly wallet");
        return false;
    }
    {
        LOCK(out->cs_wallet);
        for (const auto& [text, creation_time] : descriptors) {
            FlatSigningProvider keys;
            std::string parse_error;
            std::vector<std::unique_ptr<Descriptor>> parsed{ParseDescriptor(text, keys, parse_error, /*require_checksum=*/true)};
            // The key conversion only hands over single, unranged descriptors with their checksums.
            CHECK_NONFATAL(parsed.size() == 1);
            CHECK_NONFATAL(!parsed.front()->IsRange());
            WalletDescriptor w_desc;
            w_desc.id = DescriptorIdHash(*parsed.front());
            w_desc.descriptor = std::move(parsed.front());
            w_desc.creation_time = creation_time;
            out->AddWalletDescriptor(w_desc, keys, /*label=*/"", /*internal=*/false);
        }
    }
    if (context.chain != nullptr) {
        std::vector<bilingual_str> setting_warnings;
        UpdateWalletSetting(*context.chain, name, /*load_on_start=*/true, setting_warnings);
    }
    return true;
}

} // namespace

bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& res)
{
    AssertLockHeld(wallet.cs_wallet);
    std::optional<MigrationData> data{wallet.GetDescriptorsForLegacy(error)};
    if (!data) return false;

    const std::string stem{MigrationStem(wallet.GetName())};
    if (!data->watched_descriptors.empty()) {
        if (!MakeMigrationSideWallet(wallet, context, stem + "_watchonly", "Making a new watchonly wallet containing the watched scripts\n",
                                     data->watched_descriptors, data->watchonly_wallet, error)) {
            return false;
        }
        res.watchonly_wallet = data->watchonly_wallet;
    }
    if (!data->solvable_descriptors.empty()) {
        if (!MakeMigrationSideWallet(wallet, context, stem + "_solvables",
                                     "Making a new watchonly wallet containing the unwatched solvable scripts\n",
                                     data->solvable_descriptors, data->solvables_wallet, error)) {
            return false;
        }
        res.solvables_wallet = data->solvables_wallet;
    }

    return RunWithinTxn(wallet.GetDatabase(), "apply migration process", [&](WalletBatch& batch) {
        // cs_wallet is recursive and already held; taken again so that the analysis sees it here.
        LOCK(wallet.cs_wallet);
        const WriteFailureWatch watch{wallet.GetDatabase()};
        util::Result<void> applied{wallet.ApplyMigrationData(batch, std::move(*data))};
        if (!applied) {
            error = util::ErrorString(applied);
            return false;
        }
        // Some of its writes are not checked where they happen: the transaction commits only without a failed one.
        if (watch.Failed()) {
            error = FormatBilingual(_("Error: Unable to write data to disk for wallet %s"), wallet.GetName()) +
                    Untranslated(": " + watch.FailureText(wallet.GetDisplayName()));
            return false;
        }
        wallet.WalletLogPrintf("Wallet migration complete.\n");
        return true;
    });
}

namespace {

/** The files and directories a failed migration removes. */
struct MigrationCleanup {
    std::set<fs::path> files;
    std::set<fs::path> directories;

    /** Every file of the wallet's store; and its directory when it is a side wallet. */
    void Track(const CWallet& wallet, const std::string& migrated_name)
    {
        for (const fs::path& file : wallet.GetDatabase().Files()) files.insert(file);
        if (wallet.GetName() != migrated_name) directories.insert(MigrationDatabaseDirectory(wallet.GetDatabase()));
    }
};

/** Drops the only handle on a wallet and loads the wallet of its name into the node (start-up list
 *  untouched): the loaded wallet, or null with error set. */
std::shared_ptr<CWallet> ReloadMigrationWallet(WalletContext& context, std::shared_ptr<CWallet>& wallet, bilingual_str& error)
{
    const std::string name{wallet->GetName()};
    CHECK_NONFATAL(wallet.use_count() == 1);
    wallet.reset();
    DatabaseStatus status;
    std::vector<bilingual_str> warnings;
    return LoadWallet(context, name, /*load_on_start=*/std::nullopt, MigrationLoadOptions(), status, error, warnings);
}

/** Puts a wallet that was loaded before the migration back into the node; a failure is not reported,
 *  as the migration's own error is. */
void ReloadIfWasLoaded(WalletContext& context, std::shared_ptr<CWallet>& wallet, bool was_loaded)
{
    if (!was_loaded) return;
    bilingual_str ignored;
    ReloadMigrationWallet(context, wallet, ignored);
}

/** Undoes a migration that failed after the conversion: releases the wallets it made, removes their
 *  files and restores the backup under the wallet's name. The error to report. */
bilingual_str RollBackMigration(WalletContext& context, std::vector<std::shared_ptr<CWallet>> wallets, MigrationCleanup& cleanup,
                                const std::string& wallet_name, const fs::path& backup_path, bool was_loaded, bilingual_str error)
{
    for (const std::shared_ptr<CWallet>& w : wallets) cleanup.Track(*w, wallet_name);
    for (std::shared_ptr<CWallet>& w : wallets) {
        if (w->HaveChain()) {
            // Loaded into the node after the conversion: it leaves the node and its start-up entry.
            if (!RemoveWallet(context, w, /*load_on_start=*/false)) return error + _("\nUnable to cleanup failed migration");
            UnloadWalletAndWait(std::move(w));
        } else {
            CHECK_NONFATAL(w.use_count() == 1);
            w.reset();
        }
    }
    std::error_code ec;
    for (const fs::path& file : cleanup.files) fs::remove(file, ec);
    for (const fs::path& directory : cleanup.directories) {
        if (!fs::exists(directory, ec)) continue;
        if (fs::is_empty(directory, ec) && !ec) {
            fs::remove(directory, ec);
        } else {
            LogInfo("Failed migration cleanup: Directory %s is not empty; leaving it alone\n", fs::PathToString(directory));
        }
    }

    DatabaseStatus status;
    bilingual_str restore_error;
    std::vector<bilingual_str> warnings;
    const std::shared_ptr<CWallet> restored{RestoreWallet(context, backup_path, wallet_name, /*load_on_start=*/std::nullopt, status,
                                                          restore_error, warnings, /*load_after_restore=*/was_loaded)};
    if (!restore_error.empty()) return error + restore_error + _("\nUnable to restore backup of wallet.");
    CHECK_NONFATAL(static_cast<bool>(restored) == was_loaded);
    return error;
}

/** Moves the backup next to the converted store; the path it ends at. A backup that cannot move stays
 *  where it is, which the result then names. */
fs::path MoveMigrationBackup(const fs::path& backup_path, const fs::path& new_directory)
{
    const fs::path moved{new_directory / backup_path.filename()};
    std::error_code ec;
    if (fs::exists(moved, ec) && fs::equivalent(moved, backup_path, ec)) return backup_path;
    if (!RenameOver(backup_path, moved)) {
        LogWarning("Could not move the wallet backup %s to %s", fs::PathToString(backup_path), fs::PathToString(moved));
        return backup_path;
    }
    SyncDirectory(new_directory);
    return moved;
}

} // namespace

util::Result<MigrationResult> MigrateLegacyToDescriptor(std::shared_ptr<CWallet> local_wallet, const SecureString& passphrase,
                                                        WalletContext& context, bool was_loaded)
{
    MigrationResult res;
    const std::string wallet_name{local_wallet->GetName()};
    if (local_wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        ReloadIfWasLoaded(context, local_wallet, was_loaded);
        return util::Error{_("Error: This wallet is already a descriptor wallet")};
    }

    // The backup comes first and is never removed by the migration.
    const fs::path backup_filename{fs::PathFromString(strprintf("%s_%d.legacy.bak", MigrationBackupPrefix(wallet_name), GetTimeSeconds()))};
    const fs::path backup_path{MigrationDatabaseDirectory(local_wallet->GetDatabase()) / backup_filename};
    if (!local_wallet->BackupWallet(fs::PathToString(backup_path))) {
        ReloadIfWasLoaded(context, local_wallet, was_loaded);
        return util::Error{_("Error: Unable to make a backup of your wallet")};
    }
    res.backup_path = backup_path;

    if (local_wallet->IsLocked() && !local_wallet->Unlock(passphrase)) {
        ReloadIfWasLoaded(context, local_wallet, was_loaded);
        return util::Error{MigrationDecryptionError(passphrase)};
    }

    bilingual_str error;
    bool success{false};
    bool empty_local_wallet{false};
    {
        LOCK(local_wallet->cs_wallet);
        // A failure here leaves the legacy file where it was, and the backup.
        if (!local_wallet->MigrateToSQLite(error)) return util::Error{error};
        res.backup_path = MoveMigrationBackup(res.backup_path, MigrationDatabaseDirectory(local_wallet->GetDatabase()));

        if (local_wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
            local_wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
            success = true;
        } else {
            success = DoMigration(*local_wallet, context, error, res);
            empty_local_wallet = local_wallet->GetAllScriptPubKeyMans().empty();
        }
    }

    MigrationCleanup cleanup;
    if (success) {
        if (empty_local_wallet) {
            const std::vector<fs::path> files{local_wallet->GetDatabase().Files()};
            CHECK_NONFATAL(local_wallet.use_count() == 1);
            local_wallet.reset();
            std::error_code ec;
            for (const fs::path& file : files) fs::remove(file, ec);
        }
        LogInfo("Loading new wallets after migration...\n");
        for (std::shared_ptr<CWallet>* slot : {&local_wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
            if (!*slot) continue;
            cleanup.Track(**slot, wallet_name);
            const std::string name{(*slot)->GetName()};
            bilingual_str load_error;
            std::shared_ptr<CWallet> loaded{ReloadMigrationWallet(context, *slot, load_error)};
            if (!loaded) {
                LogError("Failed to load wallet '%s' after migration. Rolling back migration to preserve consistency. Error cause: %s\n",
                         name, load_error.original);
                error = load_error;
                success = false;
                break;
            }
            if (!res.wallet) {
                res.wallet_name = loaded->GetName();
                res.wallet = std::move(loaded);
            } else {
                *slot = std::move(loaded);
            }
        }
        if (success) return res;
    }

    std::vector<std::shared_ptr<CWallet>> wallets;
    for (std::shared_ptr<CWallet>* slot : {&local_wallet, &res.wallet, &res.watchonly_wallet, &res.solvables_wallet}) {
        if (*slot) wallets.push_back(std::move(*slot));
    }
    return util::Error{RollBackMigration(context, std::move(wallets), cleanup, wallet_name, res.backup_path, was_loaded, error)};
}

util::Result<MigrationResult> MigrateLegacyToDescriptorByName(const std::string& wallet_name, const SecureString& passphrase,
                                                              WalletContext& context)
{
    if (!IsValidWalletName(wallet_name)) return util::Error{InvalidWalletNameError(wallet_name)};
    bool was_loaded{false};
    if (std::shared_ptr<CWallet> loaded{GetWallet(context, wallet_name)}) {
        if (loaded->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return util::Error{_("Error: This wallet is already a descriptor wallet")};
        if (!RemoveWallet(context, loaded, /*load_on_start=*/std::nullopt)) {
            return util::Error{_("Unable to unload the wallet before migrating")};
        }
        UnloadWalletAndWait(std::move(loaded));
        was_loaded = true;
    } else {
        const util::Result<fs::path> path{ResolveWalletPath(wallet_name)};
        if (!path) return util::Error{util::ErrorString(path)};
        std::error_code ec;
        if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return util::Error{_("Error: Wallet does not exist")};
        if (!IsBDBFile(LegacyWalletFile(*path))) return util::Error{_("Error: This wallet is already a descriptor wallet")};
    }

    // Until it is loaded again, the wallet lives in a context of its own: no chain, no registry.
    WalletContext private_context;
    private_context.args = context.args;
    DatabaseOptions options;
    options.require_existing = true;
    options.require_format = DatabaseFormat::BERKELEY_RO;
    DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_name, options, status, error)};
    if (!database) return util::Error{Untranslated("Wallet file verification failed.") + Untranslated(" ") + error};
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> local_wallet{CWallet::Create(private_context, wallet_name, std::move(database),
                                                          /*wallet_creation_flags=*/0, error, warnings)};
    if (!local_wallet) return util::Error{Untranslated("Wallet loading failed.") + Untranslated(" ") + error};
    return MigrateLegacyToDescriptor(std::move(local_wallet), passphrase, context, was_loaded);
}

} // namespace wallet
