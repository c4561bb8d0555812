// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// tarnwick-walletgen: creates regtest wallets offline, with no node running, in a given wallets
// directory: each wallet through the wallet's own creation path (a new SQLite store, then the wallet
// object over it without a chain), so a test node finds ordinary wallets to load at start-up. Prints
// "<name>\t<wallet file>" per wallet on standard output.

#include <chainparams.h>
#include <common/args.h>
#include <key.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* WALLETGEN_USAGE{
    "Usage: tarnwick-walletgen -walletdir=<dir> -wallet=<name> [-wallet=<name> ...] [options]\n"
    "Creates new regtest descriptor wallets <dir>/<name>; the empty name makes <dir>/wallet.dat.\n"
    "  -walletdir=<dir>   absolute wallets directory (created if missing)\n"
    "  -wallet=<name>     a wallet to create (repeatable; an existing one is an error)\n"
    "  -blank             wallets without keys\n"
    "  -keypool=<n>       keys each descriptor derives ahead (default: the wallet's own)\n"
    "  -mocktime=<t>      clock for the wallets' key times, seconds (default: the real clock)\n"};

struct WalletgenOptions {
    std::optional<fs::path> walletdir;
    std::vector<std::string> names;
    bool blank{false};
    std::optional<int64_t> keypool;
    std::optional<int64_t> mocktime;
};

std::optional<std::string> WalletgenParseArgs(int argc, char** argv, WalletgenOptions& opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg{argv[i]};
        if (arg.starts_with("--")) arg.remove_prefix(1);
        if (!arg.starts_with("-")) return "unexpected argument: " + std::string{arg};
        arg.remove_prefix(1);
        const size_t eq{arg.find('=')};
        const std::string name{arg.substr(0, eq)};
        if (name == "help" || name == "h") return std::string{};
        if (name == "blank" && eq == std::string_view::npos) {
            opts.blank = true;
            continue;
        }
        if (eq == std::string_view::npos) return "option -" + name + " needs a value";
        const std::string value{arg.substr(eq + 1)};
        if (name == "walletdir") {
            const fs::path dir{fs::PathFromString(value)};
            if (!dir.is_absolute()) return "-walletdir must be an absolute path";
            opts.walletdir = dir;
        } else if (name == "wallet") {
            opts.names.push_back(value);
        } else if (name == "keypool" || name == "mocktime") {
            const std::optional<int64_t> number{ToIntegral<int64_t>(value)};
            if (!number || *number < (name == "keypool" ? 1 : 0)) return "-" + name + " is not a valid number: " + value;
            (name == "keypool" ? opts.keypool : opts.mocktime) = *number;
        } else {
            return "unknown option -" + name;
        }
    }
    if (!opts.walletdir) return "-walletdir is required";
    if (opts.names.empty()) return "at least one -wallet is required";
    return std::nullopt;
}

int WalletgenRun(const WalletgenOptions& opts)
{
    SelectChainParams(ChainType::REGTEST);
    fs::create_directories(*opts.walletdir);
    g_args_manager.ForceString("-walletdir", fs::PathToString(*opts.walletdir));
    if (opts.keypool) g_args_manager.ForceString("-keypool", std::to_string(*opts.keypool));
    if (opts.mocktime) SetMockTimeSeconds(*opts.mocktime);

    // No chain: the wallets are made and stored only; the node that loads them attaches them.
    wallet::WalletContext context;
    context.args = &g_args_manager;
    for (const std::string& name : opts.names) {
        wallet::DatabaseOptions options;
        options.require_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
        if (opts.blank) options.create_flags |= wallet::WALLET_FLAG_BLANK_WALLET;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<wallet::WalletDatabase> database{wallet::MakeWalletDatabase(name, options, status, error)};
        std::shared_ptr<wallet::CWallet> made;
        if (database) {
            const std::string file{database->Filename()};
            made = wallet::CWallet::Create(context, name, std::move(database), options.create_flags, error, warnings);
            if (made) std::cout << name << "\t" << file << "\n";
        }
        for (const bilingual_str& warning : warnings) std::cerr << "tarnwick-walletgen: warning: " << warning.original << "\n";
        if (!made) {
            std::cerr << "tarnwick-walletgen: wallet \"" << name << "\": " << error.original << "\n";
            return 1;
        }
        // The last reference: the store is flushed and closed here.
        made.reset();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    WalletgenOptions opts;
    if (const std::optional<std::string> error{WalletgenParseArgs(argc, argv, opts)}) {
        if (error->empty()) {
            std::cout << WALLETGEN_USAGE;
            return 0;
        }
        std::cerr << "tarnwick-walletgen: " << *error << "\n" << WALLETGEN_USAGE;
        return 2;
    }
    try {
        // Descriptor keys are made and checked with the process-wide signing context.
        SigningContextGuard signing;
        return WalletgenRun(opts);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-walletgen: " << e.what() << "\n";
        return 1;
    }
}
