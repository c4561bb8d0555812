#include <checkqueue.h>
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Stand-in for one input check: a fixed amount of hashing, about the cost of a signature verification.
struct HashingCheck {
    uint32_t seed{0};

    std::optional<std::pair<int, std::string>> operator()() const
    {
        std::array<unsigned char, 64> buf{};
        buf[0] = static_cast<unsigned char>(seed);
        buf[1] = static_cast<unsigned char>(seed >> 8);
        for (int i = 0; i < 200; ++i) {
            CSHA256().Write(buf.data(), buf.size()).Finalize(buf.data());
        }
        if (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) return std::pair<int, std::string>{0, "unlikely"};
        return std::nullopt;
    }
};

// A block's worth of inputs (a full block of single-signature witness inputs), added per transaction of two inputs.
constexpr int INPUTS_PER_BLOCK = 6000;

void CheckQueueBlock(benchmark::State& state)
{
    // range(0) is the number of threads in total: the connecting thread plus the workers.
    const int workers = static_cast<int>(state.range(0)) - 1;
    CCheckQueue<HashingCheck> queue{128, workers};
    for (auto _ : state) {
        CCheckQueueControl<HashingCheck> control{&queue};
        for (int i = 0; i < INPUTS_PER_BLOCK; i += 2) {
            std::vector<HashingCheck> checks{HashingCheck{static_cast<uint32_t>(i)}, HashingCheck{static_cast<uint32_t>(i + 1)}};
            control.Add(std::move(checks));
        }
        benchmark::DoNotOptimize(control.Complete());
    }
    state.SetItemsProcessed(state.iterations() * INPUTS_PER_BLOCK);
}

void ThreadCounts(benchmark::internal::Benchmark* b)
{
    const int all = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    b->Arg(1);
    if (all >= 2) b->Arg(2);
    if (all > 2) b->Arg(std::min(all, 16));
}

BENCHMARK(CheckQueueBlock)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
