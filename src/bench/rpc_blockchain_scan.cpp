// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <coins.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/blockchain_scan.h>
#include <script/script.h>
#include <txdb.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
 * A coins database of one million coins (about 1.5 outputs per transaction, witness key-hash
 * scripts), one in a thousand paying to a script of a ranged extended-key descriptor, whose
 * default range (1,001 scripts) is the needle set. Built once and removed at exit.
 */
struct UtxoScanBenchSet {
    fs::path dir;
    std::unique_ptr<CCoinsViewDB> db;
    UniValue scanobjects{UniValue::VARR};
    std::set<CScript> needles;

    UtxoScanBenchSet()
    {
        SelectChainParams(ChainType::REGTEST);
        CExtKey root;
        const std::vector<unsigned char> seed(32, 0x6b);
        root.FromSeed(std::as_bytes(std::span{seed}));
        scanobjects.push_back("wpkh(" + EncodeExtendedPubKey(root.ToExtPubKey()) + "/0/*)");
        for (const auto& [script, desc] : ExpandUtxoScanObjects(scanobjects)) needles.insert(script);
        const std::vector<CScript> hits(needles.begin(), needles.end());

        std::string pattern = fs::PathToString(fs::temp_directory_path() / "tw_bench_utxoscan_XXXXXX");
        dir = fs::PathFromString(mkdtemp(pattern.data()));
        db = std::make_unique<CCoinsViewDB>(DBParams{.db_path = dir / "chainstate", .cache_size = size_t{64} << 20, .obfuscate_values = true},
                                            CoinsDBWriteOptions{});
        CCoinsViewCache cache{db.get()};
        uint64_t tx{0};
        for (uint64_t i = 0; i < UTXO_SCAN_BENCH_COINS; ++tx) {
            uint256 h;
            const uint64_t mixed{tx * 0x9e3779b97f4a7c15ULL};
            std::memcpy(h.data(), &mixed, sizeof(mixed));
            std::memcpy(h.data() + 8, &tx, sizeof(tx));
            for (uint32_t n = 0; n < (tx % 2 ? 1u : 2u) && i < UTXO_SCAN_BENCH_COINS; ++n, ++i) {
                const CScript script{i % UTXO_SCAN_BENCH_HIT_EVERY == 0 ? hits[(i / UTXO_SCAN_BENCH_HIT_EVERY) % hits.size()]
                                                                        : CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i))};
                cache.AddCoin(COutPoint{Txid::FromUint256(h), n}, Coin{CTxOut{static_cast<CAmount>(546 + i), script}, 1, false}, false);
            }
        }
        cache.SetBestBlock(uint256::ONE);
        if (!cache.Flush()) std::abort();
        // Settle the database and warm the page cache before any measurement.
        db->CompactFull().wait();
        for (auto cursor = db->Cursor(); cursor->Valid(); cursor->Next()) {
            Coin coin;
            if (!cursor->GetValue(coin)) std::abort();
        }
    }
    ~UtxoScanBenchSet()
    {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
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
        const std::unique_ptr<CCoinsViewCursor> cursor{set.db->Cursor()};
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
