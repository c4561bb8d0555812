#ifndef TARNWICK_CRYPTO_MLDSA_RANDOM_H
#define TARNWICK_CRYPTO_MLDSA_RANDOM_H

#include <cstddef>
#include <cstdint>

/**
 * The per-thread preset randomness through which seeded ML-DSA key generation hands its seed to the
 * algorithm. It borrows the caller's buffer (never copies or frees it) and is empty at thread start.
 */

/** Installs (data, len) for the calling thread; (nullptr, 0) removes it. */
void SetPresetRandomness(const uint8_t* data, uint64_t len);
/** Bytes left in the calling thread's preset (0 when none is installed). */
uint64_t PresetRandomRemaining();
/**
 * Serves len bytes from the preset: 0 when served; -1 when no preset is installed or fewer than len
 * bytes remain, in which case out is zero-filled and the preset is left as it was.
 */
int PresetRandomBytes(uint8_t* out, size_t len);

#endif // TARNWICK_CRYPTO_MLDSA_RANDOM_H
