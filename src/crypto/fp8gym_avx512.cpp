// AVX-512 kernel for the exact sums of the fp8gym product. Compiled with the AVX-512 flags only;
// the caller checks the processor before using it.

#include <crypto/fp8gym.h>

#if defined(__x86_64__)

#include <crypto/fp8gym_panel.h>

// GCC 12's AVX-512 headers seed some intrinsics with a self-initialised "undefined" value that its
// own uninitialised-use warnings then report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace fp8gym_detail {
namespace {

#define ALWAYS_INLINE static inline __attribute__((always_inline))

/** Eight doubles a register, with a fused multiply-add. */
struct Ops {
    using V = __m512d;
    static constexpr size_t LANES = 8;

    ALWAYS_INLINE V Zero() { return _mm512_setzero_pd(); }
    ALWAYS_INLINE V Widen(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
    ALWAYS_INLINE V Splat(double x) { return _mm512_set1_pd(x); }
    ALWAYS_INLINE V MulAdd(V acc, V x, V b) { return _mm512_fmadd_pd(x, b, acc); }
    ALWAYS_INLINE V Abs(V v) { return _mm512_abs_pd(v); }
    ALWAYS_INLINE V Max(V x, V y) { return _mm512_max_pd(x, y); }
    ALWAYS_INLINE V Load(const double* p) { return _mm512_loadu_pd(p); }
    ALWAYS_INLINE void Store(double* p, V v) { _mm512_storeu_pd(p, v); }
};

#undef ALWAYS_INLINE
} // namespace

void PanelProductAvx512(const double* a, const float* b, double* r, double* m)
{
    // Tiles of all 8 panel rows x 16 columns: 16 accumulators, 2 widened loads of B and 8 broadcasts
    // of A per step, so the 32 registers never spill.
    PanelKernel<Ops, 8, 2>::Product(a, b, r, m);
}

} // namespace fp8gym_detail

#endif
