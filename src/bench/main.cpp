// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/crypto_routines.h>
#include <bench/util/teardown.h>
#include <key.h>
#include <util/resources.h>

#include <benchmark/benchmark.h>

// The node's own allocator settings and hash and cipher routines, so that the benchmarks measure
// what the node runs. One signing context serves every benchmark, as one serves the whole node: it
// outlives the shared state the teardowns destroy, which may hold keys.
int main(int argc, char** argv)
{
    TuneHeapAllocator();
    BenchCryptoRoutines();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    {
        const SigningContextGuard signing;
        benchmark::RunSpecifiedBenchmarks();
        BenchRunTeardowns();
    }
    benchmark::Shutdown();
    return 0;
}
