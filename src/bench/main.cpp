// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <bench/util/teardown.h>
#include <util/resources.h>

#include <benchmark/benchmark.h>

// The node's own allocator settings, so that buffer-heavy paths are measured as the node runs them.
int main(int argc, char** argv)
{
    TuneHeapAllocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    BenchRunTeardowns();
    benchmark::Shutdown();
    return 0;
}
