#ifndef TARNWICK_CRYPTO_MLDSA_POLY_H
#define TARNWICK_CRYPTO_MLDSA_POLY_H

#include <array>
#include <cstdint>

/**
 * Arithmetic in Z_q[X]/(X^256 + 1), q = 8380417, shared by both ML-DSA parameter sets: Montgomery
 * products (R = 2^32), the number-theoretic transform and its inverse. The transforms and products
 * have a portable form and an AVX2 form chosen at run time; both give identical results.
 */
namespace mldsa {

constexpr int32_t Q = 8380417;
constexpr int N = 256;
constexpr int D = 13;
/** q^-1 mod 2^32. */
constexpr int32_t QINV = 58728449;

struct Poly {
    alignas(32) int32_t coeffs[N];
};

/** a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q. */
inline int32_t MontgomeryReduce(int64_t a)
{
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * static_cast<uint32_t>(QINV));
    return static_cast<int32_t>((a - static_cast<int64_t>(t) * Q) >> 32);
}

/** Representative of a mod q in [-6283008, 6283008], for a <= 2^31 - 2^22 - 1. */
inline int32_t Reduce32(int32_t a)
{
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * Q;
}

/** Adds q when a is negative. */
inline int32_t CAddQ(int32_t a) { return a + ((a >> 31) & Q); }

namespace detail {
constexpr int64_t PowMod(int64_t base, int64_t exp, int64_t mod)
{
    int64_t result = 1;
    base %= mod;
    while (exp > 0) {
        if (exp & 1) result = result * base % mod;
        base = base * base % mod;
        exp >>= 1;
    }
    return result;
}

constexpr int BitReverse8(int k)
{
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
    return r;
}

constexpr std::array<int32_t, N> MakeZetas()
{
    std::array<int32_t, N> z{};
    const int64_t r = (int64_t{1} << 32) % Q;
    for (int k = 1; k < N; ++k) {
        int64_t v = PowMod(1753, BitReverse8(k), Q) * r % Q;
        if (v > Q / 2) v -= Q;
        z[k] = static_cast<int32_t>(v);
    }
    return z;
}
} // namespace detail

/** The 256 transform constants zeta^brv(k) * 2^32 mod q, centred; entry 0 is unused. */
inline constexpr std::array<int32_t, N> ZETAS = detail::MakeZetas();
static_assert(ZETAS[1] == 25847, "first transform constant");

/** Forward transform in place; inputs of absolute value below q give outputs below 9q. */
void Ntt(Poly& a);
/** Inverse transform in place, multiplied by 2^32; inputs below q in absolute value. */
void InvNttToMont(Poly& a);
/** r = a * b * 2^-32 coefficient-wise. */
void PointwiseMontgomery(Poly& r, const Poly& a, const Poly& b);
/** r = sum over i < len of a[i] * b[i] * 2^-32 coefficient-wise. */
void PointwiseAccMontgomery(Poly& r, const Poly* a, const Poly* b, int len);

/**
 * Rejection sampling of coefficients below q from 3-byte little-endian groups (top bit cleared): fills
 * a[0..len) in order from buf and returns how many were written.
 */
int RejUniform(int32_t* a, int len, const uint8_t* buf, int buflen);

/** Coefficient-wise helpers; gamma2 is (q - 1) / 88 or (q - 1) / 32. */
void PolyReduce(Poly& a);                                      // Reduce32 of each coefficient
void PolyCAddQ(Poly& a);                                       // CAddQ of each coefficient
void PolyAddReduce(Poly& r, const Poly& a, const Poly& b);     // Reduce32(a + b)
void PolySubReduce(Poly& r, const Poly& a, const Poly& b);     // Reduce32(a - b)
/** True when some coefficient has absolute value >= bound (every bound above (q - 1) / 8 fails). */
bool PolyExceedsNorm(const Poly& a, int32_t bound);
/** High bits into a1 and centred low bits into a0 of coefficients in [0, q); a1 may be a. */
void PolyDecompose(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2);
/** High bits of a corrected by the hints h (0 or 1); r may be a. */
void PolyUseHint(Poly& r, const Poly& a, const Poly& h, int32_t gamma2);
/** Hints (0 or 1) for low bits w0 + ct0 and high bits w1; returns how many are set; h may be ct0. */
int PolyMakeHint(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2);

/** Portable forms, always available (used directly by tests to check the fast forms). */
void NttPortable(Poly& a);
void InvNttToMontPortable(Poly& a);
void PointwiseMontgomeryPortable(Poly& r, const Poly& a, const Poly& b);
void PointwiseAccMontgomeryPortable(Poly& r, const Poly* a, const Poly* b, int len);
int RejUniformPortable(int32_t* a, int len, const uint8_t* buf, int buflen);
void PolyReducePortable(Poly& a);
void PolyCAddQPortable(Poly& a);
void PolyAddReducePortable(Poly& r, const Poly& a, const Poly& b);
void PolySubReducePortable(Poly& r, const Poly& a, const Poly& b);
bool PolyExceedsNormPortable(const Poly& a, int32_t bound);
void PolyDecomposePortable(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2);
void PolyUseHintPortable(Poly& r, const Poly& a, const Poly& h, int32_t gamma2);
int PolyMakeHintPortable(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2);

/**
 * Allows or forbids the processor-specific forms (of these routines and of the 4-way Keccak).
 * Returns whether they are in use afterwards. Meant for tests and benchmarks; not thread-safe.
 */
bool SetFastPaths(bool allow);

} // namespace mldsa

#endif // TARNWICK_CRYPTO_MLDSA_POLY_H
