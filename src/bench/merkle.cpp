/*
 * Times the merkle root and the merkle branch over 4,096 generated leaves. Leaves builds the input
 * before timing starts, and the items-processed figure counts leaves, so both benchmarks report
 * leaves per second.
 */
#include <consensus/merkle.h>
#include <hash.h>
#include <uint256.h>

#include <bench/util/crypto_routines.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<uint256> Leaves(size_t n)
{
    std::vector<uint256> leaves(n);
    uint256 h;
    // Each leaf is the hash of the one before, starting from the zero value, so the list is the
    // same on every run and holds no equal neighbours that would count as a mutation.
    for (size_t i = 0; i < n; ++i) {
        h = Hash(h);
        leaves[i] = h;
    }
    return leaves;
}

void MerkleRoot(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    const std::vector<uint256> leaves = Leaves(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        bool mutated = false;
        // The leaves are consumed: each iteration works on a copy, as block validation does.
        benchmark::DoNotOptimize(MerkleRootOfHashes(leaves, &mutated));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MerkleRoot)->Arg(4096);

void MerkleBranch(benchmark::State& state)
{
    state.SetLabel(BenchCryptoRoutines().sha256);
    const std::vector<uint256> leaves = Leaves(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeMerkleBranch(leaves, 0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MerkleBranch)->Arg(4096);

} // namespace
