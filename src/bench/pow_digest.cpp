#include <crypto/fp8gym.h>
#include <crypto/poseidon2.h>

#include <benchmark/benchmark.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::array<uint8_t, 166> BenchHeader(uint32_t n)
{
    std::array<uint8_t, 166> h{};
    uint64_t x = 0x2545F4914F6CDD1DULL ^ n;
    for (uint8_t& b : h) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    h[3] |= 0x80;
    return h;
}

// One core, the dispatched kernel (AVX2 where available). Reports milliseconds per digest and the
// number of entries per digest that needed the exact recomputation.
void Fp8GymDigestOneCore(benchmark::State& state)
{
    uint32_t n = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fp8GymDigest(BenchHeader(n++)));
    }
    state.counters["ms_per_digest"] = 1000.0 * Seconds(start) / double(state.iterations());
}
BENCHMARK(Fp8GymDigestOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stages of one digest: the expansion and the product with each kernel.
void Fp8GymExpand(benchmark::State& state)
{
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Fp8ExpandAB(BenchHeader(n++)));
}
BENCHMARK(Fp8GymExpand)->Unit(benchmark::kMillisecond);

void Fp8GymProduct(benchmark::State& state)
{
    const auto kernel = state.range(0) ? fp8gym_detail::Kernel::AVX2 : fp8gym_detail::Kernel::PORTABLE;
    if (kernel == fp8gym_detail::Kernel::AVX2 && !fp8gym_detail::HasAvx2Kernel()) {
        state.SkipWithError("no AVX2");
        return;
    }
    std::vector<Fp8Matrices> inputs;
    for (uint32_t i = 0; i < 8; ++i) inputs.push_back(Fp8ExpandAB(BenchHeader(i)));
    size_t i = 0, exact_total = 0;
    for (auto _ : state) {
        size_t exact = 0;
        const Fp8Matrices& m = inputs[i++ % inputs.size()];
        benchmark::DoNotOptimize(fp8gym_detail::MatMulPackedWith(kernel, m.a, m.b, &exact));
        exact_total += exact;
    }
    state.counters["exact_entries"] = double(exact_total) / double(state.iterations());
}
BENCHMARK(Fp8GymProduct)->Arg(0)->Arg(1)->ArgName("avx2")->Unit(benchmark::kMillisecond);

// The defining procedure, literally: the cost the fast product avoids.
void Fp8GymLiteralProduct(benchmark::State& state)
{
    const Fp8Matrices m = Fp8ExpandAB(BenchHeader(0));
    std::vector<float> c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fp8MatMul256(m.a, m.b, c));
        benchmark::DoNotOptimize(PackFp8Matrix(c));
    }
}
BENCHMARK(Fp8GymLiteralProduct)->Unit(benchmark::kMillisecond)->Iterations(3);

// A batch of headers on every core, one thread per hardware thread: headers per second.
void Fp8GymDigestAllCores(benchmark::State& state)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint32_t BATCH = 64;
    uint32_t base = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (uint32_t i; (i = next.fetch_add(1)) < BATCH;) benchmark::DoNotOptimize(Fp8GymDigest(BenchHeader(base + i)));
            });
        }
        for (auto& w : workers) w.join();
        base += BATCH;
    }
    state.counters["threads"] = threads;
    state.counters["headers_per_s"] = double(state.iterations()) * BATCH / Seconds(start);
}
BENCHMARK(Fp8GymDigestAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void Poseidon2WorkHashOneCore(benchmark::State& state)
{
    uint32_t n = 0;
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(Poseidon2WorkHash(BenchHeader(n++)));
    state.counters["us_per_hash"] = 1e6 * Seconds(start) / double(state.iterations());
}
BENCHMARK(Poseidon2WorkHashOneCore)->Unit(benchmark::kMicrosecond);

void Poseidon2WorkHashAllCores(benchmark::State& state)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint32_t BATCH = 20000;
    uint32_t base = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (uint32_t i; (i = next.fetch_add(1)) < BATCH;) benchmark::DoNotOptimize(Poseidon2WorkHash(BenchHeader(base + i)));
            });
        }
        for (auto& w : workers) w.join();
        base += BATCH;
    }
    state.counters["threads"] = threads;
    state.counters["headers_per_s"] = double(state.iterations()) * BATCH / Seconds(start);
}
BENCHMARK(Poseidon2WorkHashAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void Poseidon2Permute(benchmark::State& state)
{
    Poseidon2State x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto _ : state) {
        Poseidon2Permutation(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(Poseidon2Permute);

} // namespace
