// Four BLAKE2b messages at once, one per 64-bit lane of 256-bit registers. Built with -mavx -mavx2;
// only reached after the selection has seen AVX2 reported.

#include <crypto/blake2b_impl.h>

#if defined(__x86_64__)

#include <crypto/blake2b_lanes.h>

#include <immintrin.h>

namespace blake2b_avx2 {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

struct Ops {
    using V = __m256i;
    static constexpr size_t LANES = 4;

    ALWAYS_INLINE V Splat(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
    ALWAYS_INLINE V Load(const uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    ALWAYS_INLINE void Store(uint64_t* p, V x) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), x); }
    ALWAYS_INLINE V Add(V a, V b) { return _mm256_add_epi64(a, b); }
    ALWAYS_INLINE V Xor(V a, V b) { return _mm256_xor_si256(a, b); }

    // Rotations by whole bytes are byte shuffles; by 63 it is a shift and a doubling.
    template <int N>
    ALWAYS_INLINE V RotR(V x)
    {
        if constexpr (N == 32) {
            return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
        } else if constexpr (N == 24) {
            const V mask = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10,
                                            3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
            return _mm256_shuffle_epi8(x, mask);
        } else if constexpr (N == 16) {
            const V mask = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9,
                                            2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
            return _mm256_shuffle_epi8(x, mask);
        } else {
            static_assert(N == 63);
            return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
        }
    }
};

#undef ALWAYS_INLINE
} // namespace

void Hash4(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    blake2b_detail::Lanes<Ops>::Hash(out, outlen, in, inlen);
    // Leave no dirty upper halves behind for the legacy-encoded code that follows.
    _mm256_zeroupper();
}
} // namespace blake2b_avx2

#endif
