// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Loading, creating and restoring wallets on request: from a wallet name to a registered wallet.

#include <wallet/wallet.h>

#include <common/args.h>
#include <crypto/cleanse.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace wallet {

namespace {

/** Copies src to a new file at target that is whole and synced before it takes the name, which it
 *  never replaces: a crash at any moment leaves nothing or the whole copy there. The copy is private
 *  to the owner, as a wallet holds keys. */
NewFileResult CopyFileDurably(const fs::path& src, const fs::path& target)
{
    std::ifstream in{src, std::ios::in | std::ios::binary};
    if (!in.is_open()) return NewFileResult::OPEN_FAILED;
    NewFileWriter out{target, /*private_file=*/true};
    if (!out.Open()) return NewFileResult::OPEN_FAILED;
    std::vector<char> buffer(1 << 20);
    bool ok{true};
    while (ok && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        ok = out.Write(std::string_view{buffer.data(), static_cast<size_t>(in.gcount())});
    }
    ok = ok && !in.bad();
    CleanseMemory(buffer.data(), buffer.size());
    return ok ? out.Commit() : NewFileResult::WRITE_FAILED;
}

/** What a load or creation of a wallet runs as, while it runs. */
enum class WalletWork { LOADING, CREATING };

/** A wallet being loaded or created now: its name, and its path in a canonical form, so that one
 *  wallet named two ways (by name and by absolute path, say) is still one. */
struct WalletInWork {
    std::string name;
    fs::path path;
    WalletWork work;
};

//! The wallets being loaded or created now: one load or creation of a wallet at a time.
GlobalMutex g_loading_wallets_mutex;
std::vector<WalletInWork> g_loading_wallets GUARDED_BY(g_loading_wallets_mutex);

/** The wallet path of a name as the registry compares it; empty when the name does not resolve. */
fs::path WalletWorkPath(const std::string& name)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) return {};
    std::error_code ec;
    fs::path canonical{fs::weakly_canonical(*path, ec)};
    if (ec) canonical = path->lexically_normal();
    return canonical.has_filename() || !canonical.has_parent_path() ? canonical : canonical.parent_path();
}

/** Holds a wallet in the registry for as long as it lives, whatever way the load or creation ends. */
class LoadingWalletName
{
public:
    LoadingWalletName(const std::string& name, WalletWork work) : m_name{name}
    {
        const fs::path path{WalletWorkPath(name)};
        LOCK(g_loading_wallets_mutex);
        const auto other{std::find_if(g_loading_wallets.begin(), g_loading_wallets.end(), [&](const WalletInWork& w) {
            return w.name == name || (!path.empty() && w.path == path);
        })};
        if (other != g_loading_wallets.end()) {
            m_other = other->work;
            return;
        }
        g_loading_wallets.push_back({name, path, work});
    }
    ~LoadingWalletName()
    {
        if (m_other) return;
        LOCK(g_loading_wallets_mutex);
        const auto mine{std::find_if(g_loading_wallets.begin(), g_loading_wallets.end(),
                                     [&](const WalletInWork& w) { return w.name == m_name; })};
        if (mine != g_loading_wallets.end()) g_loading_wallets.erase(mine);
    }
    LoadingWalletName(const LoadingWalletName&) = delete;
    LoadingWalletName& operator=(const LoadingWalletName&) = delete;

    //! False when another load or creation held the wallet already.
    bool Held() const { return !m_other; }

    //! Why the wallet was not held: what the other call does with it.
    bilingual_str Refusal() const
    {
        return Untranslated(m_other == WalletWork::CREATING ? "Wallet already being created." : "Wallet already loading.");
    }

private:
    const std::string m_name;
    std::optional<WalletWork> m_other;
};

/** A file's device and inode, links followed; none when nothing (or a dangling link) is there. */
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const fs::path& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

/** The files a backup to a destination writes: the destination and the temporary file beside it. A
 *  file that is there already is known by device and inode, so that links and hard links to it count
 *  as it; one that is not there yet by its canonical path, so that a file a link would create counts. */
class BackupTargets
{
public:
    explicit BackupTargets(const fs::path& destination)
    {
        for (const fs::path& path : {destination, fs::PathFromString(fs::PathToString(destination) + ".tmp")}) {
            Target& target{m_targets.emplace_back()};
            target.id = FileIdentity(path);
            std::error_code ec;
            if (!target.id) target.canonical = fs::weakly_canonical(path, ec);
        }
    }

    //! Whether the backup would replace file.
    bool Hits(const fs::path& file) const
    {
        const auto id{FileIdentity(file)};
        for (const Target& target : m_targets) {
            if (target.id) {
                if (id == target.id) return true;
                continue;
            }
            // A file not there yet (a journal, say) is the same only where both paths lead.
            if (id || target.canonical.empty() || target.canonical.filename() != file.filename()) continue;
            std::error_code ec;
            const fs::path canonical{fs::weakly_canonical(file, ec)};
            if (!ec && canonical == target.canonical) return true;
        }
        return false;
    }

private:
    struct Target {
        std::optional<std::pair<dev_t, ino_t>> id;
        fs::path canonical;
    };
    std::vector<Target> m_targets;
};

/** The wallet of the wallets directory whose database file (or journal) a backup to targets would
 *  replace: its display name, or none. Directory links are followed, as a load follows them; each
 *  directory is looked into once, which also ends a walk that links lead round in a loop. Only a file
 *  the backup would replace is read (for its format). */
std::optional<std::string> BackupTargetInWalletDir(const fs::path& wallet_dir, const BackupTargets& targets)
{
    const auto name_of{[&](const fs::path& wallet_path) {
        const fs::path rel{wallet_path.lexically_relative(wallet_dir)};
        return strprintf("[%s]", rel.empty() || rel == "." ? "default wallet" : fs::PathToString(rel));
    }};
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<fs::path> pending{wallet_dir};
    while (!pending.empty()) {
        const fs::path dir{std::move(pending.back())};
        pending.pop_back();
        const auto id{FileIdentity(dir)};
        if (!id || !seen.insert(*id).second) continue;
        const fs::path database{dir / "wallet.dat"};
        if ((targets.Hits(database) || targets.Hits(dir / "wallet.dat-journal")) && (IsSQLiteFile(database) || IsBDBFile(database))) {
            return name_of(dir);
        }
        std::error_code ec;
        for (auto it{fs::directory_iterator(dir, fs::directory_options::skip_permission_denied, ec)};
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry{it->path()};
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                pending.push_back(entry);
            } else if (dir == wallet_dir && entry.filename() != "wallet.dat" && it->is_regular_file(type_ec) && targets.Hits(entry) &&
                       IsBDBFile(entry)) {
                // A legacy wallet may also be any file directly in the directory, named by it.
                return name_of(entry);
            }
        }
    }
    return std::nullopt;
}

/** The text in double quotes, each double quote or ampersand inside escaped by an ampersand. */
std::string QuoteWalletDir(const std::string& text)
{
    std::string quoted{"\""};
    for (const char c : text) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + '"';
}

/** Lets go of a wallet that failed after it was built. Its chain registration holds a reference of its
 *  own, so it is unregistered (from the registry too, when it got there) before the caller's reference
 *  goes; the release then runs at once. */
void DiscardBuiltWallet(WalletContext& context, std::shared_ptr<CWallet>& wallet)
{
    if (!wallet) return;
    RemoveWallet(context, wallet, /*load_on_start=*/std::nullopt);
    wallet.reset();
}

/** Registration of a wallet that was built: the load callbacks, the registry, the mempool catch-up and
 *  the start-up list. */
void RegisterBuiltWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, const std::string& name,
                         std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings)
{
    NotifyWalletLoaded(context, wallet);
    AddWallet(context, wallet);
    wallet->CatchUpWithMempool();
    UpdateWalletSetting(*Assert(context.chain), name, load_on_start, warnings);
}

/**
 * The first run of a new wallet over its store under the temporary name, passphrase and all, without
 * registering it: the store is closed again when this returns, every write of it done. The wallet, or
 * null with status and error set; the caller then discards the store.
 */
std::unique_ptr<CWallet> BuildNewWallet(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                        uint64_t flags, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                        std::vector<bilingual_str>& warnings)
{
    const auto fail{[&](const bilingual_str& message, DatabaseStatus failure) {
        error = message;
        status = failure;
        return nullptr;
    }};
    auto wallet{std::make_unique<CWallet>(context.chain, name, std::move(database))};
    CWallet& w{*wallet};
    w.m_keypool_size = std::max<int64_t>(CHECK_NONFATAL(context.args)->GetInt("-keypool", DEFAULT_KEYPOOL_SIZE), 1);
    const SecureString& passphrase{options.create_passphrase};
    const uint64_t write_failures_before{GetWriteFailures(w.GetDatabase()).count};
    // The store's own reason follows the step's, so that a full disk is named as such.
    const auto creation_failed{[&](bilingual_str reason) {
        const WriteFailures failures{GetWriteFailures(w.GetDatabase())};
        if (failures.count != write_failures_before && reason.original.find(failures.last_reason) == std::string::npos) {
            reason += Untranslated(": " + failures.last_reason);
        }
        return fail(Untranslated("Wallet creation failed.") + Untranslated(" ") + reason, DatabaseStatus::FAILED_CREATE);
    }};
    try {
        if (w.LoadWallet(do_init_used_flag::Init) != DBErrors::LOAD_OK) {
            return creation_failed(Untranslated(strprintf("The new database %s could not be read.", w.GetDatabase().Filename())));
        }
        bilingual_str setup_error;
        if (!w.SetupNewWallet(flags, setup_error, warnings)) return creation_failed(setup_error);

        if (!passphrase.empty() && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            bilingual_str encrypt_error;
            if (!w.EncryptWallet(passphrase, &encrypt_error)) {
                return fail(Untranslated("Error: Failed to encrypt the new wallet, so it was not created.") +
                                (encrypt_error.empty() ? Untranslated("") : Untranslated(" ") + encrypt_error),
                            DatabaseStatus::FAILED_ENCRYPT);
            }
            if (!(options.create_flags & WALLET_FLAG_BLANK_WALLET)) {
                if (!w.Unlock(passphrase)) {
                    return fail(Untranslated("Error: The new wallet could not be unlocked once encrypted, so it was not created."),
                                DatabaseStatus::FAILED_ENCRYPT);
                }
                LOCK(w.cs_wallet);
                if (w.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    w.SetupDescriptorScriptPubKeyMans();
                } else {
                    for (ScriptPubKeyMan* spk_man : w.GetActiveScriptPubKeyMans()) {
                        if (!spk_man->SetupGeneration()) return creation_failed(Untranslated("Unable to generate initial keys"));
                    }
                }
            }
        }
        w.Lock();
        // Some writes of a set-up are not checked where they happen (the version, the best block): a
        // new wallet has them all.
        if (GetWriteFailures(w.GetDatabase()).count != write_failures_before) {
            return creation_failed(Untranslated("A write to the new wallet file failed"));
        }
        // Closed here, so that a failure to close is reported rather than lost in the destructor.
        w.Close();
    } catch (const std::exception& e) {
        return creation_failed(Untranslated(e.what()));
    }
    return wallet;
}

} // namespace

bool IsValidWalletName(std::string_view name)
{
    return name.find('\0') == std::string_view::npos;
}

bilingual_str InvalidWalletNameError(const std::string& name)
{
    return Untranslated(strprintf(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and database/log.?????????? "
        "files can be stored, a location where such a directory could be created, or (for backwards compatibility) the name "
        "of an existing data file in -walletdir (%s)",
        name, QuoteWalletDir(fs::PathToString(GetWalletDir()))));
}

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const fs::path wallet_dir{GetWalletDir()};
    const auto invalid{[&] { return util::Error{InvalidWalletNameError(name)}; }};
    // A wallets directory that went away leaves nothing to join the name to.
    if (!wallet_dir.is_absolute() || !IsValidWalletName(name)) return invalid();

    const fs::path name_path{fs::PathFromString(name)};
    const fs::path path{fsbridge::AbsPathJoin(wallet_dir, name_path)};
    std::error_code ec;
    const fs::file_type type{fs::symlink_status(path, ec).type()};
    const bool accepted{type == fs::file_type::not_found || type == fs::file_type::directory ||
                        (type == fs::file_type::symlink && fs::is_directory(path, ec)) ||
                        (type == fs::file_type::regular && fs::PathToString(name_path.filename()) == name)};
    if (!accepted) return invalid();
    return path;
}

std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name, const DatabaseOptions& options,
                                                   DatabaseStatus& status, bilingual_str& error)
{
    util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) {
        error = util::ErrorString(path);
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }
    return MakeWalletDatabase(*path, options, status, error);
}

std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                    const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                    std::vector<bilingual_str>& warnings)
{
    if (!IsValidWalletName(name)) {
        error = InvalidWalletNameError(name);
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }
    const LoadingWalletName loading{name, WalletWork::LOADING};
    if (!loading.Held()) {
        error = loading.Refusal();
        status = DatabaseStatus::FAILED_LOAD;
        return nullptr;
    }

    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
        if (!database) {
            error = Untranslated("Wallet file verification failed.") + Untranslated(" ") + error;
            return nullptr;
        }
        Assert(context.chain)->initMessage(_("Loading wallet…").translated);
        wallet = CWallet::Create(context, name, std::move(database), options.create_flags, error, warnings);
        if (!wallet) {
            error = Untranslated("Wallet loading failed.") + Untranslated(" ") + error;
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
        RegisterBuiltWallet(context, wallet, name, load_on_start, warnings);
    } catch (const std::runtime_error& e) {
        error = Untranslated(e.what());
        status = DatabaseStatus::FAILED_LOAD;
        DiscardBuiltWallet(context, wallet);
    }
    return wallet;
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start,
                                      const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                      std::vector<bilingual_str>& warnings)
{
    if (!IsValidWalletName(name)) {
        error = InvalidWalletNameError(name);
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }
    const ArgsManager& args{*CHECK_NONFATAL(context.args)};
    DatabaseOptions open_options{options};
    uint64_t flags{options.create_flags};
    if (flags & WALLET_FLAG_DESCRIPTORS) {
        open_options.require_format = DatabaseFormat::SQLITE;
    } else if (args.GetBool("-swapbdbendian", false)) {
        open_options.require_format = DatabaseFormat::BERKELEY_SWAP;
    }
    const SecureString& passphrase{options.create_passphrase};
    // Keys are made only once the wallet is encrypted, so that none is ever stored in the clear.
    if (!passphrase.empty()) flags |= WALLET_FLAG_BLANK_WALLET;

    const auto refuse{[&](const std::string& message) {
        error = Untranslated(message);
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }};
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Private keys must be disabled when using an external signer");
    }
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DESCRIPTORS)) {
        return refuse("Descriptor support must be enabled when using an external signer");
    }
    if (!passphrase.empty() && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, "
                      "so cannot be used for wallets with private keys disabled.");
    }

    // No load of the name may open the new store before it is registered, nor the replaced leftovers.
    const LoadingWalletName loading{name, WalletWork::CREATING};
    if (!loading.Held()) {
        error = loading.Refusal();
        status = DatabaseStatus::FAILED_LOAD;
        return nullptr;
    }
    const auto verification_failed{[&] {
        error = Untranslated("Wallet file verification failed.") + Untranslated(" ") + error;
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }};
    const util::Result<fs::path> resolved{ResolveWalletPath(name)};
    if (!resolved) {
        error = util::ErrorString(resolved);
        return verification_failed();
    }
    const fs::path& path{*resolved};

    NewWalletStore made;
    std::unique_ptr<WalletDatabase> database{MakeNewWalletDatabase(path, open_options, status, error, made)};
    if (!database) return verification_failed();
    if (!made.replaced_unfinished.empty()) {
        warnings.push_back(Untranslated(strprintf("An earlier creation of this wallet did not finish; %s, which it left, was replaced.",
                                                  fs::PathToString(made.replaced_unfinished))));
    }
    Assert(context.chain)->initMessage(_("Loading wallet…").translated);

    const SteadyClock::time_point start{SteadyClock::now()};
    std::unique_ptr<CWallet> built{BuildNewWallet(context, name, std::move(database), flags, options, status, error, warnings)};
    if (!built) {
        DiscardNewWalletDatabase(made.file, path, made.directories_made);
        return nullptr;
    }
    if (!FinishNewWalletDatabase(path, status, error)) {
        built.reset();
        DiscardNewWalletDatabase(made.file, path, made.directories_made);
        error = Untranslated("Wallet creation failed.") + Untranslated(" ") + error;
        return nullptr;
    }

    // The wallet is whole under its name now. The one built goes on over the file opened there again,
    // as it stored everything it holds: reading it all back would only cost the time of a load.
    DatabaseOptions load_options{open_options};
    load_options.require_create = false;
    load_options.require_existing = true;
    std::shared_ptr<CWallet> wallet;
    bool opened{false};
    try {
        std::unique_ptr<WalletDatabase> stored{MakeWalletDatabase(path, load_options, status, error)};
        if (!stored) {
            // Whole but not to be had here (another process may hold it by now): it stays, and is said to.
            error = Untranslated("The wallet was created but could not be opened to load it.") + Untranslated(" ") + error;
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
        opened = true;
        built->TakeMovedStore(std::move(stored));
        // From here on every failure releases the wallet through its deleter.
        wallet = std::shared_ptr<CWallet>(built.release(), CWallet::ReleaseWallet);
        if (CWallet::ApplyOptionsAndAttach(context, wallet, /*rescan_required=*/false, start, error, warnings)) {
            RegisterBuiltWallet(context, wallet, name, load_on_start, warnings);
            status = DatabaseStatus::SUCCESS;
            return wallet;
        }
        wallet.reset();
    } catch (const std::runtime_error& e) {
        error = Untranslated(e.what());
        DiscardBuiltWallet(context, wallet);
    }
    error = Untranslated("Wallet creation failed.") + Untranslated(" ") + error;
    status = DatabaseStatus::FAILED_CREATE;
    // Nothing has handed out an address of it: it goes, and the name is free again. A store that
    // could not be opened here may be another's by now and stays.
    if (opened) DiscardNewWalletDatabase(fs::absolute(SqliteWalletFile(path)), path, made.directories_made);
    return nullptr;
}

std::optional<std::string> BackupDestinationOwner(WalletContext& context, const std::string& destination)
{
    std::error_code ec;
    const fs::path dest{fs::absolute(fs::PathFromString(destination), ec)};
    if (ec) return std::nullopt;
    const BackupTargets targets{dest};
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
        for (const fs::path& file : wallet->GetDatabase().Files()) {
            if (targets.Hits(file)) return wallet->GetDisplayName();
        }
    }
    // The wallets of the directory that are not loaded. No loaded wallet's file is read: closing a file
    // this process opened drops every lock SQLite holds on it, and another process could then open
    // that wallet too.
    return BackupTargetInWalletDir(GetWalletDir(), targets);
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name,
                                       std::optional<bool> load_on_start, DatabaseStatus& status, bilingual_str& error,
                                       std::vector<bilingual_str>& warnings, bool load_after_restore)
{
    if (!IsValidWalletName(wallet_name)) {
        error = InvalidWalletNameError(wallet_name);
        status = DatabaseStatus::FAILED_BAD_PATH;
        return nullptr;
    }
    DatabaseOptions options;
    ApplyDatabaseArgs(*CHECK_NONFATAL(context.args), options);
    options.require_existing = true;

    const fs::path wallet_path{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(wallet_name))};
    const fs::path wallet_file{wallet_path / "wallet.dat"};
    bool file_copied{false};
    fs::path directories_made;

    std::shared_ptr<CWallet> wallet;
    try {
        if (!fs::exists(backup_file)) {
            error = Untranslated("Backup file does not exist");
            status = DatabaseStatus::FAILED_INVALID_BACKUP_FILE;
            return nullptr;
        }
        const auto refuse{[&](const std::string& message) {
            error = Untranslated(message);
            status = DatabaseStatus::FAILED_ALREADY_EXISTS;
            return nullptr;
        }};
        if (fs::exists(wallet_path)) {
            if (!fs::is_directory(wallet_path)) {
                return refuse(strprintf("Failed to restore wallet. Database file exists '%s'.", fs::PathToString(wallet_path)));
            }
            if (fs::exists(wallet_file)) {
                return refuse(strprintf("Failed to restore wallet. Database file exists in '%s'.", fs::PathToString(wallet_file)));
            }
        } else {
            try {
                directories_made = CreateWalletDirectories(wallet_path);
            } catch (const fs::filesystem_error&) {
            }
            if (directories_made.empty()) return refuse(strprintf("Failed to restore database path '%s'.", fs::PathToString(wallet_path)));
        }

        switch (CopyFileDurably(backup_file, wallet_file)) {
        case NewFileResult::WRITTEN:
            break;
        case NewFileResult::EXISTS:
            // Made by someone else since the check above; it stays theirs.
            return refuse(strprintf("Failed to restore wallet. Database file exists in '%s'.", fs::PathToString(wallet_file)));
        case NewFileResult::OPEN_FAILED:
        case NewFileResult::WRITE_FAILED:
            throw std::runtime_error(strprintf("Could not copy the backup to %s", fs::PathToString(wallet_file)));
        }
        file_copied = true;

        if (load_after_restore) wallet = LoadWallet(context, wallet_name, load_on_start, options, status, error, warnings);
    } catch (const std::exception& e) {
        if (!error.empty()) error += Untranslated("\n");
        error += Untranslated(strprintf("Unexpected exception: %s", e.what()));
    }

    // Only what this restore made goes again; a directory that holds other files stays.
    if (load_after_restore && !wallet) {
        std::error_code ec;
        if (file_copied) fs::remove(wallet_file, ec);
        if (!directories_made.empty()) {
            if (fs::is_empty(wallet_path, ec) && !ec) {
                RemoveMadeDirectories(wallet_path, directories_made);
            } else {
                LogInfo("Failed wallet restore: Directory %s is not empty; leaving it alone\n", fs::PathToString(wallet_path));
            }
        }
    }
    return wallet;
}

} // namespace wallet
