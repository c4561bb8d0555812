#ifndef TARNWICK_ARITH_UINT256_H
#define TARNWICK_ARITH_UINT256_H

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

class uint256;

/** Raised by arithmetic that has no result, such as division by zero. */
class uint_error : public std::runtime_error
{
public:
    explicit uint_error(const std::string& str) : std::runtime_error(str) {}
};

/** Unsigned integer of BITS bits held as 32-bit limbs, least significant first; arithmetic wraps. */
template <unsigned int BITS>
class base_uint
{
protected:
    static_assert(BITS / 32 > 0 && BITS % 32 == 0, "whole 32-bit limbs");
    static constexpr int WIDTH = BITS / 32;
    uint32_t pn[WIDTH];

public:
    base_uint()
    {
        for (int i = 0; i < WIDTH; i++) pn[i] = 0;
    }

    base_uint(uint64_t b)
    {
        pn[0] = static_cast<uint32_t>(b);
        pn[1] = static_cast<uint32_t>(b >> 32);
        for (int i = 2; i < WIDTH; i++) pn[i] = 0;
    }

    base_uint(const base_uint&) = default;
    base_uint& operator=(const base_uint&) = default;

    base_uint operator~() const
    {
        base_uint ret;
        for (int i = 0; i < WIDTH; i++) ret.pn[i] = ~pn[i];
        return ret;
    }

    base_uint operator-() const
    {
        base_uint ret = ~*this;
        ++ret;
        return ret;
    }

    double getdouble() const;

    base_uint& operator=(uint64_t b)
    {
        *this = base_uint(b);
        return *this;
    }

    base_uint& operator^=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] ^= b.pn[i];
        return *this;
    }
    base_uint& operator&=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] &= b.pn[i];
        return *this;
    }
    base_uint& operator|=(const base_uint& b)
    {
        for (int i = 0; i < WIDTH; i++) pn[i] |= b.pn[i];
        return *this;
    }

    base_uint& operator<<=(unsigned int shift);
    base_uint& operator>>=(unsigned int shift);

    base_uint& operator+=(const base_uint& b)
    {
        uint64_t carry = 0;
        for (int i = 0; i < WIDTH; i++) {
            const uint64_t n = carry + pn[i] + b.pn[i];
            pn[i] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
        return *this;
    }
    base_uint& operator-=(const base_uint& b) { return *this += -b; }
    base_uint& operator+=(uint64_t b) { return *this += base_uint(b); }
    base_uint& operator-=(uint64_t b) { return *this -= base_uint(b); }

    base_uint& operator*=(uint32_t b32);
    base_uint& operator*=(const base_uint& b);
    /** Same as *= with a 32-bit factor. */
    base_uint& MultiplyBy32(uint32_t b32) { return *this *= b32; }
    /** Truncating division; a zero divisor throws uint_error "Division by zero". */
    base_uint& operator/=(const base_uint& b);

    base_uint& operator++()
    {
        for (int i = 0; i < WIDTH && ++pn[i] == 0; i++) {
        }
        return *this;
    }
    base_uint operator++(int)
    {
        const base_uint ret = *this;
        ++(*this);
        return ret;
    }
    base_uint& operator--()
    {
        for (int i = 0; i < WIDTH && pn[i]-- == 0; i++) {
        }
        return *this;
    }
    base_uint operator--(int)
    {
        const base_uint ret = *this;
        --(*this);
        return ret;
    }

    /** -1, 0 or 1, comparing as unsigned numbers from the most significant limb. */
    int CompareTo(const base_uint& b) const;
    int Compare(const base_uint& b) const { return CompareTo(b); }
    bool EqualTo(uint64_t b) const;

    friend base_uint operator+(const base_uint& a, const base_uint& b) { return base_uint(a) += b; }
    friend base_uint operator-(const base_uint& a, const base_uint& b) { return base_uint(a) -= b; }
    friend base_uint operator*(const base_uint& a, const base_uint& b) { return base_uint(a) *= b; }
    friend base_uint operator/(const base_uint& a, const base_uint& b) { return base_uint(a) /= b; }
    friend base_uint operator|(const base_uint& a, const base_uint& b) { return base_uint(a) |= b; }
    friend base_uint operator&(const base_uint& a, const base_uint& b) { return base_uint(a) &= b; }
    friend base_uint operator^(const base_uint& a, const base_uint& b) { return base_uint(a) ^= b; }
    friend base_uint operator>>(const base_uint& a, int shift) { return base_uint(a) >>= shift; }
    friend base_uint operator<<(const base_uint& a, int shift) { return base_uint(a) <<= shift; }
    friend base_uint operator*(const base_uint& a, uint32_t b) { return base_uint(a) *= b; }
    friend bool operator==(const base_uint& a, const base_uint& b) { return a.CompareTo(b) == 0; }
    friend std::strong_ordering operator<=>(const base_uint& a, const base_uint& b)
    {
        return a.CompareTo(b) <=> 0;
    }
    friend bool operator==(const base_uint& a, uint64_t b) { return a.EqualTo(b); }

    /** 2 * BITS / 8 lower-case hex digits, most significant first. */
    std::string GetHex() const;
    std::string ToString() const { return GetHex(); }

    static constexpr unsigned int size() { return sizeof(pn); }

    /** Index of the highest set bit plus one; 0 for zero. */
    unsigned int bits() const;

    uint64_t GetLow64() const { return pn[0] | static_cast<uint64_t>(pn[1]) << 32; }
};

/** 256-bit unsigned integer, used for proof-of-work targets and chain work. */
class arith_uint256 : public base_uint<256>
{
public:
    arith_uint256() = default;
    arith_uint256(const base_uint<256>& b) : base_uint<256>(b) {}
    arith_uint256(uint64_t b) : base_uint<256>(b) {}

    /**
     * Sets the value from the compact form: the top byte is a size in bytes, the low 23 bits the
     * leading digits, and bit 23 a sign. Reports whether the encoded value is negative and whether it
     * would not fit in 256 bits.
     */
    arith_uint256& SetCompact(uint32_t nCompact, bool* pfNegative = nullptr, bool* pfOverflow = nullptr);
    /** The compact form of the value, with the sign bit set when asked and the value is not zero. */
    uint32_t GetCompact(bool fNegative = false) const;

    friend uint256 ArithToUint256(const arith_uint256&);
    friend arith_uint256 UintToArith256(const uint256&);
};

/** Reads the 32 stored bytes as a little-endian number (byte 0 least significant). */
arith_uint256 UintToArith256(const uint256&);
/** Stores the number little-endian, so that UintToArith256 gives it back. */
uint256 ArithToUint256(const arith_uint256&);
arith_uint256 BlobToArith256(const uint256& b);
uint256 ArithToBlob256(const arith_uint256& a);

#endif // TARNWICK_ARITH_UINT256_H
