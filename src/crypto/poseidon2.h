#ifndef TARNWICK_CRYPTO_POSEIDON2_H
#define TARNWICK_CRYPTO_POSEIDON2_H

// The "poseidon2" work hash: a sponge (width 12, rate 8) over the Poseidon2 permutation on the
// 64-bit prime field p = 2^64 - 2^32 + 1, fed with a BLAKE2b digest of the header without its six
// lane fields, followed by the lanes themselves. Every value is kept canonical (below p).
//
// All functions are pure; any thread may call them at the same time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint64_t GOLDILOCKS_P = 0xFFFFFFFF00000001ULL;
inline constexpr size_t POSEIDON2_WIDTH = 12;
inline constexpr size_t POSEIDON2_RATE = 8;
/** The work hash reads the 166-byte version-2 wire form of a block header. */
inline constexpr size_t POSEIDON2_HEADER_SIZE = 166;

using Poseidon2State = std::array<uint64_t, POSEIDON2_WIDTH>;

/** a * b mod p for canonical a and b; the result is canonical. */
uint64_t GoldilocksMul(uint64_t a, uint64_t b);
/** a + b mod p for canonical a and b; the result is canonical. */
uint64_t GoldilocksAdd(uint64_t a, uint64_t b);

/** The external (full-round) linear layer: a 4 x 4 mix of each chunk of four, then the column sums added. */
void Poseidon2ExternalLinearLayer(Poseidon2State& state);
/** One full round: every element plus its constant, raised to the 7th power, then the external layer. */
void Poseidon2FullRound(Poseidon2State& state, const uint64_t (&constants)[POSEIDON2_WIDTH]);
/** The permutation on a canonical state. */
void Poseidon2Permutation(Poseidon2State& state);
/** Reduces twelve arbitrary words to canonical form (subtracting p once where needed), then permutes. */
Poseidon2State Poseidon2PermuteWords(const Poseidon2State& words);

/** Sponge over 32-bit little-endian words with 0x01 padding and a final element 1; 64 output bytes (two squeezes). */
std::array<uint8_t, 64> Poseidon2Sponge(std::span<const uint8_t> message);
/** The same sponge, stopped after the first squeeze. */
std::array<uint8_t, 32> Poseidon2Sponge32(std::span<const uint8_t> message);

namespace Consensus {
/**
 * BLAKE2b-256 of the preimage tag and the header's wire form with nNonce, nNonce2, nNonce3,
 * extraNonce, nTimeOffset and mmRhs zeroed (the wire time then equals the block time).
 */
std::array<uint8_t, 32> Poseidon2Preimage(std::span<const uint8_t, POSEIDON2_HEADER_SIZE> header);
} // namespace Consensus

/** The first 32 bytes of the sponge over the preimage (32 bytes) and the 64 lane bytes. */
std::array<uint8_t, 32> Poseidon2WorkHash(std::span<const uint8_t, POSEIDON2_HEADER_SIZE> header);

#endif // TARNWICK_CRYPTO_POSEIDON2_H
