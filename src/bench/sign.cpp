// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <coins.h>
#include <consensus/mldsa_seed.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <support/allocators/secure.h>
#include <util/translation.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// Signing inputs of each kind, beside what it cannot avoid: per input its signature hash and its
// signing primitive (for ML-DSA, signing with the secret key already derived).
namespace sign_bench {

using Bytes = std::vector<unsigned char>;

CKey BenchKey(uint8_t n)
{
    std::array<unsigned char, 32> secret{};
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

/** A transaction of `inputs` inputs spending outputs of one script, with precomputed data and the coins. */
struct BenchSpend {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;
    std::map<COutPoint, Coin> coins;

    BenchSpend(const CScript& script, size_t inputs)
    {
        for (size_t i = 0; i < inputs; ++i) {
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(i % 250 + 1)}), static_cast<uint32_t>(i)));
            spent.emplace_back(100000, script);
            coins.emplace(tx.vin.back().prevout, Coin(spent.back(), 1, false));
        }
        tx.vout.emplace_back(90000, CScript() << OP_1);
        txdata.Init(tx, std::vector<CTxOut>(spent), true);
    }

    uint256 UnifiedHash(unsigned int n_in, SigVersion sigversion) const
    {
        ScriptExecutionData execdata;
        execdata.m_annex_init = true;
        uint256 hash;
        Assert(SignatureHashUnified(hash, CScript{}, tx, n_in, SIGHASH_DEFAULT_UNIFIED, sigversion, txdata,
                                    sigversion == SigVersion::TAPROOT ? &execdata : nullptr, MissingDataBehavior::REJECT));
        return hash;
    }
};

/** One input kind: its output script, a provider that signs it, and its bare hash-and-sign step. */
struct BenchKind {
    CScript script;
    FlatSigningProvider provider;
    std::function<void(const BenchSpend&, unsigned int)> hash_and_sign;
    /** ML-DSA only: what a signing pass cannot skip, see MldsaFloor. */
    std::function<void(const BenchSpend&)> mldsa_floor;
};

BenchKind P2WPKHKind()
{
    BenchKind kind;
    const CKey key = BenchKey(1);
    const CKeyID id = key.GetPubKey().GetID();
    kind.provider.keys[id] = key;
    kind.provider.pubkeys[id] = key.GetPubKey();
    kind.script = CScript() << OP_0 << std::span<const unsigned char>{id.begin(), id.end()};
    kind.hash_and_sign = [key](const BenchSpend& spend, unsigned int n_in) {
        Bytes sig;
        Assert(key.Sign(spend.UnifiedHash(n_in, SigVersion::WITNESS_V0), sig));
        benchmark::DoNotOptimize(sig);
    };
    return kind;
}

BenchKind TaprootKeyPathKind()
{
    BenchKind kind;
    const CKey key = BenchKey(2);
    kind.provider.keys[key.GetPubKey().GetID()] = key;
    TaprootBuilder builder;
    builder.Finalize(XOnlyPubKey{key.GetPubKey()});
    kind.provider.tr_trees[builder.GetOutputKey()] = builder;
    const XOnlyPubKey output = builder.GetOutputKey();
    kind.script = CScript() << OP_1 << std::span<const unsigned char>{output.begin(), output.end()};
    kind.hash_and_sign = [key](const BenchSpend& spend, unsigned int n_in) {
        const uint256 no_tree;
        Bytes sig(64);
        Assert(key.SignSchnorr(spend.UnifiedHash(n_in, SigVersion::TAPROOT), sig, &no_tree, uint256::ZERO));
        benchmark::DoNotOptimize(sig);
    };
    return kind;
}

/** ML-DSA keys of one type with seeds in the provider; `signing` of them sign each input. */
BenchKind MldsaKind(uint8_t type, size_t keys, size_t signing)
{
    BenchKind kind;
    const ModernSigKind* sig_kind = ModernSigKindFor(MODERN_SCRIPT_VERSION, type);
    std::vector<uint256> hashes;
    std::vector<CKeyingMaterial> seeds;
    Bytes secret;
    for (size_t i = 0; i < keys; ++i) {
        const CKeyingMaterial seed(32, static_cast<unsigned char>(0x41 + i));
        Bytes pubkey;
        uint256 hash;
        Assert(sig_kind->KeyFromSeed(seed, pubkey, secret) && sig_kind->KeyHash(pubkey, hash));
        kind.provider.mldsa_key_info[hash] = MldsaKeyInfo{type, CKeyID{}};
        kind.provider.mldsa_seeds[hash] = seed;
        hashes.push_back(hash);
        seeds.push_back(seed);
    }
    kind.script = keys == 1 ? ModernSigScript(hashes[0], MODERN_SCRIPT_VERSION, type)
                            : *ModernPolicyScript(signing, hashes, MODERN_SCRIPT_VERSION, type);
    kind.hash_and_sign = [sig_kind, secret, signing](const BenchSpend& spend, unsigned int n_in) {
        const uint256 hash = spend.UnifiedHash(n_in, SigVersion::WITNESS_V0);
        for (size_t i = 0; i < signing; ++i) {
            Bytes sig;
            Assert(sig_kind->Sign(secret, hash, sig));
            benchmark::DoNotOptimize(sig);
        }
    };
    // Each signing key rebuilt from its seed and checked against its hash once per pass, then per
    // input the hash, each signature and its verification (the spend must verify before it counts).
    kind.mldsa_floor = [sig_kind, seeds, hashes, signing](const BenchSpend& spend) {
        std::vector<Bytes> pubkeys(signing);
        std::vector<Bytes> secrets(signing);
        for (size_t k = 0; k < signing; ++k) {
            uint256 hash;
            Assert(sig_kind->KeyFromSeed(seeds[k], pubkeys[k], secrets[k]) && sig_kind->KeyHash(pubkeys[k], hash) &&
                   hash == hashes[k]);
        }
        for (unsigned int i = 0; i < spend.tx.vin.size(); ++i) {
            const uint256 message = spend.UnifiedHash(i, SigVersion::WITNESS_V0);
            for (size_t k = 0; k < signing; ++k) {
                Bytes sig;
                uint256 hash;
                Assert(sig_kind->Sign(secrets[k], message, sig) && sig_kind->KeyHash(pubkeys[k], hash) &&
                       sig_kind->Verify(pubkeys[k], sig, message));
            }
        }
    };
    return kind;
}

BenchKind Mldsa44Kind() { return MldsaKind(Consensus::MlDsa44Kind::KIND_BYTE, 1, 1); }
BenchKind Mldsa87Kind() { return MldsaKind(Consensus::MlDsa87Kind::KIND_BYTE, 1, 1); }
BenchKind MldsaPolicyKind() { return MldsaKind(Consensus::MlDsa44Kind::KIND_BYTE, 3, 2); }

/** Runs step over a spend of `inputs` inputs of the kind, once per iteration. */
template <typename Step>
void RunOnSpend(benchmark::State& state, BenchKind (*make)(), size_t inputs, Step step)
{
    const BenchKind kind = make();
    const BenchSpend spend(kind.script, inputs);
    for (auto _ : state) step(kind, spend);
}

/** ProduceInputSignature for input 0 of a one-input spend. */
void SignInput(benchmark::State& state, BenchKind (*make)())
{
    RunOnSpend(state, make, 1, [](const BenchKind& kind, const BenchSpend& spend) {
        SignatureData data;
        MutableTransactionSignatureCreator creator(spend.tx, 0, spend.spent[0].nValue, &spend.txdata, SIGHASH_DEFAULT);
        creator.SetOptInSigningMode(1);
        Assert(ProduceInputSignature(kind.provider, creator, kind.script, data));
        benchmark::DoNotOptimize(data);
    });
}

/** SignAllInputs over a spend of the given number of inputs. */
void SignAll(benchmark::State& state, BenchKind (*make)(), size_t inputs)
{
    RunOnSpend(state, make, inputs, [](const BenchKind& kind, const BenchSpend& spend) {
        CMutableTransaction tx = spend.tx;
        std::map<int, bilingual_str> errors;
        Assert(SignAllInputs(tx, kind.provider, spend.coins, SIGHASH_DEFAULT, errors, nullptr, 1));
        benchmark::DoNotOptimize(tx);
    });
}

/** The bare hash-and-sign step for every input of a spend of the given number of inputs. */
void HashAndSign(benchmark::State& state, BenchKind (*make)(), size_t inputs)
{
    RunOnSpend(state, make, inputs, [](const BenchKind& kind, const BenchSpend& spend) {
        for (unsigned int i = 0; i < spend.tx.vin.size(); ++i) kind.hash_and_sign(spend, i);
    });
}

/** The ML-DSA floor of a signing pass over a spend of the given number of inputs. */
void MldsaFloor(benchmark::State& state, BenchKind (*make)(), size_t inputs)
{
    RunOnSpend(state, make, inputs, [](const BenchKind& kind, const BenchSpend& spend) { kind.mldsa_floor(spend); });
}

BENCHMARK_CAPTURE(SignInput, P2WPKH, P2WPKHKind);
BENCHMARK_CAPTURE(HashAndSign, P2WPKH, P2WPKHKind, 1);
BENCHMARK_CAPTURE(SignInput, TaprootKeyPath, TaprootKeyPathKind);
BENCHMARK_CAPTURE(HashAndSign, TaprootKeyPath, TaprootKeyPathKind, 1);
BENCHMARK_CAPTURE(SignInput, MLDSA44, Mldsa44Kind);
BENCHMARK_CAPTURE(HashAndSign, MLDSA44, Mldsa44Kind, 1);
BENCHMARK_CAPTURE(MldsaFloor, MLDSA44, Mldsa44Kind, 1);
BENCHMARK_CAPTURE(SignInput, MLDSA87, Mldsa87Kind);
BENCHMARK_CAPTURE(HashAndSign, MLDSA87, Mldsa87Kind, 1);
BENCHMARK_CAPTURE(MldsaFloor, MLDSA87, Mldsa87Kind, 1);
BENCHMARK_CAPTURE(SignInput, MLDSAPolicy2of3, MldsaPolicyKind);
BENCHMARK_CAPTURE(HashAndSign, MLDSAPolicy2of3, MldsaPolicyKind, 1);
BENCHMARK_CAPTURE(MldsaFloor, MLDSAPolicy2of3, MldsaPolicyKind, 1);

BENCHMARK_CAPTURE(SignAll, P2WPKH_100, P2WPKHKind, 100);
BENCHMARK_CAPTURE(HashAndSign, P2WPKH_100, P2WPKHKind, 100);
BENCHMARK_CAPTURE(SignAll, P2WPKH_1000, P2WPKHKind, 1000);
BENCHMARK_CAPTURE(SignAll, TaprootKeyPath_100, TaprootKeyPathKind, 100);
BENCHMARK_CAPTURE(HashAndSign, TaprootKeyPath_100, TaprootKeyPathKind, 100);
BENCHMARK_CAPTURE(SignAll, TaprootKeyPath_1000, TaprootKeyPathKind, 1000);
BENCHMARK_CAPTURE(SignAll, MLDSA44_100, Mldsa44Kind, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HashAndSign, MLDSA44_100, Mldsa44Kind, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MldsaFloor, MLDSA44_100, Mldsa44Kind, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SignAll, MLDSA87_100, Mldsa87Kind, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HashAndSign, MLDSA87_100, Mldsa87Kind, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MldsaFloor, MLDSA87_100, Mldsa87Kind, 100)->Unit(benchmark::kMillisecond);

} // namespace sign_bench
