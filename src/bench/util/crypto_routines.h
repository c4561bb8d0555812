// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_CRYPTO_ROUTINES_H
#define TARNWICK_BENCH_UTIL_CRYPTO_ROUTINES_H

#include <crypto/chacha20.h>
#include <crypto/routines.h>
#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

/** The routines the node would run, selected once for the whole program (main calls this first), so
 *  that benchmarks measure them and can name them in their labels. */
inline const CryptoRoutines& BenchCryptoRoutines()
{
    static const CryptoRoutines routines{SelectCryptoRoutines()};
    return routines;
}

/** Installs other routines for one benchmark and labels it with their description; the program's
 *  selection comes back when the object goes. */
class BenchRoutineSelection
{
public:
    BenchRoutineSelection(benchmark::State& state, sha256_implementation::UseImplementation use)
    {
        state.SetLabel(SHA256AutoDetect(use));
    }
    BenchRoutineSelection(benchmark::State& state, chacha20_implementation::UseImplementation use)
    {
        state.SetLabel(ChaCha20AutoDetect(use));
    }
    ~BenchRoutineSelection() { SelectCryptoRoutines(); }
    BenchRoutineSelection(const BenchRoutineSelection&) = delete;
    BenchRoutineSelection& operator=(const BenchRoutineSelection&) = delete;
};

#endif // TARNWICK_BENCH_UTIL_CRYPTO_ROUTINES_H
