// AVX2 kernel for the exact block sums of the fp8gym product. Compiled with -mavx2 only; the
// caller checks the processor before using it.

#include <crypto/fp8gym.h>

#if defined(__x86_64__)

#include <immintrin.h>

namespace fp8gym_detail {

void BlockProductAvx2(const double* a, const float* b, double* r, double* m)
{
    constexpr size_t N = FP8_MATRIX_DIM;
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
    const auto store = [&](double* rp, double* mp, __m256d v) {
        _mm256_storeu_pd(rp, v);
        _mm256_storeu_pd(mp, _mm256_max_pd(_mm256_loadu_pd(mp), _mm256_and_pd(v, abs_mask)));
    };
    // Tiles of 4 rows x 8 columns: 8 accumulators, 2 loads of B and 4 broadcasts of A per step.
    for (size_t row = 0; row < PANEL_ROWS; row += 4) {
        const double* a0 = a + (row + 0) * N;
        const double* a1 = a + (row + 1) * N;
        const double* a2 = a + (row + 2) * N;
        const double* a3 = a + (row + 3) * N;
        double* r0 = r + (row + 0) * N;
        double* r1 = r + (row + 1) * N;
        double* r2 = r + (row + 2) * N;
        double* r3 = r + (row + 3) * N;
        for (size_t col = 0; col < N; col += 8) {
            __m256d c00 = _mm256_loadu_pd(r0 + col), c01 = _mm256_loadu_pd(r0 + col + 4);
            __m256d c10 = _mm256_loadu_pd(r1 + col), c11 = _mm256_loadu_pd(r1 + col + 4);
            __m256d c20 = _mm256_loadu_pd(r2 + col), c21 = _mm256_loadu_pd(r2 + col + 4);
            __m256d c30 = _mm256_loadu_pd(r3 + col), c31 = _mm256_loadu_pd(r3 + col + 4);
            for (size_t k = 0; k < 32; ++k) {
                const __m256d b0 = _mm256_cvtps_pd(_mm_loadu_ps(b + k * N + col));
                const __m256d b1 = _mm256_cvtps_pd(_mm_loadu_ps(b + k * N + col + 4));
                __m256d x = _mm256_broadcast_sd(a0 + k);
                c00 = _mm256_add_pd(c00, _mm256_mul_pd(x, b0));
                c01 = _mm256_add_pd(c01, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a1 + k);
                c10 = _mm256_add_pd(c10, _mm256_mul_pd(x, b0));
                c11 = _mm256_add_pd(c11, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a2 + k);
                c20 = _mm256_add_pd(c20, _mm256_mul_pd(x, b0));
                c21 = _mm256_add_pd(c21, _mm256_mul_pd(x, b1));
                x = _mm256_broadcast_sd(a3 + k);
                c30 = _mm256_add_pd(c30, _mm256_mul_pd(x, b0));
                c31 = _mm256_add_pd(c31, _mm256_mul_pd(x, b1));
            }
            double* m0 = m + (row + 0) * N + col;
            double* m1 = m + (row + 1) * N + col;
            double* m2 = m + (row + 2) * N + col;
            double* m3 = m + (row + 3) * N + col;
            store(r0 + col, m0, c00), store(r0 + col + 4, m0 + 4, c01);
            store(r1 + col, m1, c10), store(r1 + col + 4, m1 + 4, c11);
            store(r2 + col, m2, c20), store(r2 + col + 4, m2 + 4, c21);
            store(r3 + col, m3, c30), store(r3 + col + 4, m3 + 4, c31);
        }
    }
}

} // namespace fp8gym_detail

#endif
