// AVX2 kernel for the exact sums of the fp8gym product. Compiled with -mavx2 only; the caller
// checks the processor before using it.

#include <crypto/fp8gym.h>

#if defined(__x86_64__)

#include <crypto/fp8gym_panel.h>

#include <immintrin.h>

namespace fp8gym_detail {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

/** Four doubles a register; a multiply and an add, as the build promises no fused multiply-add. */
struct Ops {
    using V = __m256d;
    static constexpr size_t LANES = 4;

    ALWAYS_INLINE V Zero() { return _mm256_setzero_pd(); }
    ALWAYS_INLINE V Widen(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    ALWAYS_INLINE V Splat(double x) { return _mm256_set1_pd(x); }
    ALWAYS_INLINE V MulAdd(V acc, V x, V b) { return _mm256_add_pd(acc, _mm256_mul_pd(x, b)); }
    ALWAYS_INLINE V Abs(V v) { return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))); }
    ALWAYS_INLINE V Max(V x, V y) { return _mm256_max_pd(x, y); }
    ALWAYS_INLINE V Load(const double* p) { return _mm256_loadu_pd(p); }
    ALWAYS_INLINE void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
};

#undef ALWAYS_INLINE
} // namespace

void PanelProductAvx2(const double* a, const float* b, double* r, double* m)
{
    // Tiles of 4 rows x 8 columns: 8 accumulators, 2 widened loads of B and 4 broadcasts of A per
    // step, within the 16 registers.
    PanelKernel<Ops, 4, 2>::Product(a, b, r, m);
}

} // namespace fp8gym_detail

#endif
