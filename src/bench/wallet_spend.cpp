// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Listing a wallet's available coins at a fee rate, selecting the inputs of a payment from them and
// building a transaction paying two outputs, on descriptor wallets holding 10,000 confirmed coins
// (1,000 transactions of 10 outputs) to their own addresses of one output type, or half bech32 and
// half ML-DSA-87, attached to a regtest node with an empty pool.

#include <bench/util/coin_wallets.h>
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

void RunListAvailableCoins(benchmark::State& state, OutputType type)
{
    wallet::CWallet& wallet{*CoinWallets().wallets.at(FormatOutputType(type))};
    LOCK(wallet.cs_wallet);
    for (auto _ : state) {
        const wallet::CoinsByType coins{wallet::ListAvailableCoins(wallet, nullptr, CFeeRate{10000})};
        if (coins.Size() != size_t{COIN_WALLETS_COINS}) state.SkipWithError("unexpected coin count");
        benchmark::DoNotOptimize(coins);
    }
    state.SetItemsProcessed(state.iterations() * COIN_WALLETS_COINS);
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
    wallet::CWallet& wallet{*CoinWallets().wallets.at(name)};
    LOCK(wallet.cs_wallet);
    FastRandomContext rng{/*fDeterministic=*/true};
    wallet::SelectionParams params{rng};
    SetSelectionParams(params);
    const wallet::CoinsByType listed{wallet::ListAvailableCoins(wallet, nullptr, params.m_effective_feerate)};
    if (listed.Size() != size_t{COIN_WALLETS_COINS}) state.SkipWithError("unexpected coin count");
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
    wallet::CWallet& wallet{*CoinWallets().wallets.at(FormatOutputType(OutputType::MLDSA87))};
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
