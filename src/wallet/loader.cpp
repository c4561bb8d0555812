// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/loader.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <rpc/request.h>
#include <scheduler.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <any>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// Connects the node to its wallets through one loader object that owns the wallet context. The
// node calls verify, load and start in turn; start stores the scheduler in the context, and
// StartWallets then brings the wallets up to date with the mempool before it schedules the
// repeating tasks. RPC commands are registered as wrapped copies that put the context into each
// request. The calls that create, load or restore a wallet return either an interface to it or an
// error text. Stopping or destroying the loader unloads the wallets.
void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) wallet->CatchUpWithMempool();
    // The tasks hold the context by reference: the loader owns it and outlives the scheduler's run.
    CScheduler& scheduler{*Assert(context.scheduler)};
    // Only the flush depends on the setting; the resend pass is scheduled either way.
    if (Assert(context.args)->GetBool("-flushwallet", DEFAULT_FLUSHWALLET)) {
        scheduler.scheduleEvery([&context] { MaybeFlushWalletDatabases(context); }, std::chrono::milliseconds{500});
    }
    scheduler.scheduleEvery([&context] { ResendDueWalletTransactions(context); }, std::chrono::milliseconds{60'000});
}

namespace {

using WalletResult = util::Result<std::unique_ptr<interfaces::Wallet>>;

// The address of m_context is handed to requests, scheduled tasks and wallet interfaces, so the
// object must stay in one place for its whole life. MakeWalletLoader creates it on the heap for
// that reason to hold.
class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    // Keeps pointers to chain and args and a view of the command rows, not copies. The scheduler
    // is not known yet; start fills it in.
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> commands)
        : m_commands{commands}
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    // Wallets go first, while the context they use is still whole. After an earlier stop the list
    // is empty and the unloading does nothing.
    ~WalletLoaderImpl() override
    {
        UnloadWallets(m_context);
        // Out of the node's table before the copies it points at go.
        m_rpc_handlers.clear();
    }

    // The any holds a WalletContext pointer, not a context, so a reader must cast it to exactly
    // that pointer type.
    void attachContext(std::any& context) override { context = &m_context; }

    void registerRpcs() override
    {
        // The wrapper below captures this row by reference. That reference names the row in the
        // table, not the loop variable, so it stays valid after the iteration as long as the table
        // does.
        for (const CRPCCommand& command : m_commands) {
            // A list: the node's table points at each copy, which must not move as others join.
            m_rpc_commands.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    // The incoming request is const and belongs to the caller, so the context is
                    // set on a copy and the original keeps its own.
                    JSONRPCRequest wallet_request{request};
                    attachContext(wallet_request.context);
                    return command.actor(wallet_request, result, last_handler);
                },
                command.argNames, command.unique_id);
            // Comes after the emplace above because the node gets a reference to the stored copy,
            // not to the table row.
            m_rpc_handlers.emplace_back(m_context.chain->handleRpc(m_rpc_commands.back()));
        }
    }
    bool verify() override { return VerifyWallets(m_context); }
    bool load() override { return LoadWallets(m_context); }
    void start(CScheduler& scheduler) override
    {
        // Must be set before StartWallets, which asserts that the context has a scheduler.
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void flush() override { FlushWallets(m_context); }
    void stop() override { UnloadWallets(m_context); }
    void setMockTime(int64_t time) override { SetMockTimeSeconds(time); }
    // Needs an earlier start; without a scheduler in the context the assertion fails.
    void schedulerMockForward(std::chrono::seconds delta) override { Assert(m_context.scheduler)->MockForward(delta); }

    // The status code is dropped here, so a failure reaches the caller as the error text alone.
    WalletResult createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                              std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsWithArgs()};
        options.require_create = true;
        options.create_flags = wallet_creation_flags;
        options.create_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        // Wrap takes error by reference and reads it only in its body, after CreateWallet has run
        // and filled it. The load and restore calls below rely on the same order.
        return Wrap(CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings), error);
    }
    WalletResult loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsWithArgs()};
        // Keeps a mistyped name from becoming a new, empty store.
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        return Wrap(LoadWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings), error);
    }
    std::string getWalletDir() override { return fs::PathToString(GetWalletDir()); }
    WalletResult restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                               std::vector<bilingual_str>& warnings) override
    {
        DatabaseStatus status;
        bilingual_str error;
        return Wrap(RestoreWallet(m_context, backup_file, wallet_name, /*load_on_start=*/true, status, error, warnings,
                                  /*load_after_restore=*/true),
                    error);
    }
    util::Result<interfaces::WalletMigrationResult> migrateWallet(const std::string& name, const SecureString& passphrase) override;
    bool isEncrypted(const std::string& wallet_name) override
    {
        // A loaded wallet answers for itself, so its store is not opened a second time while in
        // use.
        for (const std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) {
            if (wallet->GetName() == wallet_name) return wallet->IsCrypted();
        }
        DatabaseOptions options;
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_name, options, status, error)};
        // False therefore also covers a store that is missing or cannot be opened, not just an
        // unencrypted one.
        if (!database) return false;
        // The batch is a temporary and ends with this statement, before the database it reads from
        // is released.
        return WalletBatch{*database}.HasMasterKeyRecords();
    }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override
    {
        std::vector<std::pair<std::string, std::string>> paths;
        for (auto& [path, format] : ListDatabases(GetWalletDir())) paths.emplace_back(fs::PathToString(path), format);
        return paths;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (const std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) wallets.push_back(interfaces::MakeWallet(m_context, wallet));
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* context() override { return &m_context; }

private:
    /** The defaults with the node's store options. */
    DatabaseOptions OptionsWithArgs() const
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        return options;
    }
    // Turns the null pointer that marks a failure into an error result, and a wallet into a new
    // interface object bound to this loader's context.
    WalletResult Wrap(const std::shared_ptr<CWallet>& wallet, const bilingual_str& error)
    {
        if (!wallet) return util::Error{error};
        return interfaces::MakeWallet(m_context, wallet);
    }

    // Declared first and so destroyed last, after the handlers and command copies whose wrappers
    // reach it.
    WalletContext m_context;
    // Members are destroyed in reverse order, which would drop the command copies before these
    // handlers; the destructor clears the handlers by hand to prevent that.
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_handlers;
    std::list<CRPCCommand> m_rpc_commands;
    const std::span<const CRPCCommand> m_commands;
};

util::Result<interfaces::WalletMigrationResult> WalletLoaderImpl::migrateWallet(const std::string& name, const SecureString& passphrase)
{
    util::Result<MigrationResult> res{MigrateLegacyToDescriptorByName(name, passphrase, m_context)};
    if (!res) return util::Error{util::ErrorString(res)};
    // The watch-only and solvables wallets may be absent after a migration. A null pointer becomes
    // nullopt, so the caller can tell "no such wallet" from a wallet with an empty name.
    const auto name_of{[](const std::shared_ptr<CWallet>& wallet) -> std::optional<std::string> {
        if (!wallet) return std::nullopt;
        return wallet->GetName();
    }};
    interfaces::WalletMigrationResult out;
    out.wallet = interfaces::MakeWallet(m_context, res->wallet);
    out.watchonly_wallet_name = name_of(res->watchonly_wallet);
    out.solvables_wallet_name = name_of(res->solvables_wallet);
    out.backup_path = res->backup_path;
    return out;
}

} // namespace

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args,
                                                           std::span<const CRPCCommand> commands)
{
    return std::make_unique<WalletLoaderImpl>(chain, args, commands);
}

} // namespace wallet

namespace interfaces {
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args)
{
    // The loader keeps just a view of these rows, so they must last as long as it does.
    return wallet::MakeWalletLoader(chain, args, wallet::WalletRPCCommands());
}
} // namespace interfaces
