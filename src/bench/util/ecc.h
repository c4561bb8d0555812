// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_ECC_H
#define TARNWICK_BENCH_UTIL_ECC_H

#include <key.h>

/** Gives the benchmark a fresh signing context. The context is process-wide and benchmarks that run a
 *  node stop it when they finish, so every benchmark that needs one starts its own, replacing any left
 *  behind, rather than starting it once per process. */
inline void BenchRestartEcc()
{
    ECC_Stop();
    ECC_Start();
}

#endif // TARNWICK_BENCH_UTIL_ECC_H
