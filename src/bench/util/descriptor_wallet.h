// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_DESCRIPTOR_WALLET_H
#define TARNWICK_BENCH_UTIL_DESCRIPTOR_WALLET_H

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <interfaces/chain.h>
#include <key.h>
#include <outputtype.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

/**
 * A descriptor wallet (over chain when one is given) over a real SQLite store in a temporary directory, on regtest,
 * with an active bech32 receive manager from a seed of 32 seed_fill bytes, topped up to keypool scripts.
 */
struct BenchDescriptorWallet {
    BenchTempDir dir;
    std::unique_ptr<wallet::CWallet> wallet;
    //! The manager's scripts.
    std::vector<CScript> own_scripts;

    BenchDescriptorWallet(std::string_view tag, unsigned char seed_fill, int64_t keypool, interfaces::Chain* chain = nullptr) : dir{tag}
    {
        SelectChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(dir.path / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error(error.original);
        wallet = std::make_unique<wallet::CWallet>(chain, "bench", std::move(db));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);

        const std::vector<unsigned char> seed(32, seed_fill);
        CExtKey root;
        root.FromSeed(std::as_bytes(std::span{seed}));
        auto spkm{std::make_unique<wallet::DescriptorScriptPubKeyMan>(
            *wallet, wallet::GenerateWalletDescriptor(root.ToExtPubKey(), OutputType::BECH32, false), keypool)};
        spkm->AddDescriptorKey(root.key, root.key.GetPubKey());
        wallet::DescriptorScriptPubKeyMan& added{*spkm};
        LOCK(wallet->cs_wallet);
        const uint256 id{spkm->GetID()};
        wallet->StoreScriptPubKeyMan(id, std::move(spkm));
        wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32, false);
        if (!added.TopUp()) throw std::runtime_error("top-up failed");
        for (const CScript& script : added.GetScriptPubKeys()) own_scripts.push_back(script);
    }
};

#endif // TARNWICK_BENCH_UTIL_DESCRIPTOR_WALLET_H
