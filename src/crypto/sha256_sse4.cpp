// Single-block SHA-256 transform: message schedule four words at a time in 128-bit registers,
// rounds in scalar registers. Built with -msse4.1 -mssse3; only reached after the selection has
// seen SSE4.1 reported.

#include <crypto/sha256_impl.h>

#if defined(TW_SHA256_X86)

#include <immintrin.h>

#include <cstdint>

namespace sha256_sse4 {
namespace {
using namespace sha256_detail;

#define ALWAYS_INLINE inline __attribute__((always_inline))

alignas(16) constexpr uint32_t K_ALIGNED[64] = {
    K[0], K[1], K[2], K[3], K[4], K[5], K[6], K[7], K[8], K[9], K[10], K[11], K[12], K[13], K[14], K[15],
    K[16], K[17], K[18], K[19], K[20], K[21], K[22], K[23], K[24], K[25], K[26], K[27], K[28], K[29], K[30], K[31],
    K[32], K[33], K[34], K[35], K[36], K[37], K[38], K[39], K[40], K[41], K[42], K[43], K[44], K[45], K[46], K[47],
    K[48], K[49], K[50], K[51], K[52], K[53], K[54], K[55], K[56], K[57], K[58], K[59], K[60], K[61], K[62], K[63]};

template <int N>
ALWAYS_INLINE __m128i Ror(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N)); }

ALWAYS_INLINE __m128i SmallSigma0(__m128i x) { return _mm_xor_si128(_mm_xor_si128(Ror<7>(x), Ror<18>(x)), _mm_srli_epi32(x, 3)); }
ALWAYS_INLINE __m128i SmallSigma1(__m128i x) { return _mm_xor_si128(_mm_xor_si128(Ror<17>(x), Ror<19>(x)), _mm_srli_epi32(x, 10)); }

/** Schedule words i+16..i+19 from words i..i+15 held in x0..x3. */
ALWAYS_INLINE __m128i NextSchedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3)
{
    __m128i w = _mm_add_epi32(x0, SmallSigma0(_mm_alignr_epi8(x1, x0, 4)));
    w = _mm_add_epi32(w, _mm_alignr_epi8(x3, x2, 4));
    // The first two new words depend on words 14 and 15; the other two on the first two.
    w = _mm_add_epi32(w, SmallSigma1(_mm_srli_si128(x3, 8)));
    w = _mm_add_epi32(w, SmallSigma1(_mm_slli_si128(w, 8)));
    return w;
}

ALWAYS_INLINE uint32_t RotR32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

ALWAYS_INLINE void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h, uint32_t kw)
{
    // h + kw first: neither depends on the previous round.
    const uint32_t t1 = (h + kw) + (g ^ (e & (f ^ g))) + (RotR32(e, 6) ^ RotR32(e, 11) ^ RotR32(e, 25));
    const uint32_t t2 = (RotR32(a, 2) ^ RotR32(a, 13) ^ RotR32(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

/** Four rounds with the sums of round constant and schedule word for rounds 4q..4q+3. */
ALWAYS_INLINE void Rounds4(uint32_t* v, int q, __m128i kw)
{
    alignas(16) uint32_t t[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), kw);
    // The working variables rotate by one position per round; after four rounds the roles of
    // the eight words have shifted by four.
    const int r = (4 * q) & 7;
    uint32_t& a = v[(0 - r) & 7];
    uint32_t& b = v[(1 - r) & 7];
    uint32_t& c = v[(2 - r) & 7];
    uint32_t& d = v[(3 - r) & 7];
    uint32_t& e = v[(4 - r) & 7];
    uint32_t& f = v[(5 - r) & 7];
    uint32_t& g = v[(6 - r) & 7];
    uint32_t& h = v[(7 - r) & 7];
    Round(a, b, c, d, e, f, g, h, t[0]);
    Round(h, a, b, c, d, e, f, g, t[1]);
    Round(g, h, a, b, c, d, e, f, t[2]);
    Round(f, g, h, a, b, c, d, e, t[3]);
}

ALWAYS_INLINE __m128i KQuad(int q) { return _mm_load_si128(reinterpret_cast<const __m128i*>(K_ALIGNED + 4 * q)); }
} // namespace

void Transform(uint32_t* s, const unsigned char* chunk, size_t blocks)
{
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    while (blocks--) {
        uint32_t v[8] = {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]};
        __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk)), mask);
        __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16)), mask);
        __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 32)), mask);
        __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 48)), mask);
        // Three groups of sixteen rounds, each extending the schedule by sixteen words.
#pragma GCC unroll 3
        for (int q = 0; q < 12; q += 4) {
            Rounds4(v, q, _mm_add_epi32(x0, KQuad(q)));
            x0 = NextSchedule(x0, x1, x2, x3);
            Rounds4(v, q + 1, _mm_add_epi32(x1, KQuad(q + 1)));
            x1 = NextSchedule(x1, x2, x3, x0);
            Rounds4(v, q + 2, _mm_add_epi32(x2, KQuad(q + 2)));
            x2 = NextSchedule(x2, x3, x0, x1);
            Rounds4(v, q + 3, _mm_add_epi32(x3, KQuad(q + 3)));
            x3 = NextSchedule(x3, x0, x1, x2);
        }
        // The last sixteen rounds need no further schedule.
        Rounds4(v, 12, _mm_add_epi32(x0, KQuad(12)));
        Rounds4(v, 13, _mm_add_epi32(x1, KQuad(13)));
        Rounds4(v, 14, _mm_add_epi32(x2, KQuad(14)));
        Rounds4(v, 15, _mm_add_epi32(x3, KQuad(15)));
        for (int i = 0; i < 8; ++i) s[i] += v[i];
        chunk += 64;
    }
}
} // namespace sha256_sse4

#endif
