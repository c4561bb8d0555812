/*
 * Builds a linked chain of block index entries in memory and times two operations from its tip:
 * finding ancestors at random heights and collecting locator hashes. Both run on a short and a
 * long chain, built before timing starts.
 */
#include <chain.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

/** A single chain of `length` entries with skip links, as the block tree builds them. */
struct BenchChain {
    // Entries point at hashes and at one another. A deque keeps those addresses valid as it grows
    // at the end, where a vector would move its elements.
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;

    explicit BenchChain(int length)
    {
        CBlockIndex* prev = nullptr;
        for (int h = 0; h < length; ++h) {
            CBlockIndex& e = entries.emplace_back();
            uint256& hash = hashes.emplace_back();
            for (int i = 0; i < 4; ++i) hash.data()[i] = static_cast<uint8_t>(h >> (8 * i));
            e.phashBlock = &hash;
            e.pprev = prev;
            e.nHeight = h;
            // Runs once pprev and nHeight are set and all lower entries are linked.
            e.LinkSkip();
            prev = &e;
        }
    }
    // Needs a length of at least 1.
    const CBlockIndex& Tip() const { return entries.back(); }
};

void ChainGetAncestor(benchmark::State& state)
{
    const BenchChain chain(static_cast<int>(state.range(0)));
    const CBlockIndex& tip = chain.Tip();
    std::mt19937 rng(1);
    std::vector<int32_t> targets(4096);
    // Adding 1 includes the tip itself: with 1,000 entries the tip is at 999 and targets span 0 to
    // 999.
    for (int32_t& t : targets) t = static_cast<int32_t>(rng() % static_cast<uint32_t>(tip.nHeight + 1));
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index, which works because 4,096 is a power of two.
        benchmark::DoNotOptimize(tip.GetAncestor(targets[i++ & 4095]));
    }
}
BENCHMARK(ChainGetAncestor)->Arg(1'000)->Arg(1'000'000);

void ChainLocator(benchmark::State& state)
{
    const BenchChain chain(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(LocatorHashes(&chain.Tip()));
    }
}
BENCHMARK(ChainLocator)->Arg(1'000)->Arg(1'000'000);

} // namespace
