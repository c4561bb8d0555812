#include <crypto/hex_base.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

static void HexStr32(benchmark::State& state)
{
    std::vector<uint8_t> data(32, 0xab);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HexStr(data));
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(HexStr32);
