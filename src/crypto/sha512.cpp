/*
 * Computes SHA-512 over input of any split. Write passes data through AbsorbBlocks, whose callback
 * runs Transform on each 128-byte block and updates the chaining words in s. Finalize feeds the
 * padding and the message length through the same Write, then stores s in big-endian order. That
 * changes the state, so Reset must come before another message.
 */
#include <crypto/sha512.h>

#include <crypto/block_buffer.h>
#include <crypto/common.h>

#include <cstring>

namespace {
constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull, 0x3956c25bf348b538ull,
    0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull, 0xd807aa98a3030242ull, 0x12835b0145706fbeull,
    0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull, 0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull,
    0xc19bf174cf692694ull, 0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull, 0x983e5152ee66dfabull,
    0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull, 0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull,
    0x06ca6351e003826full, 0x142929670a0e6e70ull, 0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull,
    0x53380d139d95b3dfull, 0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull, 0xd192e819d6ef5218ull,
    0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull, 0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull,
    0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull, 0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull,
    0x682e6ff3d6b2b8a3ull, 0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull, 0xca273eceea26619cull,
    0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull, 0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull,
    0x113f9804bef90daeull, 0x1b710b35131c471bull, 0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull,
    0x431d67c49c100d4cull, 0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};

// n must lie between 1 and 63, since 0 would shift by 64, which is undefined; the callers here
// pass constants in that range.
inline uint64_t RotR(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
// Takes the bit of y where x is 1 and the bit of z where x is 0, with one operation fewer than the
// textbook form.
inline uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// Each result bit is the value held by at least two of the three inputs.
inline uint64_t Maj(uint64_t x, uint64_t y, uint64_t z) { return (x & y) | (z & (x | y)); }
inline uint64_t Sigma0(uint64_t x) { return RotR(x, 28) ^ RotR(x, 34) ^ RotR(x, 39); }
inline uint64_t Sigma1(uint64_t x) { return RotR(x, 14) ^ RotR(x, 18) ^ RotR(x, 41); }
inline uint64_t SmallSigma0(uint64_t x) { return RotR(x, 1) ^ RotR(x, 8) ^ (x >> 7); }
inline uint64_t SmallSigma1(uint64_t x) { return RotR(x, 19) ^ RotR(x, 61) ^ (x >> 6); }

inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f, uint64_t g, uint64_t& h, uint64_t kw)
{
    // h and the schedule sum do not depend on the previous round: add them first, off the
    // critical path through e.
    const uint64_t t1 = (h + kw) + Ch(e, f, g) + Sigma1(e);
    const uint64_t t2 = Sigma0(a) + Maj(a, b, c);
    // Only d and h change. The caller renames the other words by rotating its arguments, so no
    // values are moved between rounds.
    d += t1;
    h = t1 + t2;
}

/** One 128-byte block; the schedule lives in a sliding window of sixteen words. */
void Transform(uint64_t* s, const unsigned char* chunk)
{
    uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = ReadBE64(chunk + 8 * i);
// Each line shifts the argument names by one place. After eight rounds they are back where they
// began, so calls can follow one another with the same a to h.
#define ROUND8(i, KW)                         \
    Round(a, b, c, d, e, f, g, h, KW(i + 0)); \
    Round(h, a, b, c, d, e, f, g, KW(i + 1)); \
    Round(g, h, a, b, c, d, e, f, KW(i + 2)); \
    Round(f, g, h, a, b, c, d, e, KW(i + 3)); \
    Round(e, f, g, h, a, b, c, d, KW(i + 4)); \
    Round(d, e, f, g, h, a, b, c, KW(i + 5)); \
    Round(c, d, e, f, g, h, a, b, KW(i + 6)); \
    Round(b, c, d, e, f, g, h, a, KW(i + 7))
#define KW_FIRST(i) (K[i] + w[i])
// Slot i & 15 still holds the word from sixteen rounds earlier, so += supplies that term: round 16
// adds to w[0] from w[14], w[9] and w[1]. The macro changes w, so it must be evaluated exactly
// once per round, in ascending order.
#define KW_NEXT(i) (K[i] + (w[(i) & 15] += SmallSigma1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] + SmallSigma0(w[((i) - 15) & 15])))
    // Straight-line rounds: the first sixteen read the block, the rest extend the schedule in a
    // sliding window of sixteen words.
    ROUND8(0, KW_FIRST);
    ROUND8(8, KW_FIRST);
    ROUND8(16, KW_NEXT);
    ROUND8(24, KW_NEXT);
    ROUND8(32, KW_NEXT);
    ROUND8(40, KW_NEXT);
    ROUND8(48, KW_NEXT);
    ROUND8(56, KW_NEXT);
    ROUND8(64, KW_NEXT);
    ROUND8(72, KW_NEXT);
#undef KW_NEXT
#undef KW_FIRST
#undef ROUND8
    // Adding the result to the previous chaining value links this block to those before it.
    s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
}
} // namespace

CSHA512::CSHA512()
{
    std::memcpy(s, IV, sizeof(s));
}

CSHA512& CSHA512::Write(const unsigned char* data, size_t len)
{
    AbsorbBlocks(buf, bytes, data, len, [this](const unsigned char* blocks, size_t count) {
        for (size_t i = 0; i < count; ++i) Transform(s, blocks + 128 * i);
    });
    return *this;
}

void CSHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[128] = {0x80};
    unsigned char sizedesc[16] = {0};
    // The length is in bits and is taken before the padding goes through Write, which works on the
    // same counter. The upper eight bytes of the 16-byte field stay zero.
    WriteBE64(sizedesc + 8, bytes << 3);
    // Pads to 112 bytes modulo 128, leaving 16 for the length. For 3 bytes it adds 109, giving
    // 112; for 111 it adds 1; for 112 it adds 128, spilling into another block. The amount is
    // between 1 and 128, so pad is long enough.
    Write(pad, 1 + ((239 - (bytes % 128)) % 128));
    Write(sizedesc, 16);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, s[i]);
}

CSHA512& CSHA512::Reset()
{
    // The count must restart too, because Finalize derives both the padding and the encoded length
    // from it.
    bytes = 0;
    std::memcpy(s, IV, sizeof(s));
    return *this;
}
