// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_COIN_WALLETS_H
#define TARNWICK_BENCH_UTIL_COIN_WALLETS_H

#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <bench/util/temp_dir.h>
#include <chain.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

constexpr int COIN_WALLETS_TXS{1000};
constexpr int COIN_WALLETS_OUTPUTS_PER_TX{10};
//! Coins of each wallet: 10,000.
constexpr int COIN_WALLETS_COINS{COIN_WALLETS_TXS * COIN_WALLETS_OUTPUTS_PER_TX};
constexpr int64_t COIN_WALLETS_ADDRESSES{1000};

/**
 * Descriptor wallets holding COIN_WALLETS_COINS confirmed coins (COIN_WALLETS_TXS transactions of
 * COIN_WALLETS_OUTPUTS_PER_TX outputs) to COIN_WALLETS_ADDRESSES of their own receive addresses, attached
 * to a regtest node with an empty pool: one wallet per output type (named by the type), and "mixed"
 * with half bech32 and half ML-DSA-87 transactions. Built once a process through BenchShared, so that
 * the stores are closed before main returns.
 */
struct BenchCoinWallets {
    BenchIndexNode node{BenchIndexChainOptions{.tag = "spend", .blocks = 1}};
    std::unique_ptr<interfaces::Chain> chain;
    BenchTempDir dir{"spend_wallets"};
    std::map<std::string, std::shared_ptr<wallet::CWallet>> wallets;

    BenchCoinWallets()
    {
        kernel::MemPoolOptions pool_options;
        bilingual_str error;
        node.node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
        if (!error.empty()) throw std::runtime_error(error.original);
        chain = interfaces::CreateChainInterface(node.node);
        for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) wallets.emplace(FormatOutputType(type), MakeWallet(FormatOutputType(type), {type}));
        wallets.emplace("mixed", MakeWallet("mixed", {OutputType::BECH32, OutputType::MLDSA87}));
    }

    /** Transaction t pays addresses of types[t % types.size()]. */
    std::shared_ptr<wallet::CWallet> MakeWallet(const std::string& name, const std::vector<OutputType>& types)
    {
        wallet::DatabaseOptions options;
        options.require_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(dir.path / name, options, status, error)};
        if (!db) throw std::runtime_error(error.original);
        auto made{std::make_shared<wallet::CWallet>(chain.get(), name, std::move(db))};
        made->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        made->m_keypool_size = COIN_WALLETS_ADDRESSES;
        const CBlockIndex* tip{node.blocks.back()};
        std::vector<std::vector<CScript>> scripts;
        {
            LOCK(made->cs_wallet);
            made->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash());
            made->SetupDescriptorScriptPubKeyMans();
            for (const OutputType type : types) {
                const auto spks{made->GetScriptPubKeyMan(type, /*internal=*/false)->GetScriptPubKeys()};
                scripts.emplace_back(spks.begin(), spks.end());
            }
        }
        size_t next_script{0};
        for (int t = 0; t < COIN_WALLETS_TXS; ++t) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<unsigned char>(t % 256)}), static_cast<uint32_t>(t)});
            const std::vector<CScript>& pay_to{scripts[t % scripts.size()]};
            for (int o = 0; o < COIN_WALLETS_OUTPUTS_PER_TX; ++o) {
                mtx.vout.emplace_back(COIN + t, pay_to[next_script++ % pay_to.size()]);
            }
            const wallet::TxStateConfirmed state{tip->GetBlockHash(), tip->nHeight, t + 1};
            if (!made->AddToWallet(MakeTransactionRef(std::move(mtx)), state)) throw std::runtime_error("adding a transaction failed");
        }
        return made;
    }
};

/** The process's coin wallets, destroyed with the teardowns: closing the stores takes locks, whose
 *  tracking lives in the main thread's thread-local state, gone by the time statics are destroyed. */
inline BenchCoinWallets& CoinWallets() { return BenchShared<BenchCoinWallets>(); }

#endif // TARNWICK_BENCH_UTIL_COIN_WALLETS_H
