// Eight 64-byte double SHA-256 hashes at once, one message per 32-bit lane of 256-bit registers.
// Built with -mavx -mavx2; only reached after the selection has seen AVX2 reported and the AVX state
// enabled by the operating system.

#include <crypto/sha256_impl.h>

#if defined(TW_SHA256_X86)

#include <crypto/sha256_lanes.h>

#include <immintrin.h>

#include <cstdint>

namespace sha256_avx2 {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

// The vector operations that Lanes is instantiated with; lane n of a vector works on message n.
struct Ops {
    using V = __m256i;
    static constexpr int LANES = 8;

    ALWAYS_INLINE V Splat(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    ALWAYS_INLINE V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    ALWAYS_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
    ALWAYS_INLINE V Or(V a, V b) { return _mm256_or_si256(a, b); }
    ALWAYS_INLINE V And(V a, V b) { return _mm256_and_si256(a, b); }
    // The shift count is a template argument because the intrinsic expects a compile-time
    // constant.
    template <int N> ALWAYS_INLINE V ShR(V x) { return _mm256_srli_epi32(x, N); }
    template <int N> ALWAYS_INLINE V ShL(V x) { return _mm256_slli_epi32(x, N); }

    ALWAYS_INLINE V ByteSwap(V x)
    {
        // The shuffle works within each 128-bit half, so the same pattern appears twice. It
        // reverses the four bytes of every 32-bit word: byte 0 takes byte 3, byte 1 takes byte 2.
        const V mask = _mm256_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL, 0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        return _mm256_shuffle_epi8(x, mask);
    }

    ALWAYS_INLINE V Gather(const unsigned char* in, int i)
    {
        const int at = 4 * i;
        // Arguments run from lane 7 down to lane 0. Word i of message n starts at 64 * n + 4 * i,
        // so word 2 of message 3 is read at offset 200.
        const V x = _mm256_set_epi32(static_cast<int>(ReadLE32(in + 448 + at)), static_cast<int>(ReadLE32(in + 384 + at)),
                                     static_cast<int>(ReadLE32(in + 320 + at)), static_cast<int>(ReadLE32(in + 256 + at)),
                                     static_cast<int>(ReadLE32(in + 192 + at)), static_cast<int>(ReadLE32(in + 128 + at)),
                                     static_cast<int>(ReadLE32(in + 64 + at)), static_cast<int>(ReadLE32(in + at)));
        return ByteSwap(x);
    }

    ALWAYS_INLINE void Scatter(unsigned char* out, int i, V x)
    {
        // Swapping first makes the little-endian stores below emit big-endian digest bytes.
        x = ByteSwap(x);
        // Digests are 32 bytes apart: word 1 of lane 5 lands at offset 164.
        WriteLE32(out + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 0)));
        WriteLE32(out + 32 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 1)));
        WriteLE32(out + 64 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 2)));
        WriteLE32(out + 96 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 3)));
        WriteLE32(out + 128 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 4)));
        WriteLE32(out + 160 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 5)));
        WriteLE32(out + 192 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 6)));
        WriteLE32(out + 224 + 4 * i, static_cast<uint32_t>(_mm256_extract_epi32(x, 7)));
    }
};
} // namespace

// Consumes eight 64-byte messages at in and produces eight 32-byte digests at out, in the same
// order.
void DoubleHash64x8(unsigned char* out, const unsigned char* in)
{
    sha256_detail::Lanes<Ops>::DoubleHash64(out, in);
    // Leave no dirty upper halves behind for the legacy-encoded code that follows.
    _mm256_zeroupper();
}
} // namespace sha256_avx2

#endif
