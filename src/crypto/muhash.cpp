// The carry invariants of the multiplication are checked in every build.
#undef NDEBUG
#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>

#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

namespace {

using limb_t = uint64_t;
using double_limb_t = unsigned __int128;
using signed_limb_t = int64_t;
using signed_double_limb_t = __int128;

/** 2^3072 - p. */
constexpr limb_t MAX_PRIME_DIFF = 1103717;

/** [c0,c1] = a * b */
inline void mul(limb_t& c0, limb_t& c1, const limb_t& a, const limb_t& b)
{
    const double_limb_t t = (double_limb_t)a * b;
    c1 = t >> 64;
    c0 = t;
}

/** [c0,c1,c2] += n * [d0,d1,d2]; c2 is 0 initially. */
inline void mulnadd3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t& d0, limb_t& d1, limb_t& d2, const limb_t& n)
{
    // A 64 by 64 bit product plus two 64-bit values still fits in 128 bits, so no carry is lost.
    // The last line assigns c2 instead of adding to it, hence the need for a zero c2. Its product
    // fits easily, as d2 merely counts carries.
    double_limb_t t = (double_limb_t)d0 * n + c0;
    c0 = t;
    t >>= 64;
    t += (double_limb_t)d1 * n + c1;
    c1 = t;
    t >>= 64;
    c2 = t + d2 * n;
}

/** [c0,c1] *= n */
inline void muln2(limb_t& c0, limb_t& c1, const limb_t& n)
{
    // Anything beyond 128 bits is dropped, so the caller must pass a value small enough for the
    // product to fit.
    double_limb_t t = (double_limb_t)c0 * n;
    c0 = t;
    t >>= 64;
    t += (double_limb_t)c1 * n;
    c1 = t;
}

/** [c0,c1,c2] += a * b */
inline void muladd3(limb_t& c0, limb_t& c1, limb_t& c2, const limb_t& a, const limb_t& b)
{
    limb_t tl, th;
    mul(tl, th, a, b);
    c0 += tl;
    // The high half of a product is at most 2^64 - 2, so adding this carry cannot wrap. Each
    // comparison detects a wrapped sum, and c2 counts the overflows of c1.
    th += (c0 < tl);
    c1 += th;
    c2 += (c1 < th);
}

/** [c0,c1] += a; n = c0; [c0,c1] >>= 64 */
inline void addnextract2(limb_t& c0, limb_t& c1, const limb_t& a, limb_t& n)
{
    limb_t c2 = 0;
    c0 += a;
    if (c0 < a) {
        c1 += 1;
        if (c1 == 0) c2 = 1;
    }
    // Written only after the last use of a, so a and n may be the same limb, as in FullReduce.
    n = c0;
    c0 = c1;
    c1 = c2;
}

/** n = c0; [c0,c1,c2] >>= 64 */
inline void extract3(limb_t& c0, limb_t& c1, limb_t& c2, limb_t& n)
{
    n = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
}

// --- Modular inverse by safegcd (divsteps in batches of 62), variable time. ---

constexpr int S62_LIMBS = 50;
constexpr uint64_t MAX_SIGNED62 = std::numeric_limits<uint64_t>::max() >> 2;
/** p^-1 mod 2^62. */
constexpr uint64_t MODULUS_INVERSE = 0x70a1421da087d93;

struct Signed62 {
    // The value is the sum of v[i] * 2^(62 i). Lower limbs normally lie in [0, 2^62) and the top
    // limb carries the sign; 50 limbs give 3100 bits, enough for 3072 plus sign and slack.
    signed_limb_t v[S62_LIMBS];
};

/** p in signed-62 form: 2^3100 is not involved; p = 2^3072 - 1103717 = 2^34 * 2^(62*49) - 1103717. */
constexpr Signed62 MODULUS_S62{{-(signed_limb_t)MAX_PRIME_DIFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, signed_limb_t{1} << 34}};

/** T[j] = -(2j + 1)^-1 mod 256. */
constexpr uint8_t NEGINV256[128] = {
    0xFF, 0x55, 0x33, 0x49, 0xC7, 0x5D, 0x3B, 0x11, 0x0F, 0xE5, 0xC3, 0x59, 0xD7, 0xED, 0xCB, 0x21,
    0x1F, 0x75, 0x53, 0x69, 0xE7, 0x7D, 0x5B, 0x31, 0x2F, 0x05, 0xE3, 0x79, 0xF7, 0x0D, 0xEB, 0x41,
    0x3F, 0x95, 0x73, 0x89, 0x07, 0x9D, 0x7B, 0x51, 0x4F, 0x25, 0x03, 0x99, 0x17, 0x2D, 0x0B, 0x61,
    0x5F, 0xB5, 0x93, 0xA9, 0x27, 0xBD, 0x9B, 0x71, 0x6F, 0x45, 0x23, 0xB9, 0x37, 0x4D, 0x2B, 0x81,
    0x7F, 0xD5, 0xB3, 0xC9, 0x47, 0xDD, 0xBB, 0x91, 0x8F, 0x65, 0x43, 0xD9, 0x57, 0x6D, 0x4B, 0xA1,
    0x9F, 0xF5, 0xD3, 0xE9, 0x67, 0xFD, 0xDB, 0xB1, 0xAF, 0x85, 0x63, 0xF9, 0x77, 0x8D, 0x6B, 0xC1,
    0xBF, 0x15, 0xF3, 0x09, 0x87, 0x1D, 0xFB, 0xD1, 0xCF, 0xA5, 0x83, 0x19, 0x97, 0xAD, 0x8B, 0xE1,
    0xDF, 0x35, 0x13, 0x29, 0xA7, 0x3D, 0x1B, 0xF1, 0xEF, 0xC5, 0xA3, 0x39, 0xB7, 0xCD, 0xAB, 0x01,
};

struct Matrix {
    signed_limb_t u, v, q, r;
};

/** 62 division steps on the low limbs; returns the new eta and the transition matrix (scaled by 2^62). */
signed_limb_t DivSteps62Var(signed_limb_t eta, uint64_t f, uint64_t g, Matrix& out)
{
    // Starts from the identity. Throughout, u and v express the current f, and q and r the current
    // g, in terms of the inputs, scaled by 2^(62 - i). Unsigned arithmetic makes the wraps well
    // defined; the casts at the end restore the signs.
    uint64_t u = 1, v = 0, q = 0, r = 1;
    int i = 62;
    while (true) {
        // Trailing zeros of g, but no more than the steps left.
        const int zeros = std::countr_zero(g | (std::numeric_limits<uint64_t>::max() << i));
        // The filler bits from position i upwards cap the count at i, so a zero g uses up all
        // remaining steps at once.
        g >>= zeros;
        // Halving g alone would break the common scale, so the row of f is doubled instead.
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        // A negative eta calls for the exchange (f, g) = (g, -f), with the matrix rows following.
        // Both values are odd here, so f stays odd, which the table lookup below relies on.
        if (eta < 0) {
            eta = -eta;
            uint64_t tmp = f;
            f = g;
            g = -tmp;
            tmp = u;
            u = q;
            q = -tmp;
            tmp = v;
            v = r;
            r = -tmp;
        }
        // Clear up to min(eta + 1, i, 8) low bits of g at once.
        const int limit = (int)eta + 1 > i ? i : (int)eta + 1;
        // The limit is at least 1, so the shift is at most 63 and defined. The mask by 255 imposes
        // the cap of 8 bits, the width of the table entries.
        const uint64_t m = (std::numeric_limits<uint64_t>::max() >> (64 - limit)) & 255U;
        // This w makes g + f * w divisible by 2^limit. For f = 3, g = 1 and a limit of 8, w is 85
        // and the sum is 1 + 255 = 256. The next round strips those zeros.
        const uint64_t w = (g * NEGINV256[(f >> 1) & 127]) & m;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    out.u = (signed_limb_t)u;
    out.v = (signed_limb_t)v;
    out.q = (signed_limb_t)q;
    out.r = (signed_limb_t)r;
    return eta;
}

/** (d, e) = (u d + v e, q d + r e) / 2^62 modulo p, keeping both in range. */
void UpdateDE(Signed62& d, Signed62& e, const Matrix& t)
{
    const signed_limb_t u = t.u, v = t.v, q = t.q, r = t.r;
    // Corrections that keep the results in (-2p, p): add p multiples where d or e is negative.
    const signed_limb_t sd = d.v[S62_LIMBS - 1] >> 63;
    const signed_limb_t se = e.v[S62_LIMBS - 1] >> 63;
    // The sign masks are all ones for a negative value. Starting md at u when d is negative
    // amounts to adding p to d before the multiplication, and likewise for e.
    signed_limb_t md = (u & sd) + (v & se);
    signed_limb_t me = (q & sd) + (r & se);
    signed_double_limb_t cd = (signed_double_limb_t)u * d.v[0] + (signed_double_limb_t)v * e.v[0];
    signed_double_limb_t ce = (signed_double_limb_t)q * d.v[0] + (signed_double_limb_t)r * e.v[0];
    // Choose md, me so that the low 62 bits of cd + md p and ce + me p are zero.
    md -= (signed_limb_t)((MODULUS_INVERSE * (uint64_t)cd + (uint64_t)md) & MAX_SIGNED62);
    me -= (signed_limb_t)((MODULUS_INVERSE * (uint64_t)ce + (uint64_t)me) & MAX_SIGNED62);
    // Adding this product clears the low 62 bits, so the shift below is an exact division modulo
    // p.
    cd += (signed_double_limb_t)MODULUS_S62.v[0] * md;
    ce += (signed_double_limb_t)MODULUS_S62.v[0] * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < S62_LIMBS; ++i) {
        cd += (signed_double_limb_t)u * d.v[i] + (signed_double_limb_t)v * e.v[i];
        ce += (signed_double_limb_t)q * d.v[i] + (signed_double_limb_t)r * e.v[i];
        // All limbs of p but the lowest and the highest are zero, so most rounds skip two
        // multiplications.
        if (MODULUS_S62.v[i]) {
            cd += (signed_double_limb_t)MODULUS_S62.v[i] * md;
            ce += (signed_double_limb_t)MODULUS_S62.v[i] * me;
        }
        // Storing at i - 1 performs the division by 2^62 across the limbs. The top limb is later
        // stored unmasked because it carries the sign.
        d.v[i - 1] = (signed_limb_t)((uint64_t)cd & MAX_SIGNED62);
        cd >>= 62;
        e.v[i - 1] = (signed_limb_t)((uint64_t)ce & MAX_SIGNED62);
        ce >>= 62;
    }
    d.v[S62_LIMBS - 1] = (signed_limb_t)cd;
    e.v[S62_LIMBS - 1] = (signed_limb_t)ce;
}

/** (f, g) = (u f + v g, q f + r g) / 2^62, exactly, over the first len limbs. */
void UpdateFG(Signed62& f, Signed62& g, const Matrix& t, int len)
{
    const signed_limb_t u = t.u, v = t.v, q = t.q, r = t.r;
    signed_double_limb_t cf = (signed_double_limb_t)u * f.v[0] + (signed_double_limb_t)v * g.v[0];
    signed_double_limb_t cg = (signed_double_limb_t)q * f.v[0] + (signed_double_limb_t)r * g.v[0];
    // No multiple of p is needed here: the matrix was built from these low limbs so that the low
    // 62 bits of both sums are zero. Results go one limb down, as in UpdateDE.
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < len; ++i) {
        cf += (signed_double_limb_t)u * f.v[i] + (signed_double_limb_t)v * g.v[i];
        cg += (signed_double_limb_t)q * f.v[i] + (signed_double_limb_t)r * g.v[i];
        f.v[i - 1] = (signed_limb_t)((uint64_t)cf & MAX_SIGNED62);
        cf >>= 62;
        g.v[i - 1] = (signed_limb_t)((uint64_t)cg & MAX_SIGNED62);
        cg >>= 62;
    }
    f.v[len - 1] = (signed_limb_t)cf;
    g.v[len - 1] = (signed_limb_t)cg;
}

void Propagate(Signed62& r)
{
    for (int i = 0; i < S62_LIMBS - 1; ++i) {
        // The arithmetic shift gives a floor, so a limb of -5 sends -1 upwards and becomes 2^62 -
        // 5. The top limb is never masked and keeps the sign.
        r.v[i + 1] += r.v[i] >> 62;
        r.v[i] &= (signed_limb_t)MAX_SIGNED62;
    }
}

/** Brings d (in (-2p, p), or its negation when f is -1) into [0, p). */
void Normalize(Signed62& r, signed_limb_t sign)
{
    // The first conditional addition takes (-2p, p) to (-p, p), the optional negation keeps that
    // range, and the second addition ends in [0, p).
    signed_limb_t cond_add = r.v[S62_LIMBS - 1] >> 63;
    for (int i = 0; i < S62_LIMBS; ++i) r.v[i] += MODULUS_S62.v[i] & cond_add;
    const signed_limb_t cond_negate = sign >> 63;
    // With a mask of -1, xor and subtraction negate the limb; with 0 they leave it unchanged.
    for (int i = 0; i < S62_LIMBS; ++i) r.v[i] = (r.v[i] ^ cond_negate) - cond_negate;
    // Carries must settle before the sign is read again, because limb-wise negation leaves lower
    // limbs negative and the top limb not yet final.
    Propagate(r);
    cond_add = r.v[S62_LIMBS - 1] >> 63;
    for (int i = 0; i < S62_LIMBS; ++i) r.v[i] += MODULUS_S62.v[i] & cond_add;
    Propagate(r);
}

void ToSigned62(Signed62& out, const limb_t* limbs)
{
    double_limb_t c = 0;
    int bits = 0, j = 0;
    for (int i = 0; i < Num3072::LIMBS; ++i) {
        c |= (double_limb_t)limbs[i] << bits;
        bits += 64;
        // Each input limb leaves two more bits over, so a round sometimes emits two limbs: 60
        // waiting bits plus 64 make 124. At most 125 bits are ever held, which fits c.
        while (bits >= 62) {
            out.v[j++] = (signed_limb_t)((uint64_t)c & MAX_SIGNED62);
            c >>= 62;
            bits -= 62;
        }
    }
    // After 48 input limbs, 3072 - 49 * 62 = 34 bits remain for the last limb.
    while (j < S62_LIMBS) {
        out.v[j++] = (signed_limb_t)((uint64_t)c & MAX_SIGNED62);
        c >>= 62;
    }
}

void FromSigned62(limb_t* limbs, const Signed62& in)
{
    double_limb_t c = 0;
    int bits = 0, j = 0;
    for (int i = 0; i < S62_LIMBS && j < Num3072::LIMBS; ++i) {
        // The cast assumes limbs in [0, 2^62), which Normalize guarantees; a negative limb would
        // flood the bits above it.
        c |= (double_limb_t)(uint64_t)in.v[i] << bits;
        bits += 62;
        if (bits >= 64) {
            limbs[j++] = (limb_t)c;
            c >>= 64;
            bits -= 64;
        }
    }
    while (j < Num3072::LIMBS) {
        limbs[j++] = (limb_t)c;
        c >>= 64;
    }
}

} // namespace

bool Num3072::IsOverflow() const
{
    // The lowest limb of p is 2^64 - 1103717 and its other limbs are all ones, so a value is at
    // least p just when this test and the loop both pass. The value p itself counts as overflow.
    if (limbs[0] <= std::numeric_limits<limb_t>::max() - MAX_PRIME_DIFF) return false;
    for (int i = 1; i < LIMBS; ++i) {
        if (limbs[i] != std::numeric_limits<limb_t>::max()) return false;
    }
    return true;
}

void Num3072::FullReduce()
{
    // Adding 1103717 and dropping the carry out of the top limb equals subtracting p, so this is
    // correct only for a value of at least p or one with a pending 2^3072. The value p becomes 0.
    limb_t c0 = MAX_PRIME_DIFF;
    limb_t c1 = 0;
    for (int i = 0; i < LIMBS; ++i) addnextract2(c0, c1, limbs[i], limbs[i]);
}

Num3072 Num3072::GetInverse() const
{
    // Modulo p, d times the input stays equal to f and e times the input to g, starting from f = p
    // and g = the input. Once g is 0, f is plus or minus the gcd. A zero input stops after one
    // batch with d = 0, so its result is 0.
    Signed62 d{}, e{}, f = MODULUS_S62, g;
    e.v[0] = 1;
    ToSigned62(g, limbs);
    signed_limb_t eta = -1;
    int len = S62_LIMBS;
    while (true) {
        Matrix t;
        // The low limbs suffice, as 62 division steps depend only on the low 62 bits of f and g.
        eta = DivSteps62Var(eta, (uint64_t)f.v[0], (uint64_t)g.v[0], t);
        UpdateDE(d, e, t);
        UpdateFG(f, g, t, len);
        // The lowest limb is a cheap first test; the other limbs are scanned only when it is zero.
        if (g.v[0] == 0) {
            signed_limb_t cond = 0;
            for (int j = 1; j < len; ++j) cond |= g.v[j];
            if (cond == 0) break;
        }
        // Shorten f and g when both top limbs are only sign.
        const signed_limb_t fn = f.v[len - 1];
        const signed_limb_t gn = g.v[len - 1];
        // Negative once len is below 2, which blocks shortening and keeps the index len - 2 valid.
        signed_limb_t cond = ((signed_limb_t)len - 2) >> 63;
        // Zero only if the limb is 0 or -1, that is, pure sign extension.
        cond |= fn ^ (fn >> 63);
        cond |= gn ^ (gn >> 63);
        if (cond == 0) {
            // The dropped limb's sign moves into bits 62 and 63 of the limb below, which becomes
            // the new signed top.
            f.v[len - 2] = (signed_limb_t)((uint64_t)f.v[len - 2] | ((uint64_t)fn << 62));
            g.v[len - 2] = (signed_limb_t)((uint64_t)g.v[len - 2] | ((uint64_t)gn << 62));
            --len;
        }
    }
    // f is now +1 or -1 and d is plus or minus the inverse.
    Normalize(d, f.v[len - 1]);
    Num3072 out;
    FromSigned62(out.limbs, d);
    return out;
}

void Num3072::Multiply(const Num3072& a)
{
    limb_t c0 = 0, c1 = 0, c2 = 0;
    // Results are collected apart because the limbs of both operands are read until the last
    // column; this also allows a to be the same object.
    Num3072 tmp;

    // Limbs 0 to LIMBS-2: the product limb at 48 + j folds onto j times 2^3072 mod p.
    for (int j = 0; j < LIMBS - 1; ++j) {
        limb_t d0 = 0, d1 = 0, d2 = 0;
        // First the column of weight 48 + j, where the indices add up to that number. For j = 46
        // it is the single product of the two top limbs.
        mul(d0, d1, limbs[1 + j], a.limbs[LIMBS + j - (1 + j)]);
        for (int i = 2 + j; i < LIMBS; ++i) muladd3(d0, d1, d2, limbs[i], a.limbs[LIMBS + j - i]);
        // This has to precede the low products: mulnadd3 needs c2 to be 0, which holds only right
        // after extract3.
        mulnadd3(c0, c1, c2, d0, d1, d2, MAX_PRIME_DIFF);
        for (int i = 0; i < j + 1; ++i) muladd3(c0, c1, c2, limbs[i], a.limbs[j - i]);
        extract3(c0, c1, c2, tmp.limbs[j]);
    }

    // The last limb has no high part.
    for (int i = 0; i < LIMBS; ++i) muladd3(c0, c1, c2, limbs[i], a.limbs[LIMBS - 1 - i]);
    extract3(c0, c1, c2, tmp.limbs[LIMBS - 1]);

    // Fold the remaining carry once more.
    muln2(c0, c1, MAX_PRIME_DIFF);
    // Two limbs of carry, now multiplied by 1103717, ripple through the whole number. What remains
    // in c0 is the carry out of bit 3072.
    for (int j = 0; j < LIMBS; ++j) addnextract2(c0, c1, tmp.limbs[j], limbs[j]);

    assert(c1 == 0);
    assert(c0 == 0 || c0 == 1);

    // At most two reductions: one if the value is at least p, one for a left-over 2^3072.
    if (IsOverflow()) FullReduce();
    // A set c0 stands for an extra 2^3072, which is congruent to 1103717; FullReduce adds just
    // that.
    if (c0) FullReduce();
}

void Num3072::SetToOne()
{
    limbs[0] = 1;
    for (int i = 1; i < LIMBS; ++i) limbs[i] = 0;
}

void Num3072::Divide(const Num3072& a)
{
    if (IsOverflow()) FullReduce();

    Num3072 inv;
    if (a.IsOverflow()) {
        // The divisor is const, so it is reduced in a copy before inversion.
        Num3072 b = a;
        b.FullReduce();
        inv = b.GetInverse();
    } else {
        inv = a.GetInverse();
    }

    Multiply(inv);
    // Leaves the unique representative below p, so equal residues yield equal bytes in ToBytes.
    if (IsOverflow()) FullReduce();
}

Num3072::Num3072(const unsigned char (&data)[BYTE_SIZE])
{
    for (int i = 0; i < LIMBS; ++i) limbs[i] = ReadLE64(data + 8 * i);
}

Num3072 Num3072::FromBytes(std::span<const unsigned char, BYTE_SIZE> data)
{
    Num3072 n;
    // Any 384-byte pattern is accepted, including values of p or more; they are kept unreduced
    // until an operation reduces them.
    for (int i = 0; i < LIMBS; ++i) n.limbs[i] = ReadLE64(data.data() + 8 * i);
    return n;
}

void Num3072::ToBytes(unsigned char (&out)[BYTE_SIZE]) const
{
    for (int i = 0; i < LIMBS; ++i) WriteLE64(out + 8 * i, limbs[i]);
}

Num3072 MuHash3072::ItemToNum3072(std::span<const unsigned char> in)
{
    unsigned char key[32];
    // The item, of any length including zero, is hashed to a 32-byte key, and the ChaCha20
    // keystream under that key stretches it to 384 bytes. Equal items therefore map to equal
    // numbers, which lets a removal cancel an insertion.
    CSHA256().Write(in.data(), in.size()).Finalize(key);
    std::byte stream[Num3072::BYTE_SIZE];
    {
        ChaCha20Aligned chacha{std::as_bytes(std::span{key})};
        chacha.Keystream(stream);
    }
    return Num3072::FromBytes(std::span<const unsigned char, Num3072::BYTE_SIZE>{
        reinterpret_cast<const unsigned char*>(stream), Num3072::BYTE_SIZE});
}

MuHash3072::MuHash3072(std::span<const unsigned char> in) noexcept
{
    m_numerator = ItemToNum3072(in);
}

MuHash3072& MuHash3072::Insert(std::span<const unsigned char> in) noexcept
{
    // Multiplication commutes, so the order of insertions does not affect the final hash.
    m_numerator.Multiply(ItemToNum3072(in));
    return *this;
}

MuHash3072& MuHash3072::Remove(std::span<const unsigned char> in) noexcept
{
    // Removal multiplies the denominator instead of dividing, which leaves a single costly
    // inversion for Finalize. Nothing checks that the item was ever inserted.
    m_denominator.Multiply(ItemToNum3072(in));
    return *this;
}

MuHash3072& MuHash3072::operator*=(const MuHash3072& mul) noexcept
{
    m_numerator.Multiply(mul.m_numerator);
    m_denominator.Multiply(mul.m_denominator);
    return *this;
}

MuHash3072& MuHash3072::operator/=(const MuHash3072& div) noexcept
{
    // Dividing by a fraction multiplies crosswise: (a / b) / (c / d) = (a d) / (b c).
    m_numerator.Multiply(div.m_denominator);
    m_denominator.Multiply(div.m_numerator);
    return *this;
}

void MuHash3072::Finalize(std::span<unsigned char, 32> out) noexcept
{
    m_numerator.Divide(m_denominator);
    // The quotient now sits in the numerator, so the denominator must become 1 for the object to
    // keep its value. A repeated Finalize then gives the same hash, and inserting may continue.
    m_denominator.SetToOne();

    unsigned char data[Num3072::BYTE_SIZE];
    m_numerator.ToBytes(data);
    CSHA256().Write(data, sizeof(data)).Finalize(out.data());
}

std::array<unsigned char, MuHash3072::SERIALIZED_SIZE> MuHash3072::ToBytes() const
{
    std::array<unsigned char, SERIALIZED_SIZE> out;
    for (int i = 0; i < Num3072::LIMBS; ++i) {
        // Both halves are written as they stand, without division, so objects that finalize to the
        // same hash can serialize differently.
        WriteLE64(out.data() + 8 * i, m_numerator.limbs[i]);
        WriteLE64(out.data() + Num3072::BYTE_SIZE + 8 * i, m_denominator.limbs[i]);
    }
    return out;
}

MuHash3072 MuHash3072::FromBytes(std::span<const unsigned char, SERIALIZED_SIZE> data)
{
    MuHash3072 m;
    // The numerator comes first and the denominator last, matching ToBytes; neither is checked
    // against p.
    m.m_numerator = Num3072::FromBytes(data.first<Num3072::BYTE_SIZE>());
    m.m_denominator = Num3072::FromBytes(data.last<Num3072::BYTE_SIZE>());
    return m;
}
