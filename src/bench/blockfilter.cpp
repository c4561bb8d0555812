#include <blockfilter.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

/** n distinct 22-byte elements, shaped like version-0 key-hash output scripts. */
GCSFilter::ElementSet BlockFilterBenchElements(uint32_t n, unsigned char tag)
{
    GCSFilter::ElementSet elements;
    elements.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        GCSFilter::Element e(22, tag);
        e[0] = 0x00;
        e[1] = 0x14;
        for (int b = 0; b < 4; ++b) e[2 + b] = static_cast<unsigned char>(i >> (8 * b));
        elements.insert(std::move(e));
    }
    return elements;
}

const GCSFilter::Params BLOCKFILTER_BENCH_PARAMS{0x0706050403020100, 0x0f0e0d0c0b0a0908, BASIC_FILTER_P, BASIC_FILTER_M};

/** Building the filter of a 10,000-element block (target: within 5 ms). */
void GCSFilterConstruct(benchmark::State& state)
{
    const GCSFilter::ElementSet elements{BlockFilterBenchElements(10'000, 0x51)};
    for (auto _ : state) {
        GCSFilter filter{BLOCKFILTER_BENCH_PARAMS, elements};
        benchmark::DoNotOptimize(filter);
    }
}
BENCHMARK(GCSFilterConstruct)->Unit(benchmark::kMillisecond);

/** Checking a decoded filter as the index does when it reads one back. */
void GCSFilterDecode(benchmark::State& state)
{
    const std::vector<unsigned char> encoded{GCSFilter{BLOCKFILTER_BENCH_PARAMS, BlockFilterBenchElements(10'000, 0x51)}.GetEncoded()};
    for (auto _ : state) {
        GCSFilter filter{BLOCKFILTER_BENCH_PARAMS, encoded, /*skip_decode_check=*/false};
        benchmark::DoNotOptimize(filter);
    }
}
BENCHMARK(GCSFilterDecode)->Unit(benchmark::kMillisecond);

/** 100 elements, none in the filter, against a 10,000-element filter (target: within 1 ms). */
void GCSFilterMatchAny(benchmark::State& state)
{
    const GCSFilter filter{BLOCKFILTER_BENCH_PARAMS, BlockFilterBenchElements(10'000, 0x51)};
    const GCSFilter::ElementSet queries{BlockFilterBenchElements(100, 0x52)};
    for (auto _ : state) benchmark::DoNotOptimize(filter.MatchAny(queries));
}
BENCHMARK(GCSFilterMatchAny)->Unit(benchmark::kMicrosecond);

} // namespace
