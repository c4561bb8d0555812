// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_BENCH_UTIL_RANDOM_DATA_H
#define TARNWICK_BENCH_UTIL_RANDOM_DATA_H

#include <random.h>
#include <uint256.h>

#include <cstddef>
#include <span>
#include <vector>

/** n bytes from rng, for benchmark inputs. */
inline std::vector<unsigned char> RandBytes(FastRandomContext& rng, size_t n)
{
    std::vector<unsigned char> out(n);
    rng.FillBytes(out);
    return out;
}

/** A 256-bit value from rng, for benchmark inputs. */
inline uint256 Rand256(FastRandomContext& rng)
{
    uint256 out;
    rng.FillBytes(std::span<unsigned char>{out.begin(), out.size()});
    return out;
}

#endif // TARNWICK_BENCH_UTIL_RANDOM_DATA_H
