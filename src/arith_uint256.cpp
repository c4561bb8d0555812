/*
 * Implements the out-of-line arithmetic of base_uint, instantiated for 256 bits, and the compact
 * and byte-array conversions of arith_uint256. The operators work in place on 32-bit limbs, least
 * significant first, with 64-bit intermediates handing the carry to the next limb; whatever passes
 * the top limb is dropped. Division builds on the shifts, subtraction and CompareTo, and the
 * compact form on bits() and the shifts. The byte conversions use explicit shifts, so their result
 * does not depend on the host's byte order.
 */
#include <arith_uint256.h>

#include <uint256.h>
#include <util/check.h>

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator<<=(unsigned int shift)
{
    base_uint<BITS> a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    // Shifts of BITS or more leave zero: every target index falls outside the limbs.
    const unsigned int k = shift / 32;
    shift = shift % 32;
    for (int i = 0; i < WIDTH; i++) {
        // Shifting a 32-bit limb by 32 is undefined, so whole-limb shifts skip this spill. For a
        // shift of 40, k is 1 and shift is 8: limb 0 gives its low 24 bits to limb 1 and its top 8
        // bits to limb 2.
        if (i + k + 1 < static_cast<unsigned int>(WIDTH) && shift != 0) pn[i + k + 1] |= (a.pn[i] >> (32 - shift));
        if (i + k < static_cast<unsigned int>(WIDTH)) pn[i + k] |= (a.pn[i] << shift);
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator>>=(unsigned int shift)
{
    base_uint<BITS> a(*this);
    for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    const unsigned int k = shift / 32;
    shift = shift % 32;
    // Starting at k drops the limbs pushed out at the bottom; a shift of BITS or more never enters
    // the loop and leaves zero.
    for (unsigned int i = k; i < static_cast<unsigned int>(WIDTH); i++) {
        pn[i - k] |= (a.pn[i] >> shift);
        if (shift != 0 && i >= k + 1) pn[i - k - 1] |= (a.pn[i] << (32 - shift));
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(uint32_t b32)
{
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; i++) {
        const uint64_t n = carry + static_cast<uint64_t>(b32) * pn[i];
        pn[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator*=(const base_uint& b)
{
    // The product gathers in a separate value, so b may be *this.
    base_uint<BITS> a;
    for (int j = 0; j < WIDTH; j++) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; i++) {
            // This sum always fits: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            const uint64_t n = carry + a.pn[i + j] + static_cast<uint64_t>(pn[j]) * b.pn[i];
            a.pn[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

// Binary long division, one quotient bit per step. Both operands are copied before the quotient is
// cleared, so dividing a value by itself works. For 13 / 3 the bit lengths are 4 and 2, so shift
// starts at 2: 12 fits, sets bit 2 and leaves 1; then 6 and 3 do not fit, and the quotient is 4.
template <unsigned int BITS>
base_uint<BITS>& base_uint<BITS>::operator/=(const base_uint& b)
{
    base_uint<BITS> div = b;     // the divisor, shifted
    base_uint<BITS> num = *this; // what is left to divide
    *this = 0;                   // the quotient
    const int num_bits = num.bits();
    const int div_bits = div.bits();
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = num_bits - div_bits;
    // Lines up the top bits of both numbers, so no divisor bit is lost.
    div <<= shift;
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            pn[shift / 32] |= (1U << (shift & 31));
        }
        div >>= 1;
        shift--;
    }
    return *this;
}

template <unsigned int BITS>
int base_uint<BITS>::CompareTo(const base_uint<BITS>& b) const
{
    for (int i = WIDTH - 1; i >= 0; i--) {
        if (pn[i] < b.pn[i]) return -1;
        if (pn[i] > b.pn[i]) return 1;
    }
    return 0;
}

template <unsigned int BITS>
bool base_uint<BITS>::EqualTo(uint64_t b) const
{
    for (int i = WIDTH - 1; i >= 2; i--) {
        if (pn[i]) return false;
    }
    return pn[1] == (b >> 32) && pn[0] == (b & 0xffffffffU);
}

template <unsigned int BITS>
double base_uint<BITS>::getdouble() const
{
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; i++) {
        // A double holds 53 significant bits, so larger values may be rounded.
        ret += fact * pn[i];
        fact *= 4294967296.0;
    }
    return ret;
}

template <unsigned int BITS>
std::string base_uint<BITS>::GetHex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(WIDTH * 8);
    for (int i = WIDTH - 1; i >= 0; i--) {
        for (int s = 28; s >= 0; s -= 4) out.push_back(digits[(pn[i] >> s) & 0xf]);
    }
    return out;
}

template <unsigned int BITS>
unsigned int base_uint<BITS>::bits() const
{
    for (int pos = WIDTH - 1; pos >= 0; pos--) {
        if (pn[pos]) {
            for (int nbits = 31; nbits > 0; nbits--) {
                if (pn[pos] & 1U << nbits) return 32 * pos + nbits + 1;
            }
            // The loop stops before bit 0, the only bit left that can be set here.
            return 32 * pos + 1;
        }
    }
    return 0;
}

// The template bodies live in this source file, so a further width needs its own instantiation
// here.
template class base_uint<256>;

// For example, 0x05009234 has size 5 and digits 0x9234, which move up by two bytes to give
// 0x92340000.
arith_uint256& arith_uint256::SetCompact(uint32_t nCompact, bool* pfNegative, bool* pfOverflow)
{
    const int nSize = nCompact >> 24;
    const uint32_t nMantissa = nCompact & 0x007fffff;
    if (nSize <= 3) {
        *this = nMantissa >> 8 * (3 - nSize);
    } else {
        // Sizes up to 255 shift far beyond 256 bits; the shift gives zero there.
        *this = nMantissa;
        *this <<= 8 * (nSize - 3);
    }
    if (pfNegative) *pfNegative = nMantissa != 0 && (nCompact & 0x00800000) != 0;
    // Up to three digit bytes fit at size 32, two at size 33 and one at size 34.
    if (pfOverflow) {
        *pfOverflow = nMantissa != 0 &&
                      ((nSize > 34) || (nMantissa > 0xff && nSize > 33) || (nMantissa > 0xffff && nSize > 32));
    }
    return *this;
}

uint32_t arith_uint256::GetCompact(bool fNegative) const
{
    int nSize = (bits() + 7) / 8;
    uint32_t nCompact = 0;
    if (nSize <= 3) {
        nCompact = static_cast<uint32_t>(GetLow64() << 8 * (3 - nSize));
    } else {
        // Only the top three bytes survive, so the compact form rounds larger values down.
        const arith_uint256 bn = *this >> 8 * (nSize - 3);
        nCompact = static_cast<uint32_t>(bn.GetLow64());
    }
    // Bit 23 is the sign: when the digits would set it, take one more byte of size instead.
    if (nCompact & 0x00800000) {
        // For 0x80 the size is 1 and the digits 0x800000; this step makes them 0x8000 with size 2,
        // giving 0x02008000.
        nCompact >>= 8;
        nSize++;
    }
    Assert((nCompact & ~0x007fffffU) == 0);
    Assert(nSize < 256);
    nCompact |= static_cast<uint32_t>(nSize) << 24;
    nCompact |= (fNegative && (nCompact & 0x007fffff) ? 0x00800000 : 0);
    return nCompact;
}

uint256 ArithToUint256(const arith_uint256& a)
{
    uint256 b;
    for (int x = 0; x < arith_uint256::WIDTH; ++x) {
        for (int y = 0; y < 4; ++y) b.data()[4 * x + y] = static_cast<unsigned char>(a.pn[x] >> (8 * y));
    }
    return b;
}

arith_uint256 UintToArith256(const uint256& a)
{
    arith_uint256 b;
    for (int x = 0; x < arith_uint256::WIDTH; ++x) {
        const unsigned char* p = a.data() + 4 * x;
        b.pn[x] = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                  static_cast<uint32_t>(p[3]) << 24;
    }
    return b;
}

arith_uint256 BlobToArith256(const uint256& b) { return UintToArith256(b); }
uint256 ArithToBlob256(const arith_uint256& a) { return ArithToUint256(a); }
