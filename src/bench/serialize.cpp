/*
 * Times writing and reading a vector of 32-byte blobs and reading compact sizes. Both blob
 * benchmarks take their data from MakeBlobs and run with 1,000 and 100,000 elements. The readers
 * work on a stream encoded once before the loop.
 */
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<uint256> MakeBlobs(size_t n)
{
    std::vector<uint256> blobs(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps the low eight bits: blob 9 starts with 279 - 256 = 23.
        for (size_t j = 0; j < 32; ++j) blobs[i].data()[j] = static_cast<unsigned char>(i * 31 + j);
    }
    return blobs;
}

void SerializeBlobVector(benchmark::State& state)
{
    const auto blobs = MakeBlobs(static_cast<size_t>(state.range(0)));
    DataStream ds;
    // Room for the blobs and the longest length prefix, nine bytes, so the stream need not grow
    // while timed.
    ds.reserve(blobs.size() * 32 + 9);
    for (auto _ : state) {
        ds.clear();
        ds << blobs;
        benchmark::DoNotOptimize(ds.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blobs.size() * 32));
}
BENCHMARK(SerializeBlobVector)->Arg(1000)->Arg(100000);

void DeserializeBlobVector(benchmark::State& state)
{
    const auto blobs = MakeBlobs(static_cast<size_t>(state.range(0)));
    DataStream encoded;
    encoded << blobs;
    std::vector<uint256> out;
    for (auto _ : state) {
        // Reading moves only the reader, so a new one starts each round at the front.
        SpanReader reader{std::span{encoded.data(), encoded.size()}};
        reader >> out;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blobs.size() * 32));
}
BENCHMARK(DeserializeBlobVector)->Arg(1000)->Arg(100000);

void ReadCompactSizes(benchmark::State& state)
{
    // A mix of all four widths.
    DataStream encoded;
    // Encoded in 1, 1, 3, 3, 5, 5 and 9 bytes.
    const uint64_t values[] = {1, 200, 253, 60000, 70000, 0x01ffffff, 0x100000000};
    for (int i = 0; i < 1000; ++i) WriteCompactSize(encoded, values[i % 7]);
    for (auto _ : state) {
        SpanReader reader{std::span{encoded.data(), encoded.size()}};
        uint64_t sum = 0;
        while (!reader.empty()) sum += ReadCompactSize(reader, /*range_check=*/false);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(ReadCompactSizes);

} // namespace
