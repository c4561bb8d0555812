// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

// Sweeping 100 coins of one key out of a UTXO set of one million: the sweep's walk beside a
// UTXO-set scan's walk for the same scripts, and the fee loop's signing beside one signing pass.

#include <addresstype.h>
#include <bench/util/utxo_set.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain_scan.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <txdb.h>
#include <util/chaintype.h>
#include <wallet/sweep.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr uint64_t SWEEP_BENCH_COINS{1'000'000};
//! One coin in this many pays the swept key: 100 of the million.
constexpr uint64_t SWEEP_BENCH_KEY_EVERY{10'000};
constexpr size_t SWEEP_BENCH_KEY_COINS{SWEEP_BENCH_COINS / SWEEP_BENCH_KEY_EVERY};

/** The swept key with its provider and scripts, and the UTXO set holding its coins; built once. */
struct SweepBenchSet {
    CKey key;
    FlatSigningProvider provider;
    std::set<CScript> scripts;
    std::unique_ptr<BenchUtxoSet> utxos;
    std::map<COutPoint, Coin> key_coins;

    SweepBenchSet()
    {
        SelectChainParams(ChainType::REGTEST);
        std::array<unsigned char, 32> secret{};
        secret.fill(0x5e);
        key.SetSecret(secret, /*compressed=*/true);
        wallet::AddSweepKey(key, provider, scripts);
        utxos = std::make_unique<BenchUtxoSet>("sweep", SWEEP_BENCH_COINS, SWEEP_BENCH_KEY_EVERY,
                                               std::vector<CScript>{ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()})});
        const std::unique_ptr<CCoinsViewCursor> cursor{utxos->db->Cursor()};
        wallet::WalkSweepCoins(*cursor, scripts, key_coins, [] {});
    }

    /** The sweep of the key's coins with its one output at the total. */
    wallet::SweepTransaction Sweep() const
    {
        wallet::SweepTransaction sweep{wallet::SpendSweepCoins(key_coins)};
        sweep.tx.vout.emplace_back(sweep.total, ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()}));
        return sweep;
    }
};

SweepBenchSet& SweepBenchGet()
{
    static SweepBenchSet set;
    return set;
}

// The sweep's walk: every coin read and looked up among the key's five scripts.
void SweepWalk(benchmark::State& state)
{
    SweepBenchSet& set{SweepBenchGet()};
    for (auto _ : state) {
        std::map<COutPoint, Coin> found;
        const std::unique_ptr<CCoinsViewCursor> cursor{set.utxos->db->Cursor()};
        wallet::WalkSweepCoins(*cursor, set.scripts, found, [] {});
        if (found.size() != SWEEP_BENCH_KEY_COINS) state.SkipWithError("unexpected walk");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * SWEEP_BENCH_COINS);
}
BENCHMARK(SweepWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// A UTXO-set scan's walk over the same set for the same scripts, for comparison.
void SweepScanWalk(benchmark::State& state)
{
    SweepBenchSet& set{SweepBenchGet()};
    std::atomic<int> progress{0};
    const std::atomic<bool> abort{false};
    for (auto _ : state) {
        int64_t count{0};
        std::map<COutPoint, Coin> found;
        const std::unique_ptr<CCoinsViewCursor> cursor{set.utxos->db->Cursor()};
        if (!FindScriptPubKey(progress, abort, count, *cursor, set.scripts, found, [] {}) || found.size() != SWEEP_BENCH_KEY_COINS) {
            state.SkipWithError("unexpected walk");
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * SWEEP_BENCH_COINS);
}
BENCHMARK(SweepScanWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// One signing pass over the 100 inputs: 100 signatures.
void SweepSignPass(benchmark::State& state)
{
    SweepBenchSet& set{SweepBenchGet()};
    wallet::SweepTransaction sweep{set.Sweep()};
    for (auto _ : state) {
        wallet::SignSweep(sweep, set.provider);
        benchmark::DoNotOptimize(sweep);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SWEEP_BENCH_KEY_COINS));
}
BENCHMARK(SweepSignPass)->Unit(benchmark::kMillisecond);

// The whole fee loop at 20 tokens per virtual byte: a pass to learn the size, a pass that pays it.
void SweepFeeLoop(benchmark::State& state)
{
    SweepBenchSet& set{SweepBenchGet()};
    for (auto _ : state) {
        state.PauseTiming();
        wallet::SweepTransaction sweep{set.Sweep()};
        state.ResumeTiming();
        wallet::PaySweepFee(sweep, set.provider, CFeeRate{DUST_RELAY_TX_FEE}, [](int64_t vsize) { return vsize * 20; });
        benchmark::DoNotOptimize(sweep);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SWEEP_BENCH_KEY_COINS));
}
BENCHMARK(SweepFeeLoop)->Unit(benchmark::kMillisecond);

} // namespace
