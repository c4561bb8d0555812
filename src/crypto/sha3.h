#ifndef TARNWICK_CRYPTO_SHA3_H
#define TARNWICK_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

/** The Keccak-f[1600] permutation (FIPS 202), in place; lane x + 5y, bytes little-endian. */
void KeccakF(uint64_t (&st)[25]);

/** Streaming SHA3-256 (FIPS 202), absorbing input a 64-bit lane at a time. */
class SHA3_256
{
private:
    uint64_t m_state[25] = {0};
    unsigned char m_buffer[8];
    unsigned m_bufsize = 0;
    unsigned m_pos = 0;

    //! Sponge rate in 64-bit lanes (136 bytes).
    static constexpr unsigned RATE_BUFFERS = 17;

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    SHA3_256() = default;
    SHA3_256& Write(std::span<const unsigned char> data);
    /** Pads, permutes and writes exactly OUTPUT_SIZE bytes; the output span must be that size. */
    SHA3_256& Finalize(std::span<unsigned char> output);
    /** Zeroes the state; the partial-lane buffer needs no clearing since its fill drops to 0. */
    SHA3_256& Reset();
};

#endif // TARNWICK_CRYPTO_SHA3_H
