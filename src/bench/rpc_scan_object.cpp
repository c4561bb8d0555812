// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Ranged descriptor texts over extended keys of a fixed seed. */
struct ScanObjectFixture {
    // Single-key descriptor: position 7 uses the key at path 0/7 below the first extended key.
    std::string wpkh;
    // The first extended key is the internal key and the other two sit in one leaf each, so every
    // position derives three keys and builds a two-leaf tree.
    std::string tr_two_leaves;

    ScanObjectFixture()
    {
        // Must come before the keys are encoded, since the text of an extended key starts with a
        // prefix specific to the chain.
        SelectChainParams(ChainType::REGTEST);
        CExtKey root;
        const std::vector<unsigned char> seed(32, 0x4d);
        root.FromSeed(std::as_bytes(std::span{seed}));
        std::vector<std::string> xpubs;
        // Indices 0 to 2 are unhardened child numbers of the root.
        for (uint32_t i = 0; i < 3; ++i) {
            CExtKey child;
            if (!root.Derive(child, i)) throw std::runtime_error("derivation failed");
            xpubs.push_back(EncodeExtendedPubKey(child.ToExtPubKey()));
        }
        wpkh = "wpkh(" + xpubs[0] + "/0/*)";
        tr_two_leaves = "tr(" + xpubs[0] + "/0/*,{pk(" + xpubs[1] + "/0/*),pk(" + xpubs[2] + "/0/*)})";
    }
};

/** The scripts of a ranged scan object over the default range (indices 0 to 1000). */
void ScanObjectDefaultRange(benchmark::State& state, bool tr)
{
    ScanObjectFixture f;
    // A plain string without a range, which is why the default range applies.
    const UniValue scan_object{tr ? f.tr_two_leaves : f.wpkh};
    for (auto _ : state) {
        // New in every round, so no round starts with keys left by the one before.
        FlatSigningProvider provider;
        const std::vector<CScript> scripts{ScriptsFromScanObject(scan_object, provider, /*expand_priv=*/false)};
        // Both descriptors give one script per position, and the range includes its end: 0 to 1000
        // makes 1,001 scripts.
        if (scripts.size() != DEFAULT_SCAN_RANGE_END + 1) state.SkipWithError("wrong script count");
        benchmark::DoNotOptimize(scripts);
    }
    state.SetItemsProcessed(state.iterations() * (DEFAULT_SCAN_RANGE_END + 1));
}

/** The yardstick: one parse and 1,001 plain expansions of the same descriptor. */
void ExpandDefaultRange(benchmark::State& state, bool tr)
{
    ScanObjectFixture f;
    for (auto _ : state) {
        FlatSigningProvider keys;
        std::string error;
        // Parsed inside the loop, as the scan object's text is too. If parsing yields nothing,
        // at(0) below throws.
        const std::vector<std::unique_ptr<Descriptor>> descs{ParseDescriptor(tr ? f.tr_two_leaves : f.wpkh, keys, error)};
        FlatSigningProvider out;
        std::vector<CScript> scripts;
        for (int pos = 0; pos <= DEFAULT_SCAN_RANGE_END; ++pos) {
            if (!descs.at(0)->Expand(pos, keys, scripts, out)) state.SkipWithError("expansion failed");
        }
        benchmark::DoNotOptimize(scripts);
    }
    // Counts scripts and not rounds, so the rate compares directly with ScanObjectDefaultRange.
    state.SetItemsProcessed(state.iterations() * (DEFAULT_SCAN_RANGE_END + 1));
}

BENCHMARK_CAPTURE(ScanObjectDefaultRange, wpkh, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandDefaultRange, wpkh, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanObjectDefaultRange, tr_two_leaves, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ExpandDefaultRange, tr_two_leaves, true)->Unit(benchmark::kMillisecond);

} // namespace
