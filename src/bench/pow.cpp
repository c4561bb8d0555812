#include <consensus/params.h>
#include <consensus/work/kind.h>
#include <crypto/sha256.h>
#include <pow.h>
#include <primitives/block.h>

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

/** Near the largest target, so practically every digest passes and a batch checks all of its headers. */
constexpr uint32_t WIDE_BITS = 0x2100ffff;

Consensus::Params WideParams()
{
    Consensus::Params params;
    params.nPowLimit = ~arith_uint256{0};
    for (unsigned k = 0; k < WORK_KIND_COUNT; ++k) {
        params.nKindTargetLimit[k] = params.nPowLimit;
        params.nKindBaseTarget[k].SetCompact(WIDE_BITS);
        params.nKindMinDifficultyTarget[k] = params.nKindBaseTarget[k];
    }
    return params;
}

/** count headers of one kind, each of which passes on its own. */
std::vector<CBlockHeader> PassingHeaders(uint8_t kind, size_t count, const Consensus::Params& params)
{
    std::vector<CBlockHeader> headers;
    for (uint32_t n = 0; headers.size() < count; ++n) {
        CBlockHeader h;
        h.nVersion = 0x20000004;
        h.SetWorkKind(kind);
        h.nTime = 1'700'000'000;
        h.nBits = WIDE_BITS;
        h.nNonce = n;
        h.nHeight = static_cast<int32_t>(n);
        if (CheckProofOfWork(h, params)) headers.push_back(h);
    }
    return headers;
}

/** The cores the benchmark may run on: under `taskset -c 2-7` six, whatever the machine has. */
unsigned PowBenchCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Arguments: kind index, batch size, worker threads (0: every core the process may run on).
// The speed-up of a kind is its time on one thread over its time on all cores.
void PowBatchCheck(benchmark::State& state)
{
    const Consensus::Params params = WideParams();
    const auto headers = PassingHeaders(static_cast<uint8_t>(state.range(0)), static_cast<size_t>(state.range(1)), params);
    const unsigned threads = state.range(2) == 0 ? PowBenchCores() : static_cast<unsigned>(state.range(2));
    for (auto _ : state) {
        const bool ok = pow_detail::CheckProofOfWorkBatchWith(headers, params, threads);
        if (!ok) state.SkipWithError("a header failed");
        benchmark::DoNotOptimize(ok);
    }
    state.counters["headers_per_second"] =
        benchmark::Counter(static_cast<double>(headers.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}
BENCHMARK(PowBatchCheck)
    ->ArgNames({"kind", "headers", "threads"})
    ->Args({0, 2000, 1})
    ->Args({0, 2000, 0})
    ->Args({1, 2000, 1})
    ->Args({1, 2000, 0})
    ->Args({3, 2000, 1})
    ->Args({3, 2000, 0})
    ->Args({2, 2000, 1})
    ->Args({2, 2000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
