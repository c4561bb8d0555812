/*
 * Hashes a byte stream to a 20-byte digest in 64-byte blocks. Write passes its input through
 * AbsorbBlocks, which hands full blocks to Transform to be folded into the chaining state s.
 * Finalize pads through the same Write path and stores s little-endian, so it leaves the state
 * changed, and Reset restores the initial value for the next message.
 */
#include <crypto/ripemd160.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>

namespace {
constexpr uint32_t IV[5] = {0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul};

// n must lie in 1 to 31, because a shift by 32 is undefined; the rotations used here are 5 to 15.
inline uint32_t RotL(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t F5(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y | ~z); }

// Message word order and rotation amounts of the left and right lines, 80 steps each.
constexpr uint8_t RL[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr uint8_t RR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr uint8_t SL[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t SR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t KL[5] = {0x00000000ul, 0x5A827999ul, 0x6ED9EBA1ul, 0x8F1BBCDCul, 0xA953FD4Eul};
constexpr uint32_t KR[5] = {0x50A28BE6ul, 0x5C4DD124ul, 0x6D703EF3ul, 0x7A6D76E9ul, 0x00000000ul};

inline uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z)
{
    switch (round) {
    case 0: return F1(x, y, z);
    case 1: return F2(x, y, z);
    case 2: return F3(x, y, z);
    case 3: return F4(x, y, z);
    default: return F5(x, y, z);
    }
}

// One step updates only a and c in place. The caller then renames the five words, so the new a
// becomes b and the rotated c becomes d.
inline void Step(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t f, uint32_t x, uint32_t k, int r)
{
    a = RotL(a + x + k + f, r) + e;
    c = RotL(c, 10);
}

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadLE32(chunk + 4 * i);
    uint32_t a1 = s[0], b1 = s[1], c1 = s[2], d1 = s[3], e1 = s[4];
    uint32_t a2 = a1, b2 = b1, c2 = c1, d2 = d1, e2 = e1;

    // Both lines, five rounds of sixteen steps; the round index is a compile-time constant once
    // the loops are unrolled, so F resolves to one function per step.
#pragma GCC unroll 80
    for (int j = 0; j < 80; ++j) {
        const int round = j / 16;
        Step(a1, b1, c1, d1, e1, F(round, b1, c1, d1), w[RL[j]], KL[round], SL[j]);
        // The right line takes the functions in reverse, F5 in round 0 down to F1 in round 4, and
        // reads the same words in its own order.
        Step(a2, b2, c2, d2, e2, F(4 - round, b2, c2, d2), w[RR[j]], KR[round], SR[j]);
        // Rotate the five words: (a, b, c, d, e) <- (e, a, b, c, d).
        uint32_t t = e1; e1 = d1; d1 = c1; c1 = b1; b1 = a1; a1 = t;
        t = e2; e2 = d2; d2 = c2; c2 = b2; b2 = a2; a2 = t;
    }

    // s[0] is overwritten first but still needed for s[4], so it is saved.
    const uint32_t t = s[0];
    s[0] = s[1] + c1 + d2;
    s[1] = s[2] + d1 + e2;
    s[2] = s[3] + e1 + a2;
    s[3] = s[4] + a1 + b2;
    s[4] = t + b1 + c2;
}
} // namespace

CRIPEMD160::CRIPEMD160()
{
    std::memcpy(s, IV, sizeof(s));
}

CRIPEMD160& CRIPEMD160::Write(const unsigned char* data, size_t len)
{
    AbsorbBlocks(buf, bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) Transform(s, blocks + 64 * i);
    });
    return *this;
}

void CRIPEMD160::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char sizedesc[8];
    // The bit count must be taken before the padding goes through Write, which advances bytes.
    WriteLE64(sizedesc, bytes << 3);
    // Pads with 0x80 and zeros until 56 bytes of a block are filled, leaving 8 for the length.
    // With bytes % 64 at 55 this writes 1 byte; at 56 it writes 64, spilling into another block.
    Write(pad, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, s[i]);
}

CRIPEMD160& CRIPEMD160::Reset()
{
    // buf needs no clearing, since a byte count of zero marks it as empty.
    bytes = 0;
    std::memcpy(s, IV, sizeof(s));
    return *this;
}
