// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_TEST_UTIL_LEGACY_RPC_WALLET_H
#define TARNWICK_TEST_UTIL_LEGACY_RPC_WALLET_H

#include <key.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <test/util/wallet.h>
#include <test/util/wallet_requests.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

/**
 * A legacy wallet (no descriptor flag) with a full legacy key manager over a new SQLite store in the
 * fixture's wallets directory: the only kind of wallet on which the legacy-only commands run their
 * whole path, since the node creates descriptor wallets only. Attached to the chain and registered in
 * the context, so that the fixture unloads it. Its HD seed is `seed` (the keypool filled from it); without
 * one it holds imported keys only. `flags` are set besides the absent descriptor flag (say, private keys
 * disabled); a passphrase encrypts it, which leaves it locked. `keypool` is the size of each of its pools. Throws std::runtime_error when a step fails.
 */
inline std::shared_ptr<wallet::CWallet> AddLegacyRpcWallet(WalletRequestFixture& fixture, const std::string& name,
                                                           const std::optional<CKey>& seed = std::nullopt, uint64_t flags = 0,
                                                           const std::string& passphrase = "", int64_t keypool = 3)
{
    bilingual_str error;
    auto db{OpenTestWalletDatabase(fixture.wallet_dir / name, /*create=*/true, error)};
    if (!db) throw std::runtime_error(error.original);
    std::shared_ptr<wallet::CWallet> made{new wallet::CWallet{&fixture.node.Chain(), name, std::move(db)}, &wallet::CWallet::ReleaseWallet};
    made->m_keypool_size = keypool;
    {
        LOCK(made->cs_wallet);
        if (flags != 0) made->InitWalletFlags(flags);
        made->SetMinVersion(wallet::FEATURE_LATEST);
        wallet::LegacyScriptPubKeyMan* manager{made->GetOrCreateLegacyScriptPubKeyMan()};
        if (manager == nullptr) throw std::runtime_error("no legacy manager");
        if (seed) {
            manager->SetHDSeed(manager->DeriveNewSeed(*seed));
            if (!manager->NewKeyPool()) throw std::runtime_error("keypool");
        }
    }
    if (!passphrase.empty() && !made->EncryptWallet(SecureString{passphrase})) throw std::runtime_error("encryption");
    if (!AttachTestWallet(made, fixture.node.Chain())) throw std::runtime_error("attach");
    if (!wallet::AddWallet(fixture.context, made)) throw std::runtime_error("registration");
    return made;
}

#endif // TARNWICK_TEST_UTIL_LEGACY_RPC_WALLET_H
