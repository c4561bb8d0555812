// AVX2 forms of the ML-DSA transforms and products; they compute exactly what the portable forms do,
// eight coefficients at a time.

#include <crypto/mldsa_poly.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace mldsa {

// Each polynomial kernel loads the lanes of a step before it stores them, so an output may be the
// same object as an input.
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

namespace {

/** For each 8-bit acceptance mask, the lanes to move to the front, in order. */
struct CompressTable {
    // Aligned because rows are read with the aligned Load. Mask 0b00100101, for example, gives the
    // row 0, 2, 5, 0, 0, 0, 0, 0. The trailing zeros only select lane 0 again, and RejUniformAVX2
    // does not count those lanes.
    alignas(32) int32_t idx[256][8];
    constexpr CompressTable() : idx{}
    {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int i = 0; i < 8; ++i) {
                if (m & (1 << i)) idx[m][k++] = i;
            }
            while (k < 8) idx[m][k++] = 0;
        }
    }
};

constexpr CompressTable COMPRESS;

/** Per 16-coefficient chunk, the constants of the three innermost layers in the register layouts below. */
struct InnerZetas {
    // A row holds one constant per butterfly lane, so the constant of a block is repeated over the
    // lanes it fills: four at distance 4, two at distance 2, one at distance 1. For c = 1, fwd4 is
    // ZETAS[34] four times, then ZETAS[35] four times.
    alignas(32) int32_t fwd4[16][8], fwd2[16][8], fwd1[16][8];
    alignas(32) int32_t inv1[16][8], inv2[16][8], inv4[16][8];

    constexpr InnerZetas() : fwd4{}, fwd2{}, fwd1{}, inv1{}, inv2{}, inv4{}
    {
        for (int c = 0; c < 16; ++c) {
            for (int i = 0; i < 8; ++i) {
                fwd4[c][i] = ZETAS[32 + 2 * c + i / 4];
                fwd2[c][i] = ZETAS[64 + 4 * c + i / 2];
                fwd1[c][i] = ZETAS[128 + 8 * c + i];
                // The inverse walks the constants backwards and negated, since -ZETAS[255 - n] is
                // the inverse of ZETAS[128 + n] modulo q; the other layers mirror in the same way.
                inv1[c][i] = -ZETAS[255 - 8 * c - i];
                inv2[c][i] = -ZETAS[127 - 4 * c - i / 2];
                inv4[c][i] = -ZETAS[63 - 2 * c - i / 4];
            }
        }
    }
};

constexpr InnerZetas INNER;

// The address must be a multiple of 32, or the aligned instruction faults. This binds every Poly
// passed in and both constant tables.
inline __m256i Load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int32_t* p, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

/** a * b * 2^-32 per lane, bit-identical to MontgomeryReduce(int64(a) * b). */
inline __m256i MontMul(__m256i a, __m256i b)
{
    const __m256i qinv = _mm256_set1_epi32(QINV);
    const __m256i q = _mm256_set1_epi32(Q);
    // The 32-bit multiply reads only the even lanes and yields 64-bit products, so the odd lanes
    // are shifted down and handled separately.
    const __m256i p_even = _mm256_mul_epi32(a, b);
    const __m256i p_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    // The inner product matters only in its low 32 bits, which the outer multiply sign-extends.
    // The result agrees with p_even in the low half, so the subtraction below leaves zeros there
    // and the high half is the exact quotient.
    const __m256i m_even = _mm256_mul_epi32(_mm256_mul_epi32(p_even, qinv), q);
    const __m256i m_odd = _mm256_mul_epi32(_mm256_mul_epi32(p_odd, qinv), q);
    const __m256i r_even = _mm256_srli_epi64(_mm256_sub_epi64(p_even, m_even), 32);
    const __m256i r_odd = _mm256_sub_epi64(p_odd, m_odd);
    // Even results were shifted into the low halves, while odd ones already sit in the high
    // halves, so a blend joins them. If |a * b| < 2^31 * q, each lane ends strictly between -q and
    // q.
    return _mm256_blend_epi32(r_even, r_odd, 0xAA);
}

inline void ForwardButterfly(__m256i& x, __m256i& y, __m256i zeta)
{
    // The product is below q in magnitude, so a layer adds less than q to either side. Eight
    // layers on inputs below q stay under 9q, and no reduction is needed in between.
    const __m256i t = MontMul(y, zeta);
    y = _mm256_sub_epi32(x, t);
    x = _mm256_add_epi32(x, t);
}

inline void InverseButterfly(__m256i& x, __m256i& y, __m256i zeta)
{
    // The sum is left unreduced and can double in each layer. Inputs below q in magnitude stay
    // below 256 * 8380417 = 2145386752 after eight layers, just under 2^31; larger inputs could
    // overflow. The difference is brought back below q by MontMul.
    const __m256i t = x;
    x = _mm256_add_epi32(t, y);
    y = MontMul(_mm256_sub_epi32(t, y), zeta);
}

// Register layouts of one 16-coefficient chunk (A = 0..7, B = 8..15):
//   L4: X = 0-3 | 8-11,  Y = 4-7 | 12-15   (pairs at distance 4)
//   L2: X = 0 1 4 5 | 8 9 12 13,  Y = 2 3 6 7 | 10 11 14 15   (distance 2)
//   L1: X = even coefficients, Y = odd ones   (distance 1)
inline void ToL4(__m256i a, __m256i b, __m256i& x, __m256i& y)
{
    // Selector 0x20 joins the two low 128-bit halves and 0x31 the two high ones. Applying the same
    // pair again restores the input, which is why FromL4 uses identical selectors.
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
}
inline void FromL4(__m256i x, __m256i y, __m256i& a, __m256i& b)
{
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
}
inline void L4ToL2(__m256i& x, __m256i& y)
{
    // Unpacking works inside each 128-bit half: 0 1 2 3 with 4 5 6 7 becomes 0 1 4 5 and 2 3 6 7.
    // The new x waits in nx because y still needs the old x.
    const __m256i nx = _mm256_unpacklo_epi64(x, y);
    y = _mm256_unpackhi_epi64(x, y);
    x = nx;
}
// Swapping the off-diagonal 64-bit pairs is its own inverse, so the same step leads back.
inline void L2ToL4(__m256i& x, __m256i& y) { L4ToL2(x, y); }
inline void L2ToL1(__m256i& x, __m256i& y)
{
    // Here 0 1 4 5 with 2 3 6 7 becomes 0 2 4 6 and 1 3 5 7, so lane i holds the pair (2i, 2i +
    // 1), matching the order of fwd1 and inv1. A second application undoes it.
    const __m256i nx = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
    y = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
    x = nx;
}
inline void L1ToL2(__m256i& x, __m256i& y) { L2ToL1(x, y); }

/** Reduce32 per lane: a - ((a + 2^22) >> 23) * q. */
inline __m256i Reduce(__m256i a)
{
    // Adding 2^22 rounds a / 2^23 to the nearest integer, and q is only 8191 below 2^23, so the
    // remainder stays below q in magnitude, though it may be negative. For a = 5000000, t is 1 and
    // the result is -3380417. The input must not exceed 2^31 - 2^22 - 1, or the addition wraps.
    const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
    return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(Q)));
}

/** Decompose per lane (coefficients in [0, q)), as the portable form computes it. */
inline __m256i Decompose(__m256i a, __m256i& a0, int32_t gamma2)
{
    // Rounding a / 128 up first keeps the multiplication below within 32 bits; together the two
    // steps divide by 2 * gamma2 with rounding to nearest.
    __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(127)), 7);
    if (gamma2 == (Q - 1) / 32) {
        a1 = _mm256_mullo_epi32(a1, _mm256_set1_epi32(1025));
        a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 21)), 22);
        // The quotient can reach 16, which must wrap to 0. For a = q - 1 the steps give 65472,
        // then 16, then 0.
        a1 = _mm256_and_si256(a1, _mm256_set1_epi32(15));
    } else {
        a1 = _mm256_mullo_epi32(a1, _mm256_set1_epi32(11275));
        a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 23)), 24);
        // The quotient can reach 44 here. The mask is all ones only above 43, and the xor then
        // clears the lane.
        const __m256i wrap = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(43), a1), 31);
        a1 = _mm256_xor_si256(a1, _mm256_and_si256(wrap, a1));
    }
    a0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, _mm256_set1_epi32(2 * gamma2)));
    // Only lanes whose quotient wrapped to 0 still hold a value near q at this point. Subtracting
    // q centres them, so a = q - 1 ends with high part 0 and low part -1.
    const __m256i high = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((Q - 1) / 2), a0), 31);
    a0 = _mm256_sub_epi32(a0, _mm256_and_si256(high, _mm256_set1_epi32(Q)));
    return a1;
}

} // namespace

void PolyReduceAVX2(Poly& a)
{
    for (int j = 0; j < N; j += 8) Store(a.coeffs + j, Reduce(Load(a.coeffs + j)));
}

void PolyCAddQAVX2(Poly& a)
{
    // The sign shift gives an all-ones mask for negative lanes, so values in (-q, q) land in [0,
    // q): -5 becomes 8380412. Decompose needs that range, while Reduce can leave negatives.
    const __m256i q = _mm256_set1_epi32(Q);
    for (int j = 0; j < N; j += 8) {
        const __m256i v = Load(a.coeffs + j);
        Store(a.coeffs + j, _mm256_add_epi32(v, _mm256_and_si256(_mm256_srai_epi32(v, 31), q)));
    }
}

void PolyAddReduceAVX2(Poly& r, const Poly& a, const Poly& b)
{
    // The sum is formed before reduction, so it must itself satisfy the input limit of Reduce.
    for (int j = 0; j < N; j += 8) Store(r.coeffs + j, Reduce(_mm256_add_epi32(Load(a.coeffs + j), Load(b.coeffs + j))));
}

void PolySubReduceAVX2(Poly& r, const Poly& a, const Poly& b)
{
    for (int j = 0; j < N; j += 8) Store(r.coeffs + j, Reduce(_mm256_sub_epi32(Load(a.coeffs + j), Load(b.coeffs + j))));
}

bool PolyExceedsNormAVX2(const Poly& a, int32_t bound)
{
    // Bounds this large are reported as exceeded without looking at the coefficients.
    if (bound > (Q - 1) / 8) return true;
    // The comparison is strict, so bound - 1 makes a magnitude equal to bound count as exceeding.
    // Coefficients must be centred: -1 stored as q - 1 would look huge.
    const __m256i limit = _mm256_set1_epi32(bound - 1);
    __m256i bad = _mm256_setzero_si256();
    // Failures are gathered over the whole polynomial, with no early exit that depends on where
    // one occurs.
    for (int j = 0; j < N; j += 8) bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(_mm256_abs_epi32(Load(a.coeffs + j)), limit));
    return !_mm256_testz_si256(bad, bad);
}

void PolyDecomposeAVX2(Poly& a1, Poly& a0, const Poly& a, int32_t gamma2)
{
    for (int j = 0; j < N; j += 8) {
        __m256i low;
        const __m256i high = Decompose(Load(a.coeffs + j), low, gamma2);
        Store(a0.coeffs + j, low);
        Store(a1.coeffs + j, high);
    }
}

void PolyUseHintAVX2(Poly& r, const Poly& a, const Poly& h, int32_t gamma2)
{
    const __m256i zero = _mm256_setzero_si256();
    for (int j = 0; j < N; j += 8) {
        __m256i a0;
        const __m256i a1 = Decompose(Load(a.coeffs + j), a0, gamma2);
        // delta = +1 where a0 > 0, -1 elsewhere; applied only where the hint is set.
        const __m256i positive = _mm256_cmpgt_epi32(a0, zero);
        // A low part of exactly 0 counts as not positive and gives -1.
        const __m256i delta = _mm256_or_si256(_mm256_and_si256(positive, _mm256_set1_epi32(1)),
                                              _mm256_andnot_si256(positive, _mm256_set1_epi32(-1)));
        const __m256i hinted = _mm256_cmpgt_epi32(Load(h.coeffs + j), zero);
        // The mask turns delta into 0 where no hint is set, so those lanes keep their high part.
        __m256i t = _mm256_add_epi32(a1, _mm256_and_si256(hinted, delta));
        if (gamma2 == (Q - 1) / 32) {
            // Masking wraps both ways: 15 + 1 gives 0, and 0 - 1 gives 15.
            t = _mm256_and_si256(t, _mm256_set1_epi32(15));
        } else {
            // 44 wraps to 0 and -1 to 43.
            t = _mm256_andnot_si256(_mm256_cmpeq_epi32(t, _mm256_set1_epi32(44)), t);
            // The byte-wise blend is fine because a comparison sets whole lanes. The earlier
            // clearing of 44 cannot interfere, as it yields 0 and not -1.
            t = _mm256_blendv_epi8(t, _mm256_set1_epi32(43), _mm256_cmpeq_epi32(t, _mm256_set1_epi32(-1)));
        }
        Store(r.coeffs + j, t);
    }
}

int PolyMakeHintAVX2(Poly& h, const Poly& w0, const Poly& ct0, const Poly& w1, int32_t gamma2)
{
    const __m256i g = _mm256_set1_epi32(gamma2);
    const __m256i ng = _mm256_set1_epi32(-gamma2);
    const __m256i zero = _mm256_setzero_si256();
    int count = 0;
    for (int j = 0; j < N; j += 8) {
        const __m256i a0 = _mm256_add_epi32(Load(w0.coeffs + j), Load(ct0.coeffs + j));
        const __m256i a1 = Load(w1.coeffs + j);
        // The hint is due when the corrected low part leaves [-gamma2, gamma2], meaning the high
        // part would change.
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(a0, g), _mm256_cmpgt_epi32(ng, a0));
        // Exactly -gamma2 is a valid low part only when the high part is 0, where Decompose
        // subtracts q after the wrap. With any other high part it also needs a hint.
        const __m256i edge = _mm256_andnot_si256(_mm256_cmpeq_epi32(a1, zero), _mm256_cmpeq_epi32(a0, ng));
        const __m256i hint = _mm256_or_si256(outside, edge);
        Store(h.coeffs + j, _mm256_and_si256(hint, _mm256_set1_epi32(1)));
        // Hint lanes are all ones or all zeros, so their eight sign bits give one bit per hint.
        count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hint))));
    }
    return count;
}

// Both transforms take two layers per pass over memory (four registers per step), and the last four
// layers of a 16-coefficient chunk in registers.

void NttAVX2(Poly& p)
{
    int32_t* a = p.coeffs;
    {
        // Distances 128 and 64.
        const __m256i z1 = _mm256_set1_epi32(ZETAS[1]), z2 = _mm256_set1_epi32(ZETAS[2]), z3 = _mm256_set1_epi32(ZETAS[3]);
        // Four columns 64 apart meet both layers, so each coefficient is loaded and stored once
        // for two layers. Both distance-128 butterflies must come first, because each distance-64
        // butterfly takes one result from either of them.
        for (int j = 0; j < 64; j += 8) {
            __m256i v0 = Load(a + j), v1 = Load(a + j + 64), v2 = Load(a + j + 128), v3 = Load(a + j + 192);
            ForwardButterfly(v0, v2, z1);
            ForwardButterfly(v1, v3, z1);
            ForwardButterfly(v0, v1, z2);
            ForwardButterfly(v2, v3, z3);
            Store(a + j, v0);
            Store(a + j + 64, v1);
            Store(a + j + 128, v2);
            Store(a + j + 192, v3);
        }
    }
    for (int b = 0; b < 4; ++b) {
        // Distances 32 and 16 within each 64-coefficient block.
        int32_t* blk = a + 64 * b;
        // The layer at distance 32 uses ZETAS[4] to ZETAS[7] and the one at distance 16 uses
        // ZETAS[8] to ZETAS[15]. Block 3, for example, takes 7, then 14 and 15.
        const __m256i z32 = _mm256_set1_epi32(ZETAS[4 + b]);
        const __m256i z16a = _mm256_set1_epi32(ZETAS[8 + 2 * b]), z16b = _mm256_set1_epi32(ZETAS[9 + 2 * b]);
        for (int j = 0; j < 16; j += 8) {
            __m256i v0 = Load(blk + j), v1 = Load(blk + j + 16), v2 = Load(blk + j + 32), v3 = Load(blk + j + 48);
            ForwardButterfly(v0, v2, z32);
            ForwardButterfly(v1, v3, z32);
            ForwardButterfly(v0, v1, z16a);
            ForwardButterfly(v2, v3, z16b);
            Store(blk + j, v0);
            Store(blk + j + 16, v1);
            Store(blk + j + 32, v2);
            Store(blk + j + 48, v3);
        }
    }
    for (int c = 0; c < 16; ++c) {
        // Distances 8, 4, 2 and 1.
        __m256i lo = Load(a + 16 * c), hi = Load(a + 16 * c + 8);
        // At distance 8 the two registers already hold partners, so one broadcast constant and no
        // shuffle suffice.
        ForwardButterfly(lo, hi, _mm256_set1_epi32(ZETAS[16 + c]));
        __m256i x, y;
        ToL4(lo, hi, x, y);
        ForwardButterfly(x, y, Load(INNER.fwd4[c]));
        L4ToL2(x, y);
        ForwardButterfly(x, y, Load(INNER.fwd2[c]));
        L2ToL1(x, y);
        ForwardButterfly(x, y, Load(INNER.fwd1[c]));
        // The layouts are unwound in reverse order, since FromL4 expects L4 and memory must return
        // to natural order.
        L1ToL2(x, y);
        L2ToL4(x, y);
        FromL4(x, y, lo, hi);
        Store(a + 16 * c, lo);
        Store(a + 16 * c + 8, hi);
    }
}

void InvNttToMontAVX2(Poly& p)
{
    int32_t* a = p.coeffs;
    for (int c = 0; c < 16; ++c) {
        // Distances 1, 2, 4 and 8.
        __m256i x, y;
        // The inverse begins at distance 1, so the chunk is taken through all three layouts before
        // its first butterfly.
        ToL4(Load(a + 16 * c), Load(a + 16 * c + 8), x, y);
        L4ToL2(x, y);
        L2ToL1(x, y);
        InverseButterfly(x, y, Load(INNER.inv1[c]));
        L1ToL2(x, y);
        InverseButterfly(x, y, Load(INNER.inv2[c]));
        L2ToL4(x, y);
        InverseButterfly(x, y, Load(INNER.inv4[c]));
        __m256i lo, hi;
        FromL4(x, y, lo, hi);
        InverseButterfly(lo, hi, _mm256_set1_epi32(-ZETAS[31 - c]));
        Store(a + 16 * c, lo);
        Store(a + 16 * c + 8, hi);
    }
    for (int b = 0; b < 4; ++b) {
        // Distances 16 and 32 within each 64-coefficient block.
        int32_t* blk = a + 64 * b;
        // The indices descend as the blocks ascend: block 0 takes 15, 14 and 7, and block 3 takes
        // 9, 8 and 4.
        const __m256i z16a = _mm256_set1_epi32(-ZETAS[15 - 2 * b]), z16b = _mm256_set1_epi32(-ZETAS[14 - 2 * b]);
        const __m256i z32 = _mm256_set1_epi32(-ZETAS[7 - b]);
        for (int j = 0; j < 16; j += 8) {
            __m256i v0 = Load(blk + j), v1 = Load(blk + j + 16), v2 = Load(blk + j + 32), v3 = Load(blk + j + 48);
            InverseButterfly(v0, v1, z16a);
            InverseButterfly(v2, v3, z16b);
            InverseButterfly(v0, v2, z32);
            InverseButterfly(v1, v3, z32);
            Store(blk + j, v0);
            Store(blk + j + 16, v1);
            Store(blk + j + 32, v2);
            Store(blk + j + 48, v3);
        }
    }
    {
        // Distances 64 and 128, then the final factor.
        const __m256i z3 = _mm256_set1_epi32(-ZETAS[3]), z2 = _mm256_set1_epi32(-ZETAS[2]), z1 = _mm256_set1_epi32(-ZETAS[1]);
        // This is 2^64 / 256 mod q. After the 2^-32 of MontMul it removes the factor 256 gained
        // over eight layers and leaves a factor 2^32, which cancels the 2^-32 left by a pointwise
        // product. It also brings the unreduced sums below q.
        const __m256i f = _mm256_set1_epi32(41978);
        for (int j = 0; j < 64; j += 8) {
            __m256i v0 = Load(a + j), v1 = Load(a + j + 64), v2 = Load(a + j + 128), v3 = Load(a + j + 192);
            InverseButterfly(v0, v1, z3);
            InverseButterfly(v2, v3, z2);
            InverseButterfly(v0, v2, z1);
            InverseButterfly(v1, v3, z1);
            Store(a + j, MontMul(v0, f));
            Store(a + j + 64, MontMul(v1, f));
            Store(a + j + 128, MontMul(v2, f));
            Store(a + j + 192, MontMul(v3, f));
        }
    }
}

void PointwiseMontgomeryAVX2(Poly& r, const Poly& a, const Poly& b)
{
    for (int j = 0; j < N; j += 8) Store(r.coeffs + j, MontMul(Load(a.coeffs + j), Load(b.coeffs + j)));
}

void PointwiseAccMontgomeryAVX2(Poly& r, const Poly* a, const Poly* b, int len)
{
    for (int j = 0; j < N; j += 8) {
        __m256i acc = _mm256_setzero_si256();
        // Each term is below q in magnitude, so up to 256 terms fit in 32 bits. The sum itself is
        // not reduced and can exceed the q limit of InvNttToMontAVX2, so reduce it before that
        // transform. A len of 0 gives the zero polynomial.
        for (int i = 0; i < len; ++i) acc = _mm256_add_epi32(acc, MontMul(Load(a[i].coeffs + j), Load(b[i].coeffs + j)));
        Store(r.coeffs + j, acc);
    }
}

int RejUniformAVX2(int32_t* a, int len, const uint8_t* buf, int buflen)
{
    const __m256i bound = _mm256_set1_epi32(Q);
    const __m256i mask = _mm256_set1_epi32(0x7FFFFF);
    // Low half: candidates 0-3 from bytes 0-11; high half (bytes 8-23): candidates 4-7 from bytes 12-23.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                            4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    int ctr = 0, pos = 0;
    // A round always writes eight lanes, however few pass, so eight free slots are required. It
    // also reads 32 bytes although it uses 24, hence the second condition.
    while (ctr <= len - 8 && pos + 32 <= buflen) {
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
        // Selector 0x94 picks quadwords 0, 1, 1, 2. The byte shuffle cannot cross 128-bit halves,
        // so bytes 12-15 must be present in the upper half too.
        d = _mm256_permute4x64_epi64(d, 0x94);
        // An index of -1 yields a zero byte, and the mask drops the top bit of the third byte.
        // Bytes 01 00 80 become 1, while FF FF FF becomes 8388607 and is rejected.
        d = _mm256_and_si256(_mm256_shuffle_epi8(d, spread), mask);
        pos += 24;
        const int good = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bound, d)));
        // Accepted candidates move to the front in stream order; the leftovers behind them are
        // overwritten by later writes or lie beyond the count.
        d = _mm256_permutevar8x32_epi32(d, Load(COMPRESS.idx[good]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + ctr), d);
        ctr += __builtin_popcount(static_cast<unsigned>(good));
    }
    // The tail resumes at the first unread byte and the next free slot, so the accepted sequence
    // matches a purely portable run.
    return ctr + RejUniformPortable(a + ctr, len - ctr, buf + pos, buflen - pos);
}

} // namespace mldsa

#endif
