/*
 * Computes SHA-3 and SHAKE as Keccak sponges: input bytes are XORed into a 25-lane state that is
 * permuted whenever a block of RATE bytes is full, and output is read back from the same lanes. A
 * Sponge goes through Absorb, one Finalize and then Squeeze, and Reset takes it back to absorbing;
 * the one-shot functions run that sequence on a local object. Shake4x pads its inputs in the
 * constructor and then advances four interleaved instances together, by AVX2 or one at a time, as
 * a process-wide flag decides.
 */
#include <crypto/shake.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>
#include <crypto/sha3.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
/** 4-way Keccak-f[1600] over interleaved lanes (lane i of instance j at 4i + j); keccak4x_avx2.cpp. */
void KeccakF1600x4_AVX2(uint64_t* lanes);
#endif

namespace fips202 {

SpongeState* AllocateSpongeState()
{
    // The nothrow form returns null on failure, so the exit below is reached instead of an
    // exception.
    auto* state = new (std::nothrow) SpongeState{};
    if (state == nullptr) std::_Exit(111);
    return state;
}

void ReleaseSpongeState(SpongeState* state)
{
    if (state == nullptr) return;
    CleanseMemory(state, sizeof(*state));
    delete state;
}

namespace {

// Byte pos of the block is byte pos % 8, counted from the low end, of lane pos / 8: position 10
// goes to lane 1, shifted left by 16.
inline void XorByte(uint64_t (&lanes)[25], size_t pos, uint8_t b)
{
    lanes[pos / 8] ^= uint64_t{b} << (8 * (pos % 8));
}

inline uint8_t LaneByte(const uint64_t (&lanes)[25], size_t pos)
{
    return uint8_t(lanes[pos / 8] >> (8 * (pos % 8)));
}

} // namespace

template <unsigned RATE, uint8_t DOMAIN>
Sponge<RATE, DOMAIN>::Sponge(const Sponge& other) : m_state(AllocateSpongeState()), m_finalized(other.m_finalized)
{
    *m_state = *other.m_state;
}

template <unsigned RATE, uint8_t DOMAIN>
Sponge<RATE, DOMAIN>& Sponge<RATE, DOMAIN>::Absorb(const uint8_t* data, size_t len)
{
    assert(!m_finalized);
    uint64_t(&lanes)[25] = m_state->lanes;
    size_t pos = m_state->pos;
    // Fill up a partial block byte by byte, then take whole blocks a lane at a time.
    while (len > 0 && (pos % 8 != 0 || pos + len < RATE)) {
        XorByte(lanes, pos++, *data++);
        --len;
        // Permuting as soon as the block is full keeps pos below RATE between calls, so Finalize
        // has room for the domain byte.
        if (pos == RATE) {
            KeccakF(lanes);
            pos = 0;
        }
    }
    // If input is left here, pos is a multiple of 8 and the block can be completed. With RATE 136,
    // pos 8 and len 300, the passes take 128 and 136 bytes and leave 36 for the tail loop.
    while (len >= RATE - pos) {
        for (size_t i = pos / 8; i < RATE / 8; ++i) {
            lanes[i] ^= ReadLE64(data);
            data += 8;
        }
        len -= RATE - pos;
        pos = 0;
        KeccakF(lanes);
    }
    while (len > 0) {
        XorByte(lanes, pos++, *data++);
        --len;
    }
    m_state->pos = pos;
    return *this;
}

template <unsigned RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::Finalize()
{
    assert(!m_finalized);
    // Both padding bytes are XORed because they may share a position: at pos == RATE - 1, 0x1F and
    // 0x80 combine to 0x9F.
    XorByte(m_state->lanes, m_state->pos, DOMAIN);
    XorByte(m_state->lanes, RATE - 1, 0x80);
    // From here pos counts the bytes left to squeeze. Zero makes the first Squeeze permute the
    // padded block before it gives any output.
    m_state->pos = 0;
    m_finalized = true;
}

template <unsigned RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::Squeeze(uint8_t* out, size_t len)
{
    assert(m_finalized);
    uint64_t(&lanes)[25] = m_state->lanes;
    size_t left = m_state->pos;
    // Unread bytes sit at the end of the block: with RATE 168 and left 68, the next one is at
    // offset 100.
    while (len > 0 && left > 0) {
        *out++ = LaneByte(lanes, RATE - left);
        --left;
        --len;
    }
    while (len >= RATE) {
        KeccakF(lanes);
        for (size_t i = 0; i < RATE / 8; ++i) WriteLE64(out + 8 * i, lanes[i]);
        out += RATE;
        len -= RATE;
    }
    if (len > 0) {
        KeccakF(lanes);
        left = RATE;
        while (len > 0) {
            *out++ = LaneByte(lanes, RATE - left);
            --left;
            --len;
        }
    }
    // The unread rest of the block is kept, so splitting a request over several calls gives the
    // same bytes.
    m_state->pos = left;
}

template <unsigned RATE, uint8_t DOMAIN>
void Sponge<RATE, DOMAIN>::Reset()
{
    *m_state = SpongeState{};
    m_finalized = false;
}

// The member templates are defined in this source file, so a new rate and domain pair needs its
// own instantiation here.
template class Sponge<168, 0x1F>;
template class Sponge<136, 0x1F>;
template class Sponge<136, 0x06>;
template class Sponge<104, 0x06>;
template class Sponge<72, 0x06>;

void Shake128Hash(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    Shake128 h;
    h.Absorb(in, inlen).Finalize();
    h.Squeeze(out, outlen);
}

void Shake256Hash(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    Shake256 h;
    h.Absorb(in, inlen).Finalize();
    h.Squeeze(out, outlen);
}

void Sha3_256Hash(uint8_t out[32], const uint8_t* in, size_t inlen)
{
    Sha3_256 h;
    h.Absorb(in, inlen).Finalize();
    h.Squeeze(out, 32);
}

void Sha3_384Hash(uint8_t out[48], const uint8_t* in, size_t inlen)
{
    Sha3_384 h;
    h.Absorb(in, inlen).Finalize();
    h.Squeeze(out, 48);
}

void Sha3_512Hash(uint8_t out[64], const uint8_t* in, size_t inlen)
{
    Sha3_512 h;
    h.Absorb(in, inlen).Finalize();
    h.Squeeze(out, 64);
}

namespace {
#if defined(__x86_64__) || defined(__i386__)
bool HasAVX2()
{
    __builtin_cpu_init(); // static initialisers may run before the compiler's own detection
    return __builtin_cpu_supports("avx2");
}
// False (portable) until this initialiser has run.
bool g_keccak4x_avx2 = HasAVX2();
#else
bool g_keccak4x_avx2 = false;
#endif
} // namespace

bool Keccak4xUsesAVX2() { return g_keccak4x_avx2; }

bool SetKeccak4xAVX2Allowed(bool allow)
{
#if defined(__x86_64__) || defined(__i386__)
    g_keccak4x_avx2 = allow && HasAVX2();
#else
    (void)allow;
#endif
    return g_keccak4x_avx2;
}

namespace {

/** Permutes the instances selected by mask (the AVX2 form does all four at no extra cost). */
void Permute4x(uint64_t* lanes, unsigned mask)
{
#if defined(__x86_64__) || defined(__i386__)
    if (Keccak4xUsesAVX2()) {
        KeccakF1600x4_AVX2(lanes);
        return;
    }
#endif
    // The portable path gathers the 25 lanes of one instance, permutes them and scatters them
    // back.
    for (int j = 0; j < 4; ++j) {
        if (!(mask & (1u << j))) continue;
        uint64_t st[25];
        for (int i = 0; i < 25; ++i) st[i] = lanes[4 * i + j];
        KeccakF(st);
        for (int i = 0; i < 25; ++i) lanes[4 * i + j] = st[i];
    }
}

} // namespace

template <unsigned RATE>
Shake4x<RATE>::Shake4x(const uint8_t* const in[4], size_t inlen)
{
    assert(inlen < RATE);
    m_lanes = new (std::nothrow) uint64_t[100]{};
    if (m_lanes == nullptr) std::_Exit(111);
    for (int j = 0; j < 4; ++j) {
        for (size_t p = 0; p < inlen; ++p) m_lanes[4 * (p / 8) + j] ^= uint64_t{in[j][p]} << (8 * (p % 8));
        // As inlen is below RATE, input and padding fit one block. For inlen 34 and instance 2,
        // the domain byte goes to index 4 * 4 + 2 = 18, shifted by 16.
        m_lanes[4 * (inlen / 8) + j] ^= uint64_t{0x1F} << (8 * (inlen % 8));
        m_lanes[4 * ((RATE - 1) / 8) + j] ^= uint64_t{0x80} << (8 * ((RATE - 1) % 8));
    }
}

template <unsigned RATE>
Shake4x<RATE>::~Shake4x()
{
    CleanseMemory(m_lanes, 100 * sizeof(uint64_t));
    delete[] m_lanes;
}

template <unsigned RATE>
void Shake4x<RATE>::SqueezeBlocks(uint8_t* const out[4], size_t nblocks, unsigned lanes)
{
    for (size_t b = 0; b < nblocks; ++b) {
        // The constructor leaves the padded block unpermuted, so every block, the first included,
        // needs a permutation before it is read.
        Permute4x(m_lanes, lanes);
        for (int j = 0; j < 4; ++j) {
            if (!(lanes & (1u << j))) continue;
            for (size_t i = 0; i < RATE / 8; ++i) WriteLE64(out[j] + b * RATE + 8 * i, m_lanes[4 * i + j]);
        }
    }
}

template class Shake4x<168>;
template class Shake4x<136>;

} // namespace fips202
