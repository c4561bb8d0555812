// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#ifndef TARNWICK_CRYPTO_CHACHA20_IMPL_H
#define TARNWICK_CRYPTO_CHACHA20_IMPL_H

#include <cstddef>
#include <cstdint>

// Processor-specific ChaCha20 block routines. Each runs whole blocks from the 12-word state (key,
// block counter, nonce), writing the keystream or XORing it into `in` when `in` is not null,
// advances the 64-bit block counter (words 8 and 9) and returns how many blocks it produced.

namespace chacha20_avx2 {
/** The largest multiple of 8 blocks not above `blocks`. */
size_t Blocks8(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);
} // namespace chacha20_avx2

namespace chacha20_avx512 {
/** As chacha20_avx2::Blocks8, with AVX-512VL rotations and registers. */
size_t Blocks8(uint32_t* input, const unsigned char* in, unsigned char* out, size_t blocks);
} // namespace chacha20_avx512

#endif // TARNWICK_CRYPTO_CHACHA20_IMPL_H
