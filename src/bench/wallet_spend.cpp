// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Listing a wallet's available coins at a fee rate, on a descriptor wallet holding 10,000 confirmed
// coins (1,000 transactions of 10 outputs) to its own addresses of one output type, attached to a
// regtest node with an empty pool.

#include <bench/util/index_node.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int SPEND_BENCH_TXS{1000};
constexpr int SPEND_BENCH_OUTPUTS_PER_TX{10};
constexpr int64_t SPEND_BENCH_ADDRESSES{1000};

/** The node and one wallet per output type, built once for every benchmark of this file. */
struct SpendBenchWallets {
    SigningContextGuard signing;
    BenchIndexNode node{BenchIndexChainOptions{.tag = "spend", .blocks = 1}};
    std::unique_ptr<interfaces::Chain> chain;
    BenchTempDir dir{"spend_wallets"};
    std::map<OutputType, std::unique_ptr<wallet::CWallet>> wallets;

    SpendBenchWallets()
    {
        kernel::MemPoolOptions pool_options;
        bilingual_str error;
        node.node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
        if (!error.empty()) throw std::runtime_error(error.original);
        chain = interfaces::CreateChainInterface(node.node);
        for (const OutputType type : {OutputType::BECH32, OutputType::MLDSA87}) wallets.emplace(type, MakeWallet(type));
    }

    std::unique_ptr<wallet::CWallet> MakeWallet(OutputType type)
    {
        wallet::DatabaseOptions options;
        options.require_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(dir.path / FormatOutputType(type), options, status, error)};
        if (!db) throw std::runtime_error(error.original);
        auto made{std::make_unique<wallet::CWallet>(chain.get(), FormatOutputType(type), std::move(db))};
        made->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        made->m_keypool_size = SPEND_BENCH_ADDRESSES;
        const CBlockIndex* tip{node.blocks.back()};
        std::vector<CScript> scripts;
        {
            LOCK(made->cs_wallet);
            made->SetLastBlockProcessedInMem(tip->nHeight, tip->GetBlockHash());
            made->SetupDescriptorScriptPubKeyMans();
            const auto spks{made->GetScriptPubKeyMan(type, /*internal=*/false)->GetScriptPubKeys()};
            scripts.assign(spks.begin(), spks.end());
        }
        size_t next_script{0};
        for (int t = 0; t < SPEND_BENCH_TXS; ++t) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<unsigned char>(t % 256)}), static_cast<uint32_t>(t)});
            for (int o = 0; o < SPEND_BENCH_OUTPUTS_PER_TX; ++o) {
                mtx.vout.emplace_back(COIN + t, scripts[next_script++ % scripts.size()]);
            }
            const wallet::TxStateConfirmed state{tip->GetBlockHash(), tip->nHeight, t + 1};
            if (!made->AddToWallet(MakeTransactionRef(std::move(mtx)), state)) throw std::runtime_error("adding a transaction failed");
        }
        return made;
    }
};

SpendBenchWallets& Wallets()
{
    static SpendBenchWallets built;
    return built;
}

void RunListAvailableCoins(benchmark::State& state, OutputType type)
{
    wallet::CWallet& wallet{*Wallets().wallets.at(type)};
    LOCK(wallet.cs_wallet);
    for (auto _ : state) {
        const wallet::CoinsByType coins{wallet::ListAvailableCoins(wallet, nullptr, CFeeRate{10000})};
        if (coins.Size() != size_t{SPEND_BENCH_TXS * SPEND_BENCH_OUTPUTS_PER_TX}) state.SkipWithError("unexpected coin count");
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * SPEND_BENCH_TXS * SPEND_BENCH_OUTPUTS_PER_TX);
}

void WalletListAvailableCoinsBech32(benchmark::State& state) { RunListAvailableCoins(state, OutputType::BECH32); }
void WalletListAvailableCoinsMldsa87(benchmark::State& state) { RunListAvailableCoins(state, OutputType::MLDSA87); }

} // namespace

BENCHMARK(WalletListAvailableCoinsBech32)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListAvailableCoinsMldsa87)->Unit(benchmark::kMillisecond);
