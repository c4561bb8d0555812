#ifndef TARNWICK_CRYPTO_BLAKE2B_IMPL_H
#define TARNWICK_CRYPTO_BLAKE2B_IMPL_H

// Constants shared by the BLAKE2b routines and the processor-specific multi-lane routines behind
// blake2b_nokey_lanes. No intrinsics here: each lane family lives in a source file built with its
// own instruction-set flags and is called only after the processor was found to support it.

#include <cstddef>
#include <cstdint>

namespace blake2b_detail {

inline constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

inline constexpr uint8_t SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

/** Word 0 of the parameter block of an unkeyed digest of outlen bytes (fan-out 1, depth 1). */
constexpr uint64_t ParamWord0(size_t outlen) { return 0x01010000u | static_cast<uint64_t>(outlen); }

/**
 * A routine that hashes LANES messages of inlen bytes each at once: message j at in + j * inlen,
 * its digest of outlen bytes (1 to 64) to out + j * outlen. Arguments are checked by the caller.
 */
using LanesRoutine = void (*)(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

} // namespace blake2b_detail

#if defined(__x86_64__)
namespace blake2b_avx2 {
/** Four messages, one per 64-bit lane of 256-bit registers. */
void Hash4(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
} // namespace blake2b_avx2
namespace blake2b_avx512 {
/** Eight messages, one per 64-bit lane of 512-bit registers. */
void Hash8(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
} // namespace blake2b_avx512
#endif

#endif // TARNWICK_CRYPTO_BLAKE2B_IMPL_H
