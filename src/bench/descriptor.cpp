#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/descriptor_mldsa.h>
#include <script/modernsig.h>
#include <script/signingprovider.h>
#include <script/verify.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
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

/** Main-network key texts and an extended key from a fixed seed. */
struct KeyTextFixture {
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

// ---- Expansion from a cache, against the child derivations it performs ----

constexpr int EXPAND_POSITIONS = 1000;

// The fixture's root key at path/* with the given key number.
std::unique_ptr<PubkeyProvider> RangedKey(const KeyTextFixture& f, uint32_t step, uint32_t index)
{
    return std::make_unique<VEP32PubkeyProvider>(index, f.master.ToExtPubKey(), KeyPath{step}, DeriveType::UNHARDENED, false);
}

/** Expands desc at positions 0..999 from a cache filled by one expansion at position 0. */
void ExpandFromCacheRun(benchmark::State& state, const DescriptorImpl& desc)
{
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.Expand(0, EmptySigningProvider, scripts, out, &cache)) {
        state.SkipWithError("no expansion");
        return;
    }
    for (auto _ : state) {
        for (int pos = 0; pos < EXPAND_POSITIONS; ++pos) {
            FlatSigningProvider pos_out;
            if (!desc.ExpandFromCache(pos, cache, scripts, pos_out) || scripts.size() != 1) state.SkipWithError("not expanded");
            benchmark::DoNotOptimize(scripts);
        }
    }
    state.SetItemsProcessed(state.iterations() * EXPAND_POSITIONS);
}

/** The unhardened child derivations alone, keys * 1000 of them: the yardstick of the expansions above. */
void ChildDerivationsRun(benchmark::State& state, int keys)
{
    KeyTextFixture f;
    CExtPubKey parent;
    if (!f.master.ToExtPubKey().Derive(parent, 0)) {
        state.SkipWithError("no parent");
        return;
    }
    for (auto _ : state) {
        for (int pos = 0; pos < EXPAND_POSITIONS; ++pos) {
            for (int k = 0; k < keys; ++k) {
                CExtPubKey child;
                benchmark::DoNotOptimize(parent.Derive(child, static_cast<uint32_t>(pos)));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * EXPAND_POSITIONS);
}

// wpkh(xpub/0/*): one derivation per position.
void ExpandFromCacheWpkh(benchmark::State& state)
{
    KeyTextFixture f;
    ExpandFromCacheRun(state, WPKHDescriptor{RangedKey(f, 0, 0)});
}
BENCHMARK(ExpandFromCacheWpkh);

void ChildDerivations1(benchmark::State& state) { ChildDerivationsRun(state, 1); }
BENCHMARK(ChildDerivations1);

// sh(wsh(sortedmulti(2,xpub/0/*,xpub/1/*,xpub/2/*))): three derivations per position.
void ExpandFromCacheShWshSortedMulti(benchmark::State& state)
{
    KeyTextFixture f;
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    for (uint32_t i = 0; i < 3; ++i) keys.push_back(RangedKey(f, i, i));
    const SHDescriptor desc{std::make_unique<WSHDescriptor>(std::make_unique<MultisigDescriptor>(2, std::move(keys), /*sorted=*/true))};
    ExpandFromCacheRun(state, desc);
}
BENCHMARK(ExpandFromCacheShWshSortedMulti);

void ChildDerivations3(benchmark::State& state) { ChildDerivationsRun(state, 3); }
BENCHMARK(ChildDerivations3);

// tr(xpub/0/*,{pk(xpub/1/*),{pk(xpub/2/*),pk(xpub/3/*)}}): four derivations per position.
void ExpandFromCacheTr3Leaves(benchmark::State& state)
{
    KeyTextFixture f;
    std::vector<std::unique_ptr<DescriptorImpl>> leaves;
    for (uint32_t i = 1; i <= 3; ++i) leaves.push_back(std::make_unique<PKDescriptor>(RangedKey(f, i, i), /*xonly=*/true));
    const TRDescriptor desc{RangedKey(f, 0, 0), std::move(leaves), {1, 2, 2}};
    ExpandFromCacheRun(state, desc);
}
BENCHMARK(ExpandFromCacheTr3Leaves);

void ChildDerivations4(benchmark::State& state) { ChildDerivationsRun(state, 4); }
BENCHMARK(ChildDerivations4);

// ---- ML-DSA forms ----

/** The root private key as the key source an ML-DSA expansion derives its seeds from. */
FlatSigningProvider RootSecret(const KeyTextFixture& f)
{
    FlatSigningProvider keys;
    keys.keys.emplace(f.master.key.GetPubKey().GetID(), f.master.key);
    return keys;
}

// mldsa(xprv/0/*): one secp256k1 derivation, one ML-DSA key and its hash per position.
void MldsaExpand(benchmark::State& state)
{
    KeyTextFixture f;
    const FlatSigningProvider keys = RootSecret(f);
    const MldsaDescriptor desc{RangedKey(f, 0, 0), OutputType::MLDSA44, "mldsa"};
    int pos = 0;
    for (auto _ : state) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!desc.Expand(pos++ & 0x7FFFFFFF, keys, scripts, out)) state.SkipWithError("not expanded");
        benchmark::DoNotOptimize(scripts);
    }
}
BENCHMARK(MldsaExpand);

// The yardstick of MldsaExpand: an ML-DSA-44 key from a seed and its key hash.
void MldsaKeyAndHash(benchmark::State& state)
{
    const ModernSigKind* kind = ModernSigKindFor(1, 1);
    std::vector<unsigned char> seed(32, 0x42);
    for (auto _ : state) {
        std::vector<unsigned char> pubkey;
        std::vector<unsigned char> secret;
        uint256 hash;
        if (!kind->KeyFromSeed(seed, pubkey, secret) || !kind->KeyHash(pubkey, hash)) state.SkipWithError("no key");
        benchmark::DoNotOptimize(hash);
        ++seed[0];
    }
}
BENCHMARK(MldsaKeyAndHash);

// mldsa(xpub/0/*) from a cache holding 1000 positions: compare with ChildDerivations1.
void MldsaExpandFromCache(benchmark::State& state)
{
    KeyTextFixture f;
    const FlatSigningProvider keys = RootSecret(f);
    const MldsaDescriptor desc{RangedKey(f, 0, 0), OutputType::MLDSA44, "mldsa"};
    DescriptorCache cache;
    for (int pos = 0; pos < EXPAND_POSITIONS; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (!desc.Expand(pos, keys, scripts, out, &cache)) {
            state.SkipWithError("no expansion");
            return;
        }
    }
    for (auto _ : state) {
        for (int pos = 0; pos < EXPAND_POSITIONS; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!desc.ExpandFromCache(pos, cache, scripts, out)) state.SkipWithError("not expanded");
            benchmark::DoNotOptimize(scripts);
        }
    }
    state.SetItemsProcessed(state.iterations() * EXPAND_POSITIONS);
}
BENCHMARK(MldsaExpandFromCache);

// ---- Parsing whole descriptors, against decoding the extended keys they hold ----

/** Text of the fixture's key and of three of its children, each with a wildcard. */
struct DescriptorTextFixture : KeyTextFixture {
    std::vector<std::string> xpubs;
    DescriptorTextFixture()
    {
        xpubs.push_back(xpub);
        for (uint32_t i = 0; i < 3; ++i) {
            CExtKey child;
            if (!master.Derive(child, i)) throw std::runtime_error("no child key");
            xpubs.push_back(EncodeExtendedPubKey(child.ToExtPubKey()));
        }
    }
};

void ParseDescriptorText(benchmark::State& state, const std::string& text)
{
    std::string error;
    for (auto _ : state) {
        FlatSigningProvider out;
        const auto descs = ParseDescriptor(text, out, error);
        if (descs.size() != 1) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(descs);
    }
}

/** wpkh() with an origin and one extended key: compare with DecodeExtendedPubKeys/1. */
void ParseDescriptorWpkh(benchmark::State& state)
{
    DescriptorTextFixture f;
    ParseDescriptorText(state, "wpkh([d34db33f/84h/0h/0h]" + f.xpubs[0] + "/0/*)");
}
BENCHMARK(ParseDescriptorWpkh);

/** tr() with three leaves, four extended keys: compare with DecodeExtendedPubKeys/4. */
void ParseDescriptorTr3Leaves(benchmark::State& state)
{
    DescriptorTextFixture f;
    ParseDescriptorText(state, "tr(" + f.xpubs[0] + "/*,{pk(" + f.xpubs[1] + "/*),{pk(" + f.xpubs[2] + "/*),pk(" + f.xpubs[3] + "/*)}})");
}
BENCHMARK(ParseDescriptorTr3Leaves);

/** A miniscript over three extended keys in wsh(): compare with DecodeExtendedPubKeys/3. */
void ParseDescriptorWshMiniscript(benchmark::State& state)
{
    DescriptorTextFixture f;
    ParseDescriptorText(state, "wsh(or_d(pk(" + f.xpubs[0] + "/*),and_v(v:pk(" + f.xpubs[1] + "/*),and_v(v:pk(" + f.xpubs[2] +
                                   "/*),older(1000)))))");
}
BENCHMARK(ParseDescriptorWshMiniscript);

/** mldsapolicy() over three extended keys: compare with DecodeExtendedPubKeys/3. */
void ParseDescriptorMldsaPolicy(benchmark::State& state)
{
    DescriptorTextFixture f;
    ParseDescriptorText(state, "mldsapolicy(2," + f.xpubs[0] + "/*," + f.xpubs[1] + "/*," + f.xpubs[2] + "/*)");
}
BENCHMARK(ParseDescriptorMldsaPolicy);

void DecodeExtendedPubKeys(benchmark::State& state)
{
    DescriptorTextFixture f;
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(DecodeExtendedPubKey(f.xpubs[i]));
    }
}
BENCHMARK(DecodeExtendedPubKeys)->Arg(1)->Arg(3)->Arg(4);

// ---- Inference, with the provider that expanding the descriptor filled ----

void InferDescriptorOf(benchmark::State& state, const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptor(text, keys, error);
    std::vector<CScript> scripts;
    FlatSigningProvider provider;
    if (descs.size() != 1 || !descs[0]->Expand(0, keys, scripts, provider) || scripts.size() != 1) {
        state.SkipWithError("descriptor not expanded");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(InferDescriptorForScript(scripts[0], provider));
    }
}

void InferP2wpkh(benchmark::State& state)
{
    DescriptorTextFixture f;
    InferDescriptorOf(state, "wpkh([d34db33f/84h/0h/0h]" + f.xpubs[0] + "/0/*)");
}
BENCHMARK(InferP2wpkh);

void InferP2shP2wpkh(benchmark::State& state)
{
    DescriptorTextFixture f;
    InferDescriptorOf(state, "sh(wpkh([d34db33f/49h/0h/0h]" + f.xpubs[0] + "/0/*))");
}
BENCHMARK(InferP2shP2wpkh);

void InferP2tr3Leaves(benchmark::State& state)
{
    DescriptorTextFixture f;
    InferDescriptorOf(state, "tr(" + f.xpubs[0] + "/*,{pk(" + f.xpubs[1] + "/*),{pk(" + f.xpubs[2] + "/*),pk(" + f.xpubs[3] + "/*)}})");
}
BENCHMARK(InferP2tr3Leaves);

void InferP2wshMiniscript(benchmark::State& state)
{
    DescriptorTextFixture f;
    InferDescriptorOf(state, "wsh(or_d(pk(" + f.xpubs[0] + "/*),and_v(v:pk(" + f.xpubs[1] + "/*),and_v(v:pk(" + f.xpubs[2] +
                                 "/*),older(1000)))))");
}
BENCHMARK(InferP2wshMiniscript);

} // namespace
