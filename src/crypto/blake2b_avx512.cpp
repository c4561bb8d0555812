// Eight BLAKE2b messages at once, one per 64-bit lane of 512-bit registers, with single-instruction
// rotations. Built with the AVX-512 flags; only reached after the selection has seen AVX-512F
// reported and its register state enabled by the operating system.

#include <crypto/blake2b_impl.h>

#if defined(__x86_64__)

#include <crypto/blake2b_lanes.h>

// GCC 12's AVX-512 headers seed some intrinsics with a self-initialised "undefined" value that its
// own uninitialised-use warnings then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace blake2b_avx512 {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

struct Ops {
    using V = __m512i;
    static constexpr size_t LANES = 8;

    ALWAYS_INLINE V Splat(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
    ALWAYS_INLINE V Load(const uint64_t* p) { return _mm512_load_si512(p); }
    ALWAYS_INLINE void Store(uint64_t* p, V x) { _mm512_store_si512(p, x); }
    ALWAYS_INLINE V Add(V a, V b) { return _mm512_add_epi64(a, b); }
    ALWAYS_INLINE V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
    template <int N>
    ALWAYS_INLINE V RotR(V x)
    {
        return _mm512_ror_epi64(x, N);
    }
};

#undef ALWAYS_INLINE
} // namespace

void Hash8(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen)
{
    blake2b_detail::Lanes<Ops>::Hash(out, outlen, in, inlen);
    _mm256_zeroupper();
}
} // namespace blake2b_avx512

#endif
