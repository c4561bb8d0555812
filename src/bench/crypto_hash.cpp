/*
 * Times the hash functions over fixed inputs made by Data. The SHA256 benchmarks run once for each
 * entry of SELECTIONS: SelectionArgs registers the flags as integer arguments, and each benchmark
 * casts its argument back and holds a BenchRoutineSelection while it runs. HashBuffer is the
 * common loop for hashers with the same pointer-and-length interface; the rest have loops of their
 * own.
 */
#include <bench/util/crypto_routines.h>
#include <crypto/blake2b.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace sha256_implementation;

namespace {
constexpr size_t BUFFER_SIZE = 16 * 1024;

// Gives the same bytes on every run: 7, 138, then 269 wrapped to 13. As 131 is odd, all 256 byte
// values occur before the pattern repeats.
std::vector<unsigned char> Data(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

// The third entry needs its cast because combining two flags with | gives an integer, which does
// not convert back to the enum by itself.
const UseImplementation SELECTIONS[] = {STANDARD, ALLOW_SSE4, UseImplementation(ALLOW_SSE4 | ALLOW_AVX2), ALLOW_ALL};

void SelectionArgs(benchmark::internal::Benchmark* b)
{
    for (auto use : SELECTIONS) b->Arg(use);
}

// H needs OUTPUT_SIZE, a Write(pointer, length) that can be chained, and Finalize. A new hasher is
// built in each pass, so initialisation and final padding are timed as well.
template <typename H>
void HashBuffer(benchmark::State& state, size_t size)
{
    const auto data = Data(size);
    unsigned char out[H::OUTPUT_SIZE];
    for (auto _ : state) {
        H().Write(data.data(), data.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
} // namespace

static void SHA256_16KiB(benchmark::State& state)
{
    // The selection must be a named object: a temporary would be destroyed before the loop starts.
    const BenchRoutineSelection sel(state, UseImplementation(state.range(0)));
    HashBuffer<CSHA256>(state, BUFFER_SIZE);
}
BENCHMARK(SHA256_16KiB)->Apply(SelectionArgs);

static void SHA256_64B(benchmark::State& state)
{
    const BenchRoutineSelection sel(state, UseImplementation(state.range(0)));
    // SHA-256 padding needs at least 9 more bytes, so a 64-byte message takes two compressions,
    // one of them for padding alone.
    HashBuffer<CSHA256>(state, 64);
}
BENCHMARK(SHA256_64B)->Apply(SelectionArgs);

// The merkle-tree shape: many 64-byte blocks double-hashed in place.
static void SHA256D64_Batch1024(benchmark::State& state)
{
    const BenchRoutineSelection sel(state, UseImplementation(state.range(0)));
    auto data = Data(64 * 1024);
    for (auto _ : state) {
        // 1024 digests of 32 bytes overwrite the first half of the 64 KiB buffer, so the next pass
        // hashes changed data there.
        SHA256D64Batch(data.data(), data.data(), 1024);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(SHA256D64_Batch1024)->Apply(SelectionArgs);

// The same double hashes one at a time through the streaming hasher, for comparison with the batch.
static void SHA256D64_Streaming1024(benchmark::State& state)
{
    const BenchRoutineSelection sel(state, UseImplementation(state.range(0)));
    auto data = Data(64 * 1024);
    for (auto _ : state) {
        for (size_t i = 0; i < 1024; ++i) {
            unsigned char first[32];
            CSHA256().Write(data.data() + 64 * i, 64).Finalize(first);
            // Writing in place destroys no unread input, since the output at 32 * i stays behind
            // the next block at 64 * (i + 1): for i = 5 it fills bytes 160 to 191 and the next
            // read starts at 384.
            CSHA256().Write(first, 32).Finalize(data.data() + 32 * i);
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(SHA256D64_Streaming1024)->Apply(SelectionArgs);

static void SHA512_16KiB(benchmark::State& state) { HashBuffer<CSHA512>(state, BUFFER_SIZE); }
BENCHMARK(SHA512_16KiB);

static void HMAC_SHA512_64B(benchmark::State& state)
{
    const auto key = Data(32);
    const auto msg = Data(64);
    unsigned char out[CHMAC_SHA512::OUTPUT_SIZE];
    for (auto _ : state) {
        // Keying is timed with each message. The 32-byte key is shorter than the 128-byte SHA-512
        // block, so HMAC pads it without hashing it first.
        CHMAC_SHA512(key.data(), key.size()).Write(msg.data(), msg.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(HMAC_SHA512_64B);

static void RIPEMD160_16KiB(benchmark::State& state) { HashBuffer<CRIPEMD160>(state, BUFFER_SIZE); }
BENCHMARK(RIPEMD160_16KiB);

static void SHA1_16KiB(benchmark::State& state) { HashBuffer<CSHA1>(state, BUFFER_SIZE); }
BENCHMARK(SHA1_16KiB);

static void SHA3_256_16KiB(benchmark::State& state)
{
    const auto data = Data(BUFFER_SIZE);
    unsigned char out[SHA3_256::OUTPUT_SIZE];
    for (auto _ : state) {
        SHA3_256().Write(data).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * BUFFER_SIZE);
}
BENCHMARK(SHA3_256_16KiB);

static void BLAKE2b_1MiB(benchmark::State& state)
{
    const auto data = Data(1024 * 1024);
    unsigned char out[64];
    for (auto _ : state) {
        // A non-zero return marks the benchmark as failed, so a refused call is not reported as a
        // speed.
        if (blake2b_nokey(out, 64, data.data(), data.size()) != 0) state.SkipWithError("blake2b refused");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BLAKE2b_1MiB);

// One proof-of-work expansion block: 40 bytes in, 64 bytes out.
static void BLAKE2b_40B_Out64(benchmark::State& state)
{
    auto in = Data(40);
    unsigned char out[64];
    for (auto _ : state) {
        // 40 bytes fit in a single 128-byte BLAKE2b block, so each call costs one compression.
        if (blake2b_nokey(out, 64, in.data(), in.size()) != 0) state.SkipWithError("blake2b refused");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BLAKE2b_40B_Out64);

// The 2,048 such calls made for one header.
static void BLAKE2b_Expansion2048(benchmark::State& state)
{
    auto in = Data(40);
    std::vector<unsigned char> out(64 * 2048);
    for (auto _ : state) {
        for (uint32_t i = 0; i < 2048; ++i) {
            // Writes i in little-endian order, 300 as 44 and 1. Two bytes suffice for indices up
            // to 2047, and the other 38 input bytes stay fixed.
            in[32] = static_cast<unsigned char>(i);
            in[33] = static_cast<unsigned char>(i >> 8);
            if (blake2b_nokey(out.data() + 64 * i, 64, in.data(), in.size()) != 0) state.SkipWithError("blake2b refused");
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BLAKE2b_Expansion2048);
