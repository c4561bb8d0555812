#ifndef TARNWICK_CRYPTO_FP8GYM_PANEL_H
#define TARNWICK_CRYPTO_FP8GYM_PANEL_H

// The panel kernel of the fp8gym product for one instruction set. The vector operations come from
// Ops, defined in each processor-specific source file: this header holds no intrinsics, and every
// instance is compiled with its own file's instruction-set flags.
//
// Ops provides: type V of LANES doubles; Zero(); Widen(const float*) (LANES floats as doubles);
// Splat(double); MulAdd(acc, x, b), that is acc + x * b (exact here however it rounds, as every
// value involved is); Abs(V); Max(V, V); Load(const double*); Store(double*, V).

#include <crypto/fp8gym.h>

#include <cstddef>

namespace fp8gym_detail {

/** PanelProduct* for tiles of ROWS rows and VECS vectors of columns: the accumulators stay in
 *  registers over all of k, B is read once per panel, A is broadcast. */
template <typename Ops, size_t ROWS, size_t VECS>
struct PanelKernel {
    using V = typename Ops::V;
    static constexpr size_t N = FP8_MATRIX_DIM;
    static constexpr size_t BLOCK = 32;
    static constexpr size_t COLS = VECS * Ops::LANES;
    static_assert(PANEL_ROWS % ROWS == 0 && N % COLS == 0 && N % BLOCK == 0);

    static void Product(const double* a, const float* b, double* r, double* m)
    {
        for (size_t row = 0; row < PANEL_ROWS; row += ROWS) {
            for (size_t col = 0; col < N; col += COLS) {
                V c[ROWS][VECS];
#pragma GCC unroll 8
                for (size_t i = 0; i < ROWS; ++i) {
#pragma GCC unroll 4
                    for (size_t j = 0; j < VECS; ++j) c[i][j] = Ops::Zero();
                }
                for (size_t k0 = 0; k0 < N; k0 += BLOCK) {
                    for (size_t k = k0; k < k0 + BLOCK; ++k) {
                        V bv[VECS];
#pragma GCC unroll 4
                        for (size_t j = 0; j < VECS; ++j) bv[j] = Ops::Widen(b + k * N + col + j * Ops::LANES);
#pragma GCC unroll 8
                        for (size_t i = 0; i < ROWS; ++i) {
                            const V x = Ops::Splat(a[(row + i) * N + k]);
#pragma GCC unroll 4
                            for (size_t j = 0; j < VECS; ++j) c[i][j] = Ops::MulAdd(c[i][j], x, bv[j]);
                        }
                    }
                    // The largest magnitude after each block, for the drift bound.
#pragma GCC unroll 8
                    for (size_t i = 0; i < ROWS; ++i) {
#pragma GCC unroll 4
                        for (size_t j = 0; j < VECS; ++j) {
                            double* mp = m + (row + i) * N + col + j * Ops::LANES;
                            const V v = Ops::Abs(c[i][j]);
                            Ops::Store(mp, k0 == 0 ? v : Ops::Max(Ops::Load(mp), v));
                        }
                    }
                }
#pragma GCC unroll 8
                for (size_t i = 0; i < ROWS; ++i) {
#pragma GCC unroll 4
                    for (size_t j = 0; j < VECS; ++j) Ops::Store(r + (row + i) * N + col + j * Ops::LANES, c[i][j]);
                }
            }
        }
    }
};

} // namespace fp8gym_detail

#endif // TARNWICK_CRYPTO_FP8GYM_PANEL_H
