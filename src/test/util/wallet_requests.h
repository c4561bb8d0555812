// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_WALLET_REQUESTS_H
#define TARNWICK_TEST_UTIL_WALLET_REQUESTS_H

#include <common/args.h>
#include <key.h>
#include <node/context.h>
#include <test/util/forced_settings.h>
#include <test/util/tempdir.h>
#include <test/util/wallet.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/**
 * Wallets created, loaded and unloaded through a wallet context as the node does on request: an
 * in-process regtest node of `blocks` blocks with a data directory of its own (for the settings file
 * that holds the start-up list) and a wallets directory `wallet_dir_name` inside it, given as
 * -walletdir. Every wallet still registered when the fixture goes is unloaded, one at a time, waiting
 * for its release: whoever holds other references must drop them first.
 */
class WalletRequestFixture
{
public:
    explicit WalletRequestFixture(int blocks, const std::string& wallet_dir_name = "wallets")
        : WalletRequestFixture{blocks, WalletTestNode::Options{}, wallet_dir_name} {}
    /** The same over a node made with the options (a pruning node, say). A node over a data directory
     *  of the test's keeps the wallets directory there too, so that both outlive the fixture. */
    WalletRequestFixture(int blocks, const WalletTestNode::Options& node_options, const std::string& wallet_dir_name = "wallets")
        : node{blocks, node_options}, wallet_dir{(node_options.datadir.empty() ? data_dir.path() : node_options.datadir) / wallet_dir_name}
    {
        node.Context().args->ForceString("-datadir", fs::PathToString(data_dir.path()));
        fs::create_directories(node.Context().args->DataDirPath(/*net_specific=*/true));
        fs::create_directories(wallet_dir);
        settings.Force("-walletdir", fs::PathToString(wallet_dir));
        args.ForceString("-keypool", "1");
        context.args = &args;
        context.chain = &node.Chain();
    }
    ~WalletRequestFixture() { EXPECT_TRUE(UnloadAllWallets(context)); }
    WalletRequestFixture(const WalletRequestFixture&) = delete;
    WalletRequestFixture& operator=(const WalletRequestFixture&) = delete;

    /** Unregisters the wallet (start-up list untouched) and waits until it is released. */
    void Unload(std::shared_ptr<wallet::CWallet> w)
    {
        ASSERT_TRUE(wallet::RemoveWallet(context, w, std::nullopt));
        wallet::UnloadWalletAndWait(std::move(w));
    }

    /** wallet::LoadWallet of an existing store; status, error and warnings are reset first. */
    std::shared_ptr<wallet::CWallet> Load(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        Reset();
        wallet::DatabaseOptions options;
        options.require_existing = true;
        return wallet::LoadWallet(context, name, load_on_start, options, status, error, warnings);
    }

    /** wallet::CreateWallet of a new store; status, error and warnings are reset first. */
    std::shared_ptr<wallet::CWallet> CreateNew(const std::string& name, uint64_t flags, const std::string& passphrase = "",
                                               std::optional<bool> load_on_start = std::nullopt)
    {
        Reset();
        wallet::DatabaseOptions options;
        options.require_create = true;
        options.create_flags = flags;
        options.create_passphrase = passphrase;
        return wallet::CreateWallet(context, name, load_on_start, options, status, error, warnings);
    }

    void Reset()
    {
        status = wallet::DatabaseStatus::SUCCESS;
        error = {};
        warnings.clear();
    }

    /** The start-up list as JSON text. */
    std::string StartupList() { return node.Chain().getRwSetting("wallet").write(); }

    SigningContextGuard signing;
    WalletTestNode node;
    ::TempDir data_dir{"tw_wallet_requests"};
    const fs::path wallet_dir;
    ForcedSettings settings;
    ArgsManager args;
    wallet::WalletContext context;
    wallet::DatabaseStatus status{wallet::DatabaseStatus::SUCCESS};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

#endif // TARNWICK_TEST_UTIL_WALLET_REQUESTS_H
