/*
 * Measures two header hashes, Fp8GymDigest and Poseidon2WorkHash, on one core and on all cores,
 * and some of their stages alone. BenchHeader turns a counter into reproducible header bytes,
 * which feed all but the bare permutation benchmark. RoutineSelection switches the process-wide
 * choice of vector routines, so it must stay alive throughout the timed loop. The multi-core
 * benchmarks start threads in each iteration and divide a batch through a shared atomic counter.
 */
#include <crypto/blake2b.h>
#include <crypto/fp8gym.h>
#include <crypto/poseidon2.h>

#include <benchmark/benchmark.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::array<uint8_t, 166> BenchHeader(uint32_t n)
{
    std::array<uint8_t, 166> h{};
    // An xorshift generator that starts at zero stays there. XOR with the 32-bit n changes only
    // the low half of the constant, so the start is never zero.
    uint64_t x = 0x2545F4914F6CDD1DULL ^ n;
    for (uint8_t& b : h) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    h[3] |= 0x80;
    return h;
}

/** The routines the digest had before its BLAKE2b lanes and AVX-512 kernel, against the selection. */
enum class DigestRoutines { PORTABLE_EXPANSION_AVX2_PRODUCT, SELECTED };

/** Forces the expansion's and the product's routines for one benchmark, and restores the node's
 *  choice afterwards. */
class RoutineSelection
{
public:
    // Each call selects a routine and also returns its name, so building the label is what makes
    // the selection.
    RoutineSelection(blake2b_implementation::UseImplementation expand, fp8gym_implementation::UseImplementation product)
        : m_label{"expand=" + Blake2bAutoDetect(expand) + " product=" + Fp8GymAutoDetect(product)} {}
    ~RoutineSelection()
    {
        // This allows everything again instead of returning to an earlier selection, so two
        // objects must not overlap in lifetime.
        Blake2bAutoDetect(blake2b_implementation::ALLOW_ALL);
        Fp8GymAutoDetect(fp8gym_implementation::ALLOW_ALL);
    }
    // A copy would reset the routines when destroyed, even with the original still in use.
    RoutineSelection(const RoutineSelection&) = delete;
    RoutineSelection& operator=(const RoutineSelection&) = delete;
    const std::string& Label() const { return m_label; }

private:
    std::string m_label;
};

// One core: milliseconds per digest with the routines of argument 0 (see DigestRoutines), labelled
// with the routines that served.
void Fp8GymDigestOneCore(benchmark::State& state)
{
    const bool selected = static_cast<DigestRoutines>(state.range(0)) == DigestRoutines::SELECTED;
    const RoutineSelection routines{selected ? blake2b_implementation::ALLOW_ALL : blake2b_implementation::STANDARD,
                                    selected ? fp8gym_implementation::ALLOW_ALL : fp8gym_implementation::ALLOW_AVX2};
    state.SetLabel(routines.Label());
    uint32_t n = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        // Each pass hashes a new header, and filling its 166 bytes is part of the measured time.
        benchmark::DoNotOptimize(Fp8GymDigest(BenchHeader(n++)));
    }
    // For example, 50 iterations in 2 seconds give 40 ms per digest.
    state.counters["ms_per_digest"] = 1000.0 * Seconds(start) / double(state.iterations());
}
BENCHMARK(Fp8GymDigestOneCore)->ArgName("selected")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The expansion (2,048 BLAKE2b-512 blocks) with the routines the argument allows: 0 the portable
// loop, 1 up to AVX2 (4 lanes), 2 everything (8 lanes with AVX-512).
void Fp8GymExpand(benchmark::State& state)
{
    constexpr blake2b_implementation::UseImplementation USE[] = {blake2b_implementation::STANDARD, blake2b_implementation::ALLOW_AVX2,
                                                                 blake2b_implementation::ALLOW_ALL};
    const RoutineSelection routines{USE[state.range(0)], fp8gym_implementation::ALLOW_ALL};
    state.SetLabel(routines.Label());
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Fp8ExpandAB(BenchHeader(n++)));
}
BENCHMARK(Fp8GymExpand)->ArgName("allow")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The packed product with each kernel (0 portable, 1 AVX2, 2 AVX-512), the exact recomputation of
// the entries near the saturation threshold included.
void Fp8GymProduct(benchmark::State& state)
{
    using fp8gym_detail::Kernel;
    const auto kernel = static_cast<Kernel>(state.range(0));
    // This test comes before the first product, since executing instructions the processor lacks
    // would end the process.
    if ((kernel == Kernel::AVX2 && !fp8gym_detail::HasAvx2Kernel()) || (kernel == Kernel::AVX512 && !fp8gym_detail::HasAvx512Kernel())) {
        state.SkipWithError("the processor lacks this kernel");
        return;
    }
    constexpr const char* LABELS[] = {"standard", "avx2", "avx512"};
    state.SetLabel(LABELS[state.range(0)]);
    std::vector<Fp8Matrices> inputs;
    // Expanding here keeps that stage out of the timing. The eight inputs are used in rotation,
    // with the ninth pass back at the first.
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
BENCHMARK(Fp8GymProduct)->ArgName("kernel")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A batch of headers on every core, one thread per hardware thread: headers per second.
void Fp8GymDigestAllCores(benchmark::State& state)
{
    // hardware_concurrency may return 0 when the count is unknown; without at least one worker no
    // header would be hashed.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint32_t BATCH = 64;
    uint32_t base = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        std::atomic<uint32_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            // A worker claims one index at a time until it draws 64 or more. With 8 workers the
            // counter therefore ends at 72.
            workers.emplace_back([&] {
                for (uint32_t i; (i = next.fetch_add(1)) < BATCH;) benchmark::DoNotOptimize(Fp8GymDigest(BenchHeader(base + i)));
            });
        }
        // Workers use next and base by reference, so they must finish before base changes and next
        // goes out of scope.
        for (auto& w : workers) w.join();
        base += BATCH;
    }
    state.counters["threads"] = threads;
    // The time includes starting and joining threads. Ten iterations in 4 seconds give 160 headers
    // per second.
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
    // A batch far larger than the 64 used for Fp8GymDigest spreads the cost of starting threads
    // over more hashes.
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
        // The next batch gets new headers; once base wraps past 32 bits, earlier headers come
        // round again.
        base += BATCH;
    }
    state.counters["threads"] = threads;
    state.counters["headers_per_s"] = double(state.iterations()) * BATCH / Seconds(start);
}
BENCHMARK(Poseidon2WorkHashAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void Poseidon2Permute(benchmark::State& state)
{
    // The state carries over between passes, so each permutation depends on the previous result
    // and the processor cannot overlap independent calls.
    Poseidon2State x{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto _ : state) {
        Poseidon2Permutation(x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(Poseidon2Permute);

} // namespace
