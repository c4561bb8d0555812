/*
 * Times reading and writing a serialized PSVT of 100 inputs, and the public-key checks of that
 * reading on their own. Psvt100 builds the PSVT in memory, serializes it once and records the raw
 * public keys. Each benchmark constructs its own fixture before its timed loop, so making keys and
 * filling inputs stay out of the figures. Reading parses the stored bytes, writing serializes the
 * in-memory PSVT, and both take their throughput from the length of those bytes.
 */
#include <key.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr size_t PSVT_BENCH_INPUTS = 100;

/**
 * A PSVT of 100 inputs as a wallet hands it to a co-signer: each input with its witness UTXO, two key
 * derivations and one partial signature, so reading checks three public keys per input.
 */
struct Psvt100 {
    PartiallySignedTransaction psvt;
    std::vector<uint8_t> bytes;
    /** The keys in the order the reader meets them: the signature's, then the two derivations'. */
    std::vector<std::vector<unsigned char>> checked_keys;

    Psvt100()
    {
        std::vector<CPubKey> keys;
        {
            for (size_t i = 0; i < 2 * PSVT_BENCH_INPUTS; ++i) {
                // The last bytes make the secrets distinct: i = 0 ends in 0, 1 and i = 199 in 0,
                // 200. The leading 1 keeps each one nonzero and below the curve order.
                unsigned char secret[32]{};
                secret[0] = 1;
                secret[30] = static_cast<unsigned char>(i >> 8);
                secret[31] = static_cast<unsigned char>(i + 1);
                CKey key;
                key.SetSecret(secret, true);
                keys.push_back(key.GetPubKey());
            }
        }
        CMutableTransaction tx;
        for (size_t i = 0; i < PSVT_BENCH_INPUTS; ++i) {
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(i);
            // The output index carries the full i, so outpoints would stay distinct past 256
            // inputs: i = 256 repeats the hash byte 0 but has index 256.
            tx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), static_cast<uint32_t>(i)));
        }
        tx.vout.emplace_back(100000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x11));
        tx.vout.emplace_back(200000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x22));
        psvt = PartiallySignedTransaction{tx};
        for (size_t i = 0; i < PSVT_BENCH_INPUTS; ++i) {
            PSVTInput& in = psvt.inputs[i];
            // Input i takes keys 2i and 2i + 1, so input 99 uses 198 and 199, the last two made
            // above.
            const CPubKey& signer = keys[2 * i];
            const CPubKey& cosigner = keys[2 * i + 1];
            const std::vector<unsigned char> id(signer.GetID().begin(), signer.GetID().end());
            in.witness_utxo = CTxOut(10000 + i, CScript() << OP_0 << id);
            KeyOriginInfo origin;
            origin.fingerprint[0] = 0xd3;
            origin.path = {0x80000054, 0x80000000, 0x80000000, 0, static_cast<uint32_t>(i)};
            in.vep32_derivs[signer] = origin;
            origin.fingerprint[0] = 0xe5;
            in.vep32_derivs[cosigner] = origin;
            // The signature is 71 filler bytes, not the result of signing.
            in.partial_signatures[signer.GetID()] = {signer, std::vector<unsigned char>(71, 0x30)};
            checked_keys.emplace_back(signer.begin(), signer.end());
            // Walking the container records the keys in its own order, whichever was inserted
            // first. With the signature's key that makes three per input, 300 in all.
            for (const auto& [pubkey, unused] : in.vep32_derivs) checked_keys.emplace_back(pubkey.begin(), pubkey.end());
        }
        DataStream s;
        SerializePSVT(psvt, s);
        bytes.assign(UCharCast(s.data()), UCharCast(s.data()) + s.size());
    }
};

void PsvtRead100(benchmark::State& state)
{
    const Psvt100 fixture;
    for (auto _ : state) {
        PartiallySignedTransaction psvt;
        std::string error;
        if (!ParsePsvtBytes(psvt, fixture.bytes, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(psvt);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.bytes.size()));
}
BENCHMARK(PsvtRead100);

/** The public-key checks reading PsvtRead100's PSVT performs, alone: the floor of reading. */
void PsvtRead100KeyChecks(benchmark::State& state)
{
    const Psvt100 fixture;
    for (auto _ : state) {
        for (const auto& bytes : fixture.checked_keys) {
            const CPubKey pubkey{bytes};
            if (!pubkey.IsFullyValid()) state.SkipWithError("invalid key");
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(fixture.checked_keys.size()));
}
BENCHMARK(PsvtRead100KeyChecks);

void PsvtWrite100(benchmark::State& state)
{
    const Psvt100 fixture;
    for (auto _ : state) {
        // A new stream per iteration keeps output from piling up and leaves buffer growth in the
        // timing.
        DataStream s;
        SerializePSVT(fixture.psvt, s);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fixture.bytes.size()));
}
BENCHMARK(PsvtWrite100);

} // namespace
