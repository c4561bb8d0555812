/*
 * Polynomial arithmetic modulo q, with each public routine forwarding to a portable loop or, on
 * x86 when g_fast is set, to its AVX2 counterpart. A product goes through Ntt on both operands, a
 * pointwise multiplication that leaves a factor 2^-32, then InvNttToMont, whose extra 2^32 cancels
 * it. Coefficients are signed and reduced lazily, so callers have to respect the size bounds
 * between steps. Splitting into high and low bits needs values in [0, q), which PolyReduce
 * followed by PolyCAddQ provides.
 */
#include <crypto/mldsa_poly.h>

#include <crypto/shake.h>

namespace mldsa {

#if defined(__x86_64__) || defined(__i386__)
// Defined in mldsa_poly_avx2.cpp.
void NttAVX2(Poly& a);
void InvNttToMontAVX2(Poly& a);
void PointwiseMontgomeryAVX2(Poly& r, const Poly& a, const Poly& b);
void PointwiseAccMontgomeryAVX2(Poly& r, const Poly* a, const Poly* b, int len);
int RejUniformAVX2(int32_t* a, int len, const uint8_t* buf, int buflen);
void PolyReduceAVX2(Poly& a);
void PolyCAddQAVX2(Poly& a);
void PolyAddReduceAVX2(Poly& r, const Poly& a, const Poly& b);
void PolySubReduceAVX2(Poly& r, const Poly& a, const Poly& b);
bool PolyExceedsNormAVX2(const Poly& a, int32_t bound);
void PolyDecomposeAVX2(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2);
void PolyUseHintAVX2(Poly& r, const Poly& a, const Poly& h, int32_t gamma2);
int PolyMakeHintAVX2(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2);
#endif

namespace {

/** 2^64 / 256 mod q: divides by 256 and restores the Montgomery factor in one product. */
constexpr int32_t INV_NTT_FACTOR = 41978;
// q is prime, so 256^(q-2) is the inverse of 256 by Fermat's little theorem.
static_assert(detail::PowMod(2, 64, Q) * detail::PowMod(256, Q - 2, Q) % Q == INV_NTT_FACTOR, "inverse transform factor");

#if defined(__x86_64__) || defined(__i386__)
bool HasAVX2()
{
    __builtin_cpu_init(); // static initialisers may run before the compiler's own detection
    return __builtin_cpu_supports("avx2");
}
// Zero (portable) until this initialiser has run.
bool g_fast = HasAVX2();
#else
bool g_fast = false;
#endif

} // namespace

// Eight layers of butterflies with no reduction of the sums. Each layer adds a Montgomery product
// smaller than q in absolute value, so inputs below q end below 9q, far inside int32_t.
void NttPortable(Poly& p)
{
    int32_t* a = p.coeffs;
    int k = 0;
    for (int len = 128; len > 0; len >>= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            // The layers have 1, 2, 4, ... 128 blocks, 255 in total, so k runs through entries 1
            // to 255 in order.
            const int64_t zeta = ZETAS[++k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = MontgomeryReduce(zeta * a[j + len]);
                // The upper half is written first because the next line overwrites a[j], which
                // both results need.
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

// Undoes the layers of NttPortable in reverse order, reading the constants backwards from entry
// 255 and negated. Sums are not reduced and can double in each layer: inputs below q reach at most
// 256q = 2145386752, just under 2^31, so larger inputs could overflow.
void InvNttToMontPortable(Poly& p)
{
    int32_t* a = p.coeffs;
    int k = N;
    for (int len = 1; len < N; len <<= 1) {
        for (int start = 0; start < N; start += 2 * len) {
            const int64_t zeta = -ZETAS[--k];
            for (int j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                a[j] = t + a[j + len];
                a[j + len] = MontgomeryReduce(zeta * (t - a[j + len]));
            }
        }
    }
    // The reduction removes 2^32 from the factor 2^64 / 256, leaving the division by 256 and one
    // factor 2^32. It also brings every coefficient back into (-q, q).
    for (int j = 0; j < N; ++j) a[j] = MontgomeryReduce(int64_t{INV_NTT_FACTOR} * a[j]);
}

void PointwiseMontgomeryPortable(Poly& r, const Poly& a, const Poly& b)
{
    // Unreduced Ntt outputs may be multiplied directly: 9q * 9q is about 6.8e8 * q, below the 2^31
    // * q limit of MontgomeryReduce.
    for (int i = 0; i < N; ++i) r.coeffs[i] = MontgomeryReduce(int64_t{a.coeffs[i]} * b.coeffs[i]);
}

void PointwiseAccMontgomeryPortable(Poly& r, const Poly* a, const Poly* b, int len)
{
    for (int i = 0; i < N; ++i) {
        int32_t acc = 0;
        // Each term lies in (-q, q) and the sum is not reduced, so the result can approach len *
        // q. It needs PolyReduce before InvNttToMont, which expects inputs below q.
        for (int j = 0; j < len; ++j) acc += MontgomeryReduce(int64_t{a[j].coeffs[i]} * b[j].coeffs[i]);
        r.coeffs[i] = acc;
    }
}

// Stops when len values are accepted or fewer than 3 bytes remain, so a result below len means the
// buffer ran out.
int RejUniformPortable(int32_t* a, int len, const uint8_t* buf, int buflen)
{
    int ctr = 0, pos = 0;
    while (ctr < len && pos + 3 <= buflen) {
        const uint32_t t = (uint32_t{buf[pos]} | uint32_t{buf[pos + 1]} << 8 | uint32_t{buf[pos + 2]} << 16) & 0x7FFFFF;
        pos += 3;
        // Rejecting instead of reducing keeps the values uniform. Bytes 00 E0 FF give 8380416 and
        // are kept; 01 E0 7F give q itself and are dropped.
        if (t < static_cast<uint32_t>(Q)) a[ctr++] = static_cast<int32_t>(t);
    }
    return ctr;
}

void PolyReducePortable(Poly& a)
{
    for (int i = 0; i < N; ++i) a.coeffs[i] = Reduce32(a.coeffs[i]);
}

void PolyCAddQPortable(Poly& a)
{
    for (int i = 0; i < N; ++i) a.coeffs[i] = CAddQ(a.coeffs[i]);
}

void PolyAddReducePortable(Poly& r, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) r.coeffs[i] = Reduce32(a.coeffs[i] + b.coeffs[i]);
}

void PolySubReducePortable(Poly& r, const Poly& a, const Poly& b)
{
    for (int i = 0; i < N; ++i) r.coeffs[i] = Reduce32(a.coeffs[i] - b.coeffs[i]);
}

bool PolyExceedsNormPortable(const Poly& a, int32_t bound)
{
    if (bound > (Q - 1) / 8) return true;
    int32_t bad = 0;
    for (int i = 0; i < N; ++i) {
        // Absolute value and comparison without branching on the coefficient.
        int32_t t = a.coeffs[i] >> 31;
        // t is all ones for a negative coefficient, so -5 becomes -5 - (-10) = 5. Coefficients
        // must be centred, since q - 1 would count as large although it represents -1.
        t = a.coeffs[i] - (t & 2 * a.coeffs[i]);
        // The difference is negative exactly when t >= bound, and the shift spreads its sign: with
        // bound 10, 9 gives 0 and 10 gives -1. The loop has no early exit, so its length does not
        // reveal the position.
        bad |= (bound - 1 - t) >> 31;
    }
    return bad != 0;
}

namespace {

// Splits a in [0, q) so that a = a1 * 2 * gamma2 + a0 modulo q, with a0 in [-gamma2, gamma2]. High
// parts run from 0 to 15 or from 0 to 43, depending on gamma2.
inline int32_t Decompose(int32_t& a0, int32_t a, int32_t gamma2)
{
    // Both values of 2 * gamma2 are multiples of 128 (4092 * 128 and 1488 * 128), so the division
    // starts with a / 128 rounded up. The multiply and shift below then replace division by 4092
    // or 1488, with rounding.
    int32_t a1 = (a + 127) >> 7;
    if (gamma2 == (Q - 1) / 32) {
        a1 = (a1 * 1025 + (1 << 21)) >> 22;
        // The topmost values round to 16, which wraps to 0: a = q - 1 gives a1 = 0.
        a1 &= 15;
    } else {
        a1 = (a1 * 11275 + (1 << 23)) >> 24;
        // Clears a1 when it is 44 and leaves 0 to 43 unchanged, without a branch.
        a1 ^= ((43 - a1) >> 31) & a1;
    }
    a0 = a - a1 * 2 * gamma2;
    // Only the wrapped case leaves a0 above (q - 1) / 2. For a = q - 1 it is q - 1 here and
    // becomes -1.
    a0 -= (((Q - 1) / 2 - a0) >> 31) & Q;
    return a1;
}

} // namespace

void PolyDecomposePortable(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2)
{
    // Decompose receives the coefficient by value, so writing its low part cannot disturb the
    // calculation.
    for (int i = 0; i < N; ++i) a1.coeffs[i] = Decompose(a0.coeffs[i], a.coeffs[i], gamma2);
}

// A set hint moves the high part one step towards the neighbour that a0 leans to, cyclically. With
// gamma2 = 95232, a = 90000 splits into 0 and 90000 and becomes 1, while a = 100000 splits into 1
// and -90464 and becomes 0.
void PolyUseHintPortable(Poly& r, const Poly& a, const Poly& h, int32_t gamma2)
{
    for (int i = 0; i < N; ++i) {
        int32_t a0;
        const int32_t a1 = Decompose(a0, a.coeffs[i], gamma2);
        if (h.coeffs[i] == 0) {
            r.coeffs[i] = a1;
        } else if (gamma2 == (Q - 1) / 32) {
            r.coeffs[i] = a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
        } else if (a0 > 0) {
            r.coeffs[i] = a1 == 43 ? 0 : a1 + 1;
        } else {
            r.coeffs[i] = a1 == 0 ? 43 : a1 - 1;
        }
    }
}

int PolyMakeHintPortable(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2)
{
    int count = 0;
    for (int i = 0; i < N; ++i) {
        const int32_t a0 = w0.coeffs[i] + ct0.coeffs[i];
        const int32_t a1 = w1.coeffs[i];
        // A hint is needed when the low part has left the range belonging to w1. At exactly
        // -gamma2 the value belongs to the bucket below as +gamma2, except for a1 = 0, where
        // Decompose itself yields -gamma2 after wrapping.
        const int32_t hint = (a0 > gamma2 || a0 < -gamma2 || (a0 == -gamma2 && a1 != 0)) ? 1 : 0;
        h.coeffs[i] = hint;
        count += hint;
    }
    return count;
}

#if defined(__x86_64__) || defined(__i386__)
// The flag is read on each call, so a change made by SetFastPaths applies from the next call.
void PolyReduce(Poly& a) { g_fast ? PolyReduceAVX2(a) : PolyReducePortable(a); }
void PolyCAddQ(Poly& a) { g_fast ? PolyCAddQAVX2(a) : PolyCAddQPortable(a); }
void PolyAddReduce(Poly& r, const Poly& a, const Poly& b) { g_fast ? PolyAddReduceAVX2(r, a, b) : PolyAddReducePortable(r, a, b); }
void PolySubReduce(Poly& r, const Poly& a, const Poly& b) { g_fast ? PolySubReduceAVX2(r, a, b) : PolySubReducePortable(r, a, b); }
bool PolyExceedsNorm(const Poly& a, int32_t bound) { return g_fast ? PolyExceedsNormAVX2(a, bound) : PolyExceedsNormPortable(a, bound); }
void PolyDecompose(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2)
{
    g_fast ? PolyDecomposeAVX2(a1, a0, a, gamma2) : PolyDecomposePortable(a1, a0, a, gamma2);
}
void PolyUseHint(Poly& r, const Poly& a, const Poly& h, int32_t gamma2)
{
    g_fast ? PolyUseHintAVX2(r, a, h, gamma2) : PolyUseHintPortable(r, a, h, gamma2);
}
int PolyMakeHint(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2)
{
    return g_fast ? PolyMakeHintAVX2(h, w0, ct0, w1, gamma2) : PolyMakeHintPortable(h, w0, ct0, w1, gamma2);
}
int RejUniform(int32_t* a, int len, const uint8_t* buf, int buflen)
{
    return g_fast ? RejUniformAVX2(a, len, buf, buflen) : RejUniformPortable(a, len, buf, buflen);
}
void Ntt(Poly& a) { g_fast ? NttAVX2(a) : NttPortable(a); }
void InvNttToMont(Poly& a) { g_fast ? InvNttToMontAVX2(a) : InvNttToMontPortable(a); }
void PointwiseMontgomery(Poly& r, const Poly& a, const Poly& b)
{
    g_fast ? PointwiseMontgomeryAVX2(r, a, b) : PointwiseMontgomeryPortable(r, a, b);
}
void PointwiseAccMontgomery(Poly& r, const Poly* a, const Poly* b, int len)
{
    g_fast ? PointwiseAccMontgomeryAVX2(r, a, b, len) : PointwiseAccMontgomeryPortable(r, a, b, len);
}
bool SetFastPaths(bool allow)
{
    // Detection is repeated so that allowing the fast forms on a processor without AVX2 still
    // selects the portable ones.
    g_fast = allow && HasAVX2();
    fips202::SetKeccak4xAVX2Allowed(allow);
    return g_fast;
}
#else
void PolyReduce(Poly& a) { PolyReducePortable(a); }
void PolyCAddQ(Poly& a) { PolyCAddQPortable(a); }
void PolyAddReduce(Poly& r, const Poly& a, const Poly& b) { PolyAddReducePortable(r, a, b); }
void PolySubReduce(Poly& r, const Poly& a, const Poly& b) { PolySubReducePortable(r, a, b); }
bool PolyExceedsNorm(const Poly& a, int32_t bound) { return PolyExceedsNormPortable(a, bound); }
void PolyDecompose(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2) { PolyDecomposePortable(a1, a0, a, gamma2); }
void PolyUseHint(Poly& r, const Poly& a, const Poly& h, int32_t gamma2) { PolyUseHintPortable(r, a, h, gamma2); }
int PolyMakeHint(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2) { return PolyMakeHintPortable(h, w0, ct0, w1, gamma2); }
int RejUniform(int32_t* a, int len, const uint8_t* buf, int buflen) { return RejUniformPortable(a, len, buf, buflen); }
void Ntt(Poly& a) { NttPortable(a); }
void InvNttToMont(Poly& a) { InvNttToMontPortable(a); }
void PointwiseMontgomery(Poly& r, const Poly& a, const Poly& b) { PointwiseMontgomeryPortable(r, a, b); }
void PointwiseAccMontgomery(Poly& r, const Poly* a, const Poly* b, int len) { PointwiseAccMontgomeryPortable(r, a, b, len); }
// These builds have only the portable forms, so the request has no effect.
bool SetFastPaths(bool) { return false; }
#endif

} // namespace mldsa
