/*
 * Times random number generation: single draws, bounded draws, buffer fills and a shuffle from a
 * FastRandomContext, and 32-byte requests to the two global byte functions. Except where creating
 * a context is itself measured, contexts and buffers are set up before the timed loop and reused,
 * so their setup is not counted. Rates are per call, but the fill reports bytes and the shuffle
 * elements.
 */
#include <random.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

void FastRandom64(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.rand64());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FastRandom64);

void FastRandomBits1(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.randbool());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FastRandomBits1);

void FastRandomRange(benchmark::State& state)
{
    FastRandomContext rng{true};
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(rng.randrange(n));
    state.SetItemsProcessed(state.iterations());
}
// Neither bound is a power of two; the first fits in 3 bits, the second needs 30.
BENCHMARK(FastRandomRange)->Arg(7)->Arg(1000000007);

void FastRandomFillBytes(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::vector<unsigned char> buf(state.range(0));
    for (auto _ : state) {
        rng.FillBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * buf.size());
}
BENCHMARK(FastRandomFillBytes)->Arg(32)->Arg(16384);

// A fresh, seeded context per use, as most callers make one.
void FastRandomSeededContext(benchmark::State& state)
{
    for (auto _ : state) {
        FastRandomContext rng;
        // With a draw included, a context that seeds itself only on first use pays for that here
        // too.
        benchmark::DoNotOptimize(rng.rand64());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FastRandomSeededContext);

void RandomBytesFast(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    for (auto _ : state) {
        GetRandomBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RandomBytesFast);

void RandomBytesStrong(benchmark::State& state)
{
    // The same size as in RandomBytesFast, so the two rates compare directly.
    std::array<unsigned char, 32> buf;
    for (auto _ : state) {
        GetStrongRandomBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RandomBytesStrong);

void ShuffleVector(benchmark::State& state)
{
    FastRandomContext rng{true};
    std::vector<int> v(1000);
    for (auto _ : state) {
        Shuffle(v.begin(), v.end(), rng);
        benchmark::DoNotOptimize(v.data());
    }
    // Counts elements, not shuffles: 10 iterations give 10,000 items.
    state.SetItemsProcessed(state.iterations() * v.size());
}
BENCHMARK(ShuffleVector);

} // namespace
