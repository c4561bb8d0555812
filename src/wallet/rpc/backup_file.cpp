// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <wallet/rpc/backup_file.h>

#include <addresstype.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/key_dump.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

/** The progress of the import while it stores entries: from 50 to 75 percent. */
int ImportedProgress(size_t imported, size_t total)
{
    return std::clamp(static_cast<int>(imported * 100 / total) + 50, 50, 75);
}

/** Reads the whole dump file into contents, showing the share read (1 to 50 percent) before each
 *  line. The file stream is positioned at its start. */
void ReadKeyDumpFile(interfaces::Chain& chain, std::ifstream& file, int64_t file_size, KeyDumpContents& contents)
{
    SecureString line;
    while (file.good()) {
        const int64_t position{file.tellg()};
        chain.showProgress("", std::clamp(static_cast<int>(std::max<int64_t>(position, 0) * 100 / file_size), 1, 50), false);
        std::getline(file, line);
        ReadKeyDumpLine(std::string_view{line.data(), line.size()}, contents);
    }
}

/** -4 when the blocks from the first one within the rescan window of lowest_time up to the wallet's
 *  last processed block have lost their data to pruning. */
void CheckImportRangeNotPruned(CWallet& wallet, int64_t lowest_time) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    if (!wallet.chain().havePruned()) return;
    int height{0};
    if (!wallet.chain().findFirstBlockWithTimeAndHeight(lowest_time - RESCAN_TIME_MARGIN, 0, FoundBlock().height(height))) return;
    if (!wallet.chain().hasBlocks(wallet.GetLastBlockHash(), height)) {
        throw MakeJsonRpcError(RPC_WALLET_ERROR, strprintf("Pruned blocks from height %d required to import keys. Use RPC call "
                                                           "getblockchaininfo to determine your pruned height.",
                                                           height));
    }
}

/** Imports the keys and then the scripts read from a dump, in file order, with progress from 50 to 75
 *  percent; false when any of them could not be imported (the others stay imported). */
bool ImportDumpContents(CWallet& wallet, const KeyDumpContents& contents) EXCLUSIVE_LOCKS_REQUIRED(wallet.cs_wallet)
{
    const size_t total{contents.keys.size() + contents.scripts.size()};
    size_t imported{0};
    bool all_imported{true};
    for (const DumpedKey& entry : contents.keys) {
        wallet.chain().showProgress("", ImportedProgress(imported, total), false);
        const CKey& key{entry.key};
        const CPubKey pubkey{key.GetPubKey()};
        CHECK_NONFATAL(key.VerifyPubKey(pubkey));
        const PKHash dest{pubkey.GetID()};
        wallet.WalletLogPrintf("Importing %s...\n", EncodeAddress(dest));
        if (!wallet.ImportPrivKeys({{pubkey.GetID(), key}}, entry.time)) {
            wallet.WalletLogPrintf("Error importing key for %s\n", EncodeAddress(dest));
            all_imported = false;
            continue;
        }
        if (entry.has_label && !wallet.SetAddressBook(dest, entry.label, AddressPurpose::RECEIVE)) {
            wallet.WalletLogPrintf("Error storing the label of %s\n", EncodeAddress(dest));
            all_imported = false;
            continue;
        }
        ++imported;
    }
    for (const DumpedScript& entry : contents.scripts) {
        wallet.chain().showProgress("", ImportedProgress(imported, total), false);
        if (!wallet.ImportScripts({entry.script}, entry.time)) {
            wallet.WalletLogPrintf("Error importing script %s\n", HexStr(entry.script));
            all_imported = false;
            continue;
        }
        ++imported;
    }
    return all_imported;
}

} // namespace

RPCHelpMan backupwallet()
{
    return RPCHelpMan{
        "backupwallet",
        "\nSafely copies the current wallet file to the specified destination, which can either be a directory or a path "
        "with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The destination directory or file"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        CliHelpExample("backupwallet", "\"backup.dat\"") + RpcHelpExample("backupwallet", "\"backup.dat\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            const std::string& destination{request.params[0].get_str()};
            EnsureValidFileName(destination);
            // The copy replaces its destination, which must therefore be no wallet's database.
            if (const std::optional<std::string> owner{BackupDestinationOwner(EnsureWalletContext(request.context), destination)}) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER,
                                       strprintf("Error: %s is the database file of the wallet %s, which a backup must not replace. "
                                                 "Choose another destination.",
                                                 destination, *owner));
            }
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);
            // The destination goes to the store as written: it decides what a directory or a relative name means.
            if (!wallet.BackupWallet(destination)) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: Wallet backup failed!");
            }
            return UniValue{};
        }};
}

RPCHelpMan restorewallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "restorewallet",
        "\nRestores and loads a wallet from backup.\n"
        "\nThe rescan is significantly faster if a descriptor wallet is restored"
        "\nand block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::MAY_OMIT,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to "
             "remove, null to leave unchanged."},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "name", "The wallet name if restored successfully."},
                       {T::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to restoring and loading the wallet.",
                        {
                            {T::STR, "", ""},
                        }},
                   }}},
        CliHelpExample("restorewallet", "\"testwallet\" \"/home/backups/backup-file.bak\"") +
            RpcHelpExample("restorewallet", "\"testwallet\", \"/home/backups/backup-file.bak\"") +
            CliHelpExampleNamed("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "/home/backups/backup-file.bak"}, {"load_on_startup", true}}) +
            RpcHelpExampleNamed("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "/home/backups/backup-file.bak"}, {"load_on_startup", true}}),
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string wallet_name{request.params[0].get_str()};
            EnsureValidWalletName(wallet_name);
            EnsureValidFileName(request.params[1].get_str());
            const fs::path backup_file{fs::u8path(request.params[1].get_str())};
            const std::optional<bool> load_on_start{self.MaybeArg<bool>(2)};

            // A status none of the named failures use, so that a restore ended by an exception (which
            // sets none) still answers with the wallet error.
            DatabaseStatus status{DatabaseStatus::FAILED_LOAD};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{RestoreWallet(context, backup_file, wallet_name, load_on_start, status, error, warnings)};
            HandleWalletError(wallet, status, error);

            UniValue obj{UniValue::VOBJ};
            obj.pushKV("name", wallet->GetName());
            PushWarnings(warnings, obj);
            return obj;
        }};
}

RPCHelpMan dumpwallet()
{
    using T = RPCResult::Type;
    return RPCHelpMan{
        "dumpwallet",
        "\nDumps all wallet keys in a human-readable format to a server-side file. This does not allow overwriting "
        "existing files.\n"
        "Imported scripts are included in the dumpfile, but corresponding VEP173 addresses, etc. may not be added "
        "automatically by importwallet.\n"
        "Note that if your wallet contains keys which are not derived from your HD seed (e.g. imported keys), these are "
        "not covered by\n"
        "only backing up the seed itself, and must be backed up too (e.g. ensure you back up the whole dumpfile).\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The filename with path (absolute path recommended)"},
        },
        {RPCResult{T::OBJ, "", "",
                   {
                       {T::STR, "filename", "The filename with full absolute path"},
                   }}},
        CliHelpExample("dumpwallet", "\"test\"") + RpcHelpExample("dumpwallet", "\"test\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            const LegacyScriptPubKeyMan& manager{*WITH_LOCK(wallet.cs_wallet, return &EnsureConstLegacyScriptPubKeyMan(wallet))};
            wallet.BlockUntilSyncedToCurrentChain();
            LOCK(wallet.cs_wallet);
            EnsureWalletIsUnlocked(wallet);

            EnsureValidFileName(request.params[0].get_str());
            const fs::path path{fs::absolute(fs::u8path(request.params[0].get_str()))};
            const std::string already_exists{fs::PathToString(path) +
                                             " already exists. If you are sure this is what you want, move it out of the way first"};
            std::error_code ec;
            // Any kind of entry counts, a dangling link included: nothing at the name is ever replaced.
            if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
                throw MakeJsonRpcError(RPC_INVALID_PARAMETER, already_exists);
            }
            // The keys go to a private temporary beside the name, which becomes the file only when all
            // of it is written and synced: a failed or killed dump leaves nothing under the name.
            NewFileWriter file{path, /*private_file=*/true};
            if (!file.Open()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");

            int64_t block_time{0};
            CHECK_NONFATAL(wallet.chain().findBlock(wallet.GetLastBlockHash(), FoundBlock().time(block_time)));
            const bool written{WriteKeyDump(wallet, manager, block_time, file)};
            const NewFileResult result{written ? file.Commit() : NewFileResult::WRITE_FAILED};
            if (result == NewFileResult::EXISTS) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, already_exists);
            if (result != NewFileResult::WRITTEN) {
                file.Discard();
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error: Wallet dump failed!");
            }

            UniValue reply{UniValue::VOBJ};
            reply.pushKV("filename", fs::PathToString(path));
            return reply;
        }};
}

RPCHelpMan importwallet()
{
    return RPCHelpMan{
        "importwallet",
        "\nImports keys from a wallet dump file (see dumpwallet). Requires a new wallet backup to include imported keys.\n"
        "Note: Blockchain and Mempool will be rescanned after a successful import. Use \"getwalletinfo\" to query the "
        "scanning progress.\n"
        "Note: This command is only compatible with legacy wallets.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet file"},
        },
        {RPCResult{RPCResult::Type::JSON_NULL, "", ""}},
        "\nDump the wallet\n" + CliHelpExample("dumpwallet", "\"test\"") + "\nImport the wallet\n" +
            CliHelpExample("importwallet", "\"test\"") + "\nImport using the json rpc call\n" +
            RpcHelpExample("importwallet", "\"test\""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureNotWalletRestricted(request);
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            WITH_LOCK(pwallet->cs_wallet, EnsureLegacyScriptPubKeyMan(*pwallet, /*create=*/true));

            WalletRescanReserver reserver{*pwallet};
            if (!reserver.reserve()) {
                throw MakeJsonRpcError(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }

            KeyDumpContents contents;
            bool all_imported{true};
            {
                LOCK(pwallet->cs_wallet);
                EnsureWalletIsUnlocked(*pwallet);

                EnsureValidFileName(request.params[0].get_str());
                const fs::path path{fs::u8path(request.params[0].get_str())};
                std::error_code ec;
                // A directory opens as a stream on some systems and then reads as nothing.
                if (fs::is_directory(path, ec)) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");
                std::ifstream file{path, std::ios::in | std::ios::binary | std::ios::ate};
                if (!file.is_open()) throw MakeJsonRpcError(RPC_INVALID_PARAMETER, "Cannot open wallet dump file");

                int64_t nTimeBegin{0};
                CHECK_NONFATAL(pwallet->chain().findBlock(pwallet->GetLastBlockHash(), FoundBlock().time(nTimeBegin)));
                const int64_t file_size{std::max<int64_t>(1, file.tellg())};
                file.seekg(0, std::ios::beg);

                pwallet->chain().showProgress(strprintf("%s %s", pwallet->GetDisplayName(), _("Importing…").translated), 0, false);
                contents.lowest_time = nTimeBegin;
                ReadKeyDumpFile(pwallet->chain(), file, file_size, contents);
                file.close();

                CheckImportRangeNotPruned(*pwallet, contents.lowest_time);
                if (!contents.keys.empty() && pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                    // Closes the progress display the reading opened.
                    pwallet->chain().showProgress("", 100, false);
                    throw MakeJsonRpcError(RPC_WALLET_ERROR, "Importing wallets is disabled when private keys are disabled");
                }
                // Owed before the first key is stored, so that a process stopped before the rescan
                // below still finds the keys' past owed.
                OweImportRescan(*pwallet, contents.lowest_time);
                all_imported = ImportDumpContents(*pwallet, contents);
                pwallet->chain().showProgress("", 100, false);
            }
            pwallet->chain().showProgress("", 100, false);

            RescanAfterImport(*pwallet, reserver, contents.lowest_time, /*update=*/false);
            pwallet->MarkDirty();
            if (!all_imported) throw MakeJsonRpcError(RPC_WALLET_ERROR, "Error adding some keys/scripts to wallet");
            return UniValue{};
        }};
}

} // namespace wallet
