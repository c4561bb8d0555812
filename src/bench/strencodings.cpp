/*
 * Times hex decoding, Base64 in both directions and the formatting of one log line. Inputs are
 * built before each timed loop, and results go through DoNotOptimize so the compiler cannot drop
 * the work.
 */
#include <tinyformat.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

static void ParseHex1K(benchmark::State& state)
{
    const std::string hex = HexStr(std::vector<uint8_t>(1024, 0x5c));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TryParseHexBytes(hex));
    }
    // Throughput counts hex characters read, 2048 per pass, which is twice the 1024 bytes they
    // decode to.
    state.SetBytesProcessed(state.iterations() * hex.size());
}
BENCHMARK(ParseHex1K);

static void Base64Encode1K(benchmark::State& state)
{
    const std::vector<uint8_t> data(1024, 0xa7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Encode(data));
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(Base64Encode1K);

static void Base64Decode1K(benchmark::State& state)
{
    const std::string text = Base64Encode(std::vector<uint8_t>(1024, 0xa7));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Decode(text));
    }
    // Counts encoded characters: 1024 bytes give 342 groups of four, so 1368 per pass.
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(Base64Decode1K);

static void FormatLogLine(benchmark::State& state)
{
    const std::string peer{"203.0.113.7:8333"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(strprintf("received: %s (%u bytes) peer=%d from %s %.2fms", "headers", uint64_t{162}, 17, peer, 0.25));
    }
}
BENCHMARK(FormatLogLine);
