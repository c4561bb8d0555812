/*
 * Hashes a byte stream to a 20-byte digest, with AbsorbBlocks cutting the input into 64-byte
 * blocks and Transform mixing each into s. Finalize sends the padding and the big-endian bit
 * length through Write, so the state is spent until Reset.
 */
#include <crypto/sha1.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>

namespace {
constexpr uint32_t IV[5] = {0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul};
constexpr uint32_t K1 = 0x5A827999ul, K2 = 0x6ED9EBA1ul, K3 = 0x8F1BBCDCul, K4 = 0xCA62C1D6ul;

inline uint32_t RotL(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t Maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

void Transform(uint32_t* s, const unsigned char* chunk)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE32(chunk + 4 * i);
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        // Sixteen slots serve as a ring for the 80 schedule words: slot t & 15 still holds word t
        // - 16 until it is replaced here. For t = 16 the sources are slots 13, 8, 2 and 0.
        if (t >= 16) w[t & 15] = RotL(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
        uint32_t f, k;
        if (t < 20) {
            f = Ch(b, c, d);
            k = K1;
        } else if (t < 40) {
            f = Parity(b, c, d);
            k = K2;
        } else if (t < 60) {
            f = Maj(b, c, d);
            k = K3;
        } else {
            f = Parity(b, c, d);
            k = K4;
        }
        const uint32_t temp = (e + k + w[t & 15]) + f + RotL(a, 5);
        e = d;
        d = c;
        c = RotL(b, 30);
        b = a;
        a = temp;
    }
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e;
}
} // namespace

CSHA1::CSHA1()
{
    std::memcpy(s, IV, sizeof(s));
}

CSHA1& CSHA1::Write(const unsigned char* data, size_t len)
{
    AbsorbBlocks(buf, bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) Transform(s, blocks + 64 * i);
    });
    return *this;
}

void CSHA1::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char sizedesc[8];
    // Must precede the padding, whose bytes would otherwise be counted in the message length.
    WriteBE64(sizedesc, bytes << 3);
    // Fills the block to 56 bytes: an empty message gets 56 bytes of padding, one of 60 bytes gets
    // 60.
    Write(pad, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, s[i]);
}

CSHA1& CSHA1::Reset()
{
    bytes = 0;
    std::memcpy(s, IV, sizeof(s));
    return *this;
}
