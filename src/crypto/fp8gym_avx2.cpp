// AVX2 kernel for the exact sums of the fp8gym product. Compiled with -mavx2 only; the caller
// checks the processor before using it.

#include <crypto/fp8gym.h>

#if defined(__x86_64__)

#include <immintrin.h>

namespace fp8gym_detail {

void PanelProductAvx2(const double* a, const float* b, double* r, double* m)
{
    constexpr size_t N = FP8_MATRIX_DIM;
    constexpr size_t BLOCK = 32;
    static_assert(PANEL_ROWS % 4 == 0);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    // Tiles of 4 rows x 8 columns: 8 accumulators held over all of k, 2 loads of B and 4 broadcasts
    // of A per step.
    for (size_t row = 0; row < PANEL_ROWS; row += 4) {
        for (size_t col = 0; col < N; col += 8) {
            __m256d c[4][2];
#pragma GCC unroll 4
            for (size_t i = 0; i < 4; ++i) c[i][0] = c[i][1] = _mm256_setzero_pd();
            for (size_t k0 = 0; k0 < N; k0 += BLOCK) {
                for (size_t k = k0; k < k0 + BLOCK; ++k) {
                    const __m256d b0 = _mm256_cvtps_pd(_mm_loadu_ps(b + k * N + col));
                    const __m256d b1 = _mm256_cvtps_pd(_mm_loadu_ps(b + k * N + col + 4));
#pragma GCC unroll 4
                    for (size_t i = 0; i < 4; ++i) {
                        const __m256d x = _mm256_broadcast_sd(a + (row + i) * N + k);
                        c[i][0] = _mm256_add_pd(c[i][0], _mm256_mul_pd(x, b0));
                        c[i][1] = _mm256_add_pd(c[i][1], _mm256_mul_pd(x, b1));
                    }
                }
#pragma GCC unroll 4
                for (size_t i = 0; i < 4; ++i) {
#pragma GCC unroll 2
                    for (size_t j = 0; j < 2; ++j) {
                        double* mp = m + (row + i) * N + col + 4 * j;
                        const __m256d v = _mm256_and_pd(c[i][j], abs_mask);
                        _mm256_storeu_pd(mp, k0 == 0 ? v : _mm256_max_pd(_mm256_loadu_pd(mp), v));
                    }
                }
            }
#pragma GCC unroll 4
            for (size_t i = 0; i < 4; ++i) {
                _mm256_storeu_pd(r + (row + i) * N + col, c[i][0]);
                _mm256_storeu_pd(r + (row + i) * N + col + 4, c[i][1]);
            }
        }
    }
}

} // namespace fp8gym_detail

#endif
