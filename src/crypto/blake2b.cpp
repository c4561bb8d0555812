#include <crypto/blake2b.h>

#include <crypto/cleanse.h>
#include <crypto/common.h>

#include <cstring>

namespace {
constexpr uint64_t IV[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

constexpr uint8_t SIGMA[12][16] = {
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

inline uint64_t RotR(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline __attribute__((always_inline)) void G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y)
{
    a = a + b + x;
    d = RotR(d ^ a, 32);
    c = c + d;
    b = RotR(b ^ c, 24);
    a = a + b + y;
    d = RotR(d ^ a, 16);
    c = c + d;
    b = RotR(b ^ c, 63);
}

inline void IncrementCounter(blake2b_state* S, uint64_t inc)
{
    S->t[0] += inc;
    S->t[1] += (S->t[0] < inc);
}
} // namespace

void blake2b_compress(blake2b_state* S, const uint8_t block[BLAKE2B_BLOCKBYTES])
{
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = ReadLE64(block + 8 * i);
    uint64_t v0 = S->h[0], v1 = S->h[1], v2 = S->h[2], v3 = S->h[3], v4 = S->h[4], v5 = S->h[5], v6 = S->h[6], v7 = S->h[7];
    uint64_t v8 = IV[0], v9 = IV[1], v10 = IV[2], v11 = IV[3];
    uint64_t v12 = IV[4] ^ S->t[0], v13 = IV[5] ^ S->t[1], v14 = IV[6] ^ S->f[0], v15 = IV[7] ^ S->f[1];
    // Twelve rounds, fully unrolled so every message index is a constant.
#pragma GCC unroll 12
    for (int r = 0; r < 12; ++r) {
        const uint8_t* s = SIGMA[r];
        G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
        G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
        G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
        G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
        G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
        G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
        G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
        G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
    }
    S->h[0] ^= v0 ^ v8;
    S->h[1] ^= v1 ^ v9;
    S->h[2] ^= v2 ^ v10;
    S->h[3] ^= v3 ^ v11;
    S->h[4] ^= v4 ^ v12;
    S->h[5] ^= v5 ^ v13;
    S->h[6] ^= v6 ^ v14;
    S->h[7] ^= v7 ^ v15;
}

int blake2b_init_param(blake2b_state* S, const blake2b_param* P)
{
    std::memset(S, 0, sizeof(*S));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(P);
    for (int i = 0; i < 8; ++i) S->h[i] = IV[i] ^ ReadLE64(p + 8 * i);
    S->outlen = P->digest_length;
    return 0;
}

int blake2b_init(blake2b_state* S, size_t outlen)
{
    if (outlen == 0 || outlen > BLAKE2B_OUTBYTES) return -1;
    blake2b_param P;
    std::memset(&P, 0, sizeof(P));
    P.digest_length = static_cast<uint8_t>(outlen);
    P.key_length = 0;
    P.fanout = 1;
    P.depth = 1;
    return blake2b_init_param(S, &P);
}

int blake2b_update(blake2b_state* S, const void* pin, size_t inlen)
{
    if (inlen == 0) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(pin);
    const size_t left = S->buflen;
    const size_t fill = BLAKE2B_BLOCKBYTES - left;
    // A block is compressed only once more input is known to follow it: the last block always
    // waits for final, which must mark it.
    if (inlen > fill) {
        S->buflen = 0;
        std::memcpy(S->buf + left, in, fill);
        IncrementCounter(S, BLAKE2B_BLOCKBYTES);
        blake2b_compress(S, S->buf);
        in += fill;
        inlen -= fill;
        while (inlen > BLAKE2B_BLOCKBYTES) {
            IncrementCounter(S, BLAKE2B_BLOCKBYTES);
            blake2b_compress(S, in);
            in += BLAKE2B_BLOCKBYTES;
            inlen -= BLAKE2B_BLOCKBYTES;
        }
    }
    std::memcpy(S->buf + S->buflen, in, inlen);
    S->buflen += inlen;
    return 0;
}

int blake2b_final(blake2b_state* S, void* out, size_t outlen)
{
    if (out == nullptr || outlen < S->outlen) return -1;
    if (S->f[0] != 0) return -1;

    IncrementCounter(S, S->buflen);
    if (S->last_node) S->f[1] = ~uint64_t{0};
    S->f[0] = ~uint64_t{0};
    std::memset(S->buf + S->buflen, 0, BLAKE2B_BLOCKBYTES - S->buflen);
    blake2b_compress(S, S->buf);

    uint8_t buffer[BLAKE2B_OUTBYTES];
    for (int i = 0; i < 8; ++i) WriteLE64(buffer + 8 * i, S->h[i]);
    std::memcpy(out, buffer, S->outlen);
    CleanseMemory(buffer, sizeof(buffer));
    return 0;
}

int blake2b_nokey(void* out, size_t outlen, const void* in, size_t inlen)
{
    if (in == nullptr && inlen > 0) return -1;
    if (out == nullptr) return -1;
    if (outlen == 0 || outlen > BLAKE2B_OUTBYTES) return -1;
    blake2b_state S;
    blake2b_init(&S, outlen);
    blake2b_update(&S, in, inlen);
    blake2b_final(&S, out, outlen);
    return 0;
}
