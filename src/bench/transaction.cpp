/*
 * Times reading a serialized transaction together with its hashing, hashing a transaction alone,
 * and two hashes over a block header. Both transaction benchmarks start from the same fixed
 * two-input transaction, so their results can be set against each other. Each run is labelled with
 * the SHA256 routine reported by the crypto helper, since the timings depend on it.
 */
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <bench/util/crypto_routines.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

CScript Bytes(std::vector<uint8_t> v)
{
    return CScript(v.begin(), v.end());
}

/** A typical 2-in-2-out transaction spending two key-hash witness outputs. */
CMutableTransaction TypicalWitnessTx()
{
    CMutableTransaction mtx;
    for (uint8_t i = 0; i < 2; ++i) {
        // The inputs differ in both parts of the outpoint: hash byte 0x11 with index 0, then 0x22
        // with index 1.
        CTxIn in(COutPoint(Txid::FromUint256(uint256{static_cast<uint8_t>(0x11 * (i + 1))}), i), CScript(), 0xfffffffd);
        std::vector<uint8_t> sig(72, 0x30);
        std::vector<uint8_t> key(33, 0x02);
        in.scriptWitness.stack = {sig, key};
        mtx.vin.push_back(in);
    }
    std::vector<uint8_t> p2wpkh{0x00, 0x14};
    // Growing to 22 keeps the version and push-length bytes and fills the 20-byte program; the
    // 34-byte script below gets its 32-byte program the same way.
    p2wpkh.resize(22, 0xab);
    std::vector<uint8_t> p2tr{0x51, 0x20};
    p2tr.resize(34, 0xcd);
    mtx.vout.emplace_back(12345678, Bytes(p2wpkh));
    mtx.vout.emplace_back(87654321, Bytes(p2tr));
    mtx.nLockTime = 840000;
    return mtx;
}

void TransactionDeserializeAndHash(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    DataStream ser;
    ser << TX_WITH_WITNESS(TypicalWitnessTx());
    const std::vector<std::byte> bytes(ser.begin(), ser.end());
    for (auto _ : state) {
        // Reading consumes the span, so each pass needs a new reader over the unchanged bytes.
        SpanReader reader{bytes};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        // Reading computes the txid and the wtxid.
        CTransactionRef tx = DecodeTransaction(ps);
        benchmark::DoNotOptimize(tx->GetWitnessHash());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(TransactionDeserializeAndHash);

void TransactionHashOnly(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    const CMutableTransaction mtx = TypicalWitnessTx();
    for (auto _ : state) {
        // A mutable transaction keeps no cached hash, so every call serializes and hashes again.
        benchmark::DoNotOptimize(mtx.GetHash());
    }
}
BENCHMARK(TransactionHashOnly);

void BlockHeaderHashV2(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    CBlockHeader h;
    h.fHeaderV2 = true;
    h.nVersion = 1;
    h.nBits = 0x1b0961eb;
    h.xorKey.fill(0x5a);
    h.nXorKeyMaskClearBits = 12;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.GetHash());
        // Changing the nonce gives the next pass a different header to hash.
        ++h.nNonce;
    }
}
BENCHMARK(BlockHeaderHashV2);

void BlockIdentityKind2(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    CBlockHeader h;
    h.fHeaderV2 = true;
    h.nVersion = 0x201;
    h.nBits = 0x1b0961eb;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetBlockIdentity(h));
        ++h.nNonce;
    }
}
BENCHMARK(BlockIdentityKind2);

} // namespace
