// Four 64-byte double SHA-256 hashes at once, one message per 32-bit lane of 128-bit registers.
// Built with -msse4.1 -mssse3; only reached after the selection has seen SSE4.1 reported.

#include <crypto/sha256_impl.h>

#if defined(TW_SHA256_X86)

#include <immintrin.h>

#include <cstdint>

namespace sha256_sse41 {
namespace {
using namespace sha256_detail;

#define ALWAYS_INLINE inline __attribute__((always_inline))

using V = __m128i;
constexpr int LANES = 4;

ALWAYS_INLINE V Splat(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
ALWAYS_INLINE V Add(V a, V b) { return _mm_add_epi32(a, b); }
ALWAYS_INLINE V Add(V a, V b, V c) { return Add(Add(a, b), c); }
ALWAYS_INLINE V Add(V a, V b, V c, V d) { return Add(Add(a, b), Add(c, d)); }
ALWAYS_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
ALWAYS_INLINE V Xor(V a, V b, V c) { return Xor(Xor(a, b), c); }
ALWAYS_INLINE V Or(V a, V b) { return _mm_or_si128(a, b); }
ALWAYS_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }
template <int N> ALWAYS_INLINE V ShR(V x) { return _mm_srli_epi32(x, N); }
template <int N> ALWAYS_INLINE V ShL(V x) { return _mm_slli_epi32(x, N); }
template <int N> ALWAYS_INLINE V RotR(V x) { return Or(ShR<N>(x), ShL<32 - N>(x)); }

ALWAYS_INLINE V Ch(V x, V y, V z) { return Xor(z, And(x, Xor(y, z))); }
ALWAYS_INLINE V Maj(V x, V y, V z) { return Or(And(x, y), And(z, Or(x, y))); }
ALWAYS_INLINE V Sigma0(V x) { return Xor(RotR<2>(x), RotR<13>(x), RotR<22>(x)); }
ALWAYS_INLINE V Sigma1(V x) { return Xor(RotR<6>(x), RotR<11>(x), RotR<25>(x)); }
ALWAYS_INLINE V Sigma0s(V x) { return Xor(RotR<7>(x), RotR<18>(x), ShR<3>(x)); }
ALWAYS_INLINE V Sigma1s(V x) { return Xor(RotR<17>(x), RotR<19>(x), ShR<10>(x)); }

ALWAYS_INLINE void Round(V a, V b, V c, V& d, V e, V f, V g, V& h, V kw)
{
    // h + kw first: neither depends on the previous round.
    const V t1 = Add(Add(h, kw), Ch(e, f, g), Sigma1(e));
    const V t2 = Add(Sigma0(a), Maj(a, b, c));
    d = Add(d, t1);
    h = Add(t1, t2);
}

/** Round i with the working variables held in v, rotated by i positions. */
ALWAYS_INLINE void RoundAt(V* v, int i, V kw)
{
    Round(v[(0 - i) & 7], v[(1 - i) & 7], v[(2 - i) & 7], v[(3 - i) & 7], v[(4 - i) & 7], v[(5 - i) & 7], v[(6 - i) & 7], v[(7 - i) & 7], kw);
}

/** 64 rounds over a block whose first sixteen schedule words are w (extended in place). */
ALWAYS_INLINE void Compress(V* v, V* w)
{
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) RoundAt(v, i, Add(w[i], Splat(K[i])));
#pragma GCC unroll 48
    for (int i = 16; i < 64; ++i) {
        w[i & 15] = Add(w[i & 15], Sigma1s(w[(i - 2) & 15]), w[(i - 7) & 15], Sigma0s(w[(i - 15) & 15]));
        RoundAt(v, i, Add(w[i & 15], Splat(K[i])));
    }
}

ALWAYS_INLINE V ByteSwap(V x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
}

/** Word i of every lane's message, lane j from in + 64j. */
ALWAYS_INLINE V Gather(const unsigned char* in, int i)
{
    V x = _mm_cvtsi32_si128(static_cast<int>(ReadLE32(in + 4 * i)));
    x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 64 + 4 * i)), 1);
    x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 128 + 4 * i)), 2);
    x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 192 + 4 * i)), 3);
    return ByteSwap(x);
}

ALWAYS_INLINE void Scatter(unsigned char* out, int i, V x)
{
    x = ByteSwap(x);
    WriteLE32(out + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 0)));
    WriteLE32(out + 32 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 1)));
    WriteLE32(out + 64 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 2)));
    WriteLE32(out + 96 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 3)));
}
} // namespace

void DoubleHash64x4(unsigned char* out, const unsigned char* in)
{
    // Every input word is gathered before anything is written, so out may equal in.
    V w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = Gather(in, i);

    V v[8];
    for (int i = 0; i < 8; ++i) v[i] = Splat(IV[i]);
    Compress(v, w);
    V mid[8];
    for (int i = 0; i < 8; ++i) mid[i] = v[i] = Add(v[i], Splat(IV[i]));

    // The padding block: its schedule sums are constants.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) RoundAt(v, i, Splat(PAD64_SUMS[i]));

    // Second hash over the first digest and constant padding words.
    for (int i = 0; i < 8; ++i) w[i] = Add(v[i], mid[i]);
    for (int i = 0; i < 8; ++i) w[8 + i] = Splat(SECOND_TAIL[i]);
    for (int i = 0; i < 8; ++i) v[i] = Splat(IV[i]);
    Compress(v, w);

    static_assert(LANES == 4);
    for (int i = 0; i < 8; ++i) Scatter(out, i, Add(v[i], Splat(IV[i])));
}
} // namespace sha256_sse41

#endif
