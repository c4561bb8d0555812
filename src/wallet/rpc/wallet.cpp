// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/wallet.h>

#include <rpc/request.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

const std::string LOAD_ON_STARTUP_HELP{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, "
    "null to leave unchanged."};

/** Whether a caller whose access -rpcauth limits may not use the wallet of this name. "-" admits no
 *  name at all, so that a caller limited to no wallet cannot make or load one called "-". */
bool LifecycleRestrictedToOther(const JSONRPCRequest& request, const std::string& name)
{
    std::string allowed;
    if (!request.GetWalletRestriction(allowed)) return false;
    return allowed == "-" || allowed != name;
}

/** The defaults, then the node's database options. */
DatabaseOptions LifecycleDatabaseOptions(const WalletContext& context)
{
    DatabaseOptions options;
    ApplyDatabaseArgs(*CHECK_NONFATAL(context.args), options);
    return options;
}

/** A pass phrase from a request in a secure string: room reserved before the copy, so that the text
 *  never lands in an ordinary buffer that is freed unwiped; taken by its length, NUL bytes kept. */
SecureString LifecyclePassphrase(const std::string& text)
{
    SecureString passphrase;
    passphrase.reserve(100);
    passphrase.assign(text.data(), text.size());
    return passphrase;
}

/** {"name": wallet's name} and the warnings, if any. */
UniValue LifecycleNameResult(const CWallet& wallet, const std::vector<bilingual_str>& warnings)
{
    UniValue obj{UniValue::VOBJ};
    obj.pushKV("name", wallet.GetName());
    PushWarnings(warnings, obj);
    return obj;
}

} // namespace

RPCHelpMan listwallets()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\n"
        "For full information on the wallet, use \"getwalletinfo\"\n",
        {},
        {RPCResult{T::ARR, "", "",
                  {
                      {T::STR, "walletname", "the wallet name"},
                  }}},
        CliHelpExample("listwallets", "") + RpcHelpExample("listwallets", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            // Every loaded wallet is listed, whatever the caller may use.
            UniValue names{UniValue::VARR};
            for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
                LOCK(wallet->cs_wallet);
                names.push_back(wallet->GetName());
            }
            return names;
        }};
}

RPCHelpMan listwalletdir()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::ARR, "wallets", "",
                       {
                           {T::OBJ, "", "",
                            {
                                {T::STR, "name", "The wallet name"},
                            }},
                       }},
                  }}},
        CliHelpExample("listwalletdir", "") + RpcHelpExample("listwalletdir", ""),
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue wallets{UniValue::VARR};
            for (const auto& [path, format] : ListDatabases(GetWalletDir())) {
                // A wallet file lying directly in the directory has the empty relative path.
                UniValue wallet{UniValue::VOBJ};
                wallet.pushKV("name", fs::PathToString(path));
                wallets.push_back(std::move(wallet));
            }
            UniValue result{UniValue::VOBJ};
            result.pushKV("wallets", std::move(wallets));
            return result;
        }};
}

RPCHelpMan loadwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "loadwallet",
        "\nLoads a wallet from a wallet file or directory."
        "\nNote that all wallet command-line options used when starting tarnwickd will be"
        "\napplied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::STR, "name", "The wallet name if loaded successfully."},
                      {T::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        "\nLoad wallet from the wallet dir:\n" + CliHelpExample("loadwallet", "\"walletname\"") +
            RpcHelpExample("loadwallet", "\"walletname\"") + "\nLoad wallet using absolute path (Unix):\n" +
            CliHelpExample("loadwallet", "\"/path/to/walletname/\"") +
            RpcHelpExample("loadwallet", "\"/path/to/walletname/\"") + "\nLoad wallet using absolute path (Windows):\n" +
            CliHelpExample("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"") +
            RpcHelpExample("loadwallet", "\"DriveLetter:\\\\path\\\\to\\\\walletname\\\\\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string& name{self.ArgValue<const std::string&>(0)};
            if (LifecycleRestrictedToOther(request, name)) {
                throw MakeJsonRpcError(RPC_WALLET_NOT_FOUND, "Wallet usage is restricted.");
            }

            DatabaseOptions options{LifecycleDatabaseOptions(context)};
            options.require_existing = true;
            const std::optional<bool> load_on_start{self.MaybeArg<bool>(1)};

            {
                // Checked before anything is opened; the load itself runs without the list's mutex.
                LOCK(context.wallets_mutex);
                for (const std::shared_ptr<CWallet>& loaded : context.wallets) {
                    if (loaded->GetName() == name) {
                        throw MakeJsonRpcError(RPC_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
                    }
                }
            }

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{LoadWallet(context, name, load_on_start, options, status, error, warnings)};
            HandleWalletError(wallet, status, error);
            return LifecycleNameResult(*wallet, warnings);
        }};
}

RPCHelpMan createwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "createwallet",
        "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using sethdseed."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Create a native descriptor wallet. The wallet will use descriptors internally to handle address creation. "
             "Setting to \"false\" is rejected; Tarnwick wallets are descriptor-only."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation will "
             "fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::STR, "name",
                       "The wallet name if created successfully. If the wallet was created using a full path, the "
                       "wallet_name will be the full path."},
                      {T::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to creating and loading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        CliHelpExample("createwallet", "\"testwallet\"") + RpcHelpExample("createwallet", "\"testwallet\"") +
            CliHelpExampleNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}}) +
            RpcHelpExampleNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string& name{self.ArgValue<const std::string&>(0)};
            if (LifecycleRestrictedToOther(request, name)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet usage is restricted.");
            }
            WalletContext& context{EnsureWalletContext(request.context)};

            uint64_t flags{0};
            if (self.ArgValue<bool>(1)) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.ArgValue<bool>(2)) flags |= WALLET_FLAG_BLANK_WALLET;
            SecureString passphrase;
            std::vector<bilingual_str> warnings;
            if (const std::string* text{self.MaybeArg<const std::string*>(3)}) {
                passphrase = LifecyclePassphrase(*text);
                if (passphrase.empty()) {
                    warnings.emplace_back(Untranslated("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (self.ArgValue<bool>(4)) flags |= WALLET_FLAG_AVOID_ADDRESS_REUSE;
            if (!self.ArgValue<bool>(5)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Legacy wallets are not supported. Create a descriptor wallet.");
            }
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.ArgValue<bool>(7)) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options{LifecycleDatabaseOptions(context)};
            options.require_create = true;
            options.create_flags = flags;
            options.create_passphrase = std::move(passphrase);
            const std::optional<bool> load_on_start{self.MaybeArg<bool>(6)};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, name, load_on_start, options, status, error, warnings)};
            if (!wallet) {
                const RPCErrorCode code{status == DatabaseStatus::FAILED_ENCRYPT ? RPC_WALLET_ENCRYPTION_FAILED : RPC_WALLET_ERROR};
                throw MakeJsonRpcError(code, error.original);
            }
            return LifecycleNameResult(*wallet, warnings);
        }};
}

RPCHelpMan unloadwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\n"
        "If both are specified, they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT, LOAD_ON_STARTUP_HELP},
        },
        {RPCResult{T::OBJ, "", "",
                  {
                      {T::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to unloading the wallet.",
                       {
                           {T::STR, "", ""},
                       }},
                  }}},
        CliHelpExample("unloadwallet", "\"wallet_name\"") + RpcHelpExample("unloadwallet", "\"wallet_name\""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            std::optional<std::string> argument;
            if (const std::string* text{self.MaybeArg<const std::string*>(0)}) argument = *text;
            const std::string name{ResolveWalletNameArgument(request, argument)};
            WalletContext& context{EnsureWalletContext(request.context)};

            std::shared_ptr<CWallet> wallet;
            if (!LifecycleRestrictedToOther(request, name)) wallet = GetWallet(context, name);
            if (!wallet) throw MakeJsonRpcError(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            std::vector<bilingual_str> warnings;
            {
                // Held while the wallet leaves the node, so that no rescan starts on it meanwhile.
                WalletRescanReserver reserver{*wallet};
                if (!reserver.reserve()) {
                    throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                if (!RemoveWallet(context, wallet, self.MaybeArg<bool>(1), warnings)) {
                    throw MakeJsonRpcError(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            // Returns once the wallet object is gone, so that a following load meets no old instance.
            UnloadWalletAndWait(std::move(wallet));

            UniValue result{UniValue::VOBJ};
            PushWarnings(warnings, result);
            return result;
        }};
}

RPCHelpMan migratewallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "migratewallet",
        "\nMigrate the wallet to a descriptor wallet.\n"
        "A new wallet backup will need to be made.\n"
        "\nThe migration process will create a backup of the wallet before migrating. This backup\n"
        "file will be named <wallet name>-<timestamp>.legacy.bak and can be found in the directory\n"
        "for this wallet. In the event of an incorrect migration, the backup can be restored using restorewallet.\n"
        "Encrypted wallets must have the passphrase provided as an argument to this call.\n"
        "\nThis RPC may take a long time to complete. Increasing the RPC client timeout is recommended.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to migrate. If provided both here and in the RPC endpoint, the two must be identical."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "The wallet passphrase"},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "wallet_name", "The name of the primary migrated wallet"},
                       {T::STR, "watchonly_name", /*optional=*/true, "The name of the migrated wallet containing the watchonly scripts"},
                       {T::STR, "solvables_name", /*optional=*/true,
                        "The name of the migrated wallet containing solvable but not watched scripts"},
                       {T::STR, "backup_path", "The location of the backup of the original wallet"},
                   }}},
        CliHelpExample("migratewallet", "") + RpcHelpExample("migratewallet", ""),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // It reads and writes wallet files by path: nothing for a caller limited to some wallets.
            EnsureNotWalletRestricted(request);
            std::optional<std::string> argument;
            if (const std::string* text{self.MaybeArg<const std::string*>(0)}) argument = *text;
            const std::string name{ResolveWalletNameArgument(request, argument)};
            SecureString passphrase;
            if (const std::string* text{self.MaybeArg<const std::string*>(1)}) passphrase = LifecyclePassphrase(*text);
            WalletContext& context{EnsureWalletContext(request.context)};

            const util::Result<MigrationResult> res{MigrateLegacyToDescriptorByName(name, passphrase, context)};
            if (!res) throw MakeJsonRpcError(RPC_WALLET_ERROR, util::ErrorString(res).original);

            UniValue result{UniValue::VOBJ};
            result.pushKV("wallet_name", res->wallet_name);
            if (res->watchonly_wallet) result.pushKV("watchonly_name", res->watchonly_wallet->GetName());
            if (res->solvables_wallet) result.pushKV("solvables_name", res->solvables_wallet->GetName());
            result.pushKV("backup_path", fs::PathToString(res->backup_path));
            return result;
        }};
}

std::span<const CRPCCommand> WalletRPCCommands()
{
    // A function-local static: its initialisation runs once under the language's guard, and an
    // exception while building a row destroys the rows built so far and leaves it for the next call.
    // Each command's row joins at its place in the table's order as the command is written:
    // fundrawtransaction (category "rawtransactions"), abandontransaction, abortrescan,
    // addmultisigaddress, backupwallet, bumpfee, psvtbumpfee, createwallet, createwalletdescriptor,
    // restorewallet, dumpprivkey, dumpmasterprivkey, dumpwallet, encryptwallet, getaddressesbylabel,
    // getaddressinfo, getbalance, gethdkeys, getnewaddress, getrawchangeaddress, getreceivedbyaddress,
    // getreceivedbylabel, gettransaction, getunconfirmedbalance, getbalances, getwalletinfo,
    // importaddress, importdescriptors, importmulti, importprivkey, importprunedfunds, importpubkey,
    // importwallet, keypoolrefill, listaddressgroupings, listdescriptors, listlabels, listlockunspent,
    // listreceivedbyaddress, listreceivedbylabel, listsinceblock, listtransactions, listunspent,
    // listwalletdir, listwallets, loadwallet, lockunspent, migratewallet, newkeypool,
    // removeprunedfunds, rescanblockchain, send, sendmany, sendtoaddress, sethdseed, setlabel,
    // setfeerate, settxfee, setwalletflag, signmessage, signrawtransactionwithwallet,
    // simulaterawtransaction, sendall, unloadwallet, upgradewallet, walletcreatefundedpsvt,
    // walletdisplayaddress, walletlock, walletpassphrase, walletpassphrasechange, walletprocesspsvt
    // (all in category "wallet").
    static const std::array commands{
        CRPCCommand{"rawtransactions", &fundrawtransaction},
        CRPCCommand{"wallet", &addmultisigaddress},
        CRPCCommand{"wallet", &createwallet},
        CRPCCommand{"wallet", &getaddressesbylabel},
        CRPCCommand{"wallet", &getaddressinfo},
        CRPCCommand{"wallet", &getbalance},
        CRPCCommand{"wallet", &getnewaddress},
        CRPCCommand{"wallet", &getrawchangeaddress},
        CRPCCommand{"wallet", &getreceivedbyaddress},
        CRPCCommand{"wallet", &getreceivedbylabel},
        CRPCCommand{"wallet", &getunconfirmedbalance},
        CRPCCommand{"wallet", &getbalances},
        CRPCCommand{"wallet", &keypoolrefill},
        CRPCCommand{"wallet", &listaddressgroupings},
        CRPCCommand{"wallet", &listlabels},
        CRPCCommand{"wallet", &listlockunspent},
        CRPCCommand{"wallet", &listunspent},
        CRPCCommand{"wallet", &listwalletdir},
        CRPCCommand{"wallet", &listwallets},
        CRPCCommand{"wallet", &loadwallet},
        CRPCCommand{"wallet", &lockunspent},
        CRPCCommand{"wallet", &migratewallet},
        CRPCCommand{"wallet", &newkeypool},
        CRPCCommand{"wallet", &sendmany},
        CRPCCommand{"wallet", &sendtoaddress},
        CRPCCommand{"wallet", &setlabel},
        CRPCCommand{"wallet", &simulaterawtransaction},
        CRPCCommand{"wallet", &unloadwallet},
        CRPCCommand{"wallet", &walletdisplayaddress},
    };
    return commands;
}

} // namespace wallet
