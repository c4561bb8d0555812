// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Listing a wallet's available coins at a fee rate, selecting the inputs of a payment from them and
// building a transaction paying two outputs, on descriptor wallets holding 10,000 confirmed coins
// (1,000 transactions of 10 outputs) to their own addresses of one output type, or half bech32 and
// half ML-DSA-87, attached to a regtest node with an empty pool.

#include <bench/util/index_node.h>
#include <bench/util/teardown.h>
#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <kernel/mempool_options.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <sync.h>
#include <txmempool.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int SPEND_BENCH_TXS{1000};
constexpr int SPEND_BENCH_OUTPUTS_PER_TX{10};
constexpr int64_t SPEND_BENCH_ADDRESSES{1000};

/** The node and one wallet per output type, built once for every benchmark of this file. */
struct SpendBenchWallets {
    BenchIndexNode node{BenchIndexChainOptions{.tag = "spend", .blocks = 1}};
    std::unique_ptr<interfaces::Chain> chain;
    BenchTempDir dir{"spend_wallets"};
    //! By name: one per output type, and "mixed" with half bech32 and half ML-DSA-87 transactions.
    std::map<std::string, std::unique_ptr<wallet::CWallet>> wallets;

    SpendBenchWallets()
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
    std::unique_ptr<wallet::CWallet> MakeWallet(const std::string& name, const std::vector<OutputType>& types)
    {
        wallet::DatabaseOptions options;
        options.require_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeWalletDatabase(dir.path / name, options, status, error)};
        if (!db) throw std::runtime_error(error.original);
        auto made{std::make_unique<wallet::CWallet>(chain.get(), name, std::move(db))};
        made->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        made->m_keypool_size = SPEND_BENCH_ADDRESSES;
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
        for (int t = 0; t < SPEND_BENCH_TXS; ++t) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<unsigned char>(t % 256)}), static_cast<uint32_t>(t)});
            const std::vector<CScript>& pay_to{scripts[t % scripts.size()]};
            for (int o = 0; o < SPEND_BENCH_OUTPUTS_PER_TX; ++o) {
                mtx.vout.emplace_back(COIN + t, pay_to[next_script++ % pay_to.size()]);
            }
            const wallet::TxStateConfirmed state{tip->GetBlockHash(), tip->nHeight, t + 1};
            if (!made->AddToWallet(MakeTransactionRef(std::move(mtx)), state)) throw std::runtime_error("adding a transaction failed");
        }
        return made;
    }
};

/** Destroyed with the teardowns, before main returns: closing the wallets' stores takes locks, whose
 *  tracking lives in the main thread's thread-local state, gone by the time statics are destroyed. */
SpendBenchWallets& Wallets() { return BenchShared<SpendBenchWallets>(); }

void RunListAvailableCoins(benchmark::State& state, OutputType type)
{
    wallet::CWallet& wallet{*Wallets().wallets.at(FormatOutputType(type))};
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

/** Build parameters at 10 tokens/vB with a long-term rate of 3 (so every algorithm runs), bech32 change. */
void SetSelectionParams(wallet::SelectionParams& params)
{
    params.m_effective_feerate = CFeeRate{10000};
    params.m_long_term_feerate = CFeeRate{3000};
    params.m_discard_feerate = CFeeRate{3000};
    params.m_change_output_size = 31;
    params.m_change_spend_size = 68;
    params.m_change_fee = params.m_effective_feerate.FeeFor(31);
    params.m_cost_of_change = params.m_discard_feerate.FeeFor(68) + params.m_change_fee;
    params.m_min_change_target = wallet::CHANGE_LOWER + params.m_change_fee;
    params.m_min_viable_change = params.m_discard_feerate.FeeFor(68) + 1;
    params.m_tx_noinputs_size = 60;
}

/**
 * Selecting the inputs of a payment of 25.5 COIN (about 25 coins) from the listed coins; each run
 * selects from a fresh copy of the listing. groups_only times the grouping and filing alone.
 */
void RunSelectInputs(benchmark::State& state, const std::string& name, bool groups_only)
{
    wallet::CWallet& wallet{*Wallets().wallets.at(name)};
    LOCK(wallet.cs_wallet);
    FastRandomContext rng{/*fDeterministic=*/true};
    wallet::SelectionParams params{rng};
    SetSelectionParams(params);
    const wallet::CoinsByType listed{wallet::ListAvailableCoins(wallet, nullptr, params.m_effective_feerate)};
    if (listed.Size() != size_t{SPEND_BENCH_TXS * SPEND_BENCH_OUTPUTS_PER_TX}) state.SkipWithError("unexpected coin count");
    const wallet::CCoinControl coin_control;
    const std::vector<wallet::SelectionStage> rungs{{wallet::EligibilityFilter{1, 6, 0, 0, false}, false},
                                                    {wallet::EligibilityFilter{1, 1, 0, 0, false}, true}};
    for (auto _ : state) {
        state.PauseTiming();
        wallet::CoinsByType available{listed};
        state.ResumeTiming();
        if (groups_only) {
            std::vector<wallet::OutputGroup> discarded;
            benchmark::DoNotOptimize(wallet::BuildOutputGroups(wallet, available, params, rungs, discarded));
            continue;
        }
        const util::Result<wallet::SelectionResult> result{
            wallet::SelectInputs(wallet, available, wallet::PreselectedCoins{}, 255 * COIN / 10, coin_control, params)};
        if (!result) state.SkipWithError("selection failed");
        benchmark::DoNotOptimize(result);
    }
}

void WalletSelectInputsBech32(benchmark::State& state) { RunSelectInputs(state, "bech32", false); }
void WalletSelectInputsMldsa87(benchmark::State& state) { RunSelectInputs(state, "mldsa87", false); }
void WalletSelectInputsMixed(benchmark::State& state) { RunSelectInputs(state, "mixed", false); }
void WalletSelectInputsGroupsMixed(benchmark::State& state) { RunSelectInputs(state, "mixed", true); }

/**
 * CreateTransaction at the wallet's own fee rate paying two foreign outputs from the 10,000 ML-DSA-87
 * coins: the plain build and the build grouped by address (-maxapsfee 0), each reserving and keeping
 * a change address.
 */
void RunCreateTransaction(benchmark::State& state, bool sign)
{
    wallet::CWallet& wallet{*Wallets().wallets.at(FormatOutputType(OutputType::MLDSA87))};
    const std::vector<wallet::CRecipient> pay{
        {WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 1)}}, 3 * COIN, false},
        {WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}}, 5 * COIN / 2, false},
    };
    const wallet::CCoinControl control;
    for (auto _ : state) {
        const auto result{wallet::CreateTransaction(wallet, pay, std::nullopt, control, sign)};
        if (!result) {
            state.SkipWithError(util::ErrorString(result).original.c_str());
            break;
        }
        benchmark::DoNotOptimize(result->tx);
    }
}

void WalletCreateTransactionUnsigned(benchmark::State& state) { RunCreateTransaction(state, /*sign=*/false); }
void WalletCreateTransactionSignedMldsa87(benchmark::State& state) { RunCreateTransaction(state, /*sign=*/true); }

} // namespace

BENCHMARK(WalletListAvailableCoinsBech32)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletListAvailableCoinsMldsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSelectInputsBech32)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSelectInputsMldsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSelectInputsMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSelectInputsGroupsMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletCreateTransactionUnsigned)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletCreateTransactionSignedMldsa87)->Unit(benchmark::kMillisecond);
