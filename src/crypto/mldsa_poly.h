#ifndef TARNWICK_CRYPTO_MLDSA_POLY_H
#define TARNWICK_CRYPTO_MLDSA_POLY_H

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

/** The 256 transform constants zeta^brv(k) * 2^32 mod q, centred; entry 0 is unused. */
extern const int32_t ZETAS[N];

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

/** Portable forms, always available (used directly by tests to check the fast forms). */
void NttPortable(Poly& a);
void InvNttToMontPortable(Poly& a);
void PointwiseMontgomeryPortable(Poly& r, const Poly& a, const Poly& b);
void PointwiseAccMontgomeryPortable(Poly& r, const Poly* a, const Poly* b, int len);
int RejUniformPortable(int32_t* a, int len, const uint8_t* buf, int buflen);

/**
 * Allows or forbids the processor-specific forms (of these routines and of the 4-way Keccak).
 * Returns whether they are in use afterwards. Meant for tests and benchmarks; not thread-safe.
 */
bool SetFastPaths(bool allow);

} // namespace mldsa

#endif // TARNWICK_CRYPTO_MLDSA_POLY_H
