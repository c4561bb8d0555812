// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// tarnwick-legacywalletgen: writes one legacy wallet file for the functional tests of migration: an HD
// wallet from a fixed seed, made by this code's legacy key manager and written in the legacy B-tree
// format by the tests' writer script, its best block the regtest genesis block. Optionally it also watches a script it has no key for and can
// solve one it does not watch (so that migration makes side wallets), and is encrypted.

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <test/util/legacy_wallet.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* LEGACYGEN_USAGE{
    "Usage: tarnwick-legacywalletgen -out=<file> -writer=<legacy_wallet_writer.py> [options]\n"
    "Writes a legacy regtest HD wallet file at <file> (which must not exist).\n"
    "  -python=<exe>        interpreter of the writer (default: python3)\n"
    "  -side-scripts        also a watched script without its key and a solvable script not watched\n"
    "  -passphrase=<text>   encrypt the wallet with this passphrase\n"};

struct LegacygenOptions {
    std::optional<fs::path> out;
    std::string writer;
    std::string python{"python3"};
    bool side_scripts{false};
    std::optional<std::string> passphrase;
};

CKey LegacygenKey(unsigned char fill)
{
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, fill), /*compressed=*/true);
    return key;
}

std::optional<std::string> LegacygenParseArgs(int argc, char** argv, LegacygenOptions& opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg{argv[i]};
        if (!arg.starts_with("-")) return "unexpected argument: " + std::string{arg};
        arg.remove_prefix(1);
        const size_t eq{arg.find('=')};
        const std::string name{arg.substr(0, eq)};
        if (name == "help" || name == "h") return std::string{};
        if (name == "side-scripts" && eq == std::string_view::npos) {
            opts.side_scripts = true;
            continue;
        }
        if (eq == std::string_view::npos) return "option -" + name + " needs a value";
        const std::string value{arg.substr(eq + 1)};
        if (name == "out") {
            opts.out = fs::PathFromString(value);
        } else if (name == "writer") {
            opts.writer = value;
        } else if (name == "python") {
            opts.python = value;
        } else if (name == "passphrase") {
            opts.passphrase = value;
        } else {
            return "unknown option -" + name;
        }
    }
    if (!opts.out || opts.writer.empty()) return "-out and -writer are required";
    return std::nullopt;
}

int LegacygenRun(const LegacygenOptions& opts)
{
    SelectChainParams(ChainType::REGTEST);
    const fs::path scratch{fs::PathFromString(fs::PathToString(*opts.out) + ".scratch")};
    {
        LegacyWalletMaker maker{scratch, /*keypool_size=*/3};
        maker.SetSeed(LegacygenKey(0x51));
        if (opts.side_scripts) {
            wallet::LegacyScriptPubKeyMan& man{maker.Manager()};
            LOCK(man.cs_KeyStore);
            wallet::WalletBatch batch{maker.Wallet().GetDatabase()};
            const CScript watched{ScriptForDestination(WitnessV0KeyHash{LegacygenKey(0x52).GetPubKey()})};
            const CScript solvable{CScript{} << OP_1 << std::span<const unsigned char>{LegacygenKey(0x53).GetPubKey()} << OP_1
                                             << OP_CHECKMULTISIG};
            if (!man.AddWatchOnlyWithDB(batch, watched) || !man.AddCScriptWithDB(batch, solvable)) {
                std::cerr << "tarnwick-legacywalletgen: could not add the side scripts\n";
                return 1;
            }
        }
        if (opts.passphrase) {
            SecureString passphrase;
            passphrase.assign(opts.passphrase->data(), opts.passphrase->size());
            if (!maker.Wallet().EncryptWallet(passphrase)) {
                std::cerr << "tarnwick-legacywalletgen: encryption failed\n";
                return 1;
            }
        }
        // Processed up to the regtest genesis block, so that a node loads it without a rescan of its own.
        maker.SetBestBlock(Params().GenesisBlock().GetHash());
        LegacyWalletMaker::WriteLegacyFile(maker.Records(), *opts.out, opts.writer, opts.python);
    }
    fs::remove_all(scratch);
    std::cout << fs::PathToString(*opts.out) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    LegacygenOptions opts;
    if (const std::optional<std::string> error{LegacygenParseArgs(argc, argv, opts)}) {
        if (error->empty()) {
            std::cout << LEGACYGEN_USAGE;
            return 0;
        }
        std::cerr << "tarnwick-legacywalletgen: " << *error << "\n" << LEGACYGEN_USAGE;
        return 2;
    }
    try {
        SigningContextGuard signing;
        return LegacygenRun(opts);
    } catch (const std::exception& e) {
        std::cerr << "tarnwick-legacywalletgen: " << e.what() << "\n";
        return 1;
    }
}
