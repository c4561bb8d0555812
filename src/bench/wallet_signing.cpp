// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Signing a 100-input transaction through a wallet with its six default descriptor managers: the
// whole call (every manager's providers merged, then every signature) beside the merge alone, for
// ECDSA, ML-DSA-44 and ML-DSA-87 inputs and for a transaction mixing the three.

#include <bench/util/temp_dir.h>
#include <chainparams.h>
#include <coins.h>
#include <key.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <util/chaintype.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_descriptor.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bench_wallet_signing {
namespace {

// Times wallet signing against the provider gathering that precedes it. A SigningWallet builds
// everything untimed in its constructor: a regtest descriptor wallet in a temporary directory, an
// unsigned transaction and the map of coins it spends. The two templates of work, whole signing
// and merge alone, each build their own SigningWallet, hold cs_wallet across the loop and report
// time per input, so their figures for the same type list can be compared directly. Thin wrappers
// fix the type list for each registered benchmark.
constexpr int SIGNED_INPUTS{100};

/** A descriptor wallet with its default managers, each ahead by SIGNED_INPUTS scripts, and a
 *  transaction spending one coin per receive script of the chosen types, in turn. */
struct SigningWallet {
    // Declared before wallet, so it is destroyed after it: the wallet lets go of its database
    // before the directory object goes away.
    BenchTempDir dir{"wallet_signing"};
    std::unique_ptr<wallet::CWallet> wallet;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;

    explicit SigningWallet(const std::vector<OutputType>& types)
    {
        SelectChainParams(ChainType::REGTEST);
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db{wallet::MakeSQLiteDatabase(dir.path / "w", wallet::DatabaseOptions{}, status, error)};
        if (!db) throw std::runtime_error(error.original);
        // The wallet has no chain interface (nullptr), so the spent outputs reach the signing call
        // through the coins map.
        wallet = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // Set before the managers are created. With a single type the loop below indexes scripts 0
        // to 99, and at() throws if a manager holds fewer.
        wallet->m_keypool_size = SIGNED_INPUTS;
        LOCK(wallet->cs_wallet);
        wallet->SetupDescriptorScriptPubKeyMans();

        std::map<OutputType, std::vector<CScript>> scripts;
        for (const OutputType type : types) {
            for (const CScript& script : wallet->GetScriptPubKeyMan(type, /*internal=*/false)->GetScriptPubKeys()) {
                scripts[type].push_back(script);
            }
        }
        for (int i = 0; i < SIGNED_INPUTS; ++i) {
            // Types rotate by i % size and the script index advances once per full turn. With
            // three types, input 7 takes type 1 and script 2; the first type gets 34 inputs (i =
            // 0, 3, ... 99) and the others 33, and no script is used twice.
            const OutputType type{types[i % types.size()]};
            const CScript& script{scripts.at(type).at(i / types.size())};
            // i + 1 runs from 1 to 100, which fits the one byte and keeps each txid non-zero and
            // distinct, so no two inputs share a key in coins.
            const COutPoint prevout{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), static_cast<uint32_t>(i)};
            tx.vin.emplace_back(prevout);
            coins.emplace(prevout, Coin{CTxOut{100000, script}, 1, false});
        }
        // Inputs total 10,000,000 and the output is 9,990,000, leaving a fee of 10,000.
        tx.vout.emplace_back(100000 * static_cast<CAmount>(SIGNED_INPUTS) - 10000, CScript() << OP_1);
    }
};

void SetPerInputCounter(benchmark::State& state)
{
    // kIsRate divides the inputs by the elapsed time and kInvert flips that to seconds per input:
    // 50 iterations in 10 seconds are 5,000 inputs, shown as 2 ms each.
    state.counters["per_input"] = benchmark::Counter(static_cast<double>(state.iterations() * SIGNED_INPUTS),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/** The whole wallet call: every manager's providers for the coins merged, then every signature. */
void WalletSignTransaction100(benchmark::State& state, const std::vector<OutputType>& types)
{
    SigningWallet setup{types};
    LOCK(setup.wallet->cs_wallet);
    for (auto _ : state) {
        // Signing fills in the transaction it is given, so each iteration starts from an unsigned
        // copy; the copying is part of the measured time.
        CMutableTransaction tx{setup.tx};
        std::map<int, bilingual_str> errors;
        if (!setup.wallet->SignTransaction(tx, setup.coins, /*sighash=*/0, errors)) state.SkipWithError("not every input signed");
        benchmark::DoNotOptimize(tx);
    }
    SetPerInputCounter(state);
}

/** The merge alone: what the wallet call does before its first signature. */
void WalletProviderMerge100(benchmark::State& state, const std::vector<OutputType>& types)
{
    SigningWallet setup{types};
    LOCK(setup.wallet->cs_wallet);
    const std::set<wallet::ScriptPubKeyMan*> managers{setup.wallet->GetAllScriptPubKeyMans()};
    for (auto _ : state) {
        FlatSigningProvider merged;
        for (wallet::ScriptPubKeyMan* manager : managers) {
            const auto* desc_man{dynamic_cast<const wallet::DescriptorScriptPubKeyMan*>(manager)};
            if (!desc_man) continue;
            for (const auto& [outpoint, coin] : setup.coins) {
                // Every descriptor manager is asked about every coin, including those of other
                // types; a manager that returns no provider adds nothing to the merge, but its
                // lookup is still timed.
                if (auto keys{desc_man->GetSigningProvider(coin.out.scriptPubKey, /*include_private=*/true)}) merged.MergeFrom(std::move(*keys));
            }
        }
        benchmark::DoNotOptimize(merged);
    }
    SetPerInputCounter(state);
}

const std::vector<OutputType> ECDSA{OutputType::BECH32};
const std::vector<OutputType> MLDSA44{OutputType::MLDSA44};
const std::vector<OutputType> MLDSA87{OutputType::MLDSA87};
// The order sets the rotation of the inputs: bech32 first, then ML-DSA-44, then ML-DSA-87.
const std::vector<OutputType> MIXED{OutputType::BECH32, OutputType::MLDSA44, OutputType::MLDSA87};

void WalletSignTransaction100Ecdsa(benchmark::State& state) { WalletSignTransaction100(state, ECDSA); }
void WalletSignTransaction100MlDsa44(benchmark::State& state) { WalletSignTransaction100(state, MLDSA44); }
void WalletSignTransaction100MlDsa87(benchmark::State& state) { WalletSignTransaction100(state, MLDSA87); }
void WalletSignTransaction100Mixed(benchmark::State& state) { WalletSignTransaction100(state, MIXED); }
void WalletProviderMerge100Ecdsa(benchmark::State& state) { WalletProviderMerge100(state, ECDSA); }
void WalletProviderMerge100MlDsa44(benchmark::State& state) { WalletProviderMerge100(state, MLDSA44); }
void WalletProviderMerge100MlDsa87(benchmark::State& state) { WalletProviderMerge100(state, MLDSA87); }
void WalletProviderMerge100Mixed(benchmark::State& state) { WalletProviderMerge100(state, MIXED); }

} // namespace

// Each signing run is registered next to the merge for the same types, so the two appear together
// in the results.
BENCHMARK(WalletSignTransaction100Ecdsa)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletProviderMerge100Ecdsa)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSignTransaction100MlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletProviderMerge100MlDsa44)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSignTransaction100MlDsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletProviderMerge100MlDsa87)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletSignTransaction100Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletProviderMerge100Mixed)->Unit(benchmark::kMillisecond);

} // namespace bench_wallet_signing
