// AVX-512 kernel for the exact sums of the fp8gym product. Compiled with the AVX-512 flags only;
// the caller checks the processor before using it.

#include <crypto/fp8gym.h>

#if defined(__x86_64__)

// GCC 12's AVX-512 headers seed some intrinsics with a self-initialised "undefined" value that its
// own uninitialised-use warnings then report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

namespace fp8gym_detail {

void PanelProductAvx512(const double* a, const float* b, double* r, double* m)
{
    constexpr size_t N = FP8_MATRIX_DIM;
    constexpr size_t BLOCK = 32;
    static_assert(PANEL_ROWS == 8);
    // Tiles of all 8 panel rows x 16 columns: 16 accumulators held over all of k, 2 converted loads
    // of B and 8 broadcasts of A per step, so the 32 registers never spill. Each B element is loaded
    // once per panel; the fused multiply-add is exact like every operation here.
    for (size_t col = 0; col < N; col += 16) {
        __m512d c[8][2];
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) c[i][0] = c[i][1] = _mm512_setzero_pd();
        for (size_t k0 = 0; k0 < N; k0 += BLOCK) {
            for (size_t k = k0; k < k0 + BLOCK; ++k) {
                const __m512d b0 = _mm512_cvtps_pd(_mm256_loadu_ps(b + k * N + col));
                const __m512d b1 = _mm512_cvtps_pd(_mm256_loadu_ps(b + k * N + col + 8));
#pragma GCC unroll 8
                for (size_t i = 0; i < 8; ++i) {
                    const __m512d x = _mm512_set1_pd(a[i * N + k]);
                    c[i][0] = _mm512_fmadd_pd(x, b0, c[i][0]);
                    c[i][1] = _mm512_fmadd_pd(x, b1, c[i][1]);
                }
            }
#pragma GCC unroll 8
            for (size_t i = 0; i < 8; ++i) {
#pragma GCC unroll 2
                for (size_t j = 0; j < 2; ++j) {
                    double* mp = m + i * N + col + 8 * j;
                    const __m512d v = _mm512_abs_pd(c[i][j]);
                    _mm512_storeu_pd(mp, k0 == 0 ? v : _mm512_max_pd(_mm512_loadu_pd(mp), v));
                }
            }
        }
#pragma GCC unroll 8
        for (size_t i = 0; i < 8; ++i) {
            _mm512_storeu_pd(r + i * N + col, c[i][0]);
            _mm512_storeu_pd(r + i * N + col + 8, c[i][1]);
        }
    }
}

} // namespace fp8gym_detail

#endif
