// Four 64-byte double SHA-256 hashes at once, one message per 32-bit lane of 128-bit registers.
// Built with -msse4.1 -mssse3; only reached after the selection has seen SSE4.1 reported.

#include <crypto/sha256_impl.h>

#if defined(TW_SHA256_X86)

#include <crypto/sha256_lanes.h>

#include <immintrin.h>

#include <cstdint>

namespace sha256_sse41 {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

// Four 32-bit lanes fill the 16 bytes of V, as the size assertion in Lanes requires.
struct Ops {
    using V = __m128i;
    static constexpr int LANES = 4;

    ALWAYS_INLINE V Splat(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
    ALWAYS_INLINE V Add(V a, V b) { return _mm_add_epi32(a, b); }
    ALWAYS_INLINE V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    ALWAYS_INLINE V Or(V a, V b) { return _mm_or_si128(a, b); }
    ALWAYS_INLINE V And(V a, V b) { return _mm_and_si128(a, b); }
    template <int N> ALWAYS_INLINE V ShR(V x) { return _mm_srli_epi32(x, N); }
    template <int N> ALWAYS_INLINE V ShL(V x) { return _mm_slli_epi32(x, N); }

    ALWAYS_INLINE V ByteSwap(V x)
    {
        // The mask reverses the bytes inside each 32-bit lane and leaves the lanes in place. The
        // swap is its own inverse, so Gather and Scatter share it.
        return _mm_shuffle_epi8(x, _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL));
    }

    ALWAYS_INLINE V Gather(const unsigned char* in, int i)
    {
        // For i = 2 the four reads start at byte offsets 8, 72, 136 and 200. Little-endian reads
        // followed by one shuffle give big-endian words in all lanes at once.
        V x = _mm_cvtsi32_si128(static_cast<int>(ReadLE32(in + 4 * i)));
        x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 64 + 4 * i)), 1);
        x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 128 + 4 * i)), 2);
        x = _mm_insert_epi32(x, static_cast<int>(ReadLE32(in + 192 + 4 * i)), 3);
        return ByteSwap(x);
    }

    ALWAYS_INLINE void Scatter(unsigned char* out, int i, V x)
    {
        // Digests lie 32 bytes apart, so i = 2 writes at offsets 8, 40, 72 and 104.
        x = ByteSwap(x);
        WriteLE32(out + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 0)));
        WriteLE32(out + 32 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 1)));
        WriteLE32(out + 64 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 2)));
        WriteLE32(out + 96 + 4 * i, static_cast<uint32_t>(_mm_extract_epi32(x, 3)));
    }
};
} // namespace

// Reads 256 bytes from in and writes 128 to out.
void DoubleHash64x4(unsigned char* out, const unsigned char* in)
{
    sha256_detail::Lanes<Ops>::DoubleHash64(out, in);
}
} // namespace sha256_sse41

#endif
