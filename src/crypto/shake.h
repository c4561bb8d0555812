#ifndef TARNWICK_CRYPTO_SHAKE_H
#define TARNWICK_CRYPTO_SHAKE_H

#include <cstddef>
#include <cstdint>

/**
 * Keccak sponges of FIPS 202: the SHAKE128/SHAKE256 extendable-output functions and SHA3-256/384/512.
 *
 * A sponge keeps its 25 lanes and its byte position in a state on the heap, zero-filled at creation and
 * released (wiped) by the destructor, so every path out of a caller gives the memory back. Failing to
 * allocate a state ends the process with status 111: the signature code has no way to report it.
 */
namespace fips202 {

struct SpongeState {
    uint64_t lanes[25];
    /** Bytes absorbed into the current block, or (once finalized) bytes still to be squeezed from it. */
    uint64_t pos;
};

/** Allocates a zeroed sponge state; exits the process with status 111 when memory is exhausted. */
SpongeState* AllocateSpongeState();
/** Wipes and frees a state (null is allowed). */
void ReleaseSpongeState(SpongeState* state);

/** Incremental Keccak sponge with a rate of RATE bytes and padding domain byte DOMAIN. */
template <unsigned RATE, uint8_t DOMAIN>
class Sponge
{
    SpongeState* m_state;
    bool m_finalized{false};

public:
    static constexpr unsigned BLOCK_SIZE = RATE;

    Sponge() : m_state(AllocateSpongeState()) {}
    Sponge(const Sponge& other);
    Sponge& operator=(const Sponge&) = delete;
    ~Sponge() { ReleaseSpongeState(m_state); }

    /** Absorbs more input; only before Finalize. */
    Sponge& Absorb(const uint8_t* data, size_t len);
    /** Pads the input; squeezing may follow. */
    void Finalize();
    /** Writes the next len output bytes (any length, over any number of calls). */
    void Squeeze(uint8_t* out, size_t len);
    /** Writes the next n whole blocks of output; the same bytes Squeeze would give. */
    void SqueezeBlocks(uint8_t* out, size_t n) { Squeeze(out, n * RATE); }
    /** Back to the empty input. */
    void Reset();
};

using Shake128 = Sponge<168, 0x1F>;
using Shake256 = Sponge<136, 0x1F>;
using Sha3_256 = Sponge<136, 0x06>;
using Sha3_384 = Sponge<104, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;

/** One-shot SHAKE with any output length. */
void Shake128Hash(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void Shake256Hash(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
/** One-shot SHA3 digests of 32, 48 and 64 bytes. */
void Sha3_256Hash(uint8_t out[32], const uint8_t* in, size_t inlen);
void Sha3_384Hash(uint8_t out[48], const uint8_t* in, size_t inlen);
void Sha3_512Hash(uint8_t out[64], const uint8_t* in, size_t inlen);

/**
 * Four independent SHAKE instances of the same rate, each absorbing one short input once and then
 * squeezed in whole blocks together. Uses a 4-way AVX2 permutation where the processor has one.
 */
template <unsigned RATE>
class Shake4x
{
    uint64_t* m_lanes; // 25 x 4 interleaved lanes, on the heap

public:
    static constexpr unsigned BLOCK_SIZE = RATE;

    /** Absorbs in[i][0..inlen) into instance i and pads; inlen must be below the rate. */
    Shake4x(const uint8_t* const in[4], size_t inlen);
    Shake4x(const Shake4x&) = delete;
    Shake4x& operator=(const Shake4x&) = delete;
    ~Shake4x();

    /**
     * Writes the next nblocks blocks of instance i to out[i], for the instances whose bit is set in
     * lanes. An instance left out may be advanced or not, so it must not be squeezed again.
     */
    void SqueezeBlocks(uint8_t* const out[4], size_t nblocks, unsigned lanes = 0xF);
};

using Shake128x4 = Shake4x<168>;
using Shake256x4 = Shake4x<136>;

/** True when the 4-way permutation runs on AVX2 (the processor has it and it is allowed). */
bool Keccak4xUsesAVX2();
/** Allows or forbids the AVX2 4-way permutation (tests check both); returns Keccak4xUsesAVX2(). */
bool SetKeccak4xAVX2Allowed(bool allow);

} // namespace fips202

#endif // TARNWICK_CRYPTO_SHAKE_H
