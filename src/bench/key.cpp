/*
 * Times single key operations: ECDSA and Schnorr signing and verification, and the derivation of
 * private and public child keys. The signing loops feed a new message each time from a counter,
 * while the verification loops check one signature made beforehand. The key and the seed are
 * fixed, so runs work on the same inputs.
 */
#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

/** A fixed key. */
struct KeyFixture {
    CKey key;
    KeyFixture()
    {
        unsigned char secret[32];
        for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(i + 1);
        key.SetSecret(secret, true);
    }
};

uint256 Message(uint64_t i)
{
    uint256 msg;
    // The counter goes into the first eight bytes, lowest byte first: i = 258 gives 02 01 00 and
    // so on, so different counters give different messages.
    for (int b = 0; b < 8; ++b) msg.data()[b] = static_cast<unsigned char>(i >> (8 * b));
    msg.data()[31] = 0x5A;
    return msg;
}

void EcdsaSign(benchmark::State& state)
{
    KeyFixture f;
    std::vector<unsigned char> sig;
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.key.Sign(Message(i++), sig));
    }
}

void EcdsaVerify(benchmark::State& state)
{
    KeyFixture f;
    const CPubKey pub = f.key.GetPubKey();
    const uint256 msg = Message(1);
    std::vector<unsigned char> sig;
    if (!f.key.Sign(msg, sig)) state.SkipWithError("signing failed");
    for (auto _ : state) {
        if (!pub.Verify(msg, sig)) state.SkipWithError("verification failed");
    }
}

void SchnorrSign(benchmark::State& state)
{
    KeyFixture f;
    // Built once outside the loop, so the timing leaves out the cost of making the key pair.
    const KeyPair kp = f.key.MakeKeyPair(nullptr);
    unsigned char sig[64];
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kp.SignSchnorr(Message(i++), sig, uint256{}));
    }
}

void SchnorrVerify(benchmark::State& state)
{
    KeyFixture f;
    const XOnlyPubKey pub(f.key.GetPubKey());
    const uint256 msg = Message(1);
    unsigned char sig[64];
    // The null third argument signs with the untweaked key, which is why the plain x-only key
    // verifies the result.
    if (!f.key.SignSchnorr(msg, sig, nullptr, uint256{})) state.SkipWithError("signing failed");
    for (auto _ : state) {
        if (!pub.VerifySchnorr(msg, sig)) state.SkipWithError("verification failed");
    }
}

void DerivePrivateChild(benchmark::State& state)
{
    KeyFixture f;
    const bool hardened = state.range(0) != 0;
    CExtKey master;
    const unsigned char seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    master.FromSeed(std::as_bytes(std::span{seed}));
    CExtKey child;
    unsigned int n = 0;
    for (auto _ : state) {
        // The low 31 bits count and the top bit selects hardened derivation: n = 5 gives index 5
        // or 0x80000005.
        benchmark::DoNotOptimize(master.Derive(child, (n++ & 0x7FFFFFFF) | (hardened ? 0x80000000U : 0)));
    }
}

void DerivePublicChild(benchmark::State& state)
{
    KeyFixture f;
    CExtKey master;
    const unsigned char seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    master.FromSeed(std::as_bytes(std::span{seed}));
    const CExtPubKey xpub = master.ToExtPubKey();
    CExtPubKey child;
    unsigned int n = 0;
    for (auto _ : state) {
        // A public key can derive only unhardened children, so the mask keeps the top bit clear.
        benchmark::DoNotOptimize(xpub.Derive(child, n++ & 0x7FFFFFFF));
    }
}

} // namespace

BENCHMARK(EcdsaSign);
BENCHMARK(EcdsaVerify);
BENCHMARK(SchnorrSign);
BENCHMARK(SchnorrVerify);
BENCHMARK(DerivePrivateChild)->Arg(0)->Arg(1)->ArgName("hardened");
BENCHMARK(DerivePublicChild);
