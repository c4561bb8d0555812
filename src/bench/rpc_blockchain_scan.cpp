// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/utxo_set.h>
#include <chainparams.h>
#include <coins.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/blockchain_scan.h>
#include <script/script.h>
#include <txdb.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr uint64_t UTXO_SCAN_BENCH_COINS{1'000'000};
//! Every this many coins one pays to a needle.
constexpr uint64_t UTXO_SCAN_BENCH_HIT_EVERY{1000};

/**
 * A coins database of one million coins, one in a thousand paying to a script of a ranged
 * extended-key descriptor, whose default range (1,001 scripts) is the needle set. Built once and
 * removed at exit.
 */
struct UtxoScanBenchSet {
    UniValue scanobjects{UniValue::VARR};
    std::set<CScript> needles;
    std::unique_ptr<BenchUtxoSet> utxos;

    UtxoScanBenchSet()
    {
        SelectChainParams(ChainType::REGTEST);
        CExtKey root;
        const std::vector<unsigned char> seed(32, 0x6b);
        root.FromSeed(std::as_bytes(std::span{seed}));
        scanobjects.push_back("wpkh(" + EncodeExtendedPubKey(root.ToExtPubKey()) + "/0/*)");
        for (const auto& [script, desc] : ExpandUtxoScanObjects(scanobjects)) needles.insert(script);
        utxos = std::make_unique<BenchUtxoSet>("utxoscan", UTXO_SCAN_BENCH_COINS, UTXO_SCAN_BENCH_HIT_EVERY,
                                               std::vector<CScript>(needles.begin(), needles.end()));
    }
};

UtxoScanBenchSet& UtxoScanBenchGet()
{
    static UtxoScanBenchSet set;
    return set;
}

// The walk of a UTXO-set scan: every coin read and looked up among 1,001 needles.
void ScanTxOutSetWalk(benchmark::State& state)
{
    UtxoScanBenchSet& set{UtxoScanBenchGet()};
    std::atomic<int> progress{0};
    const std::atomic<bool> abort{false};
    for (auto _ : state) {
        int64_t count{0};
        std::map<COutPoint, Coin> found;
        const std::unique_ptr<CCoinsViewCursor> cursor{set.utxos->db->Cursor()};
        if (!FindScriptPubKey(progress, abort, count, *cursor, set.needles, found, [] {}) ||
            count != static_cast<int64_t>(UTXO_SCAN_BENCH_COINS) || found.size() != UTXO_SCAN_BENCH_COINS / UTXO_SCAN_BENCH_HIT_EVERY) {
            state.SkipWithError("unexpected walk");
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * UTXO_SCAN_BENCH_COINS);
}
BENCHMARK(ScanTxOutSetWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The expansion before the walk: 1,001 scripts of the ranged descriptor, each with its inferred text.
void ScanTxOutSetExpansion(benchmark::State& state)
{
    UtxoScanBenchSet& set{UtxoScanBenchGet()};
    for (auto _ : state) {
        const std::map<CScript, std::string> descriptors{ExpandUtxoScanObjects(set.scanobjects)};
        if (descriptors.size() != set.needles.size()) state.SkipWithError("unexpected expansion");
        benchmark::DoNotOptimize(descriptors);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.needles.size()));
}
BENCHMARK(ScanTxOutSetExpansion)->Unit(benchmark::kMillisecond);

} // namespace
