#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>
#include <script/signingprovider.h>
#include <script/verify.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/** A 200-character descriptor text, checksummed as a parser or printer does for every descriptor. */
void DescriptorChecksum200(benchmark::State& state)
{
    std::string text{"wsh(multi(2,[d34db33f/48h/1h/0h/2h]xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4"
                     "koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL/0/*,[e5b1f1a2/48h/1h/0h/2h]xpub6EPJ"};
    text.resize(200, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeDescriptorChecksum(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(DescriptorChecksum200);

/** Infers a complete tree of 128 leaves (every leaf at depth 7) back from its spend data. */
void InferTaprootTree128(benchmark::State& state)
{
    TaprootBuilder builder;
    for (int i = 0; i < 128; ++i) {
        // A key push and OP_CHECKSIG, different for every leaf.
        std::vector<unsigned char> script(34, static_cast<unsigned char>(i));
        script[0] = 0x20;
        script[33] = 0xac;
        builder.Add(TAPROOT_TREE_MAX_DEPTH, script, TAPROOT_LEAF_TAPSCRIPT);
    }
    const XOnlyPubKey internal{std::vector<unsigned char>{0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0, 0x62,
                                                          0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d, 0xce,
                                                          0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98}};
    builder.Finalize(internal);
    const TaprootSpendData spenddata = builder.GetSpendData();
    const XOnlyPubKey output = builder.GetOutputKey();
    for (auto _ : state) {
        const auto leaves = InferTaprootTree(spenddata, output);
        if (!leaves || leaves->size() != 128) state.SkipWithError("tree not inferred");
        benchmark::DoNotOptimize(leaves);
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(InferTaprootTree128);

/** Signing context, main-network key texts and an extended key from a fixed seed. */
struct KeyTextFixture {
    SigningContextGuard guard;
    CExtKey master;
    std::string xpub;
    KeyTextFixture()
    {
        SelectChainParams(ChainType::MAIN);
        const unsigned char seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        master.FromSeed(std::as_bytes(std::span{seed}));
        xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    }
};

/** A key expression's key at a new position each time, from a cache: compare with DerivePublicChild. */
void DescriptorKeyFromCache(benchmark::State& state)
{
    KeyTextFixture f;
    FlatSigningProvider out;
    std::string error;
    const std::string text{f.xpub + "/*"};
    const auto providers = ParsePubkey(0, text, ParseScriptContext::TOP, out, error);
    DescriptorCache cache;
    CPubKey key;
    KeyOriginInfo info;
    if (providers.size() != 1 || !providers[0]->GetPubKey(0, EmptySigningProvider, key, info, nullptr, &cache)) {
        state.SkipWithError("no provider");
        return;
    }
    int pos = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(providers[0]->GetPubKey(pos++ & 0x7FFFFFFF, EmptySigningProvider, key, info, &cache));
    }
}
BENCHMARK(DescriptorKeyFromCache);

/** An origin and an extended key with a path: compare with DecodeExtendedPubKeyAlone. */
void ParsePubkeyWithOrigin(benchmark::State& state)
{
    KeyTextFixture f;
    const std::string text{"[d34db33f/48h/1h/0h/2h]" + f.xpub + "/0/*"};
    std::string error;
    for (auto _ : state) {
        FlatSigningProvider out;
        benchmark::DoNotOptimize(ParsePubkey(0, text, ParseScriptContext::P2WSH, out, error));
    }
}
BENCHMARK(ParsePubkeyWithOrigin);

void DecodeExtendedPubKeyAlone(benchmark::State& state)
{
    KeyTextFixture f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeExtendedPubKey(f.xpub));
    }
}
BENCHMARK(DecodeExtendedPubKeyAlone);

} // namespace
